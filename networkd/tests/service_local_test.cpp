// The stand-in service manager for real: entries on disk, a detached child
// started from the entry's command line, SIGTERM as the stop, and the Windows
// error numbers of each refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "engine/src/common.hpp"
#include "networkd/src/console.hpp"
#include "networkd/src/service_local.hpp"
#include "networkd/src/service_run.hpp"

namespace korvitane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The upper limit of the polling waits, not a fixed delay: they return as soon as the condition
// holds, so only a failing test spends it all.
constexpr auto PATIENCE = 10s;

// A file that can't be opened reads as empty text, so a wait may begin before the started process
// has written anything.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own manager directory and an output file for the waiter, the small program
// started as the service. The waiter learns the file's path from an environment variable it
// inherits, so the variable has to be set before a start. Managers on the same directory see the
// same entries, because those live on disk.
class LocalManager : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs apart. Process ids come round again,
        // so leftovers under the same name are removed before the test begins.
        std::string unique = std::to_string(::getpid()) + "-" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
        directory_ = std::filesystem::path(::testing::TempDir()) / ("korvitane-services-" + unique);
        out_ = std::filesystem::path(::testing::TempDir()) / ("korvitane-waiter-" + unique);
        std::filesystem::remove_all(directory_);
        std::filesystem::remove(out_);
        ::setenv("KORVITANE_TERM_WAITER_OUT", out_.c_str(), 1);
        ::unsetenv("KORVITANE_TERM_WAITER_IGNORE");
        spec_.program = KORVITANE_TOOL_TERM_WAITER;
    }

    void TearDown() override {
        // Only the waiter this test started, by its own id.
        if (auto pid = started_pid(); pid > 0 && ::kill(pid, 0) == 0) {
            ::kill(pid, SIGKILL);
        }
        ::unsetenv("KORVITANE_TERM_WAITER_OUT");
        ::unsetenv("KORVITANE_TERM_WAITER_IGNORE");
        std::filesystem::remove_all(directory_);
        // Only the test of the command line modes makes this directory; for the others, removing a
        // missing path does nothing.
        std::filesystem::remove_all(directory_.string() + "-run");
        std::filesystem::remove(out_);
    }

    // Reads the whole file again each round and accepts the word anywhere in it, so a line written
    // earlier still counts.
    bool wait_for_output(std::string_view word) {
        auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_text(out_).find(word) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Expects the file to begin with "pid" and a number, and gives 0 for a missing, empty or
    // different file. Callers must not signal 0: kill would take it as the whole process group of
    // the test.
    pid_t started_pid() const {
        std::istringstream in(read_text(out_));
        std::string word;
        pid_t pid = 0;
        in >> word >> pid;
        return word == "pid" ? pid : 0;
    }

    // A query answers in two layers: the outer one holds a refusal, the inner one is empty when
    // there is no such entry. This helper needs both filled, so it is only for an entry that
    // exists.
    std::uint32_t state(LocalServiceManager& m) {
        auto info = m.query(spec_.name);
        expect_invariant(info.has_value() && info->has_value(), "the entry is there");
        return (*info)->state;
    }

    std::uint32_t wait_for_state(LocalServiceManager& m, std::uint32_t wanted) {
        auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        std::uint32_t now = state(m);
        while (now != wanted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            now = state(m);
        }
        // Hands back the last state seen, not just success or failure, so a failed comparison
        // shows where the service got stuck.
        return now;
    }

    // The entry's file is named after the service in lower case, so KorvitaneNetworkd is kept in
    // korvitanenetworkd.json.
    nlohmann::json stored() const { return nlohmann::json::parse(read_text(directory_ / "korvitanenetworkd.json")); }

    // True only when the query itself worked and found nothing; a refused query does not count as
    // absent.
    static bool absent(LocalServiceManager& m, std::string_view name) {
        auto info = m.query(name);
        return info.has_value() && !info->has_value();
    }

    // Turns a result into plain text, so that one comparison covers both success and the exact
    // refusal, and a failure prints the message.
    static std::string detail(const std::expected<void, ServiceError>& r) { return r ? "ok" : r.error().detail; }

    std::filesystem::path directory_;
    std::filesystem::path out_;
    ServiceSpec spec_;
};

