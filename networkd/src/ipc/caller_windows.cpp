// Windows callers: the SIDs of a process's access token, for the pipe's
// client (found by its process id) and for this process itself.
#include "networkd/src/ipc/caller.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/src/win32.hpp"

#include <sddl.h>

namespace korvitane::ipc {

namespace {

constexpr DWORD TOKEN_INFORMATION_LIMIT = 65536;
// Room beyond the reported size, so a structure read in place never ends
// at the last byte of the allocation.
constexpr std::size_t TOKEN_INFORMATION_SLACK = 64;
constexpr std::size_t SID_TEXT_UNITS = 256;
constexpr std::string_view TOKEN_USER_NAME = "TokenUser";
constexpr std::string_view TOKEN_GROUPS_NAME = "TokenGroups";

// Token information, 8-byte aligned for the structures read in place.
using TokenBuffer = std::vector<std::uint64_t>;

// Nothing when the size query succeeds, which leaves no data to read.
std::expected<std::optional<TokenBuffer>, CallerIdentityError> read_token_information(
    HANDLE token, TOKEN_INFORMATION_CLASS information, std::string_view name) {
    DWORD size = 0;
    if (::GetTokenInformation(token, information, nullptr, 0, &size)) return std::optional<TokenBuffer>();
    const std::uint32_t error = win32::last_error();
    if (error != ERROR_INSUFFICIENT_BUFFER) {
        return std::unexpected(CallerIdentityError::token_information(std::string(name), error));
    }
    if (size < 1 || size > TOKEN_INFORMATION_LIMIT) {
        return std::unexpected(CallerIdentityError::token_information_size(std::string(name), size));
    }
    TokenBuffer buffer((size + TOKEN_INFORMATION_SLACK + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    if (!::GetTokenInformation(token, information, buffer.data(), size, &size)) {
        return std::unexpected(CallerIdentityError::token_information(std::string(name), win32::last_error()));
    }
    return std::optional<TokenBuffer>(std::move(buffer));
}

std::expected<std::string, CallerIdentityError> sid_to_text(PSID sid) {
    win32::LocalMemory<wchar_t> text;
    if (!::ConvertSidToStringSidW(sid, text.out())) {
        return std::unexpected(CallerIdentityError::sid_to_text(win32::last_error()));
    }
    std::wstring_view units(text.get());
    return win32::narrow(units.substr(0, SID_TEXT_UNITS));
}

// A deny-only group only ever refuses access, and a disabled one grants
// none while it stays disabled: neither makes its holder a member.
bool grants_membership(DWORD attributes) {
    return (attributes & SE_GROUP_ENABLED) != 0 && (attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0;
}

std::vector<std::string> member_groups(HANDLE token) {
    auto read = read_token_information(token, TokenGroups, TOKEN_GROUPS_NAME);
    if (!read || !*read) return {};
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>((*read)->data());
    std::vector<std::string> texts;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        const SID_AND_ATTRIBUTES& group = groups->Groups[i];
        if (group.Sid == nullptr || !grants_membership(group.Attributes)) continue;
        if (auto text = sid_to_text(group.Sid)) texts.push_back(std::move(*text));
    }
    return texts;
}

std::expected<CallerIdentity, CallerIdentityError> identity_of(HANDLE process) {
    HANDLE opened = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &opened)) {
        return std::unexpected(CallerIdentityError::open_process_token(win32::last_error()));
    }
    win32::Handle token(opened);
    auto user = read_token_information(token.get(), TokenUser, TOKEN_USER_NAME);
    if (!user) return std::unexpected(user.error());
    if (!*user) return std::unexpected(CallerIdentityError::token_information_size(std::string(TOKEN_USER_NAME), 0));
    auto text = sid_to_text(reinterpret_cast<const TOKEN_USER*>((*user)->data())->User.Sid);
    if (!text) return std::unexpected(text.error());
    return CallerIdentity{std::move(*text), member_groups(token.get())};
}

}  // namespace

std::expected<CallerIdentity, CallerIdentityError> CallerIdentity::of_pipe_client(Connection& connection,
                                                                                  const IdentityMapping&) {
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(connection.native_handle(), &pid)) {
        return std::unexpected(CallerIdentityError::client_process_id(win32::last_error()));
    }
    win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::unexpected(CallerIdentityError::open_process(pid, win32::last_error()));
    return identity_of(process.get());
}

std::expected<CallerIdentity, CallerIdentityError> CallerIdentity::of_process(const IdentityMapping&) {
    return identity_of(::GetCurrentProcess());
}

}  // namespace korvitane::ipc
