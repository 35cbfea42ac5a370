#include "engine/src/base/atomic_file.hpp"

#include "engine/src/win32.hpp"

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace korvitane::atomic_file {

namespace {

constexpr int NAME_TRIES = 100;
constexpr DWORD WRITE_PIECE = 1u << 20;

Code last_error() { return static_cast<Code>(::GetLastError()); }

// "D:P(A;;FA;;;<the current user's SID>)": full access for the process
// token's user alone, nothing inherited from the folder.
std::expected<win32::LocalMemory<void>, Code> owner_only_descriptor() {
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

// A file created anew beside another under a name of its own.
struct TemporaryFile {
    std::filesystem::path name;
    win32::Handle file;
};

// CREATE_NEW, so never a file someone else put under that name; the system's
// error code when no name can be had.
std::expected<TemporaryFile, Code> create_beside(const std::filesystem::path& path, SECURITY_ATTRIBUTES* attributes) {
    static std::atomic<unsigned> counter{0};
    Code code = ERROR_FILE_EXISTS;
    for (int tries = 0; tries < NAME_TRIES; ++tries) {
        TemporaryFile made{path, {}};
        made.name += fmt::format(".{:x}{:x}{:x}", ::GetCurrentProcessId(), ::GetTickCount64() & 0xffffff,
                                 counter.fetch_add(1));
        made.file = win32::Handle(::CreateFileW(made.name.c_str(), GENERIC_WRITE, 0, attributes, CREATE_NEW,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (made.file) return made;
        code = last_error();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    }
    return std::unexpected(code);
}

// Writes all of `bytes`, makes them durable, closes the file and moves it to
// `path`: 0 once done; else the system's error code.
Code write_and_move(TemporaryFile& temporary, std::string_view bytes, const std::filesystem::path& path,
                    Replace replace) {
    for (std::size_t done = 0; done < bytes.size();) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, WRITE_PIECE));
        DWORD n = 0;
        if (!::WriteFile(temporary.file.get(), bytes.data() + done, want, &n, nullptr)) return last_error();
        if (n == 0) return ERROR_WRITE_FAULT;
        done += n;
    }
    if (!::FlushFileBuffers(temporary.file.get())) return last_error();
    if (!::CloseHandle(temporary.file.release())) return last_error();
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace == Replace::Existing ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!::MoveFileExW(temporary.name.c_str(), path.c_str(), flags)) {
        const Code code = last_error();
        return code == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : code;
    }
    return 0;
}

}  // namespace

Code name_taken() { return ERROR_FILE_EXISTS; }

std::expected<void, Code> write(const std::filesystem::path& path, std::string_view bytes, Access access,
                                Replace replace) {
    std::optional<win32::LocalMemory<void>> descriptor;
    std::optional<SECURITY_ATTRIBUTES> attributes;
    if (access == Access::OwnerOnly) {
        auto made = owner_only_descriptor();
        if (!made) return std::unexpected(made.error());
        descriptor = std::move(*made);
        attributes = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
    }
    auto temporary = create_beside(path, attributes ? &*attributes : nullptr);
    if (!temporary) return std::unexpected(temporary.error());
    Code code = 0;
    // The list is set again on the open file: not every implementation of
    // the call applies the attributes it was given.
    if (descriptor && !::SetFileSecurityW(temporary->name.c_str(),
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                          descriptor->get()))
        code = last_error();
    if (code == 0) code = write_and_move(*temporary, bytes, path, replace);
    if (code != 0) {
        temporary->file.reset();
        ::DeleteFileW(temporary->name.c_str());
        return std::unexpected(code);
    }
    return {};
}

}  // namespace korvitane::atomic_file
