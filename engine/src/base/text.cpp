#include "engine/src/base/text.hpp"

#include <algorithm>

#include "engine/src/base/utf8.hpp"

namespace korvitane::base {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool has_content(std::string_view text) {
    while (!text.empty()) {
        const utf8::Step step = utf8::next(text);
        if (!step.valid || !is_white_space(step.code_point)) return true;
        text.remove_prefix(step.length);
    }
    return false;
}

std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view ASCII_SPACE = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(ASCII_SPACE);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(ASCII_SPACE) - first + 1);
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace korvitane::base
