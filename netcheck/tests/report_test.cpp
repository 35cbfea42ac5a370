/*
 * Checks how the figures of a finished run become a verdict and a printed result block, and how
 * the firewall advice is worded. The report tests mostly start from one healthy report, change a
 * few fields and format it again, so a different verdict or line can be traced to those fields.
 * The verdict table asks `is_healthy` and `format_report` about the same report, which keeps the
 * decision and the printed text in agreement.
 */
#include "netcheck/src/report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvitane::netcheck {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// With 100 probes, each missing echo is one percent of loss; with 10 large probes, each missing
// one is ten percent. Timings, counters and the path error are left at their defaults.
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
    // The text before the word is part of the match, so a "NOT HEALTHY" line cannot pass for this
    // one.
    constexpr const char* HEALTHY = "verdict           : HEALTHY\n";
    constexpr const char* NOT_HEALTHY = "verdict           : NOT HEALTHY\n";
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(CheckReport&);
        const char* verdict_line;
    };
    // The rows sit on both sides of each limit. Loss of exactly 10 % still passes and 11 % does
    // not; four probes are too few and five are enough. For large probes, 54 of 58 is about 6.9 %
    // loss and passes, while 8 of 10 is 20 % and fails. Having sent no large probes does not count
    // against a run.
    const Case cases[] = {
        {"all good", [](CheckReport&) {}, HEALTHY},
        {"10.0 % loss", [](CheckReport& r) { r.echoes_received = 90; }, HEALTHY},
        {"11 % loss", [](CheckReport& r) { r.echoes_received = 89; }, NOT_HEALTHY},
        {"no quic", [](CheckReport& r) { r.quic_established = false; }, NOT_HEALTHY},
        {"no session", [](CheckReport& r) { r.session_ready = false; }, NOT_HEALTHY},
        {"no probes", [](CheckReport& r) { r.probes_sent = r.echoes_received = r.large_sent = r.large_intact = 0; },
         "verdict           : too short to judge: 0 probes\n"},
        {"four probes", [](CheckReport& r) { r.probes_sent = r.echoes_received = 4, r.large_sent = r.large_intact = 0; },
         "verdict           : too short to judge: 4 probes\n"},
        {"five probes", [](CheckReport& r) { r.probes_sent = r.echoes_received = 5, r.large_sent = r.large_intact = 0; },
         HEALTHY},
        // A short run that failed says so: only a working one is too short to judge.
        {"four probes, no session",
         [](CheckReport& r) { r.probes_sent = 4, r.session_ready = false; }, NOT_HEALTHY},
        {"four probes, one damaged", [](CheckReport& r) { r.probes_sent = 4, r.damaged = 1; }, NOT_HEALTHY},
        {"damaged", [](CheckReport& r) { r.damaged = 1; }, NOT_HEALTHY},
        // Large probes are held to the loss limit, not to all of them.
        {"one of ten large probes lost", [](CheckReport& r) { r.large_intact = 9; }, HEALTHY},
        {"two of ten large probes lost", [](CheckReport& r) { r.large_intact = 8; }, NOT_HEALTHY},
        {"54 of 58 large probes intact", [](CheckReport& r) { r.large_sent = 58, r.large_intact = 54; }, HEALTHY},
        {"no large probes", [](CheckReport& r) { r.large_sent = r.large_intact = 0; }, HEALTHY},
    };
    for (const Case& c : cases) {
        // A fresh report for each row, so no change carries over to the next.
        CheckReport r = healthy_base();
        c.change(r);
        // Compares pointers, not text, which works because the healthy rows all use the constant
        // itself. A row that spelled the line out as a literal could compare unequal. Rows that
        // are too short to judge count as not healthy here.
        EXPECT_EQ(is_healthy(r), c.verdict_line == HEALTHY) << c.name;
        EXPECT_THAT(format_report(r), HasSubstr(c.verdict_line)) << c.name;
    }
    // A run that is too short gets its own advice, to run for longer. The hint about the first
    // failing line must stay away, since nothing failed.
    CheckReport shortest = healthy_base();
    shortest.probes_sent = shortest.echoes_received = 3;
    EXPECT_EQ(verdict(shortest), Verdict::TooShort);
    EXPECT_THAT(format_report(shortest), HasSubstr("too short to judge: 3 probes\n\nA verdict needs at least 5 probes "
                                                   "that count: run for longer.\n"));
    EXPECT_THAT(format_report(shortest), Not(HasSubstr("Read the first failing line")));
}

