#include "networkd/src/record_file.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "engine/src/base/atomic_file.hpp"
#include "engine/src/win32.hpp"
#include "networkd/src/state.hpp"

#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

namespace korvitane::state::record_file {

namespace {

constexpr DWORD READ_CHUNK = 4096;
// SYSTEM and the Administrators group, full access, inherited by what the
// folder holds; nothing inherited from above.
constexpr const wchar_t* PRIVATE_FOLDER_SDDL = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

Code last_error() { return static_cast<Code>(win32::last_error()); }

std::optional<std::filesystem::path> absolute(std::wstring_view text) {
    std::filesystem::path path(text);
    if (text.empty() || !path.is_absolute()) return std::nullopt;
    return path;
}

std::wstring variable(const wchar_t* name) {
    const DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (needed <= 1) return {};
    std::wstring value(needed, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), needed);
    if (length == 0 || length >= needed) return {};
    value.resize(length);
    return value;
}

std::optional<std::filesystem::path> known_program_data() {
    PWSTR folder = nullptr;
    const HRESULT found = ::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &folder);
    std::optional<std::filesystem::path> path;
    if (SUCCEEDED(found) && folder != nullptr) path = absolute(folder);
    ::CoTaskMemFree(folder);
    return path;
}

// GetTempPath2W where the system has it: for SYSTEM it names a folder of
// SYSTEM's own rather than the shared Windows temporary folder.
std::filesystem::path temporary_folder() {
    using TempPath = DWORD(WINAPI*)(DWORD, LPWSTR);
    auto query = reinterpret_cast<TempPath>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
    if (query == nullptr) query = ::GetTempPathW;
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = query(MAX_PATH + 1, buffer);
    std::error_code unknown;
    if (length == 0 || length > MAX_PATH) return std::filesystem::temp_directory_path(unknown);
    return std::filesystem::path(std::wstring_view(buffer, length));
}

}  // namespace

Code name_taken() { return ERROR_FILE_EXISTS; }

// The machine's ProgramData folder as the system knows it, else as the
// environment names it; the temporary folder only when nothing names one.
std::filesystem::path system_folder() {
    std::optional<std::filesystem::path> base = known_program_data();
    if (!base) base = absolute(variable(L"ALLUSERSPROFILE"));
    if (const std::wstring drive = variable(L"SystemDrive"); !base && !drive.empty())
        base = absolute(drive + L"\\ProgramData");
    if (!base) base = temporary_folder();
    return *base / win32::wide(STATE_DIRECTORY);
}

std::expected<std::optional<std::string>, Code> read(const std::filesystem::path& path) {
    // Sharing delete access lets others rename or delete the record while it is being read. Write
    // access is not shared, so the open fails while someone has the file open for writing.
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
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists, and either of the two
    // codes below then becomes false.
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
    // A new folder whose list could not be set is removed again; left in place, the next call
    // would accept it as an existing folder.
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

}  // namespace korvitane::state::record_file
