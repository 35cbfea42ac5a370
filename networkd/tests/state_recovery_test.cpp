// The leftover recovery: what it plans for a record on a given machine, what
// it carries out, what it refuses, and the report and summary it gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "networkd/src/state.hpp"
#include "networkd/src/windows_host.hpp"
#include "networkd/tests/support/fake_adapters.hpp"
#include "networkd/tests/support/recording_runner.hpp"

namespace korvitane::state {
namespace {

using namespace host;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string GUID = "{5F3A0C1E-0000-4000-8000-00AA00BB00CC}";
// The expectations below send this name to the firewall backend, while the "Korvitane Block" name
// on the next line goes to the host. Both also pass the ownership check on the name, which
// "korvitane x" in the plan table fails by letter case alone.
const std::string GAME_RULE = "Korvitane Warcraft III war3.exe in tcp";
const std::string BLOCK_RULE = "Korvitane Block 192.168.1.0/24 war3.exe";
// Expected word for word as the only note once the owned rules went without an error. A run whose
// rule removal reports errors gives no such note.
const std::string RULES_GONE = "the rules Korvitane owned are gone; the room needs a prepare before it carries anything again";

// The overload without an error code throws on malformed text, so a typo in a test's address fails
// that test instead of yielding 0.0.0.0.
asio::ip::address_v4 ip(const char* text) { return asio::ip::make_address_v4(text); }

// Without an address the adapter is listed as carrying none, which is a different case from one
// that carries a foreign address.
HostAdapter adapter(std::string guid, std::optional<asio::ip::address_v4> address = std::nullopt) {
    return {std::move(guid), "TAP adapter", "LAN", std::nullopt, std::nullopt, address};
}

class FakeHost final : public Host {
public:
    std::expected<std::vector<HostAdapter>, HostError> list_adapters() override {
        calls.push_back("list");
        return adapters;
    }
    std::expected<void, HostError> set_address(std::string_view, asio::ip::address_v4, std::uint8_t) override {
        calls.push_back("set_address");
        return {};
    }
    std::expected<void, HostError> clear_address(std::string_view guid, asio::ip::address_v4 address) override {
        calls.push_back(fmt::format("clear {} {}", guid, address.to_string()));
        if (clear_fails) return std::unexpected(HostError::command("netsh failed"));
        return {};
    }
    std::expected<void, HostError> remove_adapter(std::string_view guid) override {
        calls.push_back(fmt::format("remove adapter {}", guid));
        return std::unexpected(HostError::refused("no"));
    }
    std::expected<void, HostError> rank_first(std::string_view) override { return {}; }
    void unrank(std::string_view) override {}
    std::vector<OtherNetwork> other_networks(std::string_view) override { return {}; }
    BlockRules block_elsewhere(const BlockScope&, const std::vector<std::string>&) override { return {}; }
    RuleCheck remove_block_rules(const std::vector<std::string>& names) override {
        calls.push_back(fmt::format("remove block rules {}", fmt::join(names, "|")));
        RuleCheck removal;
        if (block_removal_fails) {
            for (const auto& name : names) removal.errors.push_back(name + ": not confirmed");
        } else {
            removal.installed = names;
        }
        return removal;
    }

    std::expected<std::vector<HostAdapter>, HostError> adapters = std::vector<HostAdapter>{};
    bool clear_fails = false;
    bool block_removal_fails = false;
    std::vector<std::string> calls;
};

// Keeps one entry in `removed` for each remove call. An empty `removed` therefore proves the
// backend was not called at all, which differs from a call with an empty list of names.
class FakeFirewall final : public FirewallBackend {
public:
    RuleCheck install(const std::vector<FirewallRule>&) override { return {}; }
    RuleCheck check(const std::vector<FirewallRule>&) override { return {}; }
    RuleCheck remove(const std::vector<std::string>& names) override {
        removed.push_back(names);
        RuleCheck check;
        // The names come back as installed whatever `errors` holds, so the errors alone decide
        // whether the removal counts as failed.
        check.installed = names;
        check.errors = errors;
        return check;
    }

