#include "networkd/src/ipc/caller.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "engine/src/base/text.hpp"
#include "engine/src/os_error.hpp"

namespace korvitane::ipc {

namespace {

// The text Windows gives back for an access list it cannot read.
constexpr std::uint32_t INVALID_ACL_CODE = 1336;
// A SID has at most 15 sub-authorities after its identifier authority.
constexpr std::size_t SID_MAX_NUMBERS = 16;

// An empty text counts as blank too, since all_of holds over no characters; admit relies on that
// for a missing SID.
bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

bool holds_matching(const std::vector<std::string>& texts, std::string_view wanted) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& text) { return base::equal_ignoring_ascii_case(text, wanted); });
}

// "S-1-" and decimal numbers joined by "-": the identifier authority and the
// sub-authorities.
bool is_sid_text(std::string_view text) {
    // The length test comes first so the indexing stays in range. "S-1-" alone passes here and
    // fails after the loop for want of digits.
    if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text.substr(1, 3) != "-1-") return false;
    std::size_t numbers = 0;
    std::size_t digits = 0;
    for (char c : text.substr(4)) {
        // A dash closes a number, so it needs a digit before it: "S-1-5--18" is refused at the
        // second of the two adjacent dashes.
        if (c == '-') {
            if (digits == 0) return false;
            ++numbers;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 15) return false;
        } else {
            return false;
        }
    }
    if (digits == 0) return false;
    // The last number has no dash after it, hence the one added: "S-1-5-32-544" leaves numbers at
    // 2 and so counts 3 against the limit of 16.
    return numbers + 1 <= SID_MAX_NUMBERS;
}

std::optional<std::string> trustee_sid(std::string_view trustee) {
    if (base::equal_ignoring_ascii_case(trustee, "SY")) return std::string(SID_SYSTEM);
    if (base::equal_ignoring_ascii_case(trustee, "BA")) return std::string(SID_ADMINISTRATORS);
    if (is_sid_text(trustee)) return std::string(trustee);
    return std::nullopt;
}

// Empty fields are kept, so n separators always give n + 1 parts, which parse_sddl needs to count
// fields. The parts are views and live only as long as the characters behind text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}
}  // namespace

CallerIdentityError CallerIdentityError::peer_credentials(std::string option, int error) {
    // The number is an errno value, so it is worded by the generic category, and at once, leaving
    // text() only to print it.
    return {Kind::PeerCredentials, static_cast<std::uint32_t>(error), 0, std::move(option),
            os_error_text(std::error_code(error, std::generic_category()))};
}

std::string CallerIdentityError::text() const {
    switch (kind) {
        case Kind::ClientProcessId: return fmt::format("GetNamedPipeClientProcessId failed with Windows error {}", code);
        case Kind::OpenProcess: return fmt::format("OpenProcess({}) failed with Windows error {}", number, code);
        case Kind::OpenProcessToken: return fmt::format("OpenProcessToken failed with Windows error {}", code);
        case Kind::TokenInformation: return fmt::format("GetTokenInformation({}) failed with Windows error {}", name, code);
        case Kind::TokenInformationSize:
            return fmt::format("{0} came back as {1} bytes, which is not a {0} structure", name, number);
        case Kind::SidToText: return fmt::format("ConvertSidToStringSidW failed with Windows error {}", code);
        case Kind::SecurityDescriptor:
            return fmt::format("the security descriptor was refused with Windows error {}", code);
        case Kind::NoWindowsTokens: return "only Windows has Windows tokens";
        case Kind::PeerCredentials: return fmt::format("getsockopt({}) failed: {}", name, detail);
    }
    return {};
}

std::string IdentityMapping::user_sid(AccountId uid) const {
    // Both ids must be caught before the general form, or root would become S-1-22-1-0 and no
    // longer match SID_SYSTEM. An ordinary uid 1000 becomes S-1-22-1-1000.
    if (uid == 0) return std::string(SID_SYSTEM);
    if (uid == OVERFLOW_UID) return std::string(SID_ANONYMOUS);
    return fmt::format("{}{}", SID_UNIX_USER_PREFIX, uid);
}

std::string IdentityMapping::group_sid(AccountId gid) const {
    // Gid 0 has no special standing: unless it is the configured group, it becomes S-1-22-2-0.
    if (administrators_group && gid == *administrators_group) return std::string(SID_ADMINISTRATORS);
    return fmt::format("{}{}", SID_UNIX_GROUP_PREFIX, gid);
}

