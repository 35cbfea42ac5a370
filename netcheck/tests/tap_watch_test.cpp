#include "netcheck/src/tap_watch.hpp"

#include <gtest/gtest.h>

namespace korvitane::netcheck {
namespace {

TEST(TapWatch, StallLineNamesPhaseAndCalls) {
    struct Case {
        std::uint64_t phase;
        int path;
        int device;
        const char* text;
    };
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
    StallDetector detector(0, t);
    watch.rounds = 1;
    EXPECT_FALSE(detector.look(watch, t + std::chrono::seconds(5)).has_value());
    watch.rounds = 2;
    EXPECT_FALSE(detector.look(watch, t + std::chrono::seconds(10)).has_value());
    watch.phase = PHASE_PUMP;
    path_marker = MARK_TICK;
    EXPECT_EQ(detector.look(watch, t + std::chrono::seconds(15)),
              "  ... watchdog: stuck in pump (handshakes, queues, the path) for 5s (tick 2) at between path calls, "
              "between device calls");
    EXPECT_NE(detector.look(watch, t + std::chrono::seconds(20))->find("for 10s"), std::string::npos);
    watch.rounds = 3;
    EXPECT_FALSE(detector.look(watch, t + std::chrono::seconds(25)).has_value());
    path_marker = MARK_NONE;
}

TEST(TapWatch, ConnectionText) {
    EXPECT_EQ(connection_text({4098}, std::nullopt), "connected [4098]");
    EXPECT_EQ(connection_text({4098, 5}, std::string("late")), "connected [4098, 5], last error: late");
    EXPECT_EQ(connection_text({}, std::string("refused")), "no connection: refused");
    EXPECT_EQ(connection_text({}, std::nullopt), "no connection yet");
    EXPECT_EQ(bracketed_names({"direct", "relay:127.0.0.1:9"}), "[\"direct\", \"relay:127.0.0.1:9\"]");
}

}  // namespace
}  // namespace korvitane::netcheck
