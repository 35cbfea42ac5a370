// The Windows runner under Wine: command lines split back by the system's own
// CommandLineToArgvW into exactly the arguments given, and a real child that
// reports the vector it received, its two streams and its exit code.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/src/command.hpp"
#include "engine/src/command_line.hpp"
#include "engine/src/command_windows.hpp"
#include "engine/tests/support/tool_path.hpp"

#include "engine/src/win32.hpp"

#include <shellapi.h>

namespace korvitane {
namespace {

// No entry may contain a NUL: the command line would end there, and nul_separated would cut the
// field in two.
const std::vector<std::string> HARD_ARGUMENTS = {
    "", "a b", R"(x"y)", R"(back\slash)", R"(trail\)", R"(trail \)", R"(q\")", R"(\\server\share\)",
    "\xE2\x80\x9Ctypographic\xE2\x80\x9D", "\xE2\x80\x98single\xE2\x80\x99", "O'Neil LAN", "tab\there",
    "line\nend", R"("")", "name=Korvitane war3 in tcp",
};

// A failed call returns null and gives an empty vector, which no caller expects, so the comparison
// fails. One LocalFree releases the pointer array together with its strings, so the texts are
// copied out before it.
std::vector<std::string> split_by_the_system(const std::string& line) {
    int count = 0;
    LPWSTR* units = ::CommandLineToArgvW(win32::wide(line).c_str(), &count);
    std::vector<std::string> out;
    for (int i = 0; units != nullptr && i < count; ++i) out.push_back(win32::narrow(units[i]));
    if (units != nullptr) ::LocalFree(units);
    return out;
}

TEST(WindowsCommandLine, TheSystemSplitsItBackIntoTheGivenArguments) {
    // The blank in the path makes the program's own quotes matter; without them the system would
    // split the path.
    const std::string program = R"(C:\Program Files\Korvitane\netsh.exe)";
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), HARD_ARGUMENTS.begin(), HARD_ARGUMENTS.end());
    EXPECT_EQ(split_by_the_system(command::windows_command_line(program, HARD_ARGUMENTS)), expected);
    // Each argument is tried alone as well, so a failure names its cause and each one also stands
    // at the end of the line, where a trailing backslash meets the closing quote.
    for (const std::string& argument : HARD_ARGUMENTS) {
        EXPECT_EQ(split_by_the_system(command::windows_command_line(program, {argument})),
                  (std::vector<std::string>{program, argument}))
            << argument;
    }
}

// A field counts only once its NUL has been read, so text after the last NUL is dropped: "a", NUL,
// "b" gives just "a", and a lone NUL gives one empty field.
std::vector<std::string> nul_separated(const std::string& text) {
    std::vector<std::string> out;
    std::string field;
    for (char c : text) {
        if (c == '\0') {
            out.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    return out;
}

TEST(WindowsRunner, TheChildReceivesTheExactVectorAndBothStreamsComeBack) {
    SystemRunner runner(std::map<std::string, std::string>{{"echo", test::windows_tool_path(KORVITANE_TOOL_ARGUMENT_ECHO_WINDOWS)}});
    // The leading "0" is expected back in the output along with the rest. The run with "0" has to
    // succeed and the later one with "3" has to fail.
    std::vector<std::string> arguments{"0"};
    arguments.insert(arguments.end(), HARD_ARGUMENTS.begin(), HARD_ARGUMENTS.end());
    auto ran = runner.run("echo", arguments);
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_TRUE(ran->success);
    EXPECT_EQ(nul_separated(ran->stdout_text), arguments);
    EXPECT_EQ(ran->stderr_text, "to standard error\n");

    // A child that starts and then fails still gives a value; the error side is for runs such as
    // the refused and missing programs in the next test.
    auto failed = runner.run("echo", {"3"});
    ASSERT_TRUE(failed) << failed.error().text();
    EXPECT_FALSE(failed->success);
}

// "netsh" has no entry at all and "relative" has one that is not absolute; both must give the same
// kind and the same text, naming the program as it was asked for.
TEST(WindowsRunner, OnlyAbsoluteConfiguredProgramsAreStarted) {
    SystemRunner runner(std::map<std::string, std::string>{{"relative", "netsh.exe"},
                                                           {"missing", R"(C:\korvitane-missing\netsh.exe)"}});
    for (const char* program : {"netsh", "relative"}) {
        auto ran = runner.run(program, {});
        ASSERT_FALSE(ran) << program;
        EXPECT_EQ(ran.error().kind, CommandError::Kind::NotConfigured) << program;
        EXPECT_EQ(ran.error().text(),
                  std::string(program) + " was not started: no absolute path is configured for it");
    }
    auto missing = runner.run("missing", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CommandError::Kind::Start);
    // The directory itself does not exist, so the system reports a missing path and not a missing
    // file.
    EXPECT_EQ(missing.error().code, ERROR_PATH_NOT_FOUND);
}

TEST(WindowsRunner, NetshAndPowerShellLiveUnderTheSystemDirectory) {
    wchar_t directory[MAX_PATH + 1]{};
    // On success the returned length leaves out the terminating null, so the view built from it is
    // exactly the path.
    const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH + 1);
    ASSERT_GT(length, 0u);
    const std::string system = win32::narrow(std::wstring_view(directory, length));
    const auto paths = command::system_program_paths();
    EXPECT_EQ(paths.at("netsh"), system + "\\netsh.exe");
    EXPECT_EQ(paths.at("powershell.exe"), system + "\\WindowsPowerShell\\v1.0\\powershell.exe");
}

}  // namespace
}  // namespace korvitane
