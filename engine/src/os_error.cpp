#include "engine/src/os_error.hpp"

#include <string_view>

#include <asio/error.hpp>
#include <fmt/format.h>

namespace korvitane {

namespace {

// Windows ends its sentences with a full stop and a line break; the number
// follows the words directly, as on Linux.
std::string without_sentence_end(std::string text) {
    const auto end = text.find_last_not_of(" \t\r\n.");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

}  // namespace

std::string os_error_text(int code) { return os_error_text(std::error_code(code, std::system_category())); }

std::string os_error_text(const std::error_code& error) {
    std::string wording = without_sentence_end(error.message());
    // Asio reports socket errors in a system category of its own.
    const auto& category = error.category();
    if (category != std::system_category() && category != std::generic_category() &&
        category != asio::error::get_system_category())
        return wording;
    return fmt::format("{} (os error {})", wording, error.value());
}

}  // namespace korvitane
