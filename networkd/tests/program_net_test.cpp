/*
 * Runs the networkd program as a real child process and checks what can be seen from outside: its
 * replies over the pipe's socket, its output, exit code, state file and status record. A test
 * spawns a Program, polls with wait_for until the socket or the record shows it is up, exchanges
 * one-byte commands, then collects the exit code with wait(). Each test takes a fresh pipe name,
 * and the socket and record paths both derive from it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "networkd/src/ipc/pipe.hpp"
#include "networkd/tests/support/pipe_client.hpp"
#include "networkd/tests/support/scratch_dir.hpp"

extern char** environ;

namespace korvitane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::chrono::seconds START_LIMIT{20};
constexpr std::chrono::seconds EXIT_LIMIT{20};

// The process id keeps test processes running side by side apart, and the counter keeps calls
// within one process apart, as in korvitane-test-console-1234-0.
std::string unique_pipe(std::string_view role) {
    static std::atomic<int> counter{0};
    return fmt::format("korvitane-test-{}-{}-{}", role, ::getpid(), counter++);
}

// The program as a child, its output in files; killed if a test leaves it running.
class Program {
public:
    Program(const fs::path& dir, std::vector<std::string> args, bool own_session) : out_(dir / "out"), err_(dir / "err") {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // Truncating matters where a directory is used again: the later runs in the service test
        // share one, and each must see its own output alone.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A service run is accepted in a session of its own and refused without one, as the last
        // part of the service test shows.
        if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        // Inserted before the pointers are taken, since growing the vector may move its strings.
        // argv then points into args, which lives until the spawn has returned.
        args.insert(args.begin(), KORVITANE_NETWORKD_PROGRAM);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number and may leave the pid unspecified on failure, so it
        // is set back to -1, the mark for no child.
        if (::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        // pid_ is -1 once running() has reaped the child, so a process id the system may have
        // handed out again is not signalled.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    // Not a plain query: the call that finds the child ended also reaps it, stores its status and
    // clears pid_.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        exit_status_ = status;
        pid_ = -1;
        return false;
    }
    // Call it only while the child is held, as pid_ is -1 before a start and after the child has
    // been reaped.
    void terminate() { ::kill(pid_, SIGTERM); }
    // The exit code once it has ended within the limit; nothing otherwise.
    std::optional<int> wait() {
        const Instant until = Clock::now() + EXIT_LIMIT;
        while (running() && Clock::now() < until) std::this_thread::sleep_for(10ms);
        // A child killed by a signal gives nothing, just like one still running at the limit, so a
        // service sent SIGTERM must handle it and exit by itself to yield 0.
        if (!exit_status_ || !WIFEXITED(*exit_status_)) return std::nullopt;
        return WEXITSTATUS(*exit_status_);
    }
    std::string out() const { return test::read_file(out_); }
    std::string err() const { return test::read_file(err_); }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
};

template <class Done>
bool wait_for(Program& program, Done done) {
    const Instant until = Clock::now() + START_LIMIT;
    while (Clock::now() < until && program.running()) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look, for a condition that came true between the previous check and the program's
    // end or the limit.
    return done();
}

Json envelope_of(const std::optional<Bytes>& reply) {
    // The JSON starts after two leading bytes, which are not checked here; a missing or shorter
    // reply gives a null value.
    if (!reply || reply->size() < 2) return Json();
    return Json::parse(reply->begin() + 2, reply->end());
}

// The current states of the status record's reports, and the last exit code.
std::pair<std::vector<int>, int> reports(const fs::path& record) {
    std::vector<int> states;
    int exit_code = -1;
    std::istringstream lines(test::read_file(record));
    for (std::string line; std::getline(lines, line);) {
        const Json report = Json::parse(line, nullptr, false);
        if (report.is_discarded()) break;  // a line still being written
        states.push_back(report["current_state"]);
        exit_code = report["win32_exit_code"];
    }
    return {states, exit_code};
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the service's pipe lives in " << ipc::DEFAULT_RUNTIME_DIR << ", which needs root";
    }
    fs::path socket(const std::string& pipe) const { return fs::path(ipc::DEFAULT_RUNTIME_DIR) / pipe; }

    test::ScratchDir dir_{"networkd-program"};
};

TEST_F(ProgramTest, AConsoleRunAnswersOverItsPipeAndStopsAtItsDeadline) {
    const std::string pipe = unique_pipe("console");
    const fs::path state = dir_.path() / "networkd-state.json";
    // The run ends by itself after 3 seconds, so the exchanges below have to fit in that time and
    // no signal is sent.
    Program program(dir_.path(), {"--console", "--seconds", "3", "--pipe", pipe, "--state", state.string()}, false);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(wait_for(program, [&] { return fs::exists(socket(pipe)); })) << program.err();

    // One connection carries all three commands, which is why the closing line counts 1 connection
    // served.
    const int fd = test::connect_pipe(socket(pipe));
    ASSERT_GE(fd, 0);
    const Json status = envelope_of(test::exchange(fd, Bytes{3}));
    const Json diagnostics = envelope_of(test::exchange(fd, Bytes{5}));
    const Json unknown = envelope_of(test::exchange(fd, Bytes{9}));
    ::close(fd);
    EXPECT_EQ(status["status"], "ok");
    EXPECT_EQ(status["body"]["phase"], "idle");
    EXPECT_EQ(diagnostics["command"], "diagnostics");
    EXPECT_EQ(diagnostics["body"]["phase"], "idle");
    EXPECT_EQ(unknown["error"]["code"], "unknown_command");

    EXPECT_EQ(program.wait(), 0) << program.err();
    const std::string out = program.out();
    EXPECT_TRUE(out.starts_with(fmt::format("serving {}\nstart: ", pipe))) << out;
    EXPECT_TRUE(out.ends_with("\nstopped: 1 connections served, 0 refused, session Idle\n")) << out;
    EXPECT_EQ(program.err(), "");
    EXPECT_FALSE(fs::exists(socket(pipe)));
    EXPECT_NE(test::read_file(state).find("\"rule_names\": []"), std::string::npos);
}

TEST_F(ProgramTest, AServiceRunReportsItsStatesServesAndStopsOnSigterm) {
    const std::string pipe = unique_pipe("service");
    fs::path record = socket(pipe);
    // Appends to the file name, where the slash operator would add a path component, so the record
    // sits beside the socket.
    record += ".status";
    const fs::path first_dir = dir_.path() / "first";
    fs::create_directories(first_dir);
    // Never the machine's own record: other runs may be using it.
    const std::string state = (dir_.path() / "networkd-state.json").string();
    Program service(first_dir, {"--service", "--pipe", pipe, "--state", state}, true);
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(wait_for(service, [&] { return reports(record).first == std::vector<int>{2, 4}; }))
        << test::read_file(record) << service.err();
    const int fd = test::connect_pipe(socket(pipe));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(envelope_of(test::exchange(fd, Bytes{3}))["body"]["phase"], "idle");
    ::close(fd);

    // A second service on the same pipe is refused and leaves the running
    // one's record as it was.
    const fs::path second_dir = dir_.path() / "second";
    fs::create_directories(second_dir);
    const std::string running = test::read_file(record);
    {
        Program second(second_dir, {"--service", "--pipe", pipe, "--state", state}, true);
        ASSERT_TRUE(second.started());
        // The exit code is 0 even for a refused service; the failure shows on its error output.
        EXPECT_EQ(second.wait(), 0);
        EXPECT_EQ(second.err(), fmt::format("korvitane-networkd could not run: the pipe could not be served: pipe i/o "
                                            "failed: the pipe {} could not be created: {}: Address already in use (os error 98)\n",
                                            pipe, socket(pipe).string()));
        EXPECT_EQ(test::read_file(record), running);
    }

    service.terminate();
    EXPECT_EQ(service.wait(), 0) << service.err();
    EXPECT_EQ(service.out(), "");
    EXPECT_EQ(service.err(), "");
    // The states are the Windows service codes: 2 starting, 4 running, 3 stopping, 1 stopped.
    EXPECT_EQ(reports(record), (std::pair<std::vector<int>, int>{{2, 4, 3, 1}, 0}));

    // With no run on the pipe, a start that fails (its record is a folder, so
    // it cannot be read) goes from starting straight to stopped, failed, over
    // the reports of the run before.
    {
        Program failed(second_dir, {"--service", "--pipe", pipe, "--state", dir_.path().string()}, true);
        ASSERT_TRUE(failed.started());
        EXPECT_EQ(failed.wait(), 0);
        EXPECT_NE(failed.err(), "");
        // Just 2 and 1, without the earlier 2, 4, 3, 1, shows that a new run starts the record
        // afresh; the failure is the exit code 1 inside it.
        EXPECT_EQ(reports(record), (std::pair<std::vector<int>, int>{{2, 1}, 1}));
    }
    EXPECT_FALSE(fs::exists(socket(pipe)));
    // The record outlasts the runs, unlike the socket. It has to go before the stray run, or the
    // final check could not show that such a run writes none.
    fs::remove(record);

    // Outside a session of its own, no manager started it.
    Program stray(second_dir, {"--service", "--pipe", pipe, "--state", state}, false);
    ASSERT_TRUE(stray.started());
    EXPECT_EQ(stray.wait(), 1);
    EXPECT_EQ(stray.err(),
              "the service dispatcher refused: StartServiceCtrlDispatcherW failed with Windows error 1063; run with "
              "--console when this process was not started by the service control manager\n");
    EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace korvitane
