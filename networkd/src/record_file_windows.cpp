#include "networkd/src/record_file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "engine/src/base/atomic_file.hpp"
#include "engine/src/win32.hpp"

#include <sddl.h>

namespace korvitane::host::record_file {

namespace {

constexpr DWORD READ_CHUNK = 4096;
// SYSTEM and the Administrators group, full access, inherited by what the
// folder holds; nothing inherited from above.
constexpr const wchar_t* PRIVATE_FOLDER_SDDL = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

Code last_error() { return static_cast<Code>(win32::last_error()); }

}  // namespace

Code name_taken() { return ERROR_FILE_EXISTS; }

std::expected<std::optional<std::string>, Code> read(const std::filesystem::path& path) {
    win32::Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const Code code = last_error();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>{};
        return std::unexpected(code);
    }
    std::string bytes;
    char chunk[READ_CHUNK];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), chunk, READ_CHUNK, &n, nullptr)) return std::unexpected(last_error());
        if (n == 0) break;
        bytes.append(chunk, n);
    }
    return std::optional<std::string>(std::move(bytes));
}

std::expected<bool, Code> move_aside(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    const Code code = last_error();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    return std::unexpected(code);
}

std::expected<void, Code> make_private_folder(const std::filesystem::path& folder) {
    win32::LocalMemory<void> descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(PRIVATE_FOLDER_SDDL, SDDL_REVISION_1, descriptor.out(),
                                                                nullptr))
        return std::unexpected(last_error());
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    const BOOL made = ::CreateDirectoryW(folder.c_str(), &attributes);
    Code code = made ? 0 : last_error();
    // The list is set again on the new folder: not every implementation of
    // the call applies the attributes it was given.
    if (made && !::SetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    descriptor.get()))
        code = last_error();
    if (made && code != 0) {
        ::RemoveDirectoryW(folder.c_str());
        return std::unexpected(code);
    }
    if (!made && code != ERROR_ALREADY_EXISTS) return std::unexpected(code);
    return {};
}

std::expected<void, Code> replace(const std::filesystem::path& path, std::string_view bytes) {
    return atomic_file::write(path, bytes, atomic_file::Access::Private);
}

}  // namespace korvitane::host::record_file
