#include "netcheck/src/tap_text.hpp"

#include "engine/src/base/hex.hpp"
#include "engine/src/base/text.hpp"

namespace korvitane::netcheck {

std::string trim_space(std::string_view text) { return std::string(base::trim_ascii_space(text)); }

std::string lower_hex(ByteView bytes) { return hex::encode(bytes); }

}  // namespace korvitane::netcheck