    std::vector<std::vector<std::string>> removed;
    std::vector<std::string> errors;
};

// Prefix length and room are the same for each record. What varies is what the plan turns on: the
// adapter, whether Korvitane created it, the address and the rule names.
InstalledState record(std::optional<std::string> guid, bool provisioned, std::optional<asio::ip::address_v4> address,
                      std::vector<std::string> rules) {
    InstalledState s;
    s.adapter_guid = std::move(guid);
    s.provisioned_adapter = provisioned;
    s.overlay_address = address;
    s.prefix_len = 24;
    s.rule_names = std::move(rules);
    s.room_id = "room-7";
    return s;
}

// These texts are more than display: a failed or refused action is reported as its text followed
// by the error, so a change of wording here also changes the failures and notes expected further
// down. The rule count has no singular form, hence "1 Korvitane firewall rules".
TEST(RecoveryActionText, ReadsAsWorded) {
    EXPECT_EQ(RecoveryAction::remove_adapter("{G}").text(), "remove the adapter Korvitane created ({G})");
    EXPECT_EQ(RecoveryAction::take_address_off("{G}", ip("10.66.0.2")).text(), "take the overlay address 10.66.0.2 off {G}");
    EXPECT_EQ(RecoveryAction::remove_rules({"a", "b"}).text(), "remove 2 Korvitane firewall rules");
    EXPECT_EQ(RecoveryAction::remove_rules({"a"}).text(), "remove 1 Korvitane firewall rules");
    EXPECT_EQ(RecoveryAction::leave_alone("{G}", "why").text(), "leave {G} alone: why");
}

TEST(RecoveryPlan, FollowsTheRecordAgainstTheListedAdapters) {
    const std::vector<HostAdapter> adapters = {adapter("{other}", ip("10.66.0.2")), adapter(GUID, ip("10.66.0.2")),
                                               adapter("{third}", ip("10.66.0.9"))};
    // The same GUID in lower case. The plan has to match it without regard to case and then act on
    // the spelling the machine listed, not on the recorded one.
    const std::string lower_guid = "{5f3a0c1e-0000-4000-8000-00aa00bb00cc}";
    struct Case {
        std::string what;
        InstalledState state;
        std::vector<RecoveryAction> expected;
    };
    // The two reasons differ because the first is for the adapter in the record and the second for
    // an adapter found only through its address.
    const std::string configured = "Korvitane configured this adapter but did not create it";
    const std::string carries = "it carries the overlay address but is not the adapter Korvitane created";
    const Case cases[] = {
        {"provisioned: only the removal", record(GUID, true, std::nullopt, {}), {RecoveryAction::remove_adapter(GUID)}},
        {"letter case differs, listed GUID used", record(lower_guid, true, std::nullopt, {}),
         {RecoveryAction::remove_adapter(GUID)}},
        {"provisioned with our address: the address off, then the removal", record(GUID, true, ip("10.66.0.2"), {}),
         {RecoveryAction::take_address_off(GUID, ip("10.66.0.2")), RecoveryAction::remove_adapter(GUID),
          RecoveryAction::take_address_off("{other}", ip("10.66.0.2")), RecoveryAction::leave_alone("{other}", carries)}},
        {"not provisioned, no address: nothing", record(GUID, false, std::nullopt, {}), {}},
        {"configured: address off, then left alone; another adapter with the address too",
         record(GUID, false, ip("10.66.0.2"), {GAME_RULE}),
         {RecoveryAction::take_address_off(GUID, ip("10.66.0.2")), RecoveryAction::leave_alone(GUID, configured),
          RecoveryAction::take_address_off("{other}", ip("10.66.0.2")), RecoveryAction::leave_alone("{other}", carries),
          RecoveryAction::remove_rules({GAME_RULE})}},
        {"adapter gone: the rules still go", record("{gone}", false, std::nullopt, {GAME_RULE, BLOCK_RULE}),
         {RecoveryAction::remove_rules({GAME_RULE, BLOCK_RULE})}},
        {"foreign names are left out without a word",
         record(std::nullopt, false, std::nullopt, {"Core Networking - DNS (UDP-Out)", GAME_RULE, "", "korvitane x"}),
         {RecoveryAction::remove_rules({GAME_RULE})}},
        {"only foreign names: no rule action", record(std::nullopt, false, std::nullopt, {"Remote Desktop"}), {}},
    };
    // The cases compare whole action lists, so a missing, extra or reordered action fails; the
    // case's description tells which one.
    for (const Case& c : cases) EXPECT_EQ(plan_recovery(c.state, adapters), c.expected) << c.what;
    // With no adapters listed, a record that names both an adapter and an address plans nothing:
    // adapter actions come from what the machine lists, not from the record alone.
    EXPECT_THAT(plan_recovery(record(GUID, true, ip("10.66.0.2"), {}), {}), IsEmpty());
}

// An empty record still lists the adapters, since the note gives their number, but it must not
// reach the firewall or change the host.
TEST(Recovery, AnEmptyRecordOnThreeAdaptersIsClean) {
    FakeHost host;
    host.adapters = std::vector<HostAdapter>{adapter("{a}"), adapter("{b}"), adapter("{c}")};
    FakeFirewall firewall;
    RecoveryReport report = recover_leftovers(host, firewall, InstalledState{});
    EXPECT_THAT(report.actions, IsEmpty());
    EXPECT_TRUE(report.is_clean());
    EXPECT_THAT(report.notes, ElementsAre("3 adapters were checked and none carried a leftover overlay address"));
    EXPECT_EQ(print_recovery(report), "nothing Korvitane owned was left behind");
    EXPECT_THAT(host.calls, ElementsAre("list"));
    EXPECT_THAT(firewall.removed, IsEmpty());
}

TEST(Recovery, AddressOffLeftAloneAndRulesGoneAreThreeCleanActions) {
    FakeHost host;
    host.adapters = std::vector<HostAdapter>{adapter(GUID)};
    FakeFirewall firewall;
    RecoveryReport report =
        recover_leftovers(host, firewall, record(GUID, false, ip("10.66.0.2"), {GAME_RULE, "Not Ours", BLOCK_RULE}));
    EXPECT_TRUE(report.is_clean());
    // Address off, adapter left alone, rules removed: leaving an adapter alone counts as an action
    // too, and the two rules share a single one.
    EXPECT_EQ(report.actions.size(), 3u);
    EXPECT_EQ(print_recovery(report), "3 cleanup actions");
    EXPECT_THAT(report.notes, ElementsAre(RULES_GONE));
    // Game rules to the firewall backend, block rules to PowerShell, the foreign name to neither.
    EXPECT_THAT(firewall.removed, ElementsAre(ElementsAre(GAME_RULE)));
    // Listing has to come first, as the plan is built from it, and the address comes off before
    // the block rules go.
    EXPECT_THAT(host.calls, ElementsAre("list", fmt::format("clear {} 10.66.0.2", GUID),
                                        fmt::format("remove block rules {}", BLOCK_RULE)));
    // A foreign rule must not even be reported as left alone.
    for (const RecoveryAction& action : report.actions) EXPECT_EQ(action.text().find("Not Ours"), std::string::npos);
}

// One failing step must not stop the next. The clear fails, the adapter is still reported as left
// alone, and the rule removal is still tried. Only what succeeded stays in `actions`, so the
// summary reads 1 action and 2 failures.
TEST(Recovery, FailuresAreCollectedAndTheRestStillRuns) {
    FakeHost host;
    host.adapters = std::vector<HostAdapter>{adapter(GUID)};
    host.clear_fails = true;
    FakeFirewall firewall;
    // Two errors for the one rule asked for: the "2 removals" in the failure text counts the
    // backend's errors, not the rules. They are joined with "; " into a single failure.
    firewall.errors = {GAME_RULE + ": Access is denied.", "Korvitane x: gone"};
    RecoveryReport report = recover_leftovers(host, firewall, record(GUID, false, ip("10.66.0.2"), {GAME_RULE}));
    EXPECT_THAT(report.failures,
                ElementsAre(fmt::format("take the overlay address 10.66.0.2 off {}: a command failed: netsh failed", GUID),
                            fmt::format("the firewall refused 2 removals: {}: Access is denied.; Korvitane x: gone",
                                        GAME_RULE)));
    EXPECT_THAT(report.actions, ElementsAre(RecoveryAction::leave_alone(GUID, "Korvitane configured this adapter but did not create it")));
    // The note that the rules are gone would be untrue here, so the errors must suppress it.
    EXPECT_THAT(report.notes, IsEmpty());
    EXPECT_EQ(print_recovery(report),
              fmt::format("1 cleanup actions | 2 failed (take the overlay address 10.66.0.2 off {}: a command failed: "
                          "netsh failed; the firewall refused 2 removals: {}: Access is denied.; Korvitane x: gone)",
                          GUID, GAME_RULE));
}

// A recovery that could not confirm the block rules gone is not clean, so
// the record that names them is kept for the next start.
TEST(Recovery, BlockRulesNotConfirmedGoneFailTheRemoval) {
    FakeHost host;
    host.block_removal_fails = true;
    FakeFirewall firewall;
    RecoveryReport report = recover_leftovers(host, firewall, record(std::nullopt, false, std::nullopt, {GAME_RULE, BLOCK_RULE}));
    EXPECT_FALSE(report.is_clean());
    EXPECT_THAT(report.failures,
                ElementsAre(fmt::format("the host could not remove 1 block rules: {}: not confirmed", BLOCK_RULE)));
    EXPECT_THAT(report.actions, IsEmpty());
    EXPECT_THAT(report.notes, IsEmpty());
    // The game rules are still tried.
    EXPECT_THAT(firewall.removed, ElementsAre(ElementsAre(GAME_RULE)));
}

// Without the adapter list nothing is touched, not even the rules, which need no adapter. The only
// call is the failed listing.
TEST(Recovery, UnreadableAdaptersChangeNothing) {
    FakeHost host;
    host.adapters = std::unexpected(HostError::resources("cannot read the TAP adapter configuration: Windows error 5"));
    FakeFirewall firewall;
    RecoveryReport report = recover_leftovers(host, firewall, record(GUID, false, ip("10.66.0.2"), {GAME_RULE}));
    EXPECT_THAT(report.failures,
                ElementsAre("the adapters could not be read, so nothing could be cleaned up: the resources of this "
                            "machine could not be read: cannot read the TAP adapter configuration: Windows error 5"));
    EXPECT_THAT(report.actions, IsEmpty());
    EXPECT_THAT(report.notes, IsEmpty());
    EXPECT_THAT(host.calls, ElementsAre("list"));
    EXPECT_THAT(firewall.removed, IsEmpty());
    // An empty action list with a failure must not read like the clean "nothing Korvitane owned
    // was left behind".
    EXPECT_EQ(print_recovery(report), fmt::format("0 cleanup actions | 1 failed ({})", report.failures[0]));
}

// One TAP adapter with its interface, behind the Windows host.
struct OneTapMachine {
    // The body runs after `host` was built, so it fills the fake through the shared pointer the
    // host was already given.
    OneTapMachine() {
        adapters->taps = std::vector<TapAdapter>{{GUID, "TAP-Windows Adapter V9", tap::device_path(GUID), std::nullopt}};
        // Keyed by the exact GUID text. The alias given here is what the netsh command must name.
        adapters->interfaces[GUID] = {"Korvitane LAN", {0x02, 0, 0, 0, 0, 1}};
    }
    // The runner and the adapters must stay declared before `host`: members are initialized in
    // declaration order and the host's initializer uses both. With no answers queued, the runner
    // reports success for each command.
    std::shared_ptr<test::RecordingRunner> runner = std::make_shared<test::RecordingRunner>();
    std::shared_ptr<test::FakeAdapters> adapters = std::make_shared<test::FakeAdapters>();
    WindowsHost host{runner, {}, adapters};
    FakeFirewall firewall;
};

// Over the Windows host the provisioned adapter is never removed: the address
// still comes off, the refusal is a note and the recovery is clean, so the
// record can be emptied and the next start has nothing to fail over.
TEST(RecoveryOverTheWindowsHost, AProvisionedAdapterLosesItsAddressAndItsRefusedRemovalIsANote) {
    OneTapMachine m;
    // The recorded GUID mixes letter cases on purpose. The fake finds an interface only by its
    // exact text, so the address can come off only if the listed spelling is used.
    RecoveryReport report = recover_leftovers(m.host, m.firewall, record("{5f3a0c1e-0000-4000-8000-00AA00BB00CC}", true, ip("10.66.0.2"), {}));
    EXPECT_TRUE(report.is_clean()) << print_recovery(report);
    // The refused removal is missing from the actions, which is why the summary counts 1 although
    // two steps were planned.
    EXPECT_THAT(report.actions, ElementsAre(RecoveryAction::take_address_off(GUID, ip("10.66.0.2"))));
    EXPECT_THAT(report.notes,
                ElementsAre(fmt::format("remove the adapter Korvitane created ({0}): refused: removing adapter {0} is the "
                                        "signed installer's job in stage 6; Korvitane never removes a TAP adapter by "
                                        "driver id",
                                        GUID)));
    EXPECT_EQ(print_recovery(report), "1 cleanup actions");
    // An assertion that ends the test, because the next line indexes into the list. The refused
    // removal must not have started a command of its own.
    ASSERT_EQ(m.runner->calls.size(), 1u);
    EXPECT_EQ(m.runner->calls[0].args.at(2), "delete");
}

// Three actions but two commands: leaving the adapter alone runs nothing, the address goes through
// netsh and the block rule through PowerShell.
TEST(RecoveryOverTheWindowsHost, TakesTheAddressOffWithNetshAndBlockRulesWithPowerShell) {
    OneTapMachine m;
    RecoveryReport report = recover_leftovers(m.host, m.firewall, record(GUID, false, ip("10.66.0.2"), {BLOCK_RULE}));
    EXPECT_TRUE(report.is_clean());
    EXPECT_EQ(print_recovery(report), "3 cleanup actions");
    ASSERT_EQ(m.runner->calls.size(), 2u);
    EXPECT_EQ(m.runner->calls[0], (test::RecordingRunner::Call{"netsh", {"interface", "ipv4", "delete", "address",
                                                                       "name=Korvitane LAN", "address=10.66.0.2"}}));
    EXPECT_THAT(m.runner->scripts(), ElementsAre(remove_rule_statement(BLOCK_RULE)));
    // With no game rule in the record, the backend must not be called at all, not even with an
    // empty list.
    EXPECT_THAT(m.firewall.removed, IsEmpty());
}

}  // namespace
}  // namespace korvitane::state