TEST(CheckReportBlock, FullBlockLineByLine) {
    CheckReport r = healthy_base();
    r.setup_ms = 42;
    // The samples are deliberately out of order. Sorted, the middle one is 20 and the top one 30,
    // which gives p50 and p95. Jitter follows the order of arrival: the steps are 20 and 10, on
    // average 15, whereas sorted samples would give 10.
    r.rtt_samples = {10.0, 30.0, 20.0};
    // The counters are optional and must be set before fields are written through them; without
    // them the report leaves the line out.
    r.counters = EngineCounters{};
    r.counters->captured = 5;
    // The drop counters set here all differ, so two of them swapped in the printed line would
    // show.
    r.counters->dropped_policy = 3;
    r.counters->dropped_expired = 4;
    r.counters->dropped_no_session = 5;
    r.counters->dropped_unknown_destination = 6;
    r.counters->dropped_foreign_mac = 7;
    r.counters->dropped_limit = 8;
    r.counters->dropped_path = 9;
    r.counters->dropped_spoofed = 2;
    r.last_path_error = "timed out";
    // Equality on the whole block pins the order, spacing and presence of the lines, which the
    // substring checks in the other tests do not.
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
              "large probe loss  : 0.0%\n"
              "damaged payloads  : 0\n"
              "engine counters   : captured 5 sent 0 received 0 injected 0 | dropped decrypt 0 replay 0 malformed 0 "
              "policy 3 expired 4 no-session 5 unknown-dst 6 foreign-mac 7 limit 8 path 9 spoofed 2\n"
              "last path error   : timed out\n"
              "verdict           : HEALTHY\n");
}

TEST(CheckReportBlock, EmptyRunAndOneSample) {
    // With nothing sent, loss must still print as 0.0% rather than come from a division by zero.
    // The failed connection outweighs the lack of probes, so the verdict is NOT HEALTHY and not
    // "too short to judge". Lines with nothing measured are left out, not printed as zero.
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
    // One sample serves as both percentiles, and with no neighbour to compare it with the jitter
    // is zero.
    one.rtt_samples = {12.5};
    const std::string text = format_report(one);
    EXPECT_THAT(text, HasSubstr("round trip p50    : 12.50 ms\nround trip p95    : 12.50 ms\njitter            : 0.00 ms\n"));
}

TEST(CheckReportBlock, LossAndLargeProbeLines) {
    CheckReport r = healthy_base();
    r.probes_sent = 10;
    r.echoes_received = 9;
    // The single large probe is lost, and that alone makes the run unhealthy: one echo missing out
    // of ten is 10.0 %, still within the limit.
    r.large_sent = 1;
    r.large_intact = 0;
    const std::string text = format_report(r);
    EXPECT_THAT(text, HasSubstr("loss              : 10.0%\n"));
    EXPECT_THAT(text, HasSubstr("fragmented frames : 0 of 1 arrived intact\nlarge probe loss  : 100.0%\n"));
    EXPECT_FALSE(is_healthy(r));

    r.echoes_received = 12;  // more echoes than probes never shows a negative loss
    EXPECT_THAT(format_report(r), HasSubstr("loss              : 0.0%\n"));
    // Two of three echoes are missing, so the loss is 66.7% after rounding to one decimal.
    r.probes_sent = 3;
    r.echoes_received = 1;
    EXPECT_THAT(format_report(r), HasSubstr("loss              : 66.7%\n"));
    EXPECT_THAT(format_report(r), Not(HasSubstr("still in flight")));
    // Probes in flight get a line of their own but stay out of the sums: the loss is 66.7% both
    // before and after this change.
    r.in_flight = 2;
    EXPECT_THAT(format_report(r), HasSubstr("echoes received   : 1\nstill in flight   : 2 more, sent as the "
                                            "connection ended, not counted\nloss              : 66.7%\n"));
}

TEST(FirewallHint, NamesTheProgramAndPort) {
    // The program path must appear in quotes, because a path with spaces would otherwise break the
    // command apart.
    const std::string expected_tail =
        " dir=in action=allow program=\"C:\\Tools\\korvitane-netcheck.exe\" protocol=UDP localport=51820 profile=any\n\n"
        "Add remoteip=<the other machine's address> to keep it scoped to that peer.\n";
    EXPECT_EQ(firewall_hint_text(51820, std::string("C:\\Tools\\korvitane-netcheck.exe")),
              "\nIf the other machine cannot reach this one, an inbound rule is probably missing:\n"
              "Windows Firewall drops inbound UDP for a program that has no rule, silently, and the\n"
              "peer then waits without an error. As an administrator:\n"
              "\n  netsh advfirewall firewall add rule name=\"Korvitane netcheck\"" +
                  expected_tail);
    // When the program's path is not known, a placeholder takes its place and the port is still
    // filled in.
    EXPECT_THAT(firewall_hint_text(7, std::nullopt), HasSubstr("program=\"this program\" protocol=UDP localport=7 "));
}

}  // namespace
}  // namespace korvitane::netcheck
