#include "netcheck/src/log_file.hpp"

#include "engine/src/win32.hpp"

#include <aclapi.h>

#include <algorithm>
#include <vector>

#include "engine/src/os_error.hpp"
#include "engine/src/utf8_path.hpp"

namespace korvitane::netcheck {

namespace {

int last_error() { return static_cast<int>(::GetLastError()); }

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// The token's information of that class, in a buffer of its own size.
std::vector<std::uint8_t> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, kind, buffer.data(), size, &size)) return {};
    return buffer;
}

// The file's owner is this user, or the owner this user's new files get (the
// Administrators group for an elevated administrator).
std::expected<bool, int> owned_by_caller(HANDLE file) {
    PSID owner = nullptr;
    win32::LocalMemory<void> descriptor;
    const DWORD got = ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                        nullptr, descriptor.out());
    if (got != ERROR_SUCCESS) return std::unexpected(static_cast<int>(got));
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(last_error());
    const win32::Handle token(raw);
    const auto user = token_information(token.get(), TokenUser);
    if (!user.empty() && ::EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)) return true;
    const auto default_owner = token_information(token.get(), TokenOwner);
    return !default_owner.empty() &&
           ::EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(default_owner.data())->Owner);
}

}  // namespace

std::expected<LogFile, std::string> LogFile::open(std::string_view path) {
    // A reparse point (a symbolic link or a junction) is opened itself, not
    // followed, and then refused. Not truncated until the file is looked at.
    const HANDLE raw = ::CreateFileW(path_from_utf8(path).c_str(), GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr);
    if (raw == INVALID_HANDLE_VALUE) return std::unexpected(os_error_text(last_error()));
    LogFile file(reinterpret_cast<std::intptr_t>(raw));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(raw, &info)) return std::unexpected(os_error_text(last_error()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(std::string(LOG_IS_LINK));
    if (::GetFileType(raw) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::unexpected(std::string(LOG_NOT_REGULAR));
    const auto owned = owned_by_caller(raw);
    if (!owned) return std::unexpected(os_error_text(owned.error()));
    if (!*owned) return std::unexpected(std::string(LOG_NOT_OWNED));
    if (!::SetEndOfFile(raw)) return std::unexpected(os_error_text(last_error()));
    return file;
}

void LogFile::close() {
    if (handle_ != CLOSED) ::CloseHandle(as_handle(handle_));
    handle_ = CLOSED;
}

void LogFile::write(std::string_view text) {
    if (handle_ == CLOSED) return;
    while (!text.empty()) {
        DWORD wrote = 0;
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
        if (!::WriteFile(as_handle(handle_), text.data(), piece, &wrote, nullptr) || wrote == 0) return;
        text.remove_prefix(wrote);
    }
}

}  // namespace korvitane::netcheck
