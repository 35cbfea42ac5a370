#include "netcheck/src/tap_run.hpp"

#include <gtest/gtest.h>

namespace korvitane::netcheck {
namespace {

TEST(TapRun, StatusLines) {
    StatusView view;
    view.seconds = 4;
    view.ready = true;
    view.peer_established = true;
    view.policy_satisfied = false;
    view.transport = "connected [4098]";
    view.heard = "last heard 0.2 s ago";
    view.counters.captured = 1;
    view.counters.sent = 2;
    view.counters.received = 3;
    view.counters.injected = 4;
    view.counters.dropped_decrypt_failed = 5;
    view.counters.dropped_path = 6;
    view.counters.repaired = 7;
    EXPECT_EQ(status_line(view),
              "  t+   4s  session ready  peer established  policy incomplete  transport connected [4098]  "
              "last heard 0.2 s ago  captured 1  sent 2  received 3  injected 4  | dropped decrypt 5 replay 0 malformed 0 policy 0 unknown-dst 0 "
              "no-session 0 foreign-mac 0 expired 0 limit 0 path 6 | adapter-ok repaired 7 device 0");
    view.ready = false;
    view.peer_established = false;
    view.policy_satisfied = true;
    view.seconds = 12345;
    view.counters.device_errors = 1;
    const std::string line = status_line(view);
    EXPECT_TRUE(line.starts_with("  t+12345s  session not ready  peer not established  policy satisfied  "));
    EXPECT_TRUE(line.ends_with("| adapter-refused repaired 7 device 1"));
    EXPECT_EQ(log_status_line("1700000000s", view),
              "1700000000s t+12345s session not ready captured 1 sent 2 received 3 injected 4 last heard 0.2 s ago");
    EXPECT_TRUE(wall_clock_text().ends_with("s"));
}

TEST(TapRun, PathTexts) {
    // A LAN's round trip is well under a millisecond: hundredths show it.
    EXPECT_EQ(path_text({12.4, 33.6, "direct", 1}), "direct 12.40ms/34 probe");
    EXPECT_EQ(path_text({0.084, 33.6, "direct", 1}), "direct 0.08ms/34 probe");
    EXPECT_EQ(path_text({40.0, std::nullopt, "relay:1.2.3.4:5", 2}), "relay:1.2.3.4:5 40.00ms/transport");
    EXPECT_EQ(path_text({std::nullopt, std::nullopt, "direct", 0}), "direct -");
    EXPECT_EQ(path_text({7.0, std::nullopt, "direct", 0}), "direct 7.00ms/-");
}

TEST(TapRun, IdleNoticeEveryTwoThousandIdleRoundsAtMostEveryTenSeconds) {
    using std::chrono::milliseconds;
    const Instant t{};
    IdleNotice idle(t);
    struct Step {
        std::uint64_t idle_rounds;  // this many quiet rounds at that instant ...
        milliseconds at;
        bool crossed;  // ... or one round in which something has crossed
        int notices;   // notices those rounds give
    };
    const Step steps[] = {
        {1999, milliseconds(0), false, 0},
        {1, milliseconds(0), false, 0},          // 2,000 rounds, but not 10 s in
        {1, milliseconds(12'000), false, 1},     // one round after 12 s asleep counts as 6,000
        {3000, milliseconds(15'000), false, 0},  // only 3 s after the last
        {1, milliseconds(21'500), false, 0},     // 10 s not yet passed
        {1, milliseconds(22'500), false, 1},
        {0, milliseconds(30'000), true, 0},      // once something crossed, the count starts over
        {1, milliseconds(33'000), false, 0},     // 1,500 rounds' worth since
        {1, milliseconds(35'000), false, 1},     // 2,500, and 12.5 s after the last notice
        {1999, milliseconds(50'000), false, 1},  // the first of them had slept 15 s
    };
    for (const Step& s : steps) {
        int notices = 0;
        if (s.crossed && idle.round(true, t + s.at)) ++notices;
        for (std::uint64_t i = 0; i < s.idle_rounds; ++i)
            if (idle.round(false, t + s.at)) ++notices;
        EXPECT_EQ(notices, s.notices) << s.at.count();
    }
}

TEST(TapRun, ResultBlock) {
    FrameLog log(false, false);
    EngineCounters c;
    EXPECT_EQ(result_block(false, c, log, std::nullopt, false),
              "\n================ result ================\n"
              "session            : not ready\n"
              "frames captured    : 0\n"
              "frames sent        : 0\n"
              "frames received    : 0\n"
              "frames injected    : 0\n"
              "checksums repaired : 0 (frames the adapter left to hardware that never computed them)\n"
              "fragments sent/recv: 0 / 0\n"
              "dropped            : decrypt 0 replay 0 malformed 0 policy 0 expired 0 unknown destination 0 "
              "no session 0 foreign mac 0 limit 0 path 0\n"
              "what the game sent  : nothing\n"
              "what the peer sent  : nothing\n"
              "\nNo frame reached the adapter: check that the game is running and that it uses this\n"
              "adapter (a machine with another adapter up may pick that one instead).\n");

    const Bytes frame = build_udp_frame(ETHERNET_BROADCAST_MAC, {2, 0, 0, 0, 0, 1}, {10, 66, 40, 3}, {10, 66, 40, 2}, 47624,
                                        58149, Bytes(4, 'x'));
    log.record(FROM_PEER, frame);
    c.injected = 1;
    const std::string peer_only = result_block(true, c, log, std::string("closed"), false);
    EXPECT_NE(peer_only.find("what the peer sent  : ipv4 1\npeer ports          : 47624>58149 x1\n"), std::string::npos);
    EXPECT_EQ(peer_only.find("game ports"), std::string::npos);
    EXPECT_NE(peer_only.find("\nFrames arrived from the peer but the game sent nothing: the peers can see each other.\n"),
              std::string::npos);
    EXPECT_TRUE(peer_only.ends_with("last path error    : closed\n"));

    c.captured = 1;
    EXPECT_EQ(result_block(true, c, log, std::nullopt, false).find("No frame reached"), std::string::npos);
    c.dropped_foreign_mac = 4;
    c.dropped_limit = 5;
    EXPECT_NE(result_block(true, c, log, std::nullopt, false).find("no session 0 foreign mac 4 limit 5 path 0\n"),
              std::string::npos);
    c.repaired = 3;
    EXPECT_NE(result_block(true, c, log, std::nullopt, true)
                  .find("checksums repaired : 3 (the simulated game's frames, built without checksums)\n"),
              std::string::npos);
}

}  // namespace
}  // namespace korvitane::netcheck
