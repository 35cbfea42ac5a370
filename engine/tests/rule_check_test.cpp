#include <gtest/gtest.h>

#include "engine/src/rule_check.hpp"

namespace korvitane {
namespace {

TEST(RuleCheckSummary, CompleteCountsInstalledNames) {
    RuleCheck check;
    for (int i = 0; i < 12; ++i) check.installed.push_back("rule " + std::to_string(i));
    EXPECT_TRUE(check.is_complete());
    EXPECT_EQ(check.summary(), "12 firewall rules installed");
}

TEST(RuleCheckSummary, IncompleteListsMissingThenErrors) {
    RuleCheck check{{"a"}, {"Korvitane X y.exe in tcp"}, {"e1: refused", "e2: gone"}};
    EXPECT_FALSE(check.is_complete());
    EXPECT_EQ(check.summary(), "1 rules missing (Korvitane X y.exe in tcp) | 2 errors (e1: refused; e2: gone)");
    // With nothing missing, that part and the separator both drop out.
    RuleCheck only_errors{{}, {}, {"boom"}};
    EXPECT_EQ(only_errors.summary(), "1 errors (boom)");
}

// Another firewall that drops by default keeps complete rules from taking
// effect: the engine's policy is still complete, the summary says why the
// rules may not work, and the notes ride along either way.
TEST(RuleCheckSummary, ConflictsAndNotesFollowWhatIsInstalled) {
    RuleCheck check{{"a", "b"}, {}, {}};
    check.notes = {"the block rules leave port 47624 open"};
    EXPECT_TRUE(check.takes_effect());
    EXPECT_EQ(check.summary(), "2 firewall rules installed | the block rules leave port 47624 open");

    check.conflicts = {"the table ip filter drops by default"};
    EXPECT_TRUE(check.is_complete());
    EXPECT_FALSE(check.takes_effect());
    EXPECT_EQ(check.summary(), "2 firewall rules installed | 1 conflicts (the table ip filter drops by default) | the "
                               "block rules leave port 47624 open");

    check.missing = {"c"};
    EXPECT_FALSE(check.takes_effect());
    EXPECT_EQ(check.summary(), "1 rules missing (c) | 1 conflicts (the table ip filter drops by default) | the block "
                               "rules leave port 47624 open");
}

}  // namespace
}  // namespace korvitane
