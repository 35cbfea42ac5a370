#include "netcheck/src/tap_watch.hpp"

#include <gtest/gtest.h>

#include "engine/tests/support/borrowed_path.hpp"
#include "engine/tests/support/manual_clock.hpp"
#include "engine/tests/support/memory_network.hpp"

namespace korvitane::netcheck {
namespace {

TEST(TapWatch, StallLineNamesPhaseAndCalls) {
    struct Case {
        std::uint64_t phase;
        int path;
        int device;
        const char* text;
    };
    // Each row goes in with 10 seconds and tick 7. Values without a wording of their own fall back
    // to a "between" text: phase 77 reads as between phases, device mark 9 as between device
    // calls, and MARK_TICK reads the same as no path mark.
    const Case cases[] = {
        {PHASE_CAPTURE, MARK_NONE, MARK_TAKE_FRAME,
         "  ... watchdog: stuck in capture_local (reading the adapter) for 10s (tick 7) at between path calls, "
         "device::take_frame (reading the adapter)"},
        {PHASE_PUMP, MARK_SEND, MARK_NONE,
         "  ... watchdog: stuck in pump (handshakes, queues, the path) for 10s (tick 7) at path::send, between device calls"},
        {PHASE_PUMP, MARK_TICK, MARK_INJECT,
         "  ... watchdog: stuck in pump (handshakes, queues, the path) for 10s (tick 7) at between path calls, "
         "device::inject (writing the frame to the adapter)"},
        {PHASE_REPORT, MARK_RECV, 9,
         "  ... watchdog: stuck in the report (diagnostics and printing) for 10s (tick 7) at path::recv, between device calls"},
        {PHASE_FRAME_LOG, MARK_CAN_SEND, MARK_NONE,
         "  ... watchdog: stuck in the frame log for 10s (tick 7) at path::can_send, between device calls"},
        {77, MARK_TAKE_UNDELIVERED, MARK_NONE,
         "  ... watchdog: stuck in between phases for 10s (tick 7) at path::take_undelivered, between device calls"},
    };
    for (const auto& c : cases) EXPECT_EQ(stall_line(c.phase, 10, 7, c.path, c.device), c.text);
}

TEST(TapWatch, ReportsOnlyWhenNoRoundBeganAndTheDurationGrows) {
    RoundWatch watch;
    const auto t = Clock::now();
    // The detector starts out having seen round 0 at t, so the first look, which finds round 1,
    // counts as progress.
    StallDetector detector(0, t);
    watch.rounds = 1;
    EXPECT_FALSE(detector.look(watch, t + std::chrono::seconds(5)).has_value());
    watch.rounds = 2;
    EXPECT_FALSE(detector.look(watch, t + std::chrono::seconds(10)).has_value());
    watch.phase = PHASE_PUMP;
    // The path marker is shared state outside the watch object, so it is put back at the end of
    // the test to keep it from leaking into later ones.
    path_marker = MARK_TICK;
    // Round 2 was first seen at 10 s, so a look at 15 s reports 5 s and one at 20 s reports 10 s.
    // The duration counts from that first sighting, not from the previous report.
    EXPECT_EQ(detector.look(watch, t + std::chrono::seconds(15)),
              "  ... watchdog: stuck in pump (handshakes, queues, the path) for 5s (tick 2) at between path calls, "
              "between device calls");
    EXPECT_NE(detector.look(watch, t + std::chrono::seconds(20))->find("for 10s"), std::string::npos);
    watch.rounds = 3;
    EXPECT_FALSE(detector.look(watch, t + std::chrono::seconds(25)).has_value());
    path_marker = MARK_NONE;
}

TEST(TapWatch, ConnectionText) {
    // A connected peer decides the wording, and an error is then only added behind it; without
    // peers the error becomes the reason.
    EXPECT_EQ(connection_text({4098}, std::nullopt), "connected [4098]");
    EXPECT_EQ(connection_text({4098, 5}, std::string("late")), "connected [4098, 5], last error: late");
    EXPECT_EQ(connection_text({}, std::string("refused")), "no connection: refused");
    EXPECT_EQ(connection_text({}, std::nullopt), "no connection yet");
    EXPECT_EQ(bracketed_names({"direct", "relay:127.0.0.1:9"}), "[\"direct\", \"relay:127.0.0.1:9\"]");
}

// A connection over which nothing came for longer than the keep-alive
// period is silent, not connected; the engine's forgotten instant does not
// make an old one new.
TEST(TapWatch, ASilentConnectionIsNotShownAsConnected) {
    const Instant t = Instant{} + std::chrono::seconds(100);
    const Duration keep_alive = std::chrono::seconds(3);
    LastHeard heard;
    EXPECT_EQ(heard_text(t, heard), "not heard yet");
    EXPECT_EQ(live_connection_text({4098}, std::nullopt, t, heard, keep_alive), "connected [4098]");
    heard.observe(t);
    heard.observe(std::nullopt);                        // a restart forgot it
    heard.observe(t - std::chrono::seconds(5));         // an older one
    struct Case {
        Duration since;
        std::vector<std::uint64_t> connected;
        std::optional<std::string> last_error;
        std::string transport, heard;
    };
    const Case cases[] = {
        {std::chrono::milliseconds(200), {4098}, std::nullopt, "connected [4098]", "last heard 0.2 s ago"},
        {std::chrono::seconds(3), {4098}, std::nullopt, "connected [4098]", "last heard 3.0 s ago"},
        {std::chrono::milliseconds(10'400), {4098}, std::nullopt, "silent for 10 s [4098]", "last heard 10.4 s ago"},
        {std::chrono::seconds(4), {4098}, std::string("late"), "silent for 4 s [4098], last error: late",
         "last heard 4.0 s ago"},
        {std::chrono::seconds(20), {}, std::string("idle"), "no connection: idle", "last heard 20.0 s ago"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(live_connection_text(c.connected, c.last_error, t + c.since, heard, keep_alive), c.transport);
        EXPECT_EQ(heard_text(t + c.since, heard), c.heard);
    }
}

TEST(TapWatch, ASelectorReportsThePeerOnlyWhileItCanCarryItsTraffic) {
    constexpr std::uint64_t ME = 1, PEER = 2;
    test::ManualClock clock;
    // One network for each path lets the direct link and the relay link fail independently of each
    // other.
    test::MemoryNetwork direct(&clock), relay(&clock);
    std::vector<select::PathEntry> entries;
    entries.push_back({"direct", std::make_unique<test::BorrowedPath>(direct.path(ME), true), false});
    entries.push_back({"relay:x", std::make_unique<test::BorrowedPath>(relay.path(ME), false), true});
    auto selector = std::make_unique<select::PathSelector>(std::move(entries), clock.now());
    // The pin is set before the selector is moved into the watched path, after which this pointer
    // is empty.
    ASSERT_TRUE(selector->pin_path("relay:x"));
    WatchedPath path(WatchedPath::Selector{std::move(selector), std::string("relay:x"), PEER});

    struct Case {
        bool direct_up, relay_up;
        std::vector<std::uint64_t> connected;
        std::optional<std::string> unusable;
    };
    const Case cases[] = {
        {false, false, {}, "relay:x"},
        {true, false, {}, "relay:x"},  // forced onto the relay: the direct path does not count
        {false, true, {PEER}, std::nullopt},
    };
    // The rows run in order over the same path object, so each one also checks that the answer
    // follows a link that has just changed.
    for (const Case& c : cases) {
        direct.link(ME, PEER).can_send = c.direct_up;
        relay.link(ME, PEER).can_send = c.relay_up;
        EXPECT_EQ(path.connected_peers(), c.connected) << c.direct_up << c.relay_up;
        EXPECT_EQ(path.forced_but_unusable(), c.unusable) << c.direct_up << c.relay_up;
    }
}

}  // namespace
}  // namespace korvitane::netcheck
