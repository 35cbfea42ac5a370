// The room demo as `make demo` runs it, against this build tree: its story
// ends with one summary line, also when it is interrupted, and it leaves no
// namespace behind either way.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* SCRIPT = KORVITANE_SOURCE_DIR "/scripts/demo-room.sh";
// Well past the demo's own bounded waits: its clean-up then still gets a
// chance on SIGTERM before it is killed.
constexpr auto RUN_LIMIT = 110s;
constexpr auto CLEAN_UP_LIMIT = 30s;

struct DemoRun {
    int status = -1;  // the exit code, or -1 when it did not exit by itself
    std::vector<std::string> lines;
    std::string text;

    std::string last_line() const { return lines.empty() ? "" : lines.back(); }
};

// Runs the demo in a process group of its own, as a terminal would; a
// Ctrl-C (SIGINT to the group) follows the first line holding `interrupt_at`.
DemoRun run_demo(std::vector<std::string> prefix, const std::string& interrupt_at = "",
                 const std::string& build = KORVITANE_BUILD_DIR) {
    DemoRun run;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return run;
    std::vector<std::string> args = std::move(prefix);
    args.insert(args.end(), {"/bin/bash", SCRIPT, build});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        return run;
    }

    bool interrupted = interrupt_at.empty();
    bool terminated = false;
    const auto start = Clock::now();
    for (;;) {
        const auto ran = Clock::now() - start;
        if (!terminated && ran > RUN_LIMIT) {
            ::kill(-pid, SIGTERM);
            terminated = true;
        }
        if (ran > RUN_LIMIT + CLEAN_UP_LIMIT) {
            ::kill(-pid, SIGKILL);
            break;
        }
        pollfd p{ends[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char piece[4096];
        const ssize_t n = ::read(ends[0], piece, sizeof piece);
        if (n <= 0) break;
        run.text.append(piece, static_cast<std::size_t>(n));
        if (!interrupted && run.text.find(interrupt_at) != std::string::npos) {
            ::kill(-pid, SIGINT);
            interrupted = true;
        }
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && !terminated) run.status = WEXITSTATUS(status);
    std::istringstream in(run.text);
    for (std::string line; std::getline(in, line);) run.lines.push_back(line);
    return run;
}

// The first `prefix` in the text followed by its digits, or "".
std::string numbered(const std::string& text, const std::string& prefix) {
    const std::size_t at = text.find(prefix);
    if (at == std::string::npos) return "";
    std::size_t end = at + prefix.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    return text.substr(at, end - at);
}

// The namespaces of the run (named after its tag) that still exist.
std::string namespaces_left(const DemoRun& run) {
    const std::string tag = numbered(run.text, "kvdemo");
    if (tag.empty()) return "";
    std::string left;
    if (FILE* list = ::popen("ip netns list", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, list))
            if (std::string(line).starts_with(tag + "-")) left += line;
        ::pclose(list);
    }
    return left;
}

bool can_make_rooms() {
    return ::geteuid() == 0 && ::access("/dev/net/tun", R_OK | W_OK) == 0 &&
           std::system("command -v ip nft python3 >/dev/null") == 0;
}

std::string member_line(int member, const char* what) { return "member " + std::to_string(member) + " " + what; }

TEST(DemoRoom, ARoomOfThreeIsReadyCarriesTheGameOverTheRelayAndBackAndLeavesNothing) {
    if (!can_make_rooms()) GTEST_SKIP() << "needs root, /dev/net/tun, ip, nft and python3";
    const DemoRun run = run_demo({});
    EXPECT_EQ(run.status, 0) << run.text;
    EXPECT_THAT(run.last_line(),
                AllOf(StartsWith("room: 3 members ready"), HasSubstr("pings answered"),
                      HasSubstr("broadcast seen by both others"), HasSubstr("switched to the relay in"),
                      HasSubstr("back to direct in"), HasSubstr("nothing left")))
        << run.text;
    // What the summary stands on, member by member.
    for (int member : {1, 2, 3}) {
        EXPECT_THAT(run.lines, Contains(AllOf(HasSubstr(member_line(member, "status")),
                                              HasSubstr("connected, ready, path"), HasSubstr("2 of 2 members"))));
        EXPECT_THAT(run.lines, Contains(AllOf(HasSubstr(member_line(member, "stopped")),
                                              HasSubstr("exit 0; no room address, no rule table, empty record"))));
    }
    for (int member : {2, 3})
        EXPECT_THAT(run.lines, Contains(AllOf(HasSubstr("seen by " + member_line(member, "")),
                                              HasSubstr("16 bytes from 10.66.0.1"))));
    // The two members whose direct path was blocked each went to the relay and back.
    for (int member : {1, 2})
        for (const char* way : {"relay after", "direct after"})
            EXPECT_THAT(run.lines, Contains(AllOf(HasSubstr(member_line(member, "path")), HasSubstr(way))));
    EXPECT_EQ(namespaces_left(run), "");
}

