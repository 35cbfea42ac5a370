// The check tool as a child process whose output is a pipe, as under `tee`
// or a redirect: each line must arrive while the command still runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/support/environment.hpp"
#include "netcheck/src/blocking_udp.hpp"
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

// Reads the rest of the child's output, to its end or until the limit passes.
std::string read_to_end(int fd, std::chrono::seconds limit) {
    return read_until(fd, std::string(1, '\0'), limit);
}

// The child's exit status, or -1 when it did not end by itself within the limit.
int wait_for(Child& child, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < end) {
        const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            child.pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::usleep(20'000);
    }
    return -1;
}

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// A whole run with both streams, each on a pipe of its own.
Finished run_program(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(20)) {
    Finished done;
    int err_ends[2];
    if (::pipe2(err_ends, O_CLOEXEC) != 0) return done;
    Child child;
    {
        // The child's standard error goes to the second pipe while it starts.
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(err_ends[1], STDERR_FILENO);
        const bool started = start(child, std::move(args));
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ::close(err_ends[1]);
        if (!started) {
            ::close(err_ends[0]);
            return done;
        }
    }
    const auto end = Clock::now() + limit;
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && Clock::now() < end) {
        pollfd p[2] = {{child.out, POLLIN, 0}, {err_ends[0], POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        char piece[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::read(p[i].fd, piece, sizeof piece);
            if (n <= 0) (i == 0 ? out_open : err_open) = false;
            else (i == 0 ? done.out : done.err).append(piece, static_cast<std::size_t>(n));
        }
    }
    ::close(err_ends[0]);
    done.status = wait_for(child, std::chrono::seconds(5));
    return done;
}

// Identities for the children in a folder of the test's own, named by LOCALAPPDATA.
class ProgramIdentities : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("LOCALAPPDATA")) saved_ = value;
        root_ = std::filesystem::temp_directory_path() / ("netcheck-program-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        korvitane::test::set_variable("LOCALAPPDATA", root_.string());
    }
    void TearDown() override {
        if (saved_) korvitane::test::set_variable("LOCALAPPDATA", *saved_);
        else korvitane::test::unset_variable("LOCALAPPDATA");
        std::filesystem::remove_all(root_);
    }

    struct Values {
        std::string fingerprint;
        std::string noise_key;
    };
    // The two values `identity` prints for that name.
    static Values identity(const std::string& name) {
        const Finished shown = run_program({"identity", "--identity", name});
        auto value_of = [&](const std::string& label) {
            const auto at = shown.out.find(label);
            if (at == std::string::npos) return std::string();
            const auto start = at + label.size();
            return shown.out.substr(start, shown.out.find('\n', start) - start);
        };
        return {value_of("certificate sha256: "), value_of("noise public key  : ")};
    }

private:
    std::optional<std::string> saved_;
    std::filesystem::path root_;
};

// Ctrl-C ends the prober as its deadline would: it closes the connection,
// prints its result and ends with its verdict's status; the listener that
// keeps running sees the peer close, not a session that failed.
TEST_F(ProgramIdentities, SigintEndsAProberWithBothResultBlocks) {
    const Values listener = identity("program-listener");
    const Values prober = identity("program-prober");
    ASSERT_EQ(listener.fingerprint.size(), 64u);
    ASSERT_EQ(prober.fingerprint.size(), 64u);
    const std::string at = "127.0.0.1:" + std::to_string(korvitane::netcheck::testing::free_loopback_port());

    Child listening;
    ASSERT_TRUE(start(listening, {"listen", "--bind", at, "--allow-fingerprint", prober.fingerprint,
                                  "--allow-noise-key", prober.noise_key, "--seconds", "60", "--identity",
                                  "program-listener"}));
    std::string listened = read_until(listening.out, "listening on      : " + at, std::chrono::seconds(10));
    ASSERT_NE(listened.find("listening on      : " + at), std::string::npos) << listened;

    Child probing;
    ASSERT_TRUE(start(probing, {"probe", "--peer", at, "--fingerprint", listener.fingerprint, "--noise-key",
                                listener.noise_key, "--seconds", "60", "--identity", "program-prober"}));
    std::string probed = read_until(probing.out, "  t+  4s  sent ", std::chrono::seconds(20));
    ASSERT_NE(probed.find("  t+  4s  sent "), std::string::npos) << probed;
    ASSERT_EQ(::kill(probing.pid, SIGINT), 0);
    probed += read_to_end(probing.out, std::chrono::seconds(10));
    EXPECT_EQ(wait_for(probing, std::chrono::seconds(5)), 0) << probed;
    EXPECT_NE(probed.find("\nstopped at t+"), std::string::npos) << probed;
    EXPECT_NE(probed.find("================ result ================\n"), std::string::npos) << probed;
    EXPECT_NE(probed.find("noise session     : ready\n"), std::string::npos) << probed;
    EXPECT_NE(probed.find("loss              : 0.0%\n"), std::string::npos) << probed;
    EXPECT_NE(probed.find("verdict           : HEALTHY\n"), std::string::npos) << probed;

    listened += read_until(listening.out, "the peer closed the connection (", std::chrono::seconds(10));
    ASSERT_NE(listened.find("the peer closed the connection ("), std::string::npos) << listened;
    ASSERT_EQ(::kill(listening.pid, SIGTERM), 0);
    listened += read_to_end(listening.out, std::chrono::seconds(10));
    EXPECT_EQ(wait_for(listening, std::chrono::seconds(5)), 0) << listened;
    EXPECT_NE(listened.find("\nthe peer closed the connection before this run ended ("), std::string::npos) << listened;
    EXPECT_NE(listened.find("quic connection   : established\nconnection setup  : "), std::string::npos) << listened;
    EXPECT_NE(listened.find("noise session     : ready\n"), std::string::npos) << listened;
    EXPECT_NE(listened.find("loss              : 0.0%\n"), std::string::npos) << listened;
    EXPECT_NE(listened.find("verdict           : HEALTHY\n"), std::string::npos) << listened;
    EXPECT_EQ(listened.find("FAILED"), std::string::npos) << listened;
}

