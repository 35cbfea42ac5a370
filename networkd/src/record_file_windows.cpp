/*
 * Does the record's file work through Win32 calls and returns the Windows error code on failure. A
 * write creates a uniquely named temporary file, fills, flushes and closes it, and then moves it
 * over the record. A process-wide counter keeps the temporary names of concurrent writers in one
 * process apart. The private folder gets its access list when it is created, and files made in it
 * without a list of their own inherit that one.
 */
#include "networkd/src/record_file.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "engine/src/win32.hpp"

#include <sddl.h>

namespace korvitane::host::record_file {

namespace {

constexpr DWORD READ_CHUNK = 4096;
constexpr int TEMPORARY_NAME_TRIES = 100;
// SYSTEM and the Administrators group, full access, inherited by what the
// folder holds; nothing inherited from above.
constexpr const wchar_t* PRIVATE_FOLDER_SDDL = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::atomic<unsigned> temporary_counter{0};

Code last_error() { return static_cast<Code>(win32::last_error()); }

}  // namespace

Code name_taken() { return ERROR_FILE_EXISTS; }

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
    std::filesystem::path temporary;
    win32::Handle file;
    Code code = ERROR_FILE_EXISTS;
    // Only a taken name leads to another try, with a fresh counter value; any other error, such as
    // denied access, ends the loop at once.
    for (int tries = 0; tries < TEMPORARY_NAME_TRIES && !file; ++tries) {
        temporary = path;
        temporary += fmt::format(".{:x}{:x}{:x}", ::GetCurrentProcessId(), ::GetTickCount64() & 0xffffff,
                                 temporary_counter.fetch_add(1));
        // CREATE_NEW: never a file someone else put under that name.
        file = win32::Handle(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) break;
        code = last_error();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    }
    if (!file) return std::unexpected(code);
    auto abandon = [&](Code failed) -> std::expected<void, Code> {
        // The handle is closed first, because the file was opened without sharing and could not be
        // deleted while open.
        file.reset();
        ::DeleteFileW(temporary.c_str());
        return std::unexpected(failed);
    };
    for (std::size_t done = 0; done < bytes.size();) {
        // At most 1 MiB goes into one call, which keeps the size within a DWORD: 2.5 MiB takes
        // writes of 1, 1 and 0.5 MiB when each is taken whole.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        DWORD n = 0;
        if (!::WriteFile(file.get(), bytes.data() + done, want, &n, nullptr)) return abandon(last_error());
        if (n == 0) return abandon(ERROR_WRITE_FAULT);
        done += n;
    }
    if (!::FlushFileBuffers(file.get())) return abandon(last_error());
    // The file must be closed before the move, as it was opened without sharing. Closing it by
    // hand lets a failure be seen, and release() gives up the handle so that `abandon` does not
    // close it again.
    if (!::CloseHandle(file.release())) return abandon(last_error());
    if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return abandon(last_error());
    return {};
}

}  // namespace korvitane::host::record_file
