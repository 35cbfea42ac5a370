/*
 * Checks what a session says about itself and what it leaves behind when it shuts down. The report
 * tests build phase values by hand and pass them to the static report functions, so no session or
 * pump runs. The fixture tests drive a real session over fake host and firewall objects, with its
 * record in a file under the temporary directory. Most of them prepare a room, let a fake refuse
 * one step, call shutdown, and then compare the notes, the status and the record on disk. A
 * refusal has to be set on the fake before the call that meets it.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "networkd/src/session.hpp"
#include "networkd/src/state.hpp"
#include "networkd/tests/support/session_fakes.hpp"

namespace korvitane::room {
namespace {

// One rule is installed and none is missing, so the policy counts as ready. A test that wants it
// unready fills rule_check.missing itself.
PreparedRoom prepared_room(std::vector<std::string> notes = {}) {
    PreparedRoom room;
    room.plan = test::prepare_request();
    room.adapter = test::tap_adapter(std::string(test::TAP_GUID), "Korvitane", std::nullopt);
    room.rule_check.installed = {"Korvitane rule"};
    room.notes = std::move(notes);
    return room;
}

// A connected room whose pump published `block`; nothing runs.
PhaseData connected(PumpStatus block, PreparedRoom room = prepared_room()) {
    // The report draws on two places: the pump's figures come from the block published to
    // `shared`, while the ids and the candidate error sit on the room itself.
    ConnectedRoom out;
    out.room = std::move(room);
    out.stop = std::make_shared<StopFlag>(false);
    out.shared = std::make_shared<PumpShared>();
    out.shared->publish(std::move(block));
    out.session_id = 77;
    out.epoch = 3;
    out.candidate_error = "no reflexive candidate from 192.0.2.1:3478: no server_reflexive candidate could be gathered";
    return PhaseData(std::move(out));
}

// `connected` holds the ids of the members that have a transport and is independent of `peers`, so
// a test can describe a member who is established but has no transport. `ready` is the engine's
// own word, which the report may overrule.
PumpStatus block_with(std::vector<status::PeerReport> peers, std::vector<std::uint64_t> connected, bool ready) {
    PumpStatus block;
    block.peers = std::move(peers);
    block.path.kind = "quic_datagram";
    block.path.connected = std::move(connected);
    block.ready = ready;
    block.pumps = 40;
    block.last_pump_ms = 1;
    block.uptime_ms = 90;
    block.last_pump_ago_ms = 0;
    block.counters.sent = 12;
    return block;
}

constexpr const char* SILENT = "member alice has not been heard for 4.3 s, since 17:00:00 UTC";

// Leaves `ready` and the connected list as they were given, so a row can show that silence wins
// over both.
PumpStatus silent_block(PumpStatus block) {
    block.silence = SILENT;
    return block;
}

// Both fields matter. An engine_error without pump_ended shows up in the diagnostics notes but
// leaves the reason at "ready", as the diagnostics test below shows.
PumpStatus ended_block(PumpStatus block) {
    block.pump_ended = true;
    block.engine_error = "the pump thread ended: boom";
    return block;
}

TEST(StatusReport, IdleAndPreparedReports) {
    // The interval comes from the argument and not from a pump, so even an idle report carries 2
    // ms. Comparing the whole struct with the initial report also catches any other field that
    // stops being at its default.
    const auto idle = Session::status_report(PUMP_INTERVAL, PhaseData(IdleRoom{}));
    auto expected = status::StatusReport::initial();
    expected.reason = "nothing prepared yet";
    expected.timings.interval_ms = 2;
    EXPECT_EQ(idle, expected);

    const auto plain = Session::status_report(PUMP_INTERVAL, PhaseData(prepared_room()));
    EXPECT_EQ(plain.phase, status::Phase::Prepared);
    EXPECT_FALSE(plain.ready);
    EXPECT_EQ(plain.reason, "prepared but not connected");
    EXPECT_EQ(plain.room_id, "room-1");
    EXPECT_EQ(plain.adapter->guid, test::TAP_GUID);
    EXPECT_TRUE(plain.policy.ready);
    // Before a connection these are absent, not zero, so a reader can tell "no session" from a
    // session numbered 0.
    EXPECT_FALSE(plain.session_id.has_value());
    EXPECT_FALSE(plain.epoch.has_value());
    EXPECT_EQ(plain.path.kind, "none");
    EXPECT_EQ(plain.timings.interval_ms, 2u);
    EXPECT_FALSE(plain.timings.uptime_ms.has_value());

    // The room's notes take the place of the stock "prepared but not connected" text and are
    // joined with "; ".
    EXPECT_EQ(Session::status_report(PUMP_INTERVAL, PhaseData(prepared_room({"a", "b"}))).reason, "a; b");
}

// Each row sets up a block and a room in which one rule decides the reason. Several rows also meet
// a later rule, which fixes the order: a missing firewall rule beats an engine that says it is
// ready, silence beats a missing transport, and a missing transport beats a member who is not
// established. A new rule needs a row in which it competes with its neighbours.
TEST(StatusReport, TheConnectedReasonIsTheFirstRuleThatApplies) {
    const status::PeerReport alice{5, "alice", true, 0};
    const status::PeerReport bob{6, "bob", false, 40};
    // The room note is there to lose: the reason names only the missing rule.
    auto unready_policy = prepared_room({"room note"});
    unready_policy.rule_check.missing = {"Korvitane gone"};

    struct Row {
        PhaseData phase;
        bool ready;
        std::string reason;
    };
    // Rows two and three differ only in the connected list. With it empty nobody has a transport;
    // with {5} alice has one, so the check moves on and names bob, whose established flag is
    // false. With alice alone, connected and established, but the engine not ready, no rule has a
    // text of its own, so the reason is the room's notes, or empty when there are none.
    Row rows[] = {
        {connected(block_with({alice}, {5}, true), unready_policy), false, "1 rules missing (Korvitane gone)"},
        {connected(block_with({alice, bob}, {}, false)), false, "no transport to any member yet"},
        {connected(block_with({alice, bob}, {5}, false)), false, "the session with member bob is not established yet"},
        {connected(block_with({alice}, {5}, true)), true, "ready"},
        {connected(block_with({alice}, {5}, false), prepared_room({"n1", "n2"})), false, "n1; n2"},
        {connected(block_with({alice}, {5}, false)), false, ""},
        // What a broken status block shows.
        {connected(PumpStatus::initial()), false, "no transport to any member yet"},
        // The other member left: the engine's own word does not outlast the transport.
        {connected(block_with({alice}, {}, true)), false, "no transport to any member yet"},
        {connected(ended_block(block_with({alice}, {5}, true))), false, "the pump thread ended: boom"},
        // A silent member is named, before the missing transport it causes.
        {connected(silent_block(block_with({alice}, {}, true))), false, SILENT},
        {connected(silent_block(block_with({alice}, {5}, true))), false, SILENT},
    };
    // `ready` is checked beside the reason because the two must agree: in several rows the block
    // says true and the report must still say false.
    for (const auto& row : rows) {
        const auto report = Session::status_report(PUMP_INTERVAL, row.phase);
        EXPECT_EQ(report.ready, row.ready) << row.reason;
        EXPECT_EQ(report.reason, row.reason);
    }

    // Index 3 is the "ready" row. A row inserted above it would shift which report is examined
    // here.
    const auto report = Session::status_report(PUMP_INTERVAL, rows[3].phase);
    EXPECT_EQ(report.phase, status::Phase::Connected);
    EXPECT_EQ(report.session_id, 77u);
    EXPECT_EQ(report.epoch, 3u);
    EXPECT_EQ(report.path.kind, "quic_datagram");
    // The candidate error is still reported while the room is ready; it explains the path and does
    // not hold readiness back.
    EXPECT_EQ(report.path.candidate_error,
              "no reflexive candidate from 192.0.2.1:3478: no server_reflexive candidate could be gathered");
    EXPECT_EQ(report.peers, (std::vector<status::PeerReport>{alice}));
    EXPECT_EQ(report.counters.sent, 12u);
    // In order these are uptime 90, pumps 40, interval 2, last pump 1 and 0 ms since it. The
    // interval comes from the argument and the other four from the block.
    EXPECT_EQ(report.timings, (status::TimingReport{90, 40, 2, 1, 0}));
}

TEST(DiagnosticsReport, DropsInTableOrderNotesOnceAndThePumpErrorLast) {
    auto block = block_with({{5, "alice", true, 0}}, {5}, true);
    block.counters.dropped_path = 3;
    block.counters.dropped_replay = 1;
    block.counters.queue_deferred = 9;  // not a drop
    block.engine_error = "the engine could not pump: unknown peer 9";
    const PhaseData phase = connected(block, prepared_room({"shared note", "room note"}));

    // "shared note" is in both lists on purpose: it is kept once, at the room's position. The
    // drops come out as replay before path although path was set first, and counters at zero are
    // left out.
    const auto report = Session::diagnostics_report(PUMP_INTERVAL, phase, {"shared note", "session note", "engine"});
    EXPECT_EQ(report.drops, (std::vector<status::DropCount>{{"replay", 1}, {"path", 3}}));
    EXPECT_EQ(report.notes, (std::vector<std::string>{"shared note", "room note", "session note", "engine",
                                                      "the engine could not pump: unknown peer 9"}));
    EXPECT_FALSE(report.payload_logging);
    EXPECT_EQ(report.phase, status::Phase::Connected);
    EXPECT_EQ(report.session_id, 77u);
    // The engine error set above does not change the reason, since the pump has not ended.
    EXPECT_EQ(report.reason, "ready");
    EXPECT_EQ(report.timings.pumps, 40u);

    // Once prepared again, the pump's error is gone with the block.
    const auto prepared = Session::diagnostics_report(PUMP_INTERVAL, PhaseData(prepared_room()), {"session note"});
    EXPECT_EQ(prepared.notes, (std::vector<std::string>{"session note"}));
    EXPECT_TRUE(prepared.drops.empty());
}

// Gives each test a fresh idle session over fakes, with one TAP adapter and one other network to
// block. The record's folder carries the process id, so test processes running at the same time do
// not share it; tests within one process reuse the path, which is why the destructor must clear
// it.
class Ending : public ::testing::Test {
protected:
    Ending() {
        fakes_.host->adapter_answers = {
            std::vector<host::HostAdapter>{test::tap_adapter(std::string(test::TAP_GUID), "Korvitane", std::nullopt)}};
        // This single network accounts for the "1 physical subnet(s)" warning and for the three
        // block rules that the shutdown test counts.
        fakes_.host->networks = {test::other_network("eth0", "192.168.1.23/24")};
        state_path_ = std::filesystem::temp_directory_path() /
                      ("session-ending-" + std::to_string(::getpid())) / "state.json";
        session_ = Session::create(fakes_.settings(state_path_));
    }
    // Removes the whole folder, and does nothing if no record was ever written. The body runs
    // before the members are destroyed, so the session still exists at this point.
    ~Ending() override { std::filesystem::remove_all(state_path_.parent_path()); }

    test::SessionFakes fakes_;
    std::filesystem::path state_path_;
    std::shared_ptr<Session> session_;
};

// With nothing prepared, disconnect answers with the plain status, and shutdown must neither touch
// the host or firewall nor create a record file.
TEST_F(Ending, AnIdleSessionAnswersEverythingAndShutdownDoesNothing) {
    EXPECT_EQ(session_->disconnect(), session_->status());
    const auto diagnostics = session_->diagnostics();
    EXPECT_EQ(diagnostics.phase, status::Phase::Idle);
    EXPECT_EQ(diagnostics.reason, "nothing prepared yet");
    EXPECT_FALSE(diagnostics.payload_logging);
    EXPECT_TRUE(diagnostics.notes.empty());
    EXPECT_TRUE(diagnostics.drops.empty());
    session_->shutdown();
    EXPECT_TRUE(fakes_.host->calls.empty());
    EXPECT_TRUE(fakes_.firewall->removals.empty());
    EXPECT_FALSE(std::filesystem::exists(state_path_));
}

TEST_F(Ending, DiagnosticsListTheRoomsNotesThenTheSessionsOnce) {
    // Has to be set before prepare, which is where the ranking happens. The failure costs only a
    // warning: prepare still succeeds.
    fakes_.host->rank_error = host::HostError::command("no metric");
    ASSERT_TRUE(session_->prepare(test::prepare_request()).has_value());
    session_->add_notes({"a later note"});
    // The room was prepared but never connected, so disconnect has nothing to end and the phase
    // stays Prepared.
    EXPECT_EQ(session_->disconnect(), session_->status());
    const auto diagnostics = session_->diagnostics();
    EXPECT_EQ(diagnostics.phase, status::Phase::Prepared);
    EXPECT_EQ(diagnostics.notes,
              (std::vector<std::string>{
                  "warning: the overlay adapter could not be ranked above this machine's other adapters: a command "
                  "failed: no metric",
                  "warning: the game is blocked on 1 physical subnet(s) so the overlay is its only path",
                  "a later note"}));
}

TEST_F(Ending, ShutdownUndoesTheRoomAndKeepsOnlyTheStuckRuleInTheRecord) {
    auto report = session_->prepare(test::prepare_request());
    ASSERT_TRUE(report.has_value());
    auto prepared = state::read_state(state_path_);
    // Two checks are needed: the outer one says the file could be read, the inner one that it held
    // a record. A missing file passes the first and fails the second.
    ASSERT_TRUE(prepared.has_value() && prepared->has_value());
    // The block rules are on record beside the game rules, for a crash to leave.
    ASSERT_EQ((*prepared)->rule_names.size(), report->rules.size() + 3);
    // The record lists the game rules first and the block rules after them: 12 + 3 = 15 names
    // here. A change in the number of game rules means changing both uses of 12.
    EXPECT_EQ(std::vector<std::string>((*prepared)->rule_names.begin(), (*prepared)->rule_names.begin() + 12),
              report->rules);
    for (std::size_t i = 12; i < (*prepared)->rule_names.size(); ++i)
        EXPECT_TRUE((*prepared)->rule_names[i].starts_with(host::BLOCK_RULE_PREFIX)) << (*prepared)->rule_names[i];
    // The calls made by prepare are cleared so that the list below holds only what shutdown does.
    fakes_.firewall->stuck = {report->rules[1]};
    fakes_.host->calls.clear();

    session_->shutdown();
    // Comparing the whole list pins the order (ranking, block rules, address) and shows that no
    // other host call is made. The game rules go through the firewall fake instead, in a single
    // removal that names them all.
    EXPECT_EQ(fakes_.host->calls,
              (std::vector<std::string>{std::string("unrank ") + std::string(test::TAP_GUID), "remove_block_rules 3",
                                        fmt::format("clear_address {}, 10.66.0.3", test::TAP_GUID)}));
    ASSERT_EQ(fakes_.firewall->removals.size(), 1u);
    EXPECT_EQ(fakes_.firewall->removals[0], report->rules);

    const std::string note = fmt::format("rules could not all be removed on shutdown: {}: still there", report->rules[1]);
    // Shutdown does not return the session to idle. It keeps the room, so a second shutdown can
    // try again for what was left.
    EXPECT_EQ(session_->phase(), status::Phase::Prepared);
    EXPECT_EQ(session_->status().reason, note);  // now one of the room's notes
    // Diagnostics list the room's notes first, then the session's.
    EXPECT_EQ(session_->diagnostics().notes.front(), note);

    // The address is off, so only the rule that would not go stays on record.
    auto recorded = state::read_state(state_path_);
    ASSERT_TRUE(recorded.has_value() && recorded->has_value());
    // The fields not set here must be back at their defaults: adapter, address and prefix are
    // gone, while the room id stays as long as anything is still recorded.
    state::InstalledState left;
    left.room_id = "room-1";
    left.rule_names = {report->rules[1]};
    EXPECT_EQ(**recorded, left);

    // A shutdown that takes everything off empties the record.
    fakes_.firewall->stuck.clear();
    // The rule can go this time. The file is not deleted; it is rewritten as a default record, so
    // reading it still yields a value.
    session_->shutdown();
    recorded = state::read_state(state_path_);
    ASSERT_TRUE(recorded.has_value() && recorded->has_value());
    EXPECT_EQ(**recorded, state::InstalledState{});
}

// The block rules were dropped from the record whether or not they went,
// and the next start could no longer remove them.
TEST_F(Ending, ABlockRuleThatStaysAtShutdownStaysInTheRecord) {
    ASSERT_TRUE(session_->prepare(test::prepare_request()).has_value());
    const auto prepared = state::read_state(state_path_);
    ASSERT_TRUE(prepared.has_value() && prepared->has_value());
    // Block rules follow the game rules in the record, so the last name is one of them. Its
    // refusal is set on the host fake, since block rules are removed there and not through the
    // firewall.
    const std::string stuck = (*prepared)->rule_names.back();
    ASSERT_TRUE(stuck.starts_with(host::BLOCK_RULE_PREFIX)) << stuck;
    fakes_.host->stuck_block_rules = {stuck};

    session_->shutdown();
    EXPECT_EQ(session_->status().reason, fmt::format("block rules could not all be removed on shutdown: {}: still there", stuck));
    auto recorded = state::read_state(state_path_);
    ASSERT_TRUE(recorded.has_value() && recorded->has_value());
    state::InstalledState left;
    left.room_id = "room-1";
    // The room's game rules and the other block rules did go, so one name is all that remains.
    left.rule_names = {stuck};
    EXPECT_EQ(**recorded, left);
}

// An address that stays on keeps its adapter's guid in the record too, because the address alone
// would not say where to take it off. The rules are removed all the same and leave the record.
TEST_F(Ending, AnAddressThatStaysOnAtShutdownStaysInTheRecord) {
    ASSERT_TRUE(session_->prepare(test::prepare_request()).has_value());
    fakes_.host->clear_error = host::HostError::command("busy");
    session_->shutdown();
    EXPECT_EQ(session_->status().reason, "the overlay address could not be taken off on shutdown: a command failed: busy");
    auto recorded = state::read_state(state_path_);
    ASSERT_TRUE(recorded.has_value() && recorded->has_value());
    EXPECT_EQ((*recorded)->room_id, "room-1");
    EXPECT_EQ((*recorded)->adapter_guid, test::TAP_GUID);
    EXPECT_EQ((*recorded)->overlay_address, asio::ip::make_address_v4("10.66.0.3"));
    EXPECT_TRUE((*recorded)->rule_names.empty());
}

TEST_F(Ending, ARecordThatCannotBeRewrittenAtShutdownIsNoted) {
    ASSERT_TRUE(session_->prepare(test::prepare_request()).has_value());
    // The file is replaced by a directory of the same name, so the record can no longer be
    // written. Shutdown still runs to its end and adds a note, which comes last because the record
    // is updated after the other steps.
    std::filesystem::remove_all(state_path_.parent_path());
    std::filesystem::create_directories(state_path_);  // a directory where the file goes
    session_->shutdown();
    const auto notes = session_->notes();
    // Stops the test here if there are no notes, since back() on an empty vector is undefined.
    ASSERT_FALSE(notes.empty());
    EXPECT_TRUE(notes.back().starts_with("the record of what is installed could not be updated: ")) << notes.back();
}

}  // namespace
}  // namespace korvitane::room
