// Who may drive the service over its pipe. A caller is described the way a
// Windows token describes it, by SID texts, so one admission rule serves both
// platforms. On Windows the texts are the client process token's own. On Linux
// they come from the peer credentials the kernel fixed when the client
// connected: uid 0 is the local system account, members of the configured
// administrators group carry the Administrators SID, the overflow uid (a peer
// from a user namespace we cannot see into) is anonymous, and every other
// account and group gets a SID of the "Unix user" and "Unix group" kind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipe_end.hpp"

namespace korvitane::ipc {

// A Linux user or group id.
using AccountId = std::uint32_t;

inline constexpr std::string_view SID_SYSTEM = "S-1-5-18";
inline constexpr std::string_view SID_ADMINISTRATORS = "S-1-5-32-544";
inline constexpr std::string_view SID_ANONYMOUS = "S-1-5-7";
inline constexpr std::string_view SID_UNIX_USER_PREFIX = "S-1-22-1-";
inline constexpr std::string_view SID_UNIX_GROUP_PREFIX = "S-1-22-2-";
// The kernel reports this uid for a peer whose own uid has no mapping here.
inline constexpr AccountId OVERFLOW_UID = 65534;

// The pipe's access list: generic all for SYSTEM, Administrators and the
// service's own account, in that order.
inline constexpr std::string_view SDDL_TEMPLATE = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;{})";

struct CallerIdentityError {
    enum class Kind {
        ClientProcessId,
        OpenProcess,
        OpenProcessToken,
        TokenInformation,
        TokenInformationSize,
        SidToText,
        SecurityDescriptor,
        NoWindowsTokens,
        PeerCredentials,
    };
    Kind kind;
    std::uint32_t code = 0;    // the Windows error code, or errno for PeerCredentials
    std::uint64_t number = 0;  // OpenProcess: the process id; TokenInformationSize: the byte count
    std::string name;          // the information class or the socket option
    std::string detail;        // PeerCredentials: the system's wording of `code`

    static CallerIdentityError client_process_id(std::uint32_t code) { return {Kind::ClientProcessId, code, 0, {}, {}}; }
    static CallerIdentityError open_process(std::uint64_t pid, std::uint32_t code) {
        return {Kind::OpenProcess, code, pid, {}, {}};
    }
    static CallerIdentityError open_process_token(std::uint32_t code) { return {Kind::OpenProcessToken, code, 0, {}, {}}; }
    static CallerIdentityError token_information(std::string class_name, std::uint32_t code) {
        return {Kind::TokenInformation, code, 0, std::move(class_name), {}};
    }
    static CallerIdentityError token_information_size(std::string class_name, std::uint64_t size) {
        return {Kind::TokenInformationSize, 0, size, std::move(class_name), {}};
    }
    static CallerIdentityError sid_to_text(std::uint32_t code) { return {Kind::SidToText, code, 0, {}, {}}; }
    static CallerIdentityError security_descriptor(std::uint32_t code) {
        return {Kind::SecurityDescriptor, code, 0, {}, {}};
    }
    static CallerIdentityError no_windows_tokens() { return {Kind::NoWindowsTokens, 0, 0, {}, {}}; }
    static CallerIdentityError peer_credentials(std::string option, int error);

    bool operator==(const CallerIdentityError&) const = default;
    std::string text() const;
};

// How Linux accounts become SID texts; Windows has SIDs of its own and
// ignores it.
struct IdentityMapping {
    // Members of this group stand for the Administrators group; without it no
    // caller is an administrator.
    std::optional<AccountId> administrators_group;

    std::string user_sid(AccountId uid) const;
    std::string group_sid(AccountId gid) const;
};

struct CallerIdentity {
    std::string user;
    std::vector<std::string> groups;

    // The client at the other end of a connected pipe, as it was when it
    // connected (Linux) or as its process token says now (Windows).
    static std::expected<CallerIdentity, CallerIdentityError> of_pipe_client(Connection& connection,
                                                                             const IdentityMapping& mapping);
    // This process: its effective ids (Linux) or its token (Windows).
    static std::expected<CallerIdentity, CallerIdentityError> of_process(const IdentityMapping& mapping);
    // The texts of a user and its groups: the primary group first, each group once.
    static CallerIdentity of_ids(AccountId uid, AccountId gid, const std::vector<AccountId>& groups,
                                 const IdentityMapping& mapping);

    bool operator==(const CallerIdentity&) const = default;
};

enum class CallerKind { User, System, Administrator };
std::string_view text(CallerKind kind);

struct CallerRefusal {
    enum class Kind { Anonymous, NotAdmitted, NoIdentity, TooManyConnections };
    Kind kind;
    std::string detail;  // NoIdentity
    std::size_t held = 0;  // TooManyConnections: the connections the caller holds

    static CallerRefusal anonymous() { return {Kind::Anonymous, {}, 0}; }
    static CallerRefusal not_admitted() { return {Kind::NotAdmitted, {}, 0}; }
    static CallerRefusal no_identity(std::string detail) { return {Kind::NoIdentity, std::move(detail), 0}; }
    static CallerRefusal too_many_connections(std::size_t held) { return {Kind::TooManyConnections, {}, held}; }

    bool operator==(const CallerRefusal&) const = default;
    std::string text() const;
};

struct ServiceIdentity {
    std::string user;
    std::vector<std::string> admitted_groups;

    static std::expected<ServiceIdentity, CallerIdentityError> current(const IdentityMapping& mapping);
    // The identity of a process running as `user`, with the fixed admitted groups.
    static ServiceIdentity of_user(std::string user);

    std::expected<CallerKind, CallerRefusal> admit(const CallerIdentity& caller) const;
    // The pipe's access list in SDDL, with this identity's user as its third entry.
    std::string sddl() const;
};

// One entry of a discretionary access list.
struct AccessEntry {
    bool allow = true;
    std::string sid;  // aliases resolved: SY and BA become their SID texts

    bool operator==(const AccessEntry&) const = default;
};

// Reads the discretionary list of an SDDL text of the form our pipe uses:
// "D:" and entries "(type;flags;rights;object;inherited object;trustee)" with
// type A or D, no flags, generic all rights and a trustee that is SY, BA or a
// SID text. Anything else is refused the way Windows refuses a text it cannot
// convert (error 1336, the access list is not valid).
std::expected<std::vector<AccessEntry>, CallerIdentityError> parse_sddl(std::string_view sddl);

}  // namespace korvitane::ipc