TEST_F(LocalManager, CreateStartStopDelete) {
    LocalServiceManager manager(directory_);
    EXPECT_TRUE(absent(manager, spec_.name));
    ASSERT_EQ(detail(manager.create(spec_)), "ok");

    nlohmann::json entry = stored();
    EXPECT_EQ(entry["name"], "KorvitaneNetworkd");
    EXPECT_EQ(entry["display_name"], "Korvitane network service");
    EXPECT_EQ(entry["command_line"], service::command_line(spec_));
    EXPECT_EQ(entry["service_type"], 0x10);
    EXPECT_EQ(entry["start_type"], 2);
    EXPECT_EQ(entry["error_control"], 1);
    EXPECT_EQ(entry["account"], "LocalSystem");

    // Names are looked up in any case; the answer carries the name asked for.
    auto info = manager.query("korvitaneNETWORKD");
    ASSERT_TRUE(info.has_value() && info->has_value());
    // The binary is the program alone, without the quotes and the --service argument that the
    // stored command line has around and after it.
    EXPECT_EQ(**info, (ServiceInfo{"korvitaneNETWORKD", std::string(KORVITANE_TOOL_TERM_WAITER), 1}));

    ASSERT_EQ(detail(manager.start(spec_.name)), "ok");
    // The file is read once below, so the test relies on the waiter writing its argument and
    // session lines before "ready".
    ASSERT_TRUE(wait_for_output("ready"));
    std::string output = read_text(out_);
    EXPECT_THAT(output, HasSubstr("arg --service\n"));
    EXPECT_THAT(output, HasSubstr("session_leader yes\n"));
    EXPECT_EQ(state(manager), service::STATE_RUNNING);
    // While the process lives, a second start is refused and does not make another one.
    EXPECT_EQ(detail(manager.start(spec_.name)),
              "StartServiceW(KorvitaneNetworkd) failed with Windows error 1056");

    ASSERT_EQ(detail(manager.stop(spec_.name)), "ok");
    EXPECT_TRUE(wait_for_output("terminated"));
    // The waiter writes "terminated" while it is still running, so the state may turn to stopped a
    // little later and has to be polled.
    EXPECT_EQ(wait_for_state(manager, service::STATE_STOPPED), service::STATE_STOPPED);
    EXPECT_EQ(detail(manager.stop(spec_.name)),
              "ControlService(KorvitaneNetworkd, STOP) failed with Windows error 1062");

    EXPECT_EQ(detail(manager.delete_service(spec_.name)), "ok");
    EXPECT_TRUE(absent(manager, spec_.name));
    EXPECT_EQ(detail(manager.delete_service(spec_.name)), "ok");  // nothing left to delete
}

// Each thread builds its own manager, so the starters share no object, only the directory.
// Whatever lets a single one through has to work between separate managers.
TEST_F(LocalManager, ConcurrentStartsStartOneProcess) {
    ASSERT_EQ(detail(LocalServiceManager(directory_).create(spec_)), "ok");
    constexpr std::size_t STARTERS = 8;
    std::vector<std::string> answers(STARTERS);
    {
        // The threads are joined when this vector goes out of scope, so all answers are in before
        // they are counted. Each thread writes only its own element, which needs no lock.
        std::vector<std::jthread> starters;
        for (std::size_t i = 0; i < STARTERS; ++i) {
            starters.emplace_back([&, i] { answers[i] = detail(LocalServiceManager(directory_).start(spec_.name)); });
        }
    }
    std::size_t started = std::count(answers.begin(), answers.end(), "ok");
    std::size_t refused = std::count(answers.begin(), answers.end(),
                                     "StartServiceW(KorvitaneNetworkd) failed with Windows error 1056");
    EXPECT_EQ(started, 1u);
    // With 8 starters that makes one "ok" and seven refusals; any other text would make the two
    // counts fall short of 8.
    EXPECT_EQ(refused, STARTERS - 1);
    ASSERT_TRUE(wait_for_output("ready"));
    LocalServiceManager manager(directory_);
    EXPECT_EQ(detail(manager.stop(spec_.name)), "ok");
}

