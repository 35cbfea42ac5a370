#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "networkd/src/status.hpp"

namespace korvitane::status {
namespace {

TEST(PolicyReport, ReadyExactlyWhenNothingIsMissingOrFailed) {
    struct Row {
        // The three lists are, in order, installed, missing and errors.
        RuleCheck check;
        bool ready;
    };
    const std::vector<Row> rows{
        {{{}, {}, {}}, true},
        {{{"a", "b"}, {}, {}}, true},
        {{{"a"}, {"b"}, {}}, false},
        {{{"a"}, {}, {"b: refused"}}, false},
    };
    for (const Row& row : rows) {
        const PolicyReport report = PolicyReport::from_check(row.check);
        // A check with nothing in it counts as ready, while a single error blocks readiness even
        // when no rule is missing.
        EXPECT_EQ(report.ready, row.ready) << row.check.summary();
        EXPECT_EQ(report.installed, row.check.installed);
        EXPECT_EQ(report.missing, row.check.missing);
        EXPECT_EQ(report.errors, row.check.errors);
        EXPECT_EQ(report.summary, row.check.summary());
    }
}

TEST(PolicyReport, NoneIsNotReady) {
    // Has to be its own value: a report made from an empty check would be ready, as the first row
    // above shows.
    EXPECT_EQ(PolicyReport::none(), (PolicyReport{false, {}, {}, {}, "no policy installed"}));
}

TEST(CounterReport, TakesTheEngineCountersByName) {
    EngineCounters engine;
    engine.captured = 1;
    engine.sent = 2;
    engine.received = 3;
    engine.injected = 4;
    engine.fragments_sent = 5;
    engine.fragments_received = 6;
    engine.dropped_no_session = 7;
    engine.dropped_unknown_destination = 8;
    engine.dropped_foreign_mac = 9;
    engine.dropped_replay = 10;
    engine.dropped_decrypt_failed = 11;
    engine.dropped_malformed = 12;
    engine.dropped_limit = 13;
    engine.dropped_expired = 14;
    engine.queue_deferred = 15;
    engine.dropped_path = 16;
    engine.dropped_policy = 17;
    engine.dropped_spoofed = 18;
    // Counted by the engine but never reported.
    engine.flooded = 100;
    engine.repaired = 101;
    engine.rekeys = 102;
    engine.device_errors = 103;
    engine.reassembly_bytes = 104;
    EXPECT_EQ(CounterReport::from_engine(engine),
              (CounterReport{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
}

TEST(DropCounts, OnlyNonZeroDropsInReasonOrder) {
    CounterReport counters;
    counters.dropped_path = 3;
    counters.dropped_replay = 1;
    // Traffic and deferrals are not drops.
    counters.captured = counters.sent = counters.received = counters.injected = 9;
    counters.fragments_sent = counters.fragments_received = counters.queue_deferred = 9;
    EXPECT_EQ(drop_counts(counters), (std::vector<DropCount>{{"replay", 1}, {"path", 3}}));
    EXPECT_TRUE(drop_counts(CounterReport{}).empty());

    const CounterReport all{1, 1, 1, 1, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 1, 9, 10, 11};
    EXPECT_EQ(drop_counts(all), (std::vector<DropCount>{{"no_session", 1},
                                                        {"unknown_destination", 2},
                                                        {"foreign_mac", 3},
                                                        {"replay", 4},
                                                        {"decrypt_failed", 5},
                                                        {"malformed", 6},
                                                        {"limit", 7},
                                                        {"expired", 8},
                                                        {"path", 9},
                                                        {"policy", 10},
                                                        {"spoofed", 11}}));
}

// Fractions are cut, not rounded: 2,999 microseconds give 2. A negative duration gives 0, where a
// plain unsigned conversion would wrap to a huge number. The year of 31,536,000,000 ms does not
// fit in 32 bits.
TEST(DurationMs, WholeMillisecondsTruncated) {
    using namespace std::chrono;
    struct Row {
        Duration duration;
        std::uint64_t ms;
    };
    const std::vector<Row> rows{
        {Duration::zero(), 0},
        {nanoseconds(999'999), 0},
        {milliseconds(2), 2},
        {microseconds(2'999), 2},
        {seconds(3) + milliseconds(5) + nanoseconds(999'999), 3'005},
        {hours(24 * 365), 31'536'000'000},
        {-milliseconds(5), 0},
    };
    for (const Row& row : rows) EXPECT_EQ(duration_ms(row.duration), row.ms) << row.duration.count() << " ns";
}

}  // namespace
}  // namespace korvitane::status
