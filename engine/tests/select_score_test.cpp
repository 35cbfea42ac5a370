// The selector's statistics and the evaluator's decisions, on windows filled
// by hand.
#include <gtest/gtest.h>

#include "engine/src/path/select.hpp"

namespace korvitane::select {
namespace {

using namespace std::chrono_literals;
const Instant T0 = Instant{} + std::chrono::hours(1);

// PathStats holds, in this order, the median, the 95th percentile of the jitter, the loss in
// percent and the number of samples. Losses do not enter the last field: three samples and one
// loss give 25 % and a count of 3.
TEST(PathStats, OfWindow) {
    struct Case {
        std::vector<double> samples;
        std::uint32_t lost;
        PathStats expected;
        double score;
    };
    // The score is the median plus twice the jitter plus ten times the loss percentage. In the
    // second case that is 20 + 2 x 20 + 10 x 25 = 310, so one lost probe among four outweighs the
    // rest.
    const std::vector<Case> cases{
        {{10, 20, 30, 40}, 0, {30, 10, 0, 4}, 50},                        // even n: the upper middle
        {{10, 30, 20}, 1, {20, 20, 25, 3}, 310},                          // jitter 20, 10 -> p95 is 20
        {{12.5}, 0, {12.5, 0, 0, 1}, 12.5},                               // one sample: no jitter
        {{}, 4, {0, 0, 100, 0}, 1000},                                    // losses only
        {{}, 0, {0, 0, 0, 0}, 0},                                         // nothing at all
        {{5, 5, 5, 105}, 0, {5, 100, 0, 4}, 205},                         // p95 of 3 is the largest
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 200}, 0,
         {12, 1, 0, 22}, 14},  // 21 jitter values: index round(20 x 0.95) = 19 leaves the spike out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.samples));
        const PathStats got = PathStats::of_window(c.samples, c.lost);
        EXPECT_EQ(got, c.expected);
        EXPECT_DOUBLE_EQ(got.score(), c.score);
    }
    // Jitter is the distance between neighbours in the order they were filed, not in sorted order:
    // 10, 30, 20, 20 gives 20, 10, 0, while sorting first would give 10, 0, 10.
    EXPECT_EQ(jitter(std::vector<double>{10, 30, 20, 20}), (std::vector<double>{20, 10, 0}));
    EXPECT_TRUE(jitter(std::vector<double>{7}).empty());
}

TEST(SwitchReason, Texts) {
    EXPECT_EQ(reason_text(SwitchReason::DeadPath), "DeadPath");
    EXPECT_EQ(reason_text(SwitchReason::BetterForThreeWindows), "BetterForThreeWindows");
    EXPECT_EQ(reason_text(SwitchReason::NearTiePrefersDirect), "NearTiePrefersDirect");
    EXPECT_EQ(reason_text(SwitchReason::ActiveRefused), "ActiveRefused");
}

PathWindow window(std::string name, bool relayed) {
    PathWindow w;
    w.name = std::move(name);
    w.relayed = relayed;
    return w;
}

// One evaluation period: each window gets a single sample of its score (or
// nothing for a negative one), and the evaluator runs 5 s after the last.
struct Period {
    std::vector<double> scores;
    std::optional<std::string> switch_to;  // nothing: no decision
    std::optional<SwitchReason> reason = std::nullopt;
    std::vector<bool> alive = {};  // what the selector knows alive; empty: all
};

// The periods of a case run on one evaluator, so counts and the active window carry over from one
// to the next; active is an index into windows and applies to the first period only.
struct EvaluatorCase {
    std::string name;
    std::vector<PathWindow> windows;
    std::size_t active = 0;
    std::vector<Period> periods;
};

