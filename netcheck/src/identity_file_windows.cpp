#include "netcheck/src/identity_file.hpp"

#include "engine/src/win32.hpp"

#include <fmt/format.h>

#include "engine/src/os_error.hpp"

namespace korvitane::netcheck::identity_file {

namespace {

int last_error() { return static_cast<int>(::GetLastError()); }

}  // namespace

std::optional<std::string> variable(std::string_view name) {
    const std::wstring wide_name = win32::wide(name);
    const DWORD needed = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    // The count includes the terminating null: 0 means the lookup failed and 1 means an empty
    // value, so both give nothing.
    if (needed <= 1) return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
    // On success the length leaves out the null and is below the buffer size. A length at or above
    // it means the value grew between the two calls, and the buffer cannot be used.
    if (length == 0 || length >= needed) return std::nullopt;
    value.resize(length);
    return win32::narrow(value);
}

// A move without MOVEFILE_REPLACE_EXISTING never replaces a name, so an older
// kept file survives.
std::expected<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& path,
                                                              std::string_view suffix, int names) {
    for (int i = 1; i <= names; ++i) {
        std::filesystem::path kept = path;
        kept += i == 1 ? std::string(suffix) : fmt::format("{}-{}", suffix, i);
        // With suffix ".bad" the second try is ".bad-2"; the loop goes on only while the name is
        // taken.
        if (::MoveFileExW(path.c_str(), kept.c_str(), MOVEFILE_WRITE_THROUGH)) return kept;
        const int code = last_error();
        if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) return std::unexpected(os_error_text(code));
    }
    return std::unexpected(fmt::format("{} names beside it are taken", names));
}

// The file gets its owner-only list when it is written; a list someone
// widened later is theirs to mend (there are no mode bits to read back).
std::optional<std::string> keep_private(const std::filesystem::path&) { return std::nullopt; }

}  // namespace korvitane::netcheck::identity_file
