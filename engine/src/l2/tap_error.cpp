/*
 * Turns a TapError into one English sentence, with the kind deciding whether the subject, the
 * code, both or neither appear in it.
 */
#include "engine/src/l2/tap_error.hpp"

#include <fmt/format.h>

namespace korvitane {

std::string TapError::text() const {
    switch (kind) {
        case Kind::NoAdapter:
            return "no TAP-Windows6 adapter found; install the signed driver and create an adapter first";
        case Kind::Open: return fmt::format("cannot open TAP device {}: Windows error {}", subject, code);
        case Kind::Control: return fmt::format("TAP control call {} failed with Windows error {}", subject, code);
        case Kind::Config: return fmt::format("cannot read the TAP adapter configuration: Windows error {}", code);
        case Kind::NoMac:
            return fmt::format("TAP adapter {} has no usable MAC address; provision it before the match", subject);
    }
    // Each Kind returns above, so only a value outside the enumeration gets here, and it yields
    // empty text.
    return {};
}

}  // namespace korvitane
