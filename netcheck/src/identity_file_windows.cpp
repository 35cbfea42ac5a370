#include "netcheck/src/identity_file.hpp"

#include "engine/src/win32.hpp"

#include <sddl.h>

#include <vector>

#include <fmt/format.h>

#include "engine/src/os_error.hpp"

namespace korvitane::netcheck::identity_file {

namespace {

int last_error() { return static_cast<int>(::GetLastError()); }

// "D:P(A;;FA;;;<the current user's SID>)": full access for the process
// token's user alone, nothing inherited from the folder.
std::expected<win32::LocalMemory<void>, int> owner_only_descriptor() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(last_error());
    const win32::Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER)) return std::unexpected(last_error());
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return std::unexpected(last_error());
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    win32::LocalMemory<wchar_t> sid;
    if (!::ConvertSidToStringSidW(user->User.Sid, sid.out())) return std::unexpected(last_error());
    const std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + sid.get() + L")";
    win32::LocalMemory<void> descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor.out(),
                                                                nullptr))
        return std::unexpected(last_error());
    return descriptor;
}

}  // namespace

std::optional<std::string> variable(std::string_view name) {
    const std::wstring wide_name = win32::wide(name);
    const DWORD needed = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (needed <= 1) return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
    if (length == 0 || length >= needed) return std::nullopt;
    value.resize(length);
    return win32::narrow(value);
}

std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view text) {
    auto descriptor = owner_only_descriptor();
    if (!descriptor) return std::unexpected(os_error_text(descriptor.error()));
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};

    auto temporary = win32::create_beside(path, &attributes);
    if (!temporary) return std::unexpected(os_error_text(static_cast<int>(temporary.error())));
    // The list is set again on the open file: not every implementation of
    // the call applies the attributes it was given.
    if (!::SetFileSecurityW(temporary->name.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            descriptor->get())) {
        const int code = last_error();
        win32::discard(*temporary);
        return std::unexpected(os_error_text(code));
    }
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (const DWORD code = win32::write_and_replace(*temporary, bytes, path))
        return std::unexpected(os_error_text(static_cast<int>(code)));
    return {};
}

// A move without MOVEFILE_REPLACE_EXISTING never replaces a name, so an older
// kept file survives.
std::expected<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& path,
                                                              std::string_view suffix, int names) {
    for (int i = 1; i <= names; ++i) {
        std::filesystem::path kept = path;
        kept += i == 1 ? std::string(suffix) : fmt::format("{}-{}", suffix, i);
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
