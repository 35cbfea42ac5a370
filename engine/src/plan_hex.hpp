// Hexadecimal texts as people and installers write them: MAC addresses with
// any separators, keys with white space.
#pragma once

#include <string>
#include <string_view>

namespace korvitane::plan {

// The ASCII hexadecimal digits of the text in their order and letter case;
// everything else, separators and non-ASCII characters included, is dropped.
std::string keep_hex_digits(std::string_view text);

}  // namespace korvitane::plan
