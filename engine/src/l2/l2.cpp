#include "engine/src/l2/l2.hpp"

#include <fmt/format.h>

namespace korvitane::l2 {

std::string L2FrameError::text() const {
    switch (kind) {
        case Kind::TooShort: return fmt::format("frame of {} bytes is shorter than an Ethernet header", length);
        case Kind::TooLong: return fmt::format("frame of {} bytes is longer than an Ethernet frame", length);
        case Kind::Refused: return fmt::format("device refused the frame: {}", reason);
    }
    return {};
}

}  // namespace korvitane::l2
