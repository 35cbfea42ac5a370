/*
 * Renders a path error as one line of text, using the member number for NoPath and the detail
 * otherwise.
 */
#include "engine/src/path.hpp"

#include <fmt/format.h>

namespace korvitane {

std::string PathError::text() const {
    switch (kind) {
        case Kind::NotReady: return fmt::format("path is not ready: {}", detail);
        case Kind::NoPath: return fmt::format("no path to peer {}", member);
        case Kind::Failed: return fmt::format("path failed: {}", detail);
    }
    return {};
}

}  // namespace korvitane
