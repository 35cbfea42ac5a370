// Character classes and letter case that texts from people and installers
// are read with.
#pragma once

#include <string>
#include <string_view>

namespace korvitane::base {

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// True when something other than Unicode white space stands in the UTF-8
// text; an ill-formed sequence counts as something.
bool has_content(std::string_view text);

// The text without the ASCII white space (" \t\n\v\f\r") at either end.
std::string_view trim_ascii_space(std::string_view text);

// The text with A-Z mapped to a-z; every other byte, non-ASCII ones
// included, as it is.
std::string ascii_lowercase(std::string_view text);

// Every byte pair equal once A-Z is mapped to a-z; texts of other lengths differ.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace korvitane::base
