// Each report's exact body text, filled and empty: members sorted by name at
// every depth, every member present, null where a value is absent.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include "networkd/src/status.hpp"

namespace korvitane::status {
namespace {

// The values are positional and follow the struct, while the expected text sorts its members by
// name, so the two orders differ.
AdapterReport filled_adapter() {
    return {"{4F1C2A9E-0000-4000-8000-00000000AB01}", "TAP-Windows Adapter V9", "Korvitane Room",
            "02:0a:00:ff:10:01",  asio::ip::make_address_v4("10.77.0.5"),   24};
}

// The quotes inside the error and the summary are there to prove that they come out escaped in the
// body.
PolicyReport filled_policy() {
    return {false, {"r1"}, {"r2"}, {"netsh said \"no\""}, "1 rules missing (r2) | 1 errors (netsh said \"no\")"};
}

PathReport filled_path() {
    return {"quic_datagram",
            {7, 9},
            "timed out",
            SocketAddress(asio::ip::make_address("192.0.2.10"), 41000),
            SocketAddress(asio::ip::make_address("2001:db8::5"), 50000),
            "no server-reflexive candidate could be gathered",
            21,
            22,
            23,
            24};
}

// One peer is established with an empty queue and the other is not, with 1500 bytes waiting, so
// both values of each member are seen.
std::vector<PeerReport> filled_peers() { return {{7, "alice", true, 0}, {9, "bob", false, 1500}}; }

// Each counter holds its position in the engine's report order, 1 to 17.
CounterReport filled_counters() { return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}; }

// In order: uptime 5000, pumps 2400, interval 2, last pump 1, last pump ago 0. The final 0 is a
// value that is present and must print as 0, where an absent one prints null.
TimingReport filled_timings() { return {5000, 2400, 2, 1, 0}; }

// The phase is not set here. The expected body still says "prepared", as does the one for an empty
// report, so it comes from the report itself.
PrepareReport filled_prepare() {
    PrepareReport report;
    report.room_id = "room-1";
    report.adapter = filled_adapter();
    report.policy = filled_policy();
    report.noise_public_key = "5a5a";
    report.certificate_fingerprint = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
    report.subnet = "10.77.0.0/24";
    report.interface_alias = "Korvitane Room";
    report.rules = {"r1", "r2"};
    report.ready_to_connect = true;
    report.notes = {"the interface metric could not be set"};
    return report;
}

StatusReport filled_status() {
    StatusReport report;
    report.phase = Phase::Connected;
    report.ready = true;
    report.reason = "ready";
    report.room_id = "room-1";
    // The largest 64-bit value has to print as 18446744073709551615. A signed conversion would
    // turn it into -1, and a double could not hold it exactly.
    report.session_id = std::numeric_limits<std::uint64_t>::max();
    report.epoch = std::numeric_limits<std::uint32_t>::max();
    report.adapter = filled_adapter();
    report.policy = filled_policy();
    report.path = filled_path();
    report.peers = filled_peers();
    report.counters = filled_counters();
    report.timings = filled_timings();
    return report;
}

// Starts from initial() and not from a default report: that is where "nothing prepared yet" and
// "no policy installed" come from, which a default report leaves empty. The interval is set so
// that it shows up beside an uptime that is still null.
StatusReport idle_status() {
    StatusReport report = StatusReport::initial();
    report.timings.interval_ms = 2;
    return report;
}

// `ready` is left alone and must print as false.
DiagnosticsReport filled_diagnostics() {
    DiagnosticsReport report;
    report.phase = Phase::Connected;
    report.reason = "the session with member bob is not established yet";
    report.room_id = "room-1";
    report.session_id = 42;
    report.path = filled_path();
    report.policy = filled_policy();
    report.adapter = filled_adapter();
    report.peers = filled_peers();
    report.counters = filled_counters();
    // Set by hand and not worked out from the counters, which hold other numbers for these
    // reasons. The body must carry the drops as given.
    report.drops = {{"replay", 1}, {"path", 3}};
    report.timings = filled_timings();
    // A quote and a backslash, the two characters JSON must escape in otherwise plain text.
    report.notes = {"a \"quoted\" note", "back\\slash"};
    return report;
}

// Non-fatal on purpose: an ASSERT needs a function returning void. On an error the message is
// reported and the empty string then fails the comparison too, so the remaining cases still run.
template <class Report>
std::string body_text(const Report& report) {
    const auto value = body_value(report);
    EXPECT_TRUE(value.has_value()) << (value ? "" : value.error());
    return value ? value->dump() : std::string();
}

const std::string ADAPTER =
    R"({"address":"10.77.0.5","alias":"Korvitane Room","description":"TAP-Windows Adapter V9",)"
    R"("guid":"{4F1C2A9E-0000-4000-8000-00000000AB01}","mac":"02:0a:00:ff:10:01","prefix_len":24})";
const std::string EMPTY_ADAPTER =
    R"({"address":null,"alias":"","description":"","guid":"","mac":"","prefix_len":null})";
const std::string POLICY =
    R"json({"errors":["netsh said \"no\""],"installed":["r1"],"missing":["r2"],"ready":false,)json"
    R"json("summary":"1 rules missing (r2) | 1 errors (netsh said \"no\")"})json";
