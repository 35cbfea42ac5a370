/*
 * Runs Session::prepare against a fake host and firewall and compares three views of the result:
 * the returned report, the session's own status and notes, and the record on disk. A prepare first
 * checks the plan, the adapter and the other networks, and only then takes the previous room off
 * and changes the machine. Refusals in that first stage must therefore leave an earlier room
 * whole, while failures after it become notes. Several cases prepare twice on one session, because
 * rules that could not be removed have to be carried from one room to the next.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "networkd/src/session.hpp"
#include "networkd/src/state.hpp"
#include "networkd/tests/support/session_fakes.hpp"

namespace korvitane::room {
namespace {

// The same address the default plan publishes for this member, so the stock adapter causes no MAC
// warning.
const MacAddress MEMBER_MAC{0x02, 0x4b, 0x00, 0x00, 0x00, 0x03};

// One session on fakes, with a record path of its own below a folder named after the process id.
// The fixture does not create that folder, so a test can check that a refused prepare left no
// record. The destructor removes the folder with everything in it.
class Prepare : public ::testing::Test {
protected:
    Prepare() {
        // A prepare lists the adapters twice. A single answer serves both listings; a test that
        // needs them to differ supplies two.
        fakes_.host->adapter_answers = {adapters_};
        state_path_ = std::filesystem::temp_directory_path() /
                      ("session-prepare-" + std::to_string(::getpid())) /
                      "networkd-state.json";
        session_ = Session::create(fakes_.settings(state_path_));
    }
    ~Prepare() override { std::filesystem::remove_all(state_path_.parent_path()); }

    // Swaps the machine's adapters for the prepares that follow; a room already prepared is not
    // touched by it.
    void list(std::vector<host::HostAdapter> adapters) {
        adapters_ = std::move(adapters);
        fakes_.host->adapter_answers = {adapters_};
    }

    std::vector<host::HostAdapter> adapters_{test::tap_adapter(std::string(test::TAP_GUID), "Korvitane", MEMBER_MAC)};
    test::SessionFakes fakes_;
    std::filesystem::path state_path_;
    std::shared_ptr<Session> session_;
};

TEST_F(Prepare, AFirstPrepareSetsUpTheAdapterRulesAndKeysAndRecordsThem) {
    auto report = session_->prepare(test::prepare_request());
    ASSERT_TRUE(report.has_value()) << report.error().text();

    EXPECT_EQ(report->room_id, "room-1");
    EXPECT_EQ(report->phase, status::Phase::Prepared);
    EXPECT_EQ(report->adapter.guid, test::TAP_GUID);
    EXPECT_EQ(report->adapter.mac, "02:4b:00:00:00:03");
    // An adapter without an address reports the room's.
    EXPECT_EQ(report->adapter.address, asio::ip::make_address_v4("10.66.0.3"));
    EXPECT_EQ(report->adapter.prefix_len, 16);
    EXPECT_TRUE(report->policy.ready);
    // 64 lowercase hex digits, that is a key of 32 bytes.
    EXPECT_EQ(report->noise_public_key.size(), 64u);
    EXPECT_EQ(report->noise_public_key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(Fingerprint::from_hex(report->certificate_fingerprint).has_value());
    EXPECT_EQ(report->subnet, "10.66.0.0/16");
    EXPECT_EQ(report->interface_alias, "Korvitane");
    EXPECT_EQ(report->rules.size(), 12u);  // three programs, in and out, TCP and UDP
    // The report names exactly the rules the firewall was given, which is what later removals and
    // the record rely on.
    EXPECT_EQ(report->rules, fakes_.firewall->installed);
    EXPECT_TRUE(report->ready_to_connect);
    EXPECT_TRUE(report->notes.empty());

    // The order carries meaning: the other networks are read before the address is set, so that an
    // overlap can still be refused, and the adapters are listed again after the changes to pick up
    // their result. The block step runs even when there are 0 subnets.
    EXPECT_EQ(fakes_.host->calls,
              (std::vector<std::string>{"list_adapters", "other_networks Korvitane",
                                        std::string("set_address ") + std::string(test::TAP_GUID) + ", 10.66.0.3/16",
                                        std::string("rank_first ") + std::string(test::TAP_GUID), "list_adapters",
                                        "block_elsewhere 3 programs, 0 subnets"}));
    EXPECT_EQ(session_->phase(), status::Phase::Prepared);
    EXPECT_TRUE(session_->notes().empty());

    // The record holds what a later removal needs: adapter, address, prefix length and rule names.
    auto recorded = state::read_state(state_path_);
    ASSERT_TRUE(recorded.has_value() && recorded->has_value());
    EXPECT_EQ((*recorded)->room_id, "room-1");
    EXPECT_EQ((*recorded)->adapter_guid, test::TAP_GUID);
    EXPECT_EQ((*recorded)->overlay_address, asio::ip::make_address_v4("10.66.0.3"));
    EXPECT_EQ((*recorded)->prefix_len, 16);
    EXPECT_EQ((*recorded)->rule_names, report->rules);

    const auto status = session_->status();
    EXPECT_EQ(status.phase, status::Phase::Prepared);
    EXPECT_EQ(status.reason, "prepared but not connected");
}

// Every member, a later joiner and their broadcasts must reach the game, so
// each rule admits the room's whole subnet, masked to its prefix, not the
// member's own address.
TEST_F(Prepare, TheGameRulesAdmitTheRoomSubnet) {
    auto plan = test::prepare_request();
    plan.subnet = asio::ip::make_address_v4("10.66.3.9");
    ASSERT_TRUE(session_->prepare(plan).has_value());

    const auto& rules = fakes_.firewall->last_install;
    // The count is asserted first, because the loop below would pass on an empty list.
    ASSERT_EQ(rules.size(), 12u);
    for (const FirewallRule& rule : rules) {
        // Position 10 is where the remote address stands in the argument list, so reordering those
        // arguments breaks this check.
        EXPECT_EQ(policy::add_rule_args(rule).at(10), "remoteip=10.66.0.0/16") << rule.name;
        EXPECT_EQ(rule.interface_alias, "Korvitane") << rule.name;
    }
}

TEST_F(Prepare, TheAdapterIsChosenByGuidThenAliasThenTheAaaAliasThenFirst) {
    // The mixed case is deliberate test data: "{guid-2}" has to find "{GUID-2}", and "aAa" has to
    // be taken for the preferred alias.
    const std::vector<host::HostAdapter> three{test::tap_adapter("{guid-1}", "first", std::nullopt),
                                               test::tap_adapter("{GUID-2}", "aAa", std::nullopt),
                                               test::tap_adapter("{guid-3}", "third", std::nullopt)};
    struct Row {
        std::vector<host::HostAdapter> adapters;
        std::optional<std::string> guid;
        std::optional<std::string> alias;
        std::string chosen_or_error;
    };
    // A GUID beats an alias, as the first row shows. A GUID that matches nothing is an error even
    // when the alias "first" would match: there is no falling back from a named adapter. Only a
    // plan that names neither gets the preferred alias, then the first entry, and fails only on an
    // empty list.
    const Row rows[] = {
        {three, "{guid-2}", "third", "{GUID-2}"},
        {three, std::nullopt, "THIRD", "{guid-3}"},
        {three, std::nullopt, std::nullopt, "{GUID-2}"},
        {{three[0], three[2]}, std::nullopt, std::nullopt, "{guid-1}"},
        {three, "{guid-9}", "first", "no adapter matches the plan: no adapter with GUID {guid-9}"},
        {three, std::nullopt, "fourth", "no adapter matches the plan: no adapter named fourth"},
        {{}, "{guid-1}", std::nullopt, "no adapter matches the plan: no adapter with GUID {guid-1}"},
        {{}, std::nullopt, std::nullopt, "no adapter matches the plan: this machine reports no adapter at all"},
    };
    for (const auto& row : rows) {
        // The rows share one session, so each prepare replaces the room left by the last accepted
        // row.
        list(row.adapters);
        auto plan = test::prepare_request();
        plan.adapter.guid = row.guid;
        plan.adapter.alias = row.alias;
        auto report = session_->prepare(plan);
        if (report) {
            EXPECT_EQ(report->adapter.guid, row.chosen_or_error);
        } else {
            EXPECT_EQ(report.error().code(), "no_adapter");
            EXPECT_EQ(report.error().text(), row.chosen_or_error);
        }
    }
}

TEST_F(Prepare, RefusalsBeforeTheLockTouchNothing) {
    auto spaced = test::prepare_request();
    // The leading blank is not trimmed: the id has to match a profile exactly, and the error
    // repeats it as given.
    spaced.game_profile_id = " warcraft_3";
    auto refused = session_->prepare(spaced);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SessionError::unknown_game(" warcraft_3"));

    auto bad_mac = test::prepare_request();
    // An all-zero MAC is no usable member address, so the plan check refuses it.
    bad_mac.virtual_mac = "00:00:00:00:00:00";
    ASSERT_FALSE(session_->prepare(bad_mac).has_value());
    EXPECT_EQ(session_->prepare(bad_mac).error().code(), "plan");

    // No call was made, not even a listing, so both refusals depend on the plan alone. The session
    // is still Idle and no record exists.
    EXPECT_TRUE(fakes_.host->calls.empty());
    EXPECT_TRUE(fakes_.firewall->installed.empty());
    EXPECT_EQ(session_->phase(), status::Phase::Idle);
    EXPECT_FALSE(std::filesystem::exists(state_path_));
}

TEST_F(Prepare, AnUnreadableAdapterListIsAResourcesErrorAndTheRoomStaysAsItWas) {
    ASSERT_TRUE(session_->prepare(test::prepare_request("room-1")).has_value());
    // The listing is the first thing asked of the machine. Its failure stops the prepare before
    // room-1 is touched, in memory or on disk.
    fakes_.host->adapter_answers = {std::unexpected(host::HostError::resources("no listing"))};
    auto refused = session_->prepare(test::prepare_request("room-2"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SessionError::resources(host::HostError::resources("no listing").text()));
    EXPECT_EQ(session_->status().room_id, "room-1");
    EXPECT_EQ((*state::read_state(state_path_))->room_id, "room-1");
}

TEST_F(Prepare, MachineFailuresBecomeNotesAndTheRoomIsNotReadyToConnect) {
    // Three separate failures at once: none of them refuses the prepare, and each is told in its
    // own place.
    fakes_.host->set_address_error = host::HostError::command("netsh said no");
    fakes_.host->rank_error = host::HostError::command("powershell said no");
    fakes_.firewall->missing = {"Korvitane Warcraft III war3.exe in tcp"};
    auto report = session_->prepare(test::prepare_request());
    ASSERT_TRUE(report.has_value());
    // The notes follow the order of the steps. The last one results from the first: the address
    // was never set, so the second listing shows none, written as "None".
    const std::vector<std::string> expected{
        "the overlay address could not be applied: a command failed: netsh said no",
        "warning: the overlay adapter could not be ranked above this machine's other adapters: a command failed: "
        "powershell said no",
        "the adapter carries None instead of the room address 10.66.0.3",
    };
    EXPECT_EQ(report->notes, expected);
    // The room address was never applied, so it is not reported as the adapter's.
    EXPECT_EQ(report->adapter.address, std::nullopt);
    EXPECT_FALSE(report->ready_to_connect);
    EXPECT_FALSE(report->policy.ready);
    // The missing rule is told once, by the policy report.
    EXPECT_EQ(report->policy.summary, "1 rules missing (Korvitane Warcraft III war3.exe in tcp)");
    // The session keeps the same notes, and its status joins them with "; " to give the reason.
    EXPECT_EQ(session_->notes(), expected);
    EXPECT_EQ(session_->status().reason, fmt::format("{}", fmt::join(expected, "; ")));
}

TEST_F(Prepare, AnAdapterWithItsOwnAddressAndMacKeepsThemWithANoteAndAWarning) {
    auto adapter = test::tap_adapter(std::string(test::TAP_GUID), "Korvitane", MacAddress{2, 0, 0, 0, 0, 9});
    adapter.address = asio::ip::make_address_v4("10.1.2.3");
    adapter.prefix_len = 8;
    list({adapter});
    auto report = session_->prepare(test::prepare_request());
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->adapter.address, adapter.address);
    EXPECT_EQ(report->adapter.prefix_len, 8);
    EXPECT_EQ(report->notes, (std::vector<std::string>{
                                 "the adapter carries Some(10.1.2.3) instead of the room address 10.66.0.3"}));
    const std::string mac_warning =
        "warning: the room publishes 02:4b:00:00:00:03 for this member while this adapter is 02:00:00:00:00:09: peers "
        "would address frames to an address this machine does not answer to";
    // The MAC warning is the session's, not the report's, and comes first.
    EXPECT_EQ(session_->notes(), (std::vector<std::string>{mac_warning, report->notes[0]}));
}

TEST_F(Prepare, TheRefreshedAdapterEntryIsTheRoomsAdapter) {
    auto refreshed = adapters_[0];
    refreshed.description = "after the address was set";
    // The first answer serves the choice of adapter, the second the refresh. Only the second has
    // the new description, so a session that kept its first find would fail here.
    fakes_.host->adapter_answers = {adapters_, std::vector<host::HostAdapter>{refreshed}};
    auto report = session_->prepare(test::prepare_request());
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->adapter.description, "after the address was set");
}

TEST_F(Prepare, OtherSubnetsGetBlockRulesAndAWarningOnce) {
    // Three programs on two subnets make 6 block rules for each prepare. The second prepare
    // removes the first 6, and the shutdown brings the total to 12.
    fakes_.host->networks = {test::other_network("eth0", "192.168.1.23/24"), test::other_network("eth1", "172.16.5.9/12")};
    ASSERT_TRUE(session_->prepare(test::prepare_request()).has_value());
    ASSERT_TRUE(session_->prepare(test::prepare_request()).has_value());
    // Both prepares raise this warning, but a note already held is not added again.
    EXPECT_EQ(session_->notes(),
              (std::vector<std::string>{
                  "warning: the game is blocked on 2 physical subnet(s) so the overlay is its only path"}));
    // The second prepare takes the first room's block rules away before it
    // blocks again; the shutdown takes the second room's.
    EXPECT_EQ(fakes_.host->removed_block_rules.size(), 6u);
    session_->shutdown();
    EXPECT_EQ(fakes_.host->removed_block_rules.size(), 12u);
}

// A block rule of the previous room that would not go is still the
// service's: it stays on record and goes with the next room's.
TEST_F(Prepare, APreviousRoomsBlockRuleThatStaysIsKeptOnRecord) {
    fakes_.host->networks = {test::other_network("eth0", "192.168.1.23/24")};
    ASSERT_TRUE(session_->prepare(test::prepare_request("room-1")).has_value());
    const std::string stuck = "Korvitane Block 192.168.1.0/24 C:\\Games\\Warcraft III\\war3.exe";
    fakes_.host->stuck_block_rules = {stuck};
    // With no other network left the second room needs no block rules of its own, so any block
    // rule on record must come from the first.
    fakes_.host->networks = {};

    auto second = session_->prepare(test::prepare_request("room-2"));
    ASSERT_TRUE(second.has_value());
    // A leftover block rule could still cut off the game, so the room is not ready although its
    // own setup went through.
    EXPECT_FALSE(second->ready_to_connect);
    EXPECT_EQ(second->notes,
              (std::vector<std::string>{fmt::format("block rules of the previous room could not all be removed: {}: still there", stuck)}));
    // The report lists only the new room's rules, while the record adds the leftover behind them.
    // Without that entry nothing would remember to remove it.
    auto recorded = second->rules;
    recorded.push_back(stuck);
    EXPECT_EQ((*state::read_state(state_path_))->rule_names, recorded);

    fakes_.host->stuck_block_rules.clear();
    session_->shutdown();
    // The leftover was tried again at shutdown and went this time, so the record ends up without
    // names.
    EXPECT_EQ(fakes_.host->removed_block_rules.back(), stuck);
    EXPECT_TRUE((*state::read_state(state_path_))->rule_names.empty());
}

// A room route over another adapter's network would cut that network off:
// the plan is refused before the machine, the record or the room change.
TEST_F(Prepare, ASubnetOverlappingAnotherAdaptersNetworkIsRefusedBeforeAnythingChanges) {
    fakes_.host->networks = {test::other_network("Wi-Fi", "172.16.5.9/12"), test::other_network("LAN", "192.168.77.10/24")};
    ASSERT_TRUE(session_->prepare(test::prepare_request("room-1")).has_value());
    // Copies from before the refusals, to compare with after each one.
    const auto recorded = state::read_state(state_path_);
    const auto installed = fakes_.firewall->installed;

    struct Case {
        const char* what;
        const char* subnet;
        std::uint8_t prefix_len;
        const char* address;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the same network", "192.168.77.0", 24, "192.168.77.2",
         "subnet must not be 192.168.77.0/24: it overlaps the network 192.168.77.0/24 of the adapter LAN"},
        {"a slice of it", "192.168.77.128", 25, "192.168.77.130",
         "subnet must not be 192.168.77.128/25: it overlaps the network 192.168.77.0/24 of the adapter LAN"},
        {"a network around it", "192.168.0.0", 16, "192.168.1.1",
         "subnet must not be 192.168.0.0/16: it overlaps the network 192.168.77.0/24 of the adapter LAN"},
        {"the adapter's own address", "192.168.77.0", 24, "192.168.77.10",
         "overlay_address must not be 192.168.77.10: the adapter LAN carries it (192.168.77.10/24)"},
        {"inside the wider one", "172.20.0.0", 16, "172.20.0.5",
         "subnet must not be 172.20.0.0/16: it overlaps the network 172.16.0.0/12 of the adapter Wi-Fi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto plan = test::prepare_request("room-2");
        plan.subnet = asio::ip::make_address_v4(c.subnet);
        plan.prefix_len = c.prefix_len;
        plan.overlay_address = asio::ip::make_address_v4(c.address);
        fakes_.host->calls.clear();
        auto refused = session_->prepare(plan);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), "plan");
        EXPECT_EQ(refused.error().text(), "the plan is not usable: " + c.error);
        // Both calls only read the machine; nothing that changes it was reached.
        EXPECT_EQ(fakes_.host->calls, (std::vector<std::string>{"list_adapters", "other_networks Korvitane"}));
        EXPECT_EQ(fakes_.firewall->installed, installed);
        EXPECT_EQ(state::read_state(state_path_), recorded);
        EXPECT_EQ(session_->status().room_id, "room-1");
    }

    // Next to the networks, not over them.
    auto beside = test::prepare_request("room-3");
    beside.subnet = asio::ip::make_address_v4("192.168.78.0");
    beside.prefix_len = 24;
    beside.overlay_address = asio::ip::make_address_v4("192.168.78.3");
    EXPECT_TRUE(session_->prepare(beside).has_value());
}

// A table elsewhere that drops by default keeps the game rules from taking
// effect; what the block rules leave open is told, and does not.
TEST_F(Prepare, RulesThatCannotTakeEffectAreNotReadyAndWhatIsLeftOpenIsTold) {
    // All 12 rules do get installed; the conflict alone is enough to make the policy, and with it
    // the room, not ready.
    fakes_.firewall->conflicts = {"the table ip filter drops by default"};
    auto report = session_->prepare(test::prepare_request());
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->policy.ready);
    EXPECT_FALSE(report->ready_to_connect);
    EXPECT_EQ(report->policy.summary, "12 firewall rules installed | 1 conflicts (the table ip filter drops by default)");
    // The status has to agree with the report, since it is what callers see after the prepare has
    // returned.
    EXPECT_FALSE(session_->status().policy.ready);
}

TEST_F(Prepare, ASecondPrepareRemovesTheFirstRoomsRulesFirst) {
    auto first = session_->prepare(test::prepare_request("room-1"));
    ASSERT_TRUE(first.has_value());
    // Set only now, so that the first room installs normally and the removal made by the second
    // prepare is what meets the stuck rule.
    fakes_.firewall->stuck = {first->rules[0]};

    auto plan = test::prepare_request("room-2");
    // Another game gives other rule names, so the leftover cannot be mistaken for one of the
    // second room's rules.
    plan.game_profile_id = "counter_strike_1_6";
    auto second = session_->prepare(plan);
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(fakes_.firewall->removals.size(), 1u);
    // Removal was attempted for the whole first room, in a single call; the stuck rule did not
    // keep the others from being tried.
    EXPECT_EQ(fakes_.firewall->removals[0], first->rules);
    ASSERT_EQ(second->notes.size(), 1u);
    EXPECT_EQ(second->notes[0],
              fmt::format("rules of the previous room could not all be removed: {}: still there", first->rules[0]));
    EXPECT_FALSE(second->ready_to_connect);
    EXPECT_EQ(session_->status().room_id, "room-2");
    // The rule that stayed is still ours and stays on record.
    auto recorded = second->rules;
    // The leftover goes behind the new room's own names, and the same list in the same order is
    // handed to the firewall at shutdown.
    recorded.push_back(first->rules[0]);
    EXPECT_EQ((*state::read_state(state_path_))->rule_names, recorded);

    // and it goes with the room's own at shutdown.
    fakes_.firewall->stuck.clear();
    session_->shutdown();
    EXPECT_EQ(fakes_.firewall->removals.back(), recorded);
    EXPECT_TRUE((*state::read_state(state_path_))->rule_names.empty());
}

// The previous room's rules were removed before the adapter was chosen:
// status then showed the old room ready while the firewall held none of it.
TEST_F(Prepare, ARefusedSecondPrepareLeavesThePreviousRoomWhole) {
    auto first = session_->prepare(test::prepare_request("room-1"));
    ASSERT_TRUE(first.has_value());
    const auto recorded = state::read_state(state_path_);
    fakes_.host->calls.clear();

    auto plan = test::prepare_request("room-2");
    // The plan itself is well formed, so the refusal comes from the choice of adapter, after the
    // listing and before any removal.
    plan.adapter.guid = "{no-such-adapter}";
    auto refused = session_->prepare(plan);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "no_adapter");
    EXPECT_TRUE(fakes_.firewall->removals.empty());
    EXPECT_EQ(fakes_.firewall->installed, first->rules);
    // The prepare stopped right after the first listing, before it even asked for the other
    // networks.
    EXPECT_EQ(fakes_.host->calls, std::vector<std::string>{"list_adapters"});
    EXPECT_EQ(state::read_state(state_path_), recorded);
    const auto status = session_->status();
    EXPECT_EQ(status.room_id, "room-1");
    // The status still describes room-1, and this holds only because the firewall kept every one
    // of its rules.
    EXPECT_EQ(status.policy.installed, first->rules);
}

TEST_F(Prepare, ARecordThatCannotBeWrittenIsASessionNoteOnly) {
    // The record's folder is a file: the record cannot be written.
    std::filesystem::create_directories(state_path_.parent_path().parent_path());
    // An ordinary file now stands where the folder should be, so neither the folder nor the record
    // inside it can be created.
    std::ofstream(state_path_.parent_path()) << "in the way";
    auto report = session_->prepare(test::prepare_request());
    ASSERT_TRUE(report.has_value());
    // The machine is set up correctly, so the room may connect; only the session's notes tell that
    // the record is missing.
    EXPECT_TRUE(report->ready_to_connect);
    ASSERT_EQ(session_->notes().size(), 1u);
    EXPECT_TRUE(session_->notes()[0].starts_with("what was installed could not be recorded: "));
    std::filesystem::remove(state_path_.parent_path());
}

}  // namespace
}  // namespace korvitane::room