// What the tester wrote is what runs: a value that cannot be read, an
// unknown option or a stray word is a usage error naming it, before anything
// binds a port or changes the machine; and each status says what happened.
TEST_F(ProgramIdentities, UsageErrorsAndExitStatusesAsTestersMeetThem) {
    const std::string address_text = "' is not an address and port such as 0.0.0.0:51820 (the port at most 65535)\n";
    const std::string certificate(64, 'a');
    korvitane::netcheck::BlockingUdp silent = korvitane::netcheck::testing::loopback_socket();
    const std::string silent_at = "127.0.0.1:" + std::to_string(silent.local_address().value().port());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // how the error stream begins
        bool ran;         // the command got as far as printing something
    };
    const Case cases[] = {
        {{"listen", "--bind", "nonsense"}, 2, "listen: --bind 'nonsense" + address_text, false},
        {{"listen", "--bind", "127.0.0.1:70000"}, 2, "listen: --bind '127.0.0.1:70000" + address_text, false},
        {{"tap", "--peer", "10.77.0.2:99999"}, 2, "tap: --peer '10.77.0.2:99999" + address_text, false},
        {{"tap", "--relay", "nowhere"}, 2, "tap: --relay 'nowhere" + address_text, false},
        {{"tap", "--local-ip", "10.66.0.300"}, 2,
         "tap: --local-ip '10.66.0.300' is not an IPv4 address such as 10.66.0.2\n", false},
        {{"tap", "--prefix", "33"}, 2, "tap: --prefix '33' is not a prefix length from 0 to 32\n", false},
        {{"tap", "--device", "memory", "--force", "relay"}, 2,
         "--force relay needs --relay: without a relay the direct path is the only one\n", false},
        {{"self-test", "--secnds", "2"}, 2, "self-test: unknown option --secnds\n", false},
        {{"probe", "--peer", "127.0.0.1:9", "--seconds"}, 2, "probe: --seconds needs a value\n", false},
        {{"stun", "--seconds", "2x"}, 2,
         "stun: --seconds '2x' is not a whole number (digits only, at most 18446744073709551615)\n", false},
        {{"listen", "5"}, 2, "listen: unexpected word '5': every value follows the option it belongs to\n", false},
        {{"nat", "--far", "127.0.0.1:9", "--mode", "Cone"}, 2, "nat: --mode 'Cone' must be cone or symmetric\n",
         false},
        {{"identity", "--identity", "../x"}, 2, "identity: --identity '../x' must be a plain name without a path",
         false},
        {{"identity", "--identity", " "}, 2, "identity: --identity needs a name\n", false},
        // A text that is no host and port is a usage error; a name nobody resolves failed at run time. Both
        // texts name the option the tester gave.
        {{"stun-probe", "--peer", "nohost"}, 2, "--peer nohost cannot be resolved: invalid socket address\n", false},
        {{"relay-probe", "--endpoint", "nohost", "--certificate", certificate}, 2,
         "--endpoint nohost cannot be resolved: invalid socket address\n", false},
        {{"stun-probe", "--peer", "no-such-host.invalid:3478"}, 1,
         "--peer no-such-host.invalid:3478 cannot be resolved: ", false},
        {{"relay-probe", "--endpoint", "no-such-host.invalid:4433", "--certificate", certificate}, 1,
         "--endpoint no-such-host.invalid:4433 cannot be resolved: ", false},
        // A zero wait waits the shortest run, and says how long that was.
        {{"stun-probe", "--peer", silent_at, "--seconds", "0"}, 1, "no answer from " + silent_at + " within 6s\n",
         true},
    };
    for (const Case& c : cases) {
        const Finished run = run_program(c.args);
        const std::string shown = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.status, c.status) << shown << "\n" << run.err;
        EXPECT_TRUE(run.err.starts_with(c.err)) << shown << "\n" << run.err;
        EXPECT_EQ(!run.out.empty(), c.ran) << shown << "\n" << run.out;
    }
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