// Ctrl-C while the members start, and while the direct path is blocked (the
// longest wait): the line names the step, the services stop, nothing stays.
TEST(DemoRoom, AnInterruptedDemoNamesItsStepAndLeavesNothing) {
    if (!can_make_rooms()) GTEST_SKIP() << "needs root, /dev/net/tun, ip, nft and python3";
    for (const char* interrupt_at : {"== 2.", "blocked: the bridge drops"}) {
        SCOPED_TRACE(interrupt_at);
        const DemoRun run = run_demo({}, interrupt_at);
        EXPECT_EQ(run.status, 130) << run.text;
        EXPECT_THAT(run.last_line(), AllOf(StartsWith("room: FAILED at "), EndsWith(": interrupted"))) << run.text;
        EXPECT_EQ(namespaces_left(run), "");
        // Each member's pipe is gone with its service.
        const std::string pipes = numbered(run.text, "korvitane-demo-");
        ASSERT_FALSE(pipes.empty()) << run.text;
        for (const char* member : {"-1", "-2", "-3"})
            EXPECT_NE(::access(("/run/korvitane/" + pipes + member).c_str(), F_OK), 0) << pipes << member;
    }
}

// A member whose service cannot start (its record is a directory) stops the
// demo at that step with the service's own words, and nothing stays. The
// build tree is one of the test's own: this build's programs, the service
// behind a wrapper that gives member 2 the directory.
TEST(DemoRoom, AMemberThatCannotStartStopsTheDemoWithItsOwnWordsAndLeavesNothing) {
    if (!can_make_rooms()) GTEST_SKIP() << "needs root, /dev/net/tun, ip, nft and python3";
    char dir[] = "/tmp/korvitane-demo-build.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::filesystem::path build = dir;
    for (const char* program : {"netcheck/korvitane-netcheck", "relay/korvitane-test-relay"}) {
        std::filesystem::create_directories((build / program).parent_path());
        std::filesystem::create_symlink(std::filesystem::path(KORVITANE_BUILD_DIR) / program, build / program);
    }
    std::filesystem::create_directories(build / "networkd");
    const std::filesystem::path wrapper = build / "networkd/korvitane-networkd";
    std::ofstream(wrapper) << "#!/bin/bash\n"
                              "# The record path comes last.\n"
                              "[[ \" $* \" == *\"-2 --state \"* ]] && set -- \"${@:1:$#-1}\" /\n"
                              "exec " KORVITANE_BUILD_DIR "/networkd/korvitane-networkd \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);

    const DemoRun run = run_demo({}, "", build);
    std::filesystem::remove_all(build);
    EXPECT_EQ(run.status, 1) << run.text;
    EXPECT_THAT(run.last_line(), AllOf(StartsWith("room: FAILED at member 2's machine: member 2 did not serve its pipe: "),
                                       HasSubstr("the recorded state could not be used: /: Is a directory")))
        << run.text;
    EXPECT_EQ(namespaces_left(run), "");
}

// Another user (nobody, with a home of its own for the check tool's
// identity) is told what the room needs and gets the self-test.
TEST(DemoRoom, WithoutRootItSaysWhatItNeedsAndRunsTheSelfTest) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    char home[] = "/tmp/korvitane-demo-home.XXXXXX";
    ASSERT_NE(::mkdtemp(home), nullptr);
    ASSERT_EQ(::chown(home, 65534, 65534), 0);
    const DemoRun run = run_demo({"/usr/bin/env", std::string("HOME=") + home, "/usr/bin/setpriv", "--reuid=65534",
                              "--regid=65534", "--clear-groups"});
    std::system((std::string("rm -rf ") + home).c_str());
    EXPECT_EQ(run.status, 0) << run.text;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.front(),
              "A room needs root (TAP devices and network namespaces): running the check tool's self-test only.");
    EXPECT_THAT(run.lines, Contains(HasSubstr("verdict           : HEALTHY")));
    EXPECT_THAT(run.text, Not(HasSubstr("room:")));
}

}  // namespace
