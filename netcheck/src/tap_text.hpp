// Small text helpers of the `tap` run.
#pragma once

#include <string>
#include <string_view>

#include "engine/src/common.hpp"

namespace korvitane::netcheck {

// White space cut off at both ends.
std::string trim_space(std::string_view text);
// Two lower-case hexadecimal digits a byte.
std::string lower_hex(ByteView bytes);

}  // namespace korvitane::netcheck
