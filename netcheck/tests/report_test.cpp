#include "netcheck/src/report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvitane::netcheck {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

CheckReport healthy_base() {
    CheckReport r;
    r.quic_established = true;
    r.session_ready = true;
    r.probes_sent = 100;
    r.echoes_received = 100;
    r.large_sent = 10;
    r.large_intact = 10;
    return r;
}

TEST(CheckVerdict, EveryConditionMustHold) {
    struct Case {
        const char* name;
        void (*change)(CheckReport&);
        bool healthy;
    };
    const Case cases[] = {
        {"all good", [](CheckReport&) {}, true},
        {"10.0 % loss", [](CheckReport& r) { r.echoes_received = 90; }, true},
        {"11 % loss", [](CheckReport& r) { r.echoes_received = 89; }, false},
        {"no quic", [](CheckReport& r) { r.quic_established = false; }, false},
        {"no session", [](CheckReport& r) { r.session_ready = false; }, false},
        {"no probes", [](CheckReport& r) { r.probes_sent = r.echoes_received = r.large_sent = r.large_intact = 0; },
         false},
        {"damaged", [](CheckReport& r) { r.damaged = 1; }, false},
        {"a large probe lost", [](CheckReport& r) { r.large_intact = 9; }, false},
        {"no large probes", [](CheckReport& r) { r.large_sent = r.large_intact = 0; }, true},
    };
    for (const Case& c : cases) {
        CheckReport r = healthy_base();
        c.change(r);
        EXPECT_EQ(is_healthy(r), c.healthy) << c.name;
        EXPECT_THAT(format_report(r), HasSubstr(c.healthy ? "verdict           : HEALTHY\n"
                                                          : "verdict           : NOT HEALTHY\n"))
            << c.name;
    }
}

TEST(CheckReportBlock, FullBlockLineByLine) {
    CheckReport r = healthy_base();
    r.setup_ms = 42;
    r.rtt_samples = {10.0, 30.0, 20.0};
    r.counters = EngineCounters{};
    r.counters->captured = 5;
    r.counters->dropped_policy = 3;
    r.counters->dropped_spoofed = 2;
    r.last_path_error = "timed out";
    EXPECT_EQ(format_report(r),
              "\n================ result ================\n"
              "quic connection   : established\n"
              "connection setup  : 42 ms\n"
              "noise session     : ready\n"
              "probes sent       : 100\n"
              "echoes received   : 100\n"
              "loss              : 0.0%\n"
              "round trip p50    : 20.00 ms\n"
              "round trip p95    : 30.00 ms\n"
              "jitter            : 15.00 ms\n"
              "fragmented frames : 10 of 10 arrived intact\n"
              "damaged payloads  : 0\n"
              "engine counters   : captured 5 sent 0 received 0 injected 0 | dropped decrypt 0 replay 0 malformed 0 "
              "policy 3 spoofed 2\n"
              "last path error   : timed out\n"
              "verdict           : HEALTHY\n");
}

TEST(CheckReportBlock, EmptyRunAndOneSample) {
    const std::string empty = format_report(CheckReport{});
    EXPECT_THAT(empty, HasSubstr("quic connection   : FAILED\nnoise session     : FAILED\n"));
    EXPECT_THAT(empty, HasSubstr("loss              : 0.0%\n"));
    EXPECT_THAT(empty, Not(HasSubstr("round trip")));
    EXPECT_THAT(empty, Not(HasSubstr("connection setup")));
    EXPECT_THAT(empty, Not(HasSubstr("engine counters")));
    EXPECT_THAT(empty, HasSubstr("verdict           : NOT HEALTHY\n\nRead the first failing line: no connection means "
                                 "the path itself is blocked (UDP\n"));
    EXPECT_THAT(empty, HasSubstr("session with lost echoes means the transport works but the path drops traffic.\n"));

    CheckReport one = healthy_base();
    one.rtt_samples = {12.5};
    const std::string text = format_report(one);
    EXPECT_THAT(text, HasSubstr("round trip p50    : 12.50 ms\nround trip p95    : 12.50 ms\njitter            : 0.00 ms\n"));
}

TEST(CheckReportBlock, LossAndLargeProbeLines) {
    CheckReport r = healthy_base();
    r.probes_sent = 10;
    r.echoes_received = 9;
    r.large_sent = 1;
    r.large_intact = 0;
    const std::string text = format_report(r);
    EXPECT_THAT(text, HasSubstr("loss              : 10.0%\n"));
    EXPECT_THAT(text, HasSubstr("fragmented frames : 0 of 1 arrived intact\n"));
    EXPECT_FALSE(is_healthy(r));

    r.echoes_received = 12;  // more echoes than probes never shows a negative loss
    EXPECT_THAT(format_report(r), HasSubstr("loss              : 0.0%\n"));
    r.probes_sent = 3;
    r.echoes_received = 1;
    EXPECT_THAT(format_report(r), HasSubstr("loss              : 66.7%\n"));
    EXPECT_THAT(format_report(r), Not(HasSubstr("still in flight")));
    r.in_flight = 2;
    EXPECT_THAT(format_report(r), HasSubstr("echoes received   : 1\nstill in flight   : 2 more, sent as the "
                                            "connection ended, not counted\nloss              : 66.7%\n"));
}

TEST(FirewallHint, NamesTheProgramAndPort) {
    const std::string expected_tail =
        " dir=in action=allow program=\"C:\\Tools\\korvitane-netcheck.exe\" protocol=UDP localport=51820 profile=any\n\n"
        "Add remoteip=<the other machine's address> to keep it scoped to that peer.\n";
    EXPECT_EQ(firewall_hint_text(51820, std::string("C:\\Tools\\korvitane-netcheck.exe")),
              "\nIf the other machine cannot reach this one, an inbound rule is probably missing:\n"
              "Windows Firewall drops inbound UDP for a program that has no rule, silently, and the\n"
              "peer then waits without an error. As an administrator:\n"
              "\n  netsh advfirewall firewall add rule name=\"Korvitane netcheck\"" +
                  expected_tail);
    EXPECT_THAT(firewall_hint_text(7, std::nullopt), HasSubstr("program=\"this program\" protocol=UDP localport=7 "));
}

}  // namespace
}  // namespace korvitane::netcheck