TEST_F(LocalManager, ApplyPlanInstallsStartsAndUninstalls) {
    LocalServiceManager manager(directory_);
    std::string dir = service::install_directory(spec_.program);
    // The last argument chooses the direction, false to install and true to uninstall. The answer
    // lists the steps in the order they were taken.
    EXPECT_EQ(service::apply_plan(manager, spec_, dir, false), (std::vector{ServiceStep::Install, ServiceStep::Start}));
    ASSERT_TRUE(wait_for_output("ready"));
    // The same plan finds the service installed and running from the same program, so no step is
    // left and repeating an install is harmless.
    EXPECT_EQ(service::apply_plan(manager, spec_, dir, false), std::vector<ServiceStep>{});
    EXPECT_EQ(service::apply_plan(manager, spec_, dir, true), (std::vector{ServiceStep::Stop, ServiceStep::Remove}));
    EXPECT_TRUE(wait_for_output("terminated"));
    EXPECT_TRUE(absent(manager, spec_.name));
}

TEST_F(LocalManager, RefusalsCarryTheWindowsNumbers) {
    LocalServiceManager manager(directory_);
    // A service that isn't there is a refusal of its own kind, without a Windows error number in
    // its text.
    EXPECT_EQ(detail(manager.change_config(spec_)), "KorvitaneNetworkd is not installed");
    EXPECT_EQ(detail(manager.start(spec_.name)), "KorvitaneNetworkd is not installed");
    EXPECT_EQ(detail(manager.stop(spec_.name)), "KorvitaneNetworkd is not installed");

    ASSERT_EQ(detail(manager.create(spec_)), "ok");
    ServiceSpec other_case = spec_;
    other_case.name = "KORVITANENETWORKD";
    // Another spelling of the same name hits the same entry, while the message keeps the spelling
    // that was asked for.
    EXPECT_EQ(detail(manager.create(other_case)), "CreateServiceW(KORVITANENETWORKD) failed with Windows error 1073");

    // The name becomes part of a file name, so a slash or ".." has to be refused; otherwise it
    // could reach outside the manager's directory.
    EXPECT_EQ(manager.query("a/b").error().detail, "OpenServiceW(a/b) failed with Windows error 123");
    ServiceSpec climbing = spec_;
    climbing.name = "..";
    EXPECT_EQ(detail(manager.create(climbing)), "CreateServiceW(..) failed with Windows error 123");

    ServiceSpec missing = spec_;
    missing.name = "Missing";
    missing.program = (directory_ / "no-such-program").string();
    // Creating an entry does not look for the program; a missing one shows only at the start.
    ASSERT_EQ(detail(manager.create(missing)), "ok");
    EXPECT_EQ(detail(manager.start("Missing")), "StartServiceW(Missing) failed with Windows error 2");

    // A file that is no program, and one that may not be run.
    const std::vector<std::tuple<std::string, std::filesystem::perms, std::string>> programs{
        {"Garbled", std::filesystem::perms::owner_all, "StartServiceW(Garbled) failed with Windows error 193"},
        {"Forbidden", std::filesystem::perms::owner_read, "StartServiceW(Forbidden) failed with Windows error 5"},
    };
    for (const auto& [name, perms, text] : programs) {
        ServiceSpec s = spec_;
        s.name = name;
        s.program = (directory_ / name).string();
        std::ofstream(s.program) << "not a program\n";
        // The permissions come after the writing, because a file with read permission alone could
        // not be opened for writing by an ordinary user. Garbled may be run but has no program
        // format, which gives 193. Forbidden has no execute bit, which gives 5, even for root.
        std::filesystem::permissions(s.program, perms);
        ASSERT_EQ(detail(manager.create(s)), "ok");
        EXPECT_EQ(detail(manager.start(name)), text);
    }

    std::ofstream(directory_ / "broken.json") << "{ not json";
    // An entry that can't be parsed is a refusal, not an absent service, so damage is not mistaken
    // for "not installed".
    EXPECT_EQ(manager.query("Broken").error().detail, "OpenServiceW(Broken) failed with Windows error 13");

    std::ofstream(directory_ / "file") << "x";
    // A plain file stands where the parent directory should be, so the manager's directory can't
    // exist. That must not read as an empty manager.
    LocalServiceManager on_a_file(directory_ / "file" / "services");
    EXPECT_EQ(on_a_file.query(spec_.name).error().text(),
              "the service control manager refused: OpenSCManagerW failed with Windows error 1065");
}

