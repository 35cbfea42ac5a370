#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "networkd/src/ipc/caller.hpp"

namespace korvitane::ipc {
namespace {

// These two SIDs differ only in the last digit, so a comparison that stops short of the whole text
// would take one account for the other.
constexpr std::string_view OWN = "S-1-5-21-1111-2222-3333-1001";
constexpr std::string_view OTHER = "S-1-5-21-1111-2222-3333-1002";

// Turns either outcome into one string, so a table row can expect an admission or a refusal and a
// mismatch prints in words.
std::string verdict_text(const std::expected<CallerKind, CallerRefusal>& verdict) {
    return verdict ? "allowed as " + std::string(text(*verdict)) : "refused: " + verdict.error().text();
}

TEST(Admit, RulesApplyInOrder) {
    struct Case {
        std::string_view service;
        CallerIdentity caller;
        std::string verdict;
    };
    const std::string anonymous = "refused: the caller is anonymous";
    const std::string empty = "refused: the caller has no identity: Windows reported an empty SID";
    const std::string not_admitted =
        "refused: the caller is not the user this service runs for, SYSTEM or an administrator";
    // Where several rules fit, the row shows which wins. A blank user is refused first, then an
    // anonymous one, even when an administrators group is present. The service's own account comes
    // next, so SYSTEM calling a SYSTEM service is admitted as the user. After that the user SID is
    // compared with SYSTEM and administrators, and the groups come last.
    const std::vector<Case> cases = {
        {OWN, {"", {"S-1-5-32-544"}}, empty},
        {OWN, {"   ", {}}, empty},
        {OWN, {"s-1-5-7", {"S-1-5-32-544"}}, anonymous},
        // the anonymous SID decides before an own account that would match it
        {"S-1-5-7", {"S-1-5-7", {}}, anonymous},
        {OWN, {"s-1-5-21-1111-2222-3333-1001", {}}, "allowed as the user"},
        {"S-1-5-18", {"S-1-5-18", {}}, "allowed as the user"},
        {OWN, {"S-1-5-18", {}}, "allowed as SYSTEM"},
        {OWN, {std::string(OTHER), {"S-1-5-11", "S-1-5-32-544"}}, "allowed as an administrator"},
        {OWN, {"S-1-5-32-544", {}}, "allowed as an administrator"},
        {OWN, {std::string(OTHER), {"S-1-5-18"}}, "allowed as SYSTEM"},
        // administrators are looked for before SYSTEM among the groups
        {OWN, {std::string(OTHER), {"S-1-5-18", "S-1-5-32-544"}}, "allowed as an administrator"},
        {OWN, {std::string(OTHER), {"S-1-5-11", "S-1-5-32-545"}}, not_admitted},
        // whole-text matches only: no trimming, no prefixes
        {OWN, {" S-1-5-18", {}}, not_admitted},
        {OWN, {std::string(OTHER), {"S-1-5-32-5440"}}, not_admitted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict_text(ServiceIdentity::of_user(std::string(c.service)).admit(c.caller)), c.verdict)
            << "caller " << c.caller.user;
    }
}

TEST(Admit, GroupsCountOnlyWhenTheServiceAcceptsThem) {
    // With an empty list of admitted groups, membership of administrators or SYSTEM no longer
    // helps. The list governs groups only: a caller whose user SID is SYSTEM still gets in.
    ServiceIdentity identity{std::string(OWN), {}};
    EXPECT_FALSE(identity.admit({std::string(OTHER), {"S-1-5-32-544", "S-1-5-18"}}).has_value());
    EXPECT_EQ(identity.admit({"S-1-5-18", {}}), CallerKind::System);
}

TEST(ServiceIdentity, CurrentKeepsTheUserAndFixesTheGroups) {
    auto identity = ServiceIdentity::current(IdentityMapping{});
    ASSERT_TRUE(identity.has_value());
    // The account differs from machine to machine, so the expected user is looked up with the same
    // mapping instead of being written down.
    auto own = CallerIdentity::of_process(IdentityMapping{});
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(identity->user, own->user);
    // The vectors compare element by element, so the order counts as well as the members.
    EXPECT_EQ(identity->admitted_groups, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
}

TEST(Sddl, ThirdEntryIsTheServiceUser) {
    EXPECT_EQ(ServiceIdentity::of_user(std::string(OWN)).sddl(),
              "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-5-21-1111-2222-3333-1001)");
    // The user entry is written in full and not merged, so a service running as SYSTEM lists that
    // account twice, as SY and by its SID.
    EXPECT_EQ(ServiceIdentity::of_user("S-1-5-18").sddl(), "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-5-18)");
}

TEST(Sddl, ReadsOurFormAndRefusesTheRest) {
    // Round trip: SY and BA come back expanded to their full SIDs, in the order written, and true
    // marks an allow entry.
    auto entries = parse_sddl(ServiceIdentity::of_user("S-1-22-1-1000").sddl());
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(*entries, (std::vector<AccessEntry>{{true, "S-1-5-18"}, {true, "S-1-5-32-544"}, {true, "S-1-22-1-1000"}}));
    EXPECT_EQ(parse_sddl("D:(D;;GA;;;BA)")->front(), (AccessEntry{false, "S-1-5-32-544"}));

    const auto refused = "the security descriptor was refused with Windows error 1336";
    // Each text strays from the accepted form in some way: no list, an unfinished entry, a
    // malformed SID, a seventh field, flags, or text after the last bracket. WD and GR are valid
    // SDDL, but are refused here too.
    for (std::string_view bad : {"", "O:SY", "D:(A;;GA;;;)", "D:(A;;GA;;;WD)", "D:(A;;GR;;;SY)", "D:(X;;GA;;;SY)",
                                 "D:(A;;GA;;;SY", "D:(A;;GA;;;S-1-)", "D:(A;;GA;;;S-1-5--18)", "D:(A;;GA;;;SY;x)",
                                 "D:(A;;GA;;;{})", "D:(A;CI;GA;;;SY)", "D:(A;;GA;;;SY)x"}) {
        auto parsed = parse_sddl(bad);
        // Must stop the test here, because error() may not be read from a result that holds a
        // value.
        ASSERT_FALSE(parsed.has_value()) << bad;
        EXPECT_EQ(parsed.error().text(), refused);
    }
}

TEST(IdentityMapping, LinuxIdsBecomeSidTexts) {
    const IdentityMapping mapping{.administrators_group = 27};
    // User id 0 becomes SYSTEM, but group id 0 stays an ordinary group SID; only the configured
    // group 27 turns into administrators.
    EXPECT_EQ(CallerIdentity::of_ids(0, 0, {27}, mapping),
              (CallerIdentity{"S-1-5-18", {"S-1-22-2-0", "S-1-5-32-544"}}));
    // The overflow id means anonymous only as a user; as a group it is mapped like any other
    // number.
    EXPECT_EQ(CallerIdentity::of_ids(OVERFLOW_UID, OVERFLOW_UID, {}, mapping),
              (CallerIdentity{"S-1-5-7", {"S-1-22-2-65534"}}));
    // The primary group comes first and its repeat in the supplementary list is dropped, so 27 and
    // {1000, 27, 100} give 27, 1000, 100.
    EXPECT_EQ(CallerIdentity::of_ids(1000, 27, {1000, 27, 100}, mapping),
              (CallerIdentity{"S-1-22-1-1000", {"S-1-5-32-544", "S-1-22-2-1000", "S-1-22-2-100"}}));
    // without a configured group nobody is an administrator
    EXPECT_EQ(CallerIdentity::of_ids(1000, 27, {}, IdentityMapping{}),
              (CallerIdentity{"S-1-22-1-1000", {"S-1-22-2-27"}}));
}

TEST(CallerTexts, KindsRefusalsAndLookupFailures) {
    EXPECT_EQ(text(CallerKind::User), "the user");
    EXPECT_EQ(text(CallerKind::System), "SYSTEM");
    EXPECT_EQ(text(CallerKind::Administrator), "an administrator");
    EXPECT_EQ(CallerRefusal::no_identity("x").text(), "the caller has no identity: x");
    EXPECT_EQ(CallerRefusal::too_many_connections(4).text(),
              "the caller already holds 4 connections, the most one caller may");

    const std::vector<std::pair<CallerIdentityError, std::string>> errors = {
        {CallerIdentityError::client_process_id(5), "GetNamedPipeClientProcessId failed with Windows error 5"},
        {CallerIdentityError::open_process(4242, 5), "OpenProcess(4242) failed with Windows error 5"},
        {CallerIdentityError::open_process_token(6), "OpenProcessToken failed with Windows error 6"},
        {CallerIdentityError::token_information("TokenGroups", 87),
         "GetTokenInformation(TokenGroups) failed with Windows error 87"},
        {CallerIdentityError::token_information_size("TokenUser", 0),
         "TokenUser came back as 0 bytes, which is not a TokenUser structure"},
        {CallerIdentityError::sid_to_text(1337), "ConvertSidToStringSidW failed with Windows error 1337"},
        {CallerIdentityError::security_descriptor(1336), "the security descriptor was refused with Windows error 1336"},
        {CallerIdentityError::no_windows_tokens(), "only Windows has Windows tokens"},
        {CallerIdentityError::peer_credentials("SO_PEERCRED", 9), "getsockopt(SO_PEERCRED) failed: Bad file descriptor (os error 9)"},
    };
    for (const auto& [error, expected] : errors) EXPECT_EQ(error.text(), expected);
}

}  // namespace
}  // namespace korvitane::ipc
