// Install, check and remove through the real runner against a stand-in netsh
// that keeps its rules in a state file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/src/policy.hpp"

namespace korvitane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FakeNetsh : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart, and the test name keeps
        // tests within one process apart.
        state_ = ::testing::TempDir() + "korvitane-netsh-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A file left by an earlier process with the same id would count as installed rules;
        // removing a file that is not there does no harm.
        std::filesystem::remove(state_);
        ::setenv("KORVITANE_FAKE_NETSH_STATE", state_.c_str(), 1);
        ::unsetenv("KORVITANE_FAKE_NETSH_REFUSE");
        // Each netsh run is a sanitized child; its leak scan at exit only slows the test.
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        // The policy code still asks for "netsh"; this map alone decides which program that word
        // starts.
        runner_ = std::make_shared<SystemRunner>(std::map<std::string, std::string>{{"netsh", KORVITANE_TOOL_FAKE_NETSH}});
    }
    // Runs after a failed assertion too, so a refusal set by one test does not reach the next.
    void TearDown() override {
        ::unsetenv("KORVITANE_FAKE_NETSH_REFUSE");
        std::filesystem::remove(state_);
    }

    // Counts the non-empty lines of the state file, one per rule. A file not yet written cannot be
    // opened, the loop ends at once and the count is 0.
    std::size_t stored_rules() const {
        std::ifstream in(state_);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += !line.empty();
        return n;
    }

    static std::vector<std::string> names(const std::vector<FirewallRule>& rules) {
        std::vector<std::string> out;
        for (const auto& r : rules) out.push_back(r.name);
        return out;
    }

    // Three executables, two directions and two protocols give 3 * 2 * 2 = 12 rules; no helper
    // directories are passed.
    static std::vector<FirewallRule> warcraft_rules() {
        RuleScope scope{{asio::ip::make_network_v4("10.66.0.0/16")}, "kvtap0"};
        return GameProfile::lookup("warcraft_3")->rules(scope, "C:\\Games\\Warcraft III", {});
    }

    std::string state_;
    std::shared_ptr<SystemRunner> runner_;
};

TEST_F(FakeNetsh, InstallTwiceKeepsOneRulePerNameAndChecksComplete) {
    auto rules = warcraft_rules();
    NetshFirewall firewall(runner_);
    RuleCheck first = firewall.install(rules);
    EXPECT_TRUE(first.is_complete()) << first.summary();
    EXPECT_EQ(first.installed, names(rules));
    RuleCheck second = firewall.install(rules);
    EXPECT_TRUE(second.is_complete()) << second.summary();
    // Had the second install added without replacing, the store would hold 24 rules here.
    EXPECT_EQ(stored_rules(), rules.size());
    EXPECT_EQ(firewall.check(rules).summary(), "12 firewall rules installed");
}

// The same helper from two system directories: both rules stay in place.
TEST_F(FakeNetsh, HelpersFromTwoSystemDirectoriesAllStayInstalled) {
    const std::vector<std::string> dirs{"C:\\Windows\\System32", "C:\\Windows\\SysWOW64"};
    // Five executables plus two helpers in two directories make 9 programs, times 4 for direction
    // and protocol: 36 rules.
    auto rules = GameProfile::lookup("stronghold_crusader")->rules({}, "D:\\game\\Stronghold Crusader", dirs);
    RuleCheck check = policy::install_rules(*runner_, rules);
    EXPECT_TRUE(check.is_complete()) << check.summary();
    EXPECT_EQ(check.installed.size(), 36u);
    // With one name shared by both copies of a helper, installing the second would delete the
    // first, leaving 7 * 4 = 28.
    EXPECT_EQ(stored_rules(), 36u);
}

TEST_F(FakeNetsh, RemoveTakesOwnedRulesOutAndLeavesOthers) {
    auto rules = warcraft_rules();
    policy::install_rules(*runner_, rules);
    // Differs from an owned rule in its name alone, so the name is what must protect it.
    FirewallRule foreign = rules[0];
    foreign.name = "Remote Desktop - User Mode (TCP-In)";
    ASSERT_TRUE(runner_->run("netsh", policy::add_rule_args(foreign))->success);

    std::vector<std::string> to_remove = names(rules);
    to_remove.push_back(foreign.name);
    to_remove.push_back("Korvitane never installed");
    RuleCheck removed = policy::remove_rules(*runner_, to_remove);
    EXPECT_EQ(removed.installed.size(), rules.size() + 1);  // the unknown name counts as removed
    EXPECT_THAT(removed.errors, ElementsAre(foreign.name + ": refusing to remove a rule Korvitane does not own"));
    // Of 13 stored rules the 12 owned ones are gone; the one left is the foreign rule.
    EXPECT_EQ(stored_rules(), 1u);

    RuleCheck after = policy::check_rules(*runner_, rules);
    EXPECT_EQ(after.missing, names(rules));
    EXPECT_THAT(after.installed, IsEmpty());
}

TEST_F(FakeNetsh, ARuleOfTheSameNameForAnotherProgramIsAScopeError) {
    FirewallRule rule = warcraft_rules()[0];
    // Same name, direction and protocol, so a lookup by name finds it and the program path has to
    // tell the two apart.
    FirewallRule other = rule;
    other.program = "D:\\Elsewhere\\war3.exe";
    ASSERT_TRUE(runner_->run("netsh", policy::add_rule_args(other))->success);
    RuleCheck check = policy::check_rules(*runner_, {rule});
    EXPECT_THAT(check.errors, ElementsAre(rule.name + ": the installed rule does not have the expected scope"));
    EXPECT_THAT(check.missing, IsEmpty());
    // Installing replaces it.
    EXPECT_TRUE(policy::install_rules(*runner_, {rule}).is_complete());
    // Install deletes by name before it adds, which takes the other program's rule out; otherwise
    // 2 would be stored.
    EXPECT_EQ(stored_rules(), 1u);
}

TEST_F(FakeNetsh, RefusedAddReportsNetshsComplaint) {
    ::setenv("KORVITANE_FAKE_NETSH_REFUSE", "add", 1);
    FirewallRule rule = warcraft_rules()[0];
    // The add alone is refused, so this also shows that a failed add is reported in the words
    // netsh printed.
    RuleCheck check = policy::install_rules(*runner_, {rule});
    EXPECT_THAT(check.errors,
                ElementsAre(rule.name + ": The requested operation requires elevation (Run as administrator)."));
    // One line for the rule that is not in place: the complaint, not also "missing".
    EXPECT_THAT(check.missing, IsEmpty());
    EXPECT_EQ(check.summary(),
              "1 errors (" + rule.name + ": The requested operation requires elevation (Run as administrator).)");
}

TEST_F(FakeNetsh, MissingNetshIsOneErrorPerRule) {
    auto missing = std::make_shared<SystemRunner>(
        std::map<std::string, std::string>{{"netsh", "/nonexistent/korvitane/netsh"}});
    auto rules = warcraft_rules();
    const std::string cause = "netsh could not be started: No such file or directory (os error 2)";
    RuleCheck installed = NetshFirewall(missing).install(rules);
    // Stops the test on a wrong count, since the next line reads errors[0].
    ASSERT_EQ(installed.errors.size(), rules.size());
    EXPECT_EQ(installed.errors[0], rules[0].name + ": " + cause);
    RuleCheck checked = NetshFirewall(missing).check(rules);
    EXPECT_EQ(checked.errors.size(), rules.size());
    // When netsh cannot run, nothing is known about the rule, so it must not be reported as
    // missing.
    EXPECT_THAT(checked.missing, IsEmpty());
}

}  // namespace
}  // namespace korvitane