CallerIdentity CallerIdentity::of_ids(AccountId uid, AccountId gid, const std::vector<AccountId>& groups,
                                      const IdentityMapping& mapping) {
    CallerIdentity identity{mapping.user_sid(uid), {mapping.group_sid(gid)}};
    for (AccountId group : groups) {
        std::string sid = mapping.group_sid(group);
        // The supplementary list may repeat the primary gid: gid 1000 with groups 1000 and 27
        // gives two entries, 1000 first.
        if (std::find(identity.groups.begin(), identity.groups.end(), sid) == identity.groups.end()) {
            identity.groups.push_back(std::move(sid));
        }
    }
    return identity;
}

std::string_view text(CallerKind kind) {
    switch (kind) {
        case CallerKind::User: return "the user";
        case CallerKind::System: return "SYSTEM";
        case CallerKind::Administrator: return "an administrator";
    }
    return {};
}

std::string CallerRefusal::text() const {
    switch (kind) {
        case Kind::Anonymous: return "the caller is anonymous";
        case Kind::NotAdmitted: return "the caller is not the user this service runs for, SYSTEM or an administrator";
        case Kind::NoIdentity: return fmt::format("the caller has no identity: {}", detail);
        case Kind::TooManyConnections:
            return fmt::format("the caller already holds {} connections, the most one caller may", held);
    }
    return {};
}

ServiceIdentity ServiceIdentity::of_user(std::string user) {
    return {std::move(user), {std::string(SID_SYSTEM), std::string(SID_ADMINISTRATORS)}};
}

std::expected<ServiceIdentity, CallerIdentityError> ServiceIdentity::current(const IdentityMapping& mapping) {
    auto own = CallerIdentity::of_process(mapping);
    if (!own) return std::unexpected(own.error());
    // Only the user is carried over; the groups this process belongs to do not widen who is
    // admitted.
    return of_user(std::move(own->user));
}

std::expected<CallerKind, CallerRefusal> ServiceIdentity::admit(const CallerIdentity& caller) const {
    // The trimmed look serves only the emptiness test; the matches below take
    // the text as it came.
    if (is_blank(caller.user)) return std::unexpected(CallerRefusal::no_identity("Windows reported an empty SID"));
    if (base::equal_ignoring_ascii_case(caller.user, SID_ANONYMOUS)) return std::unexpected(CallerRefusal::anonymous());
    if (base::equal_ignoring_ascii_case(caller.user, user)) return CallerKind::User;
    if (base::equal_ignoring_ascii_case(caller.user, SID_SYSTEM)) return CallerKind::System;
    const auto is_or_holds = [&](std::string_view sid) {
        return base::equal_ignoring_ascii_case(caller.user, sid) || holds_matching(caller.groups, sid);
    };
    if (holds_matching(admitted_groups, SID_ADMINISTRATORS) && is_or_holds(SID_ADMINISTRATORS)) {
        return CallerKind::Administrator;
    }
    if (holds_matching(admitted_groups, SID_SYSTEM) && is_or_holds(SID_SYSTEM)) return CallerKind::System;
    return std::unexpected(CallerRefusal::not_admitted());
}

std::string ServiceIdentity::sddl() const {
    return fmt::format(fmt::runtime(SDDL_TEMPLATE), user);
}

std::expected<std::vector<AccessEntry>, CallerIdentityError> parse_sddl(std::string_view sddl) {
    const auto refused = std::unexpected(CallerIdentityError::security_descriptor(INVALID_ACL_CODE));
    if (sddl.size() < 2 || !base::equal_ignoring_ascii_case(sddl.substr(0, 2), "D:")) return refused;
    std::string_view rest = sddl.substr(2);
    std::vector<AccessEntry> entries;
    while (!rest.empty()) {
        if (rest.front() != '(') return refused;
        const auto close = rest.find(')');
        if (close == std::string_view::npos) return refused;
        const auto fields = split(rest.substr(1, close - 1), ';');
        rest.remove_prefix(close + 1);
        if (fields.size() != 6) return refused;
        const bool allow = base::equal_ignoring_ascii_case(fields[0], "A");
        if (!allow && !base::equal_ignoring_ascii_case(fields[0], "D")) return refused;
        if (!fields[1].empty() || !base::equal_ignoring_ascii_case(fields[2], "GA")) return refused;
        if (!fields[3].empty() || !fields[4].empty()) return refused;
        auto sid = trustee_sid(fields[5]);
        if (!sid) return refused;
        entries.push_back({allow, std::move(*sid)});
    }
    return entries;
}

}  // namespace korvitane::ipc
