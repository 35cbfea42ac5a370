/*
 * Checks that a RuleCheck holding only installed names is complete and reports how many there are,
 * and that otherwise its summary gives the missing names, then the errors, each group led by its
 * count.
 */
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

}  // namespace
}  // namespace korvitane
