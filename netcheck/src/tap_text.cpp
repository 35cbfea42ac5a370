#include "netcheck/src/tap_text.hpp"

#include "engine/src/base/hex.hpp"

namespace korvitane::netcheck {

std::string trim_space(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

std::string lower_hex(ByteView bytes) { return hex::encode(bytes); }

}  // namespace korvitane::netcheck
