/*
 * Runs the command-line front end in-process and pins what a user would see: exit status, output
 * text and error text. The helper passes a word list to dispatch together with string streams, so
 * the tests can compare whole texts instead of reading a terminal. The option tests skip dispatch
 * and call the lookup functions directly, because the commands build on their rules: the first
 * occurrence wins, matching is exact, and an unreadable number gives the default. Help, unknown
 * words and a refused role are checked through dispatch, where the exit status and the choice of
 * stream matter as much as the wording.
 */
#include "netcheck/src/cli.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvitane::netcheck {
namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The list starts with the command word, with no program name before it. Both streams are new for
// each call, so text from one run cannot leak into the comparison for the next.
Outcome run(std::vector<std::string> args) {
    std::ostringstream out, err;
    Console console{out, err};
    const int status = dispatch(args, console);
    return {status, out.str(), err.str()};
}

TEST(Cli, HelpOpensWithTheFixedTextAndThenListsWhatItLeftOut) {
    const std::string_view opening = help_opening();
    // The length and the newline count hold the fixed part still: an edit to the opening text must
    // update both numbers here.
    EXPECT_EQ(opening.size(), 1631u);
    EXPECT_EQ(std::count(opening.begin(), opening.end(), '\n'), 26);
    EXPECT_TRUE(opening.starts_with("korvitane-netcheck - overlay transport check\n\nCommands:\n"));
    EXPECT_TRUE(opening.ends_with("give each side the other's two values.\n"));
    const std::string help = help_text();
    // Must stop the test on failure, because substr below throws when the help is shorter than the
    // opening.
    ASSERT_TRUE(help.starts_with(opening));
    // The search covers the part after the opening alone, so a word that occurs in the fixed text
    // cannot pass for a listed one.
    const std::string more = help.substr(opening.size());
    for (std::string_view listed : {"\n  plan ", "\n  stun ", "\n  stun-probe --peer", "\n  relay-probe --endpoint",
                                    "\n  nat --far", "--adapter", "--bind", "--prefix", "--local-id", "--peer-id",
                                    "--peer-mac", "--seconds", "--game-dir", "lower member id", "-h"}) {
        EXPECT_NE(more.find(listed), std::string::npos) << listed;
    }
}

// The help flag counts in both spellings and at different places: right after the command, between
// other options, or as the last word.
TEST(Cli, HelpAfterACommandWordRunsNothing) {
    // Each would provision the machine, bind a port or write a file if it ran.
    const std::vector<std::vector<std::string>> cases{
        {"tap", "--help"},
        {"tap", "--device", "memory", "-h", "--seconds", "1"},
        {"stun", "--bind", "127.0.0.1:0", "--help"},
        {"nat", "--far", "127.0.0.1:9", "-h"},
        {"listen", "--bind", "127.0.0.1:0", "--help"},
        {"ipc", "--pipe", "x", "--action", "status", "--help"},
        {"list", "-h"},
    };
    for (const auto& args : cases) {
        const Outcome r = run(args);
        EXPECT_EQ(r.status, EXIT_OK) << args[0];
        EXPECT_EQ(r.out, help_text()) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
}

TEST(Cli, HelpWordsAndNoArgumentsPrintTheHelp) {
    // The first entry spells out its type because the braced list takes its element type from it;
    // the others are converted to match. It also stands for a call with no words at all.
    for (auto args : {std::vector<std::string>{}, {"help"}, {"--help"}, {"help", "extra"}}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.status, EXIT_OK);
        EXPECT_EQ(r.out, help_text());
        EXPECT_EQ(r.err, "");
    }
}

TEST(Cli, UnknownWordsAreUsageErrorsWithTheHelpOnTheOutput) {
    // Command words match whole and with their case: 'lis' is not taken as short for 'list', nor
    // 'listen2' as 'listen'. An option in first place is read as a command word too, so
    // '--seconds' is reported as unknown.
    for (std::string word : {"HELP", "Identity", "lis", "listen2", "", "--seconds"}) {
        const Outcome r = run({word, "--seconds", "5"});
        EXPECT_EQ(r.status, EXIT_USAGE) << word;
        EXPECT_EQ(r.err, "unknown command '" + word + "'\n\n");
        EXPECT_EQ(r.out, help_text());
    }
}

