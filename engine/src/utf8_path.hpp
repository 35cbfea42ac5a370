// Paths to and from UTF-8 text. A path's plain string() is the system's
// narrow form, which on Windows is the ANSI code page and loses every name
// outside it; plans, rules and messages carry UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvitane {

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_from_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace korvitane