const std::string NO_POLICY =
    R"({"errors":[],"installed":[],"missing":[],"ready":false,"summary":"no policy installed"})";
const std::string EMPTY_POLICY = R"({"errors":[],"installed":[],"missing":[],"ready":false,"summary":""})";
const std::string PATH =
    R"({"candidate":"[2001:db8::5]:50000","candidate_error":"no server-reflexive candidate could be gathered",)"
    R"("connected":[7,9],"kind":"quic_datagram","last_error":"timed out","local_addr":"192.0.2.10:41000",)"
    R"("refusals":{"failed_handshakes":24,"garbage_datagrams":21,"refused_handshakes":22,"retries_sent":23}})";
const std::string NO_PATH =
    R"({"candidate":null,"candidate_error":null,"connected":[],"kind":"none","last_error":null,"local_addr":null,)"
    R"("refusals":{"failed_handshakes":0,"garbage_datagrams":0,"refused_handshakes":0,"retries_sent":0}})";
const std::string PEERS =
    R"([{"established":true,"peer_id":7,"queued_bytes":0,"user_id":"alice"},)"
    R"({"established":false,"peer_id":9,"queued_bytes":1500,"user_id":"bob"}])";
const std::string COUNTERS =
    R"({"captured":1,"dropped_decrypt_failed":11,"dropped_expired":14,"dropped_foreign_mac":9,"dropped_limit":13,)"
    R"("dropped_malformed":12,"dropped_no_session":7,"dropped_path":16,"dropped_policy":17,"dropped_replay":10,)"
    R"("dropped_unknown_destination":8,"fragments_received":6,"fragments_sent":5,"injected":4,"queue_deferred":15,)"
    R"("received":3,"sent":2})";
const std::string ZERO_COUNTERS =
    R"({"captured":0,"dropped_decrypt_failed":0,"dropped_expired":0,"dropped_foreign_mac":0,"dropped_limit":0,)"
    R"("dropped_malformed":0,"dropped_no_session":0,"dropped_path":0,"dropped_policy":0,"dropped_replay":0,)"
    R"("dropped_unknown_destination":0,"fragments_received":0,"fragments_sent":0,"injected":0,"queue_deferred":0,)"
    R"("received":0,"sent":0})";
const std::string TIMINGS = R"({"interval_ms":2,"last_pump_ago_ms":0,"last_pump_ms":1,"pumps":2400,"uptime_ms":5000})";
const std::string IDLE_TIMINGS =
    R"({"interval_ms":2,"last_pump_ago_ms":null,"last_pump_ms":0,"pumps":0,"uptime_ms":null})";
const std::string EMPTY_TIMINGS =
    R"({"interval_ms":0,"last_pump_ago_ms":null,"last_pump_ms":0,"pumps":0,"uptime_ms":null})";

// Both texts are built before the loop starts, so an error inside body_text is reported ahead of
// the comparisons.
struct Case {
    const char* name;
    std::string actual;
    std::string expected;
};