TEST(Cli, OptionRule) {
    using V = std::optional<std::string>;
    struct Case {
        std::vector<std::string> args;
        // An absent option and an option given an empty value are different results: nullopt for
        // the first, an empty string for the second, as the last case shows.
        V value;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{"--bind", "1.2.3.4:5"}, "1.2.3.4:5"},
        {{"x", "--bind"}, std::nullopt},                        // last word: absent
        {{"--bind", "--bind", "a"}, "--bind"},                   // the value may look like an option
        {{"--bind", "--seconds", "5"}, "--seconds"},
        {{"--bind", "a", "--bind", "b"}, "a"},                   // first occurrence only
        {{"--bind=a"}, std::nullopt},                            // no joined form
        {{"--Bind", "a"}, std::nullopt},                         // case matters
        {{"--bin", "a"}, std::nullopt},                          // no abbreviations
        {{"-bind", "a"}, std::nullopt},
        {{"bind", "--bind", ""}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(option_value(c.args, "--bind"), c.value) << ::testing::PrintToString(c.args);
    }
}

TEST(Cli, NumbersInOptionsFallBackToTheDefault) {
    struct Case {
        std::vector<std::string> args;
        // A value of 20 marks the cases that fall back, since that is what LISTEN_SECONDS must be
        // for them to pass.
        std::uint64_t seconds;
    };
    // A single plus sign and leading zeros are accepted; a minus, blanks, separators and trailing
    // letters are not. The two long numbers are 2^64 - 1, the largest that fits, and one more,
    // which must give the default instead of wrapping to 0.
    const Case cases[] = {
        {{"--seconds", "9"}, 9},
        {{"--seconds", "+7"}, 7},
        {{"--seconds", "007"}, 7},
        {{"--seconds", "18446744073709551615"}, 18446744073709551615u},
        {{"--seconds", "18446744073709551616"}, 20},
        {{"--seconds", "-7"}, 20},
        {{"--seconds", "7a"}, 20},
        {{"--seconds", " 7"}, 20},
        {{"--seconds", "1_000"}, 20},
        {{"--seconds", ""}, 20},
        {{"--seconds", "+"}, 20},
        {{"--seconds", "++7"}, 20},
        {{"--seconds"}, 20},
        {{"x", "--seconds"}, 20},
        {{"--seconds", "5", "--seconds", "9"}, 5},
        {{"--seconds", "x", "--seconds", "9"}, 20},  // only the first occurrence is read
    };
    for (const Case& c : cases) {
        EXPECT_EQ(option_u64(c.args, "--seconds", LISTEN_SECONDS), c.seconds) << ::testing::PrintToString(c.args);
    }

    // The same edge for 32 bits: 2^32 - 1 is kept, while 2^32 gives the default 1. Cutting it down
    // to 32 bits would give 0, so the two outcomes can be told apart.
    const std::vector<std::string> epoch_max{"--epoch", "4294967295"};
    const std::vector<std::string> epoch_over{"--epoch", "4294967296"};
    EXPECT_EQ(option_u32(epoch_max, "--epoch", 1), 4294967295u);
    EXPECT_EQ(option_u32(epoch_over, "--epoch", 1), 1u);
}

TEST(Cli, CommandsTheHelpDoesNotListStillRun) {
    // A bad role is refused before the plan touches anything.
    const Outcome plan = run({"plan", "--role", "Host"});
    // The role is compared with its case, so 'Host' is refused. The message about --role, in place
    // of 'unknown command', shows that dispatch did reach the plan command.
    EXPECT_EQ(plan.status, EXIT_USAGE);
    EXPECT_EQ(plan.err, "--role must be host or joiner, got Host\n");
}

TEST(Cli, ListIgnoresItsArgumentsAndEndsWithZero) {
    const Outcome list = run({"list", "--bogus", "words"});
    EXPECT_EQ(list.status, EXIT_OK);
    // The headings are compared and the entries below them are not, because the test does not set
    // up what would be listed there.
    EXPECT_TRUE(list.out.starts_with("== adapters ==\n"));
    EXPECT_NE(list.out.find("\n== firewall (read only) ==\n"), std::string::npos);
}

}  // namespace
}  // namespace korvitane::netcheck