TEST(PathEvaluator, Decisions) {
    using R = SwitchReason;
    const auto direct = [] { return window("direct", false); };
    const auto relay = [] { return window("relay:192.0.2.1:443", true); };
    const auto direct2 = [] { return window("direct-b", false); };
    const std::vector<EvaluatorCase> cases{
        {"a relay better by 20 wins at its third window",
         {direct(), relay()}, 0,
         {{{100, 80}, {}}, {{100, 80}, {}}, {{100, 80}, "relay:192.0.2.1:443", R::BetterForThreeWindows}}},
        {"a window of 86 resets the count",
         {direct(), relay()}, 0,
         {{{100, 80}, {}}, {{100, 86}, {}}, {{100, 80}, {}}, {{100, 80}, {}},
          {{100, 80}, "relay:192.0.2.1:443", R::BetterForThreeWindows}}},
        {"better by 15 % but fewer than 10 points never wins",
         {direct(), relay()}, 0,
         {{{50, 42}, {}}, {{50, 42}, {}}, {{50, 42}, {}}, {{50, 42}, {}}}},
        {"on the relay a far worse direct path is no tie: the room stays",
         {direct(), relay()}, 1,
         {{{500, 50}, {}}, {{500, 50}, {}}, {{500, 50}, {}}, {{500, 50}, {}}}},
        {"on the relay a direct path worse by 5 is no tie",
         {direct(), relay()}, 1,
         {{{55, 50}, {}}, {{55, 50}, {}}}},
        {"on the relay a direct path worse by 4.9 is a near tie",
         {direct(), relay()}, 1,
         {{{54.9, 50}, "direct", R::NearTiePrefersDirect}}},
        {"on the relay a direct path better by 6 is taken at once",
         {direct(), relay()}, 1,
         {{{44, 50}, "direct", R::NearTiePrefersDirect}}},
        {"on the relay a clearly better direct path is taken at once",
         {direct(), relay()}, 1,
         {{{30, 50}, "direct", R::NearTiePrefersDirect}}},
        {"on the relay a direct path that is not alive is no tie",
         {direct(), relay()}, 1,
         {{{10, 50}, {}, std::nullopt, {false, true}}, {{10, 50}, "direct", R::NearTiePrefersDirect}}},
        {"a path that is not alive is never chosen and counts its better windows anew",
         {direct(), relay()}, 0,
         {{{100, 80}, {}}, {{100, 80}, {}}, {{100, 80}, {}, std::nullopt, {true, false}}, {{100, 80}, {}},
          {{100, 80}, {}}, {{100, 80}, "relay:192.0.2.1:443", R::BetterForThreeWindows}}},
        {"a near tie takes the lowest direct score, the first of equals",
         {relay(), direct(), direct2(), window("direct-c", false)}, 0,
         {{{50, 60, 48, 48}, "direct-b", R::NearTiePrefersDirect}}},
        {"no statistics on the active path: no decision",
         {direct(), relay()}, 0,
         {{{-1, 10}, {}}, {{-1, 10}, {}}, {{-1, 10}, {}}, {{-1, 10}, {}}}},
        {"of two candidates the lower score wins",
         {direct(), relay(), window("relay:b", true)}, 0,
         {{{100, 70, 60}, {}}, {{100, 70, 60}, {}}, {{100, 70, 60}, "relay:b", R::BetterForThreeWindows}}},
        {"a switch clears every count",
         {window("relay:a", true), window("relay:b", true), window("relay:c", true)}, 0,
         {{{100, 80, 100}, {}}, {{100, 80, 80}, {}}, {{100, 80, 80}, "relay:b", R::BetterForThreeWindows},
          {{100, 80, 50}, {}}, {{100, 80, 50}, {}}, {{100, 80, 50}, "relay:c", R::BetterForThreeWindows}}},
    };
    for (const EvaluatorCase& c : cases) {
        SCOPED_TRACE(c.name);
        PathEvaluator evaluator(c.windows, T0);
        evaluator.set_evaluator_active(c.active);
        Instant now = T0;
        std::size_t switches = 0;
        for (const Period& p : c.periods) {
            for (std::size_t i = 0; i < p.scores.size(); ++i)
                if (p.scores[i] >= 0) evaluator.file_sample(c.windows[i].name, p.scores[i], now);
            now += 5s;
            const std::string active_name = evaluator.windows()[evaluator.evaluator_active()].name;
            const auto decision = evaluator.evaluate(now, p.alive);
            ASSERT_EQ(decision.has_value(), p.switch_to.has_value());
            if (!decision) continue;
            ++switches;
            EXPECT_EQ(decision->to, *p.switch_to);
            EXPECT_EQ(decision->from, active_name);
            EXPECT_EQ(decision->reason, *p.reason);
            EXPECT_EQ(evaluator.windows()[evaluator.evaluator_active()].name, *p.switch_to);
            for (const PathWindow& w : evaluator.windows()) EXPECT_EQ(w.consecutive_better, 0u);
            ASSERT_EQ(evaluator.history().size(), switches);
            EXPECT_EQ(evaluator.history().back(), *decision);
        }
    }
}

