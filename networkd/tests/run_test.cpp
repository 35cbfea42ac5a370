/*
 * Checks what console and service runs are built from: stop checks, the standard input watcher,
 * error texts, status reports, the control handler and the dispatcher's refusal. Stopping is
 * cooperative: something stores true in a shared flag, and the stop checks read it on each call,
 * together with an optional deadline. The service's stop request is one value for the whole
 * process and nothing here resets it, so the test of the service controls must look at the unset
 * state first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "networkd/src/run.hpp"
#include "networkd/src/service_run.hpp"
#include "networkd/tests/support/scratch_dir.hpp"

namespace korvitane::console {
namespace {

using namespace std::chrono_literals;

TEST(StopChecks, FlagDeadlineAndServiceStop) {
    auto flag = std::make_shared<StopFlag>(false);
    const ipc::StopCheck reader = flag_reader(flag);
    const ipc::StopCheck no_deadline = console_stop_check(reader, std::nullopt);
    // A deadline already in the past makes the check true on its first call, without a sleep in
    // the test.
    const ipc::StopCheck passed = console_stop_check(reader, Clock::now() - 1ms);
    const ipc::StopCheck later = console_stop_check(reader, Clock::now() + 1h);
    EXPECT_FALSE(reader());
    EXPECT_FALSE(no_deadline());
    EXPECT_TRUE(passed());
    EXPECT_TRUE(passed());  // a deadline once reached stays reached
    EXPECT_FALSE(later());
    flag->store(true);
    EXPECT_TRUE(reader());
    EXPECT_TRUE(no_deadline());
    EXPECT_TRUE(later());
}

TEST(StopChecks, TheDeadlineComesFromTheSecondsAndNeverOverflows) {
    const Instant now = Clock::now();
    Options options;
    EXPECT_EQ(deadline(options, now), std::nullopt);
    // Zero is not the same as unset: unset gives no deadline at all, while zero gives one that is
    // due at once.
    options.seconds = 0;
    EXPECT_EQ(deadline(options, now), now);
    options.seconds = 90;
    EXPECT_EQ(deadline(options, now), now + 90s);
    // Beyond what the clock can hold: a deadline that is never reached.
    options.seconds = std::numeric_limits<std::uint64_t>::max();
    // Adding this count to now would wrap, and a wrapped deadline could lie in the past and end
    // the run at once.
    EXPECT_EQ(deadline(options, now), std::nullopt);
}

// Runs the watcher in its own thread on the read end of a real pipe, while the test plays the user
// at the write end.
class StdinWatcher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(ends_, O_CLOEXEC), 0);
        watcher_ = std::thread([this] { stdin_watcher(ends_[0], flag_); });
    }
    void TearDown() override {
        // The order matters: closing the write end gives the watcher its end of input so that join
        // can return, and the read end is closed only when no thread uses it.
        close_writer();
        watcher_.join();
        ::close(ends_[0]);
    }
    void write(std::string_view bytes) { ASSERT_EQ(::write(ends_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void close_writer() {
        // The stored -1 makes a second call do nothing, so a test may close the writer itself
        // before TearDown does.
        if (ends_[1] >= 0) ::close(std::exchange(ends_[1], -1));
    }
    bool stopped_within(Duration limit) {
        const Instant until = Clock::now() + limit;
        while (!flag_->load() && Clock::now() < until) std::this_thread::sleep_for(2ms);
        // Reads the flag once more, so a stop that arrives during the last sleep still counts.
        return flag_->load();
    }

    int ends_[2] = {-1, -1};
    std::shared_ptr<StopFlag> flag_ = std::make_shared<StopFlag>(false);
    std::thread watcher_;
};

TEST_F(StdinWatcher, LinesAreThrownAwayUntilTheEnd) {
    write("status\n");
    std::string long_line;
    // Each character takes two bytes, so a read can end in the middle of one; that must not pass
    // for invalid text.
    for (int i = 0; i < 40'000; ++i) long_line += "\xc3\xa9";  // 80,000 bytes of valid text, no line end
    write(long_line);
    write("\nlast line without an end");
    EXPECT_FALSE(stopped_within(100ms));
    close_writer();
    EXPECT_TRUE(stopped_within(5s));
}

TEST_F(StdinWatcher, ALineThatIsNotUtf8EndsTheWatch) {
    // The bytes ff and fe never occur in UTF-8. The writer stays open here, so the flag can't come
    // from the end of input.
    write("fine\n\xff\xfe\n");
    EXPECT_TRUE(stopped_within(5s));
}

TEST(RunErrors, Texts) {
    // Each layer adds its own prefix: the protocol error puts "pipe i/o failed: " before "boom",
    // and the run error puts its sentence before that.
    EXPECT_EQ(RunError::pipe_failed(ipc::ProtocolError::io("boom")).text(),
              "the pipe could not be served: pipe i/o failed: boom");
    EXPECT_EQ(RunError::policy("only Windows has Windows tokens").text(),
              "the caller policy could not be resolved: only Windows has Windows tokens");
    // A record the host could not use says so once.
    EXPECT_EQ(RunError::state_failed(host::HostError::state("/x/state.json: not JSON")).text(),
              "the recorded state could not be used: /x/state.json: not JSON");
    EXPECT_EQ(phase_word(status::Phase::Idle), "Idle");
    EXPECT_EQ(phase_word(status::Phase::Prepared), "Prepared");
    EXPECT_EQ(phase_word(status::Phase::Connected), "Connected");
}

TEST(ServiceStatusReports, TheFiveReportsAsTheManagerTakesThem) {
    struct Row {
        ServiceStatus status;
        std::uint32_t state, accepted, exit_code, checkpoint, wait_hint;
    };
    // Only the two passing states, starting and stopping, carry a checkpoint and a wait hint, and
    // only running accepts controls.
    for (const Row& row : {Row{ServiceStatus::starting(), 2, 0, 0, 1, 1000}, Row{ServiceStatus::running(), 4, 5, 0, 0, 0},
                           Row{ServiceStatus::stopping(), 3, 0, 0, 1, 1000},
                           Row{ServiceStatus::stopped(false), 1, 0, 0, 0, 0},
                           Row{ServiceStatus::stopped(true), 1, 0, 1, 0, 0}}) {
        const auto line = nlohmann::json::parse(row.status.to_json());
        EXPECT_EQ(line["service_type"], 0x10);
        EXPECT_EQ(line["current_state"], row.state);
        EXPECT_EQ(line["controls_accepted"], row.accepted);
        EXPECT_EQ(line["win32_exit_code"], row.exit_code);
        EXPECT_EQ(line["service_specific_exit_code"], 0);
        EXPECT_EQ(line["checkpoint"], row.checkpoint);
        EXPECT_EQ(line["wait_hint"], row.wait_hint);
    }
}

TEST(ServiceStatusRecord, AnUninstallRemovesItUnlessARunStillReportsThere) {
    test::ScratchDir dir("status-record");
    ipc::PipeSettings pipe;
    pipe.runtime_dir = dir.path();
    const auto record = status_record_path(Options{}, pipe);
    ASSERT_TRUE(record.has_value());
    forget_status_record(Options{}, pipe);  // none there: nothing to do

    std::ofstream(*record) << "{}\n";
    // A live run holds the record's lock for as long as it reports.
    const int run = ::open(record->c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(run, 0);
    // A flock belongs to the open file, not to the process, so this lock also holds off a separate
    // open made by the same process.
    ASSERT_EQ(::flock(run, LOCK_EX), 0);
    forget_status_record(Options{}, pipe);
    EXPECT_EQ(test::read_file(*record), "{}\n");
    ::close(run);
    // Closing the only descriptor released the lock, so the call that left the record alone above
    // now removes it.
    forget_status_record(Options{}, pipe);
    EXPECT_FALSE(std::filesystem::exists(*record));
}

TEST(ServiceControls, OnlyStopAndShutdownAskTheRunToStop) {
    // Interrogate (4) and pause (2) are answered and change nothing.
    for (std::uint32_t control : {4u, 2u}) EXPECT_EQ(service_control_handler(control, 0, nullptr, nullptr), HANDLED);
    EXPECT_FALSE(service_stop_requested().load());
    // The inner check is always false and there is no deadline, so only the process-wide stop
    // request can turn this one true.
    const ipc::StopCheck check = service_stop_check([] { return false; }, std::nullopt);
    EXPECT_FALSE(check());
    EXPECT_EQ(service_control_handler(CONTROL_SHUTDOWN, 0, nullptr, nullptr), HANDLED);
    EXPECT_TRUE(service_stop_requested().load());
    EXPECT_TRUE(check());
}

TEST(ServiceDispatcher, AProcessNoManagerStartedIsRefused) {
    // A session leader looks like a started service, so the refusal can't be expected there.
    if (::getsid(0) == ::getpid()) GTEST_SKIP() << "this test program leads a session, as a service would";
    auto refused = run_service_dispatcher(Options{}, RunSetup{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "the service dispatcher refused: StartServiceCtrlDispatcherW failed with Windows error 1063; run with "
              "--console when this process was not started by the service control manager");
}

}  // namespace
}  // namespace korvitane::console
