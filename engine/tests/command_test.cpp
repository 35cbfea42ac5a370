// The system runner with real child processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "engine/src/command.hpp"

namespace korvitane {
namespace {

const std::string SH = "/bin/sh";
const std::string REPLACEMENT = "\xEF\xBF\xBD";

// Runs a script under /bin/sh -c. The word after the script becomes $0, so the extra arguments
// start at $1 and "$@" yields exactly them.
std::expected<CommandOutput, CommandError> sh(const std::string& script, std::vector<std::string> extra = {}) {
    SystemRunner runner;
    std::vector<std::string> args{"-c", script, "sh"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runner.run(SH, args);
}

TEST(SystemRunner, ExitCodes) {
    // A command that ran and failed is a result with success false, not an error. That covers
    // death by signal too: $$ is the shell's own process id, so the last row kills the very
    // process the runner started.
    struct Case {
        std::string script;
        bool success;
    } cases[] = {
        {"exit 0", true}, {"exit 1", false}, {"exit 3", false}, {"exit 255", false}, {"kill -9 $$", false},
    };
    for (const Case& c : cases) {
        auto out = sh(c.script);
        ASSERT_TRUE(out.has_value()) << c.script << ": " << out.error().text();
        EXPECT_EQ(out->success, c.success) << c.script;
    }
}

TEST(SystemRunner, ArgumentsArriveExactlyAsGivenAndStreamsStaySeparate) {
    // printf repeats its format for each argument, so the bars show where one ends. The empty
    // argument leaves two bars side by side, and $HOME stays as written because the shell does not
    // expand what "$@" yields a second time.
    auto out = sh("printf '%s|' \"$@\"; printf 'to err' >&2", {"a b", "", "c'd", "name=Korvitane X y.exe in tcp", "$HOME"});
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->stdout_text, "a b||c'd|name=Korvitane X y.exe in tcp|$HOME|");
    EXPECT_EQ(out->stderr_text, "to err");
    EXPECT_TRUE(out->success);
}

// cat without operands copies its input until the end, so this test can finish only if the child's
// input does end.
TEST(SystemRunner, StandardInputIsEmpty) {
    SystemRunner runner;
    auto out = runner.run("/bin/cat", {});
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->stdout_text, "");
    EXPECT_TRUE(out->success);
}

// Each stream gets more than a pipe holds, the error stream first: a runner
// that read one stream to its end before the other would wait forever.
TEST(SystemRunner, DrainsBothStreamsBeyondAPipesCapacity) {
    constexpr std::size_t SIZE = 300000;
    // The exit code 4 shows that a failing command still hands back both outputs in full.
    auto out = sh("head -c 300000 /dev/zero | tr '\\000' e >&2; head -c 300000 /dev/zero | tr '\\000' o; exit 4");
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->stdout_text, std::string(SIZE, 'o'));
    EXPECT_EQ(out->stderr_text, std::string(SIZE, 'e'));
    EXPECT_FALSE(out->success);
}

TEST(SystemRunner, InvalidUtf8BecomesReplacementCharacters) {
    // FF gives one U+FFFD. C3 lacks its second byte and gives one, with the bracket kept, and E2
    // 82 at the end gives one for both bytes. On the error stream C0 can begin no valid sequence,
    // so C0 and AF count separately.
    auto out = sh("printf 'ok\\377\\303(\\342\\202' ; printf '\\300\\257' >&2");
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->stdout_text, "ok" + REPLACEMENT + REPLACEMENT + "(" + REPLACEMENT);
    EXPECT_EQ(out->stderr_text, REPLACEMENT + REPLACEMENT);
}

TEST(SystemRunner, ProgramsThatCannotStart) {
    const std::string dir = ::testing::TempDir() + "korvitane-runner-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string not_executable = dir + "/plain";
    std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
    ::chmod(not_executable.c_str(), 0644);

    // code holds errno for a program that could not start. It is 0 for one that was never tried
    // because its name is not an absolute path.
    struct Case {
        std::string program;
        CommandError::Kind kind;
        int code;
    } cases[] = {
        {"/nonexistent/korvitane-none", CommandError::Kind::Start, ENOENT},
        {not_executable, CommandError::Kind::Start, EACCES},
        {"sh", CommandError::Kind::NotConfigured, 0},  // a bare name is never searched for
        {"./sh", CommandError::Kind::NotConfigured, 0},
        {"", CommandError::Kind::NotConfigured, 0},
    };
    SystemRunner runner;
    for (const Case& c : cases) {
        auto out = runner.run(c.program, {});
        ASSERT_FALSE(out.has_value()) << c.program;
        EXPECT_EQ(out.error().kind, c.kind) << c.program;
        EXPECT_EQ(out.error().code, c.code) << c.program;
    }
    EXPECT_EQ(runner.run("/nonexistent/korvitane-none", {}).error().text(),
              "/nonexistent/korvitane-none could not be started: No such file or directory (os error 2)");
    EXPECT_EQ(runner.run("netsh", {}).error().text(), "netsh was not started: no absolute path is configured for it");
    std::filesystem::remove_all(dir);
}

// A program of the configured name planted in the working directory is never
// the one that runs.
TEST(SystemRunner, BareNamesRunOnlyTheConfiguredProgram) {
    const std::string dir = ::testing::TempDir() + "korvitane-planted-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string planted = dir + "/netsh";
    std::ofstream(planted) << "#!/bin/sh\necho planted\n";
    ::chmod(planted.c_str(), 0755);
    // The working directory belongs to the whole process. The results are therefore collected
    // first and checked after it is restored, since a failing ASSERT returns at once and would
    // leave later tests in the planted folder.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);

    SystemRunner unconfigured;
    auto refused = unconfigured.run("netsh", {});
    // An entry has to map to an absolute path; bin/sh is refused like a name with no entry.
    SystemRunner configured({{"netsh", SH}, {"relative", "bin/sh"}});
    auto ran = configured.run("netsh", {"-c", "echo configured"});
    auto relative = configured.run("relative", {});

    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);

    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CommandError::Kind::NotConfigured);
    ASSERT_TRUE(ran.has_value()) << ran.error().text();
    EXPECT_EQ(ran->stdout_text, "configured\n");
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().kind, CommandError::Kind::NotConfigured);
}

}  // namespace
}  // namespace korvitane