// Only object members are sorted. Lists keep their order, so the drops stay replay then path, each
// written as an object with its count and reason.
TEST(ReportBody, EachReportFilledAndEmpty) {
    const std::vector<Case> cases{
        {"prepare filled", body_text(filled_prepare()),
         R"({"adapter":)" + ADAPTER +
             R"(,"certificate_fingerprint":"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0",)"
             R"("interface_alias":"Korvitane Room","noise_public_key":"5a5a",)"
             R"("notes":["the interface metric could not be set"],"phase":"prepared","policy":)" +
             POLICY + R"(,"ready_to_connect":true,"room_id":"room-1","rules":["r1","r2"],"subnet":"10.77.0.0/24"})"},
        {"prepare empty", body_text(PrepareReport{}),
         R"({"adapter":)" + EMPTY_ADAPTER +
             R"(,"certificate_fingerprint":"","interface_alias":"","noise_public_key":"","notes":[],)"
             R"("phase":"prepared","policy":)" +
             EMPTY_POLICY + R"(,"ready_to_connect":false,"room_id":"","rules":[],"subnet":""})"},
        {"status filled", body_text(filled_status()),
         R"({"adapter":)" + ADAPTER + R"(,"counters":)" + COUNTERS + R"(,"epoch":4294967295,"path":)" + PATH +
             R"(,"peers":)" + PEERS + R"(,"phase":"connected","policy":)" + POLICY +
             R"(,"ready":true,"reason":"ready","room_id":"room-1","session_id":18446744073709551615,"timings":)" +
             TIMINGS + "}"},
        {"status of an idle session", body_text(idle_status()),
         R"({"adapter":null,"counters":)" + ZERO_COUNTERS + R"(,"epoch":null,"path":)" + NO_PATH +
             R"(,"peers":[],"phase":"idle","policy":)" + NO_POLICY +
             R"(,"ready":false,"reason":"nothing prepared yet","room_id":null,"session_id":null,"timings":)" +
             IDLE_TIMINGS + "}"},
        {"diagnostics filled", body_text(filled_diagnostics()),
         R"({"adapter":)" + ADAPTER + R"(,"counters":)" + COUNTERS +
             R"(,"drops":[{"count":1,"reason":"replay"},{"count":3,"reason":"path"}],)"
             R"("notes":["a \"quoted\" note","back\\slash"],"path":)" +
             PATH + R"(,"payload_logging":false,"peers":)" + PEERS + R"(,"phase":"connected","policy":)" + POLICY +
             R"(,"ready":false,"reason":"the session with member bob is not established yet",)"
             R"("room_id":"room-1","session_id":42,"timings":)" +
             TIMINGS + "}"},
        {"diagnostics empty", body_text(DiagnosticsReport{}),
         R"({"adapter":null,"counters":)" + ZERO_COUNTERS + R"(,"drops":[],"notes":[],"path":)" + NO_PATH +
             R"(,"payload_logging":false,"peers":[],"phase":"idle","policy":)" + EMPTY_POLICY +
             R"(,"ready":false,"reason":"","room_id":null,"session_id":null,"timings":)" + EMPTY_TIMINGS + "}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// IPv6 needs the brackets, because its own colons would otherwise run into the one before the
// port. The unspecified address and port 0 are printed like any other.
TEST(ReportBody, SocketAddressesKeepTheirFamilyForm) {
    EXPECT_EQ(socket_address_text(SocketAddress(asio::ip::make_address("0.0.0.0"), 0)), "0.0.0.0:0");
    EXPECT_EQ(socket_address_text(SocketAddress(asio::ip::make_address("::"), 443)), "[::]:443");
}

// One plan or one failing machine once made every later report too large to
// answer; every list and text a report carries is now bounded.
TEST(ReportBounds, ListsAndTextsSayWhatWasLeftOut) {
    EXPECT_EQ(bounded_text("short", 10), "short");
    // The limit counts the bytes kept, and the remark is added on top: 13 bytes with a limit of 10
    // leave 3 out. In the next case 14 bytes are cut at 10, which falls inside the two-byte
    // character, so the cut moves back to 9 and 5 are left out.
    EXPECT_EQ(bounded_text("0123456789abc", 10), "0123456789 ... (3 bytes left out)");
    // A cut never splits a character: "é" is two bytes.
    EXPECT_EQ(bounded_text("abcdefghi\xc3\xa9xyz", 10), "abcdefghi ... (5 bytes left out)");

    EXPECT_EQ(bounded_list({"a", "b", "c"}, 3), (std::vector<std::string>{"a", "b", "c"}));
    // Here the limit includes the remark: five entries with a limit of 3 keep two and use the
    // third place for "3 more left out".
    EXPECT_EQ(bounded_list({"a", "b", "c", "d", "e"}, 3), (std::vector<std::string>{"a", "b", "3 more left out"}));

    RuleCheck check;
    // About 40 MB of error text if nothing were cut.
    check.errors.assign(8'020, std::string(5'000, 'x'));
    const PolicyReport policy = PolicyReport::from_check(check);
    // Must hold before back() and front() are used, so it ends the test.
    ASSERT_EQ(policy.errors.size(), REPORT_LIST_MAX);
    // One place goes to the remark, so one less than the limit was kept and the rest is counted as
    // left out.
    EXPECT_EQ(policy.errors.back(), fmt::format("{} more left out", 8'020 - (REPORT_LIST_MAX - 1)));
    // The 40 bytes leave room for the remark, which comes on top of the text limit.
    EXPECT_LE(policy.errors.front().size(), REPORT_TEXT_MAX + 40);
    EXPECT_LE(policy.summary.size(), REPORT_TEXT_MAX + 40);

    // trimmed() is a second cut over a finished report. The policy has already been bounded once,
    // and its error list must shrink again together with the rules and notes.
    PrepareReport prepare;
    prepare.rules.assign(300, "Korvitane rule");
    prepare.notes.assign(20, std::string(3'000, 'n'));
    prepare.policy = policy;
    const PrepareReport cut = trimmed(prepare);
    EXPECT_EQ(cut.rules.size(), TRIMMED_LIST_MAX);
    EXPECT_EQ(cut.notes.size(), TRIMMED_LIST_MAX);
    EXPECT_EQ(cut.policy.errors.size(), TRIMMED_LIST_MAX);
    EXPECT_LE(cut.notes.front().size(), TRIMMED_TEXT_MAX + 40);
    // Trimming touches the long lists and texts; the room must still be identifiable.
    EXPECT_EQ(cut.room_id, prepare.room_id);
}

}  // namespace
}  // namespace korvitane::status