TEST_F(LocalManager, ADirectoryThisUserMayNotWriteIsAccessDenied) {
    std::filesystem::create_directories(directory_);
    // Others may read and enter the directory but not write to it. The child further down needs
    // exactly this, since it asks as a user who doesn't own it.
    std::filesystem::permissions(directory_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    std::string expected = "OpenSCManagerW failed with Windows error 5";
    if (::geteuid() != 0) {
        // An ordinary user owns the directory, so taking away its own write permission is enough
        // to cause the refusal.
        std::filesystem::permissions(directory_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        LocalServiceManager manager(directory_);
        EXPECT_EQ(detail(manager.create(spec_)), expected);
        // Write permission has to come back before the test ends, or TearDown could not remove
        // what is in the directory.
        std::filesystem::permissions(directory_, std::filesystem::perms::owner_all);
        return;
    }
    // Root may write anywhere: ask as the unprivileged user instead, in a
    // child that gives up root first.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through the pipe, since its test results would not reach the parent, and
    // leaves with _exit so that it doesn't run the rest of the test program.
    if (child == 0) {
        ::close(fds[0]);
        // Stays in place if root could not be given up, so that failure is told apart from an
        // answer of the manager.
        std::string answer = "could not drop root";
        // The group has to change first: once the user id is no longer root, the process may not
        // change its group.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            LocalServiceManager manager(directory_);
            answer = detail(manager.create(spec_));
        }
        (void)!::write(fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buf[256];
    // The loop ends when no write end is open any more. That is why the parent closes its own copy
    // first; with it open, read would wait forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(answer, expected);
    // A refused create must leave no entry behind.
    EXPECT_FALSE(std::filesystem::exists(directory_ / "korvitanenetworkd.json"));
}

TEST_F(LocalManager, ANewDirectoryIsWritableByItsOwnerAlone) {
    // With an empty mask, the permissions come from the manager alone. A usual mask such as 022
    // would take the write bits away and hide a mode that is too open.
    mode_t before = ::umask(0);
    LocalServiceManager manager(directory_);
    ASSERT_EQ(detail(manager.create(spec_)), "ok");
    ::umask(before);
    auto perms = std::filesystem::status(directory_).permissions();
    // Only the two write bits are looked at, so the directory may still be readable by others.
    EXPECT_EQ(perms & (std::filesystem::perms::group_write | std::filesystem::perms::others_write),
              std::filesystem::perms::none);
}

TEST_F(LocalManager, ChangeConfigRewritesTheCommandLine) {
    LocalServiceManager manager(directory_);
    ServiceSpec old = spec_;
    // The space and the backslashes check that a Windows path goes through the stored command line
    // and comes back from the query unchanged.
    old.program = "C:\\Old Place\\korvitane-networkd.exe";
    ASSERT_EQ(detail(manager.create(old)), "ok");
    EXPECT_EQ((*manager.query(spec_.name))->binary, "C:\\Old Place\\korvitane-networkd.exe");

    spec_.start_on_demand = true;
    spec_.display_name = "renamed";
    ASSERT_EQ(detail(manager.change_config(spec_)), "ok");
    EXPECT_EQ((*manager.query(spec_.name))->binary, KORVITANE_TOOL_TERM_WAITER);
    // An automatic start is stored as 2, as the first test shows, and setting start_on_demand
    // turns it into 3. The change goes to the same entry file.
    EXPECT_EQ(stored()["start_type"], 3);
    EXPECT_EQ(stored()["display_name"], "renamed");
}

TEST_F(LocalManager, AConfigurationTooLargeToReadHasNoBinary) {
    LocalServiceManager manager(directory_);
    // The program path alone is 4101 characters long, and the command line adds to it.
    spec_.program = "/" + std::string(4100, 'a');
    ASSERT_EQ(detail(manager.create(spec_)), "ok");
    auto info = manager.query(spec_.name);
    ASSERT_TRUE(info.has_value() && info->has_value());
    // Only the binary is missing: the entry is still found, so such a service does not look
    // uninstalled.
    EXPECT_EQ((*info)->binary, std::nullopt);
}

TEST_F(LocalManager, AServiceThatEndsByItselfIsStopped) {
    ::unsetenv("KORVITANE_TERM_WAITER_OUT");  // the waiter then ends at once
    LocalServiceManager manager(directory_);
    ASSERT_EQ(detail(manager.create(spec_)), "ok");
    ASSERT_EQ(detail(manager.start(spec_.name)), "ok");
    // Nobody asked for a stop, so the manager has to notice the end of the process itself.
    EXPECT_EQ(wait_for_state(manager, service::STATE_STOPPED), service::STATE_STOPPED);
    // The record of the ended process must not count as running, or this start would be refused
    // with 1056.
    ASSERT_EQ(detail(manager.start(spec_.name)), "ok");  // and can be started again
    EXPECT_EQ(wait_for_state(manager, service::STATE_STOPPED), service::STATE_STOPPED);
}

TEST_F(LocalManager, AnotherProcessUnderARecordedIdIsNeverSignalled) {
    LocalServiceManager manager(directory_);
    ASSERT_EQ(detail(manager.create(spec_)), "ok");
    nlohmann::json entry = stored();
    // A process id can be given to another process later, so the start time has to match as well.
    // Here the id is alive but its start is not at tick 1, so the service counts as stopped.
    entry["process"] = {{"pid", ::getpid()}, {"start_ticks", 1}};  // this test process, but not the recorded start
    std::ofstream(directory_ / "korvitanenetworkd.json") << entry.dump();
    EXPECT_EQ(state(manager), service::STATE_STOPPED);
    // If the id alone were enough, the stop would send SIGTERM to this test program.
    EXPECT_EQ(detail(manager.stop(spec_.name)),
              "ControlService(KorvitaneNetworkd, STOP) failed with Windows error 1062");
}

TEST_F(LocalManager, AServiceThatIgnoresTheStopStaysStoppingAndDeletesOnceEnded) {
    ::setenv("KORVITANE_TERM_WAITER_IGNORE", "1", 1);
    LocalServiceManager manager(directory_, 200ms);
    ASSERT_EQ(detail(manager.create(spec_)), "ok");
    ASSERT_EQ(detail(manager.start(spec_.name)), "ok");
    ASSERT_TRUE(wait_for_output("ready"));

    // The stop is accepted although the waiter ignores the signal: "ok" means the request was
    // made, not that the process has ended.
    ASSERT_EQ(detail(manager.stop(spec_.name)), "ok");
    EXPECT_EQ(state(manager), service::STATE_STOP_PENDING);
    // A service that is still stopping refuses another stop with 1061, while one that has stopped
    // gives 1062.
    EXPECT_EQ(detail(manager.stop(spec_.name)),
              "ControlService(KorvitaneNetworkd, STOP) failed with Windows error 1061");

    // Deleting while the process runs only marks the entry. The name stays taken until the process
    // ends, so both a create and a second delete are refused with 1072.
    ASSERT_EQ(detail(manager.delete_service(spec_.name)), "ok");
    EXPECT_EQ(state(manager), service::STATE_STOP_PENDING);  // marked, still there while it runs
    EXPECT_EQ(detail(manager.create(spec_)), "CreateServiceW(KorvitaneNetworkd) failed with Windows error 1072");
    EXPECT_EQ(detail(manager.delete_service(spec_.name)),
              "DeleteService(KorvitaneNetworkd) failed with Windows error 1072");

    // SIGKILL can't be ignored, so this ends the waiter where the stop could not. The id comes
    // from the waiter's own output.
    ASSERT_EQ(::kill(started_pid(), SIGKILL), 0);
    auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!absent(manager, spec_.name) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(absent(manager, spec_.name));
    // A query only reports the entry gone; the next change takes it away.
    EXPECT_TRUE(std::filesystem::exists(directory_ / "korvitanenetworkd.json"));
    // The marked entry already counts as absent, yet this delete succeeds and removes its file.
    EXPECT_EQ(detail(manager.delete_service(spec_.name)), "ok");
    EXPECT_FALSE(std::filesystem::exists(directory_ / "korvitanenetworkd.json"));
}

TEST_F(LocalManager, QueriesWriteNothing) {
    LocalServiceManager manager(directory_);
    // Not even the directory where none was made yet.
    EXPECT_TRUE(absent(manager, spec_.name));
    // Works out the same steps as apply_plan would, but carries none of them out.
    EXPECT_EQ(service::plan_steps(manager, spec_, "/", false), (std::vector{ServiceStep::Install, ServiceStep::Start}));
    EXPECT_FALSE(std::filesystem::exists(directory_));

    ASSERT_EQ(detail(manager.create(spec_)), "ok");
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(directory_)) names.push_back(e.path().filename());
        return names;
    };
    // The exact listing would also show a lock or temporary file left beside the entry.
    EXPECT_THAT(listing(), ElementsAre("korvitanenetworkd.json"));
    const std::string entry = read_text(directory_ / "korvitanenetworkd.json");
    EXPECT_EQ(state(manager), service::STATE_STOPPED);
    // The service is stopped, so the uninstall plan has no stop step.
    EXPECT_EQ(service::plan_steps(manager, spec_, service::install_directory(spec_.program), true),
              std::vector{ServiceStep::Remove});
    EXPECT_THAT(listing(), ElementsAre("korvitanenetworkd.json"));
    EXPECT_EQ(read_text(directory_ / "korvitanenetworkd.json"), entry);

    // Refused as a change would be where the directory could not be made.
    std::ofstream(directory_ / "file") << "x";
    // Here the manager's directory is itself a plain file, while the refusals test puts one in the
    // place of its parent. Both give 1065.
    EXPECT_EQ(LocalServiceManager(directory_ / "file").query(spec_.name).error().detail,
              "OpenSCManagerW failed with Windows error 1065");
}

TEST_F(LocalManager, TheModesInstallReportAndUninstallThroughIt) {
    // Runs the real command line entry point with the outside world replaced: the manager works in
    // the test directory, the service described is the waiter, and recovery gives a fixed answer.
    Seams seams;
    seams.manager = std::make_shared<LocalServiceManager>(directory_);
    seams.describe_service = [this] { return std::expected<ServiceSpec, ServiceError>(spec_); };
    seams.recover = [](const Options&) { return std::expected<RecoveryOutcome, std::string>(RecoveryOutcome{{}, "nothing to recover", true}); };
    // Returns the exit code, standard output and standard error together, so each comparison also
    // proves that nothing went to the error stream.
    auto run = [&](std::vector<std::string> args) {
        std::ostringstream out, err;
        int code = console::main(args, seams, out, err);
        return std::tuple{code, out.str(), err.str()};
    };
    const std::string program(KORVITANE_TOOL_TERM_WAITER);
    // What a run of the service reported on its pipe, kept beside the manager.
    ipc::PipeSettings pipe;
    // Lies beside the manager's directory, not in it, so the checks that the manager's directory
    // is missing or empty are not disturbed by the record.
    pipe.runtime_dir = directory_.string() + "-run";
    seams.forget_service_reports = [&](const Options& o) { console::forget_status_record(o, pipe); };
    const auto record = console::status_record_path(Options{}, pipe);
    ASSERT_TRUE(record.has_value());
    std::filesystem::create_directories(pipe.runtime_dir);
    std::ofstream(*record) << "{}\n";

    EXPECT_EQ(run({"--status"}), std::tuple(0, "KorvitaneNetworkd is not installed\n", ""));
    EXPECT_EQ(run({"--install", "--dry-run"}),
              std::tuple(0, "installing KorvitaneNetworkd as \"" + program + "\" --service\nwould install\nwould start\n", ""));
    // Neither the status nor the dry run may have made the directory, though the dry run printed
    // the steps of a full install.
    EXPECT_FALSE(std::filesystem::exists(directory_));

    EXPECT_EQ(run({"--install"}),
              std::tuple(0, "installing KorvitaneNetworkd as \"" + program + "\" --service\ninstall\nstart\n", ""));
    ASSERT_TRUE(wait_for_output("ready"));
    EXPECT_EQ(run({"--status"}), std::tuple(0, "KorvitaneNetworkd is running\nbinary: " + program + "\n", ""));
    EXPECT_EQ(run({"--install"}),
              std::tuple(0, "installing KorvitaneNetworkd as \"" + program + "\" --service\nalready installed and running\n", ""));
    EXPECT_EQ(run({"--uninstall", "--dry-run"}), std::tuple(0, "would stop\nwould remove\n", ""));
    // A dry run leaves the service's reports alone; the record goes only with the real uninstall
    // that follows.
    EXPECT_TRUE(std::filesystem::exists(*record));
    EXPECT_EQ(run({"--uninstall"}), std::tuple(0, "stop\nremove\nnothing to recover\n", ""));
    EXPECT_TRUE(wait_for_output("terminated"));
    EXPECT_EQ(run({"--status"}), std::tuple(0, "KorvitaneNetworkd is not installed\n", ""));
    // Nothing of the service is left, in the manager's directory or beside its pipe.
    EXPECT_TRUE(std::filesystem::is_empty(directory_));
    EXPECT_TRUE(std::filesystem::is_empty(pipe.runtime_dir));
}

// The first word, the program, follows simpler rules than the rest: a quote only opens or closes
// it and a backslash is an ordinary character. The later arguments know escaped quotes.
TEST(ServiceCommandLineSplit, TheWayWindowsStartsAProgram) {
    using service::split_command_line;
    EXPECT_THAT(split_command_line("\"C:\\Program Files\\k.exe\" --service"),
                ElementsAre("C:\\Program Files\\k.exe", "--service"));
    EXPECT_THAT(split_command_line("  /usr/bin/k\t--service  "), ElementsAre("/usr/bin/k", "--service"));
    EXPECT_THAT(split_command_line("\"C:\\dir\\\\\" a"), ElementsAre("C:\\dir\\\\", "a"));  // no escapes in the program
    // After the program p, a backslash stays as it is unless a quote follows: c\d is unchanged,
    // \"e\" keeps its quotes, and the two backslashes before the closing quote of f become one. An
    // empty pair of quotes inside gh adds nothing, while a doubled quote within quotes, as in
    // i""j, gives one quote.
    EXPECT_THAT(split_command_line("p \"a b\" c\\d \\\"e\\\" \"f\\\\\" g\"\"h \"i\"\"j\""),
                ElementsAre("p", "a b", "c\\d", "\"e\"", "f\\", "gh", "i\"j"));
    EXPECT_THAT(split_command_line("\"unclosed path"), ElementsAre("unclosed path"));
    // An empty line gives no words at all, not even an empty program, while a pair of quotes after
    // the program gives an empty argument.
    EXPECT_THAT(split_command_line(""), ElementsAre());
    EXPECT_THAT(split_command_line("p \"\""), ElementsAre("p", ""));
}

}  // namespace
}  // namespace korvitane
