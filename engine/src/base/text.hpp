// Character classes that texts from people and installers are read with.
#pragma once

#include <string_view>

namespace korvitane::base {

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// True when something other than Unicode white space stands in the UTF-8
// text; an ill-formed sequence counts as something.
bool has_content(std::string_view text);

// The text without the ASCII white space (" \t\n\v\f\r") at either end.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace korvitane::base