TEST(PathEvaluator, ScoresGoIntoTheRecord) {
    PathEvaluator evaluator({window("direct", false), window("relay", true)}, T0);
    evaluator.set_evaluator_active(1);
    evaluator.file_sample("direct", 52, T0);
    evaluator.file_sample("relay", 50, T0);
    const auto decision = evaluator.evaluate(T0 + 5s);
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(*decision, (PathSwitch{50.0, 52.0, "relay", "direct", SwitchReason::NearTiePrefersDirect}));
}

TEST(PathEvaluator, RunsOnlyFiveWholeSecondsAfterTheLast) {
    PathEvaluator evaluator({window("direct", false)}, T0);
    evaluator.file_sample("direct", 10, T0);
    EXPECT_FALSE(evaluator.evaluate(T0 + 4999ms).has_value());
    // With one path there is nowhere to switch, so evaluate returns nothing whether it ran or not.
    // Only last_evaluation and the window's statistics show that it ran.
    EXPECT_EQ(evaluator.last_evaluation(), T0);
    EXPECT_FALSE(evaluator.windows()[0].last_stats.has_value());
    EXPECT_FALSE(evaluator.evaluate(T0 - 10s).has_value());  // an earlier instant counts as no time
    (void)evaluator.evaluate(T0 + 5s);
    EXPECT_EQ(evaluator.last_evaluation(), T0 + 5s);
    EXPECT_EQ(evaluator.windows()[0].last_stats, (PathStats{10, 0, 0, 1}));
    // A run closes the window: its samples are turned into last_stats and dropped, so the next
    // period starts empty.
    EXPECT_TRUE(evaluator.windows()[0].samples.empty());
}

// Four losses without a sample would score 1000 through of_window. The evaluator instead keeps the
// last statistics, so a period without samples does not change the path's score.
TEST(PathEvaluator, AQuietWindowKeepsItsStatisticsAndForgetsItsLosses) {
    PathEvaluator evaluator({window("direct", false)}, T0);
    evaluator.file_sample("direct", 10, T0);
    evaluator.file_sample("direct", 20, T0 + 1s);
    (void)evaluator.evaluate(T0 + 5s);
    const auto kept = evaluator.windows()[0].last_stats;
    for (int i = 0; i < 4; ++i) evaluator.file_loss("direct", T0 + 6s);
    EXPECT_EQ(evaluator.windows()[0].lost, 4u);
    (void)evaluator.evaluate(T0 + 10s);
    EXPECT_EQ(evaluator.windows()[0].last_stats, kept);
    EXPECT_EQ(evaluator.windows()[0].lost, 0u);
    EXPECT_EQ(evaluator.windows()[0].first_sample_at, T0);
    EXPECT_EQ(evaluator.windows()[0].last_sample_at, T0 + 1s);
}

// Samples and losses are filed by name and go to the first window that matches, so the second
// window of the same name gets no samples. An unknown name is ignored.
TEST(PathEvaluator, EqualNamesShareTheFirstWindow) {
    PathEvaluator evaluator({window("same", false), window("same", true)}, T0);
    evaluator.file_sample("same", 10, T0);
    evaluator.file_loss("same", T0);
    evaluator.file_sample("unknown", 10, T0);
    EXPECT_EQ(evaluator.windows()[0].samples, std::vector<double>{10});
    EXPECT_EQ(evaluator.windows()[0].lost, 1u);
    EXPECT_TRUE(evaluator.windows()[1].samples.empty());
}

}  // namespace
}  // namespace korvitane::select
