// The check tool as a child process whose output is a pipe, as under `tee`
// or a redirect: each line must arrive while the command still runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netcheck/tests/support/tools_support.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
    pid_t pid = -1;
    int out = -1;

    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
};

// Starts the tool with standard output on a pipe whose read end is answered.
bool start(Child& child, std::vector<std::string> args) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    std::vector<char*> argv;
    std::string program = KORVITANE_TOOL_NETCHECK_PROGRAM;
    argv.push_back(program.data());
    for (std::string& word : args) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    child.out = ends[0];
    return spawned == 0;
}

// What the child wrote until `wanted` shows up or the limit passes.
std::string read_until(int fd, const std::string& wanted, std::chrono::seconds limit) {
    std::string got;
    const auto end = Clock::now() + limit;
    while (got.find(wanted) == std::string::npos && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char piece[4096];
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n <= 0) break;
        got.append(piece, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(ProgramNet, LinesReachAPipeWhileTheCommandRuns) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const Case cases[] = {
        {{"stun", "--bind", "127.0.0.1:0", "--seconds", "60"}, "stun server    : 127.0.0.1:"},
        {{"nat", "--bind", "127.0.0.1:0", "--far", "127.0.0.1:9", "--seconds", "60"},
         "nat            : inside on 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        Child child;
        ASSERT_TRUE(start(child, c.args)) << c.args[0];
        const std::string got = read_until(child.out, "\n", std::chrono::seconds(30));
        EXPECT_TRUE(got.starts_with(c.first_line)) << c.args[0] << ": " << got;
        // Still running: what arrived was not the flush at exit.
        EXPECT_EQ(::waitpid(child.pid, nullptr, WNOHANG), 0) << c.args[0];
    }
}

// An ordinary user's run: the system chooses the inside's port, and the
// mapping's public port follows it instead of starting at port 1.
TEST(ProgramNet, NatWithTheDefaultBindMapsNextToThePortTheSystemChose) {
    namespace tools = korvitane::netcheck::testing;
    using korvitane::netcheck::BlockingUdp;
    BlockingUdp far = tools::loopback_socket();
    (void)far.set_receive_timeout(std::chrono::milliseconds(500));
    const auto far_at = far.local_address().value();
    Child child;
    ASSERT_TRUE(start(child, {"nat", "--far", "127.0.0.1:" + std::to_string(far_at.port()), "--seconds", "60"}));
    const std::string head = "nat            : inside on 0.0.0.0:";
    const std::string got = read_until(child.out, "\n", std::chrono::seconds(30));
    ASSERT_TRUE(got.starts_with(head)) << got;
    const auto inside_port = static_cast<std::uint16_t>(std::stoul(got.substr(head.size())));
    ASSERT_NE(inside_port, 0);

    BlockingUdp inside = tools::loopback_socket();
    const korvitane::Bytes hello{'h', 'i'};
    std::optional<korvitane::netcheck::Received> arrived;
    std::array<std::uint8_t, 16> buffer{};
    for (int attempt = 0; attempt < 10 && !arrived; ++attempt) {
        ASSERT_FALSE(inside.send_to(tools::loopback(inside_port), hello));
        if (auto r = far.receive(buffer)) arrived = *r;
    }
    ASSERT_TRUE(arrived.has_value());
    EXPECT_EQ(arrived->from.port(), inside_port + 1);
}

}  // namespace
