// The Windows command line built from an argument vector: the exact text for
// each kind of argument, and which paths the runner takes as absolute.
#include <gtest/gtest.h>

#include "engine/src/command_line.hpp"

namespace korvitane::command {
namespace {

TEST(CommandLine, EachArgumentIsQuotedOnlyWhereTheSplittingRulesNeedIt) {
    struct Case {
        std::string argument;
        std::string quoted;
    } cases[] = {
        {"plain", "plain"},
        {"", R"("")"},
        {"a b", R"("a b")"},
        {"tab\there", "\"tab\there\""},
        {"line\nend", "\"line\nend\""},
        {R"(x"y)", R"("x\"y")"},
        // Backslashes double only where a quote follows them.
        {R"(C:\Program Files\x)", R"("C:\Program Files\x")"},
        {R"(no\blank\)", R"(no\blank\)"},
        {R"(trail \)", R"("trail \\")"},
        {R"(q\")", R"("q\\\"")"},
        {R"(\\server\share\)", R"(\\server\share\)"},
        {"\xE2\x80\x9Ctypographic\xE2\x80\x9D", "\xE2\x80\x9Ctypographic\xE2\x80\x9D"},
        {"O'Neil LAN", R"("O'Neil LAN")"},
    };
    for (const Case& c : cases) EXPECT_EQ(quote_argument(c.argument), c.quoted) << c.argument;
}

// The program is quoted even without a blank in its path, and the empty last argument must stay
// visible as a pair of quotes.
TEST(CommandLine, TheProgramStandsInQuotesAheadOfItsArguments) {
    EXPECT_EQ(windows_command_line(R"(C:\Windows\system32\netsh.exe)", {"interface", "name=O'Neil LAN", ""}),
              R"("C:\Windows\system32\netsh.exe" interface "name=O'Neil LAN" "")");
    EXPECT_EQ(windows_command_line(R"(C:\x.exe)", {}), R"("C:\x.exe")");
}

TEST(CommandLine, OnlyFullyQualifiedPathsAreAbsolute) {
    for (const char* path : {R"(C:\Windows\system32\netsh.exe)", "c:/tools/x.exe", R"(\\server\share\x.exe)",
                             R"(\\?\C:\x.exe)"}) {
        EXPECT_TRUE(is_absolute_windows_path(path)) << path;
    }
    // C:netsh.exe depends on the current directory of drive C, and \Windows\netsh.exe on the
    // current drive. A digit is no drive letter, and \\\x lacks a server name.
    for (const char* path : {"netsh", "netsh.exe", R"(C:netsh.exe)", R"(\Windows\netsh.exe)", R"(.\netsh.exe)",
                             "/usr/bin/netsh", R"(\\\x)", "1:\\x", ""}) {
        EXPECT_FALSE(is_absolute_windows_path(path)) << path;
    }
}

}  // namespace
}  // namespace korvitane::command
