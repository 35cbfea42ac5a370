#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "networkd/src/run.hpp"
#include "networkd/tests/support/pipe_client.hpp"
#include "networkd/tests/support/scratch_dir.hpp"
#include "networkd/tests/support/request_bodies.hpp"

namespace korvitane::console {
namespace {

using namespace std::chrono_literals;

// Written in the Windows form; on this side its last part becomes the name of the socket file, as
// socket() spells out.
constexpr std::string_view PIPE = "\\\\.\\pipe\\korvitane-run-test";

class ConsoleRun : public ::testing::Test {
protected:
    ConsoleRun() {
        test::list_member_adapter(*fakes_.host);
        // Hands the run fakes in place of the real host and firewall, tied to the record path in
        // its options. The lambda holds this fixture's address, so it must not outlive the
        // fixture.
        setup_.session_settings = [this](const Options& options) { return fakes_.settings(options.state); };
        // Socket paths are short: the runtime directory gets a short name of its own.
        std::string pattern = (std::filesystem::temp_directory_path() / "kv-run-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so pattern holds the real folder name
        // afterwards.
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        runtime_root_ = pattern;
        // Not created here: serving has to make the "run" folder itself.
        setup_.pipe.runtime_dir = runtime_root_ / "run";
        options_.pipe = std::string(PIPE);
        options_.state = dir_.path() / "networkd-state.json";
        EXPECT_EQ(::pipe2(stdin_, O_CLOEXEC), 0);
        setup_.stdin_fd = stdin_[0];
    }
    ~ConsoleRun() override {
        end_stdin();
        ::close(stdin_[0]);
        std::error_code ignored;
        std::filesystem::remove_all(runtime_root_, ignored);
    }

    void end_stdin() {
        // Leaves -1 behind, so the destructor can call this again after a test has already closed
        // the input.
        if (stdin_[1] >= 0) ::close(std::exchange(stdin_[1], -1));
    }
    std::expected<void, RunError> run() { return console_run(options_, setup_, out_); }
    std::filesystem::path socket() const { return setup_.pipe.runtime_dir / "korvitane-run-test"; }

    // The complete output expected from a run that no caller reached. The text passed in goes
    // between the two fixed lines and brings its own line end; an empty one means no start line.
    static std::string lines(std::string_view start) {
        return fmt::format("serving {}\n{}stopped: 0 connections served, 0 refused, session Idle\n", PIPE, start);
    }

    test::ScratchDir dir_{"console-run"};
    std::filesystem::path runtime_root_;
    test::SessionFakes fakes_;
    RunSetup setup_;
    Options options_;
    int stdin_[2] = {-1, -1};
    std::ostringstream out_;
};

TEST_F(ConsoleRun, StandardInputAtItsEndStopsAtOnceAfterRecoveringAndEmptiesTheRecord) {
    end_stdin();
    auto ran = run();
    ASSERT_TRUE(ran.has_value()) << ran.error().text();
    EXPECT_EQ(out_.str(), lines("start: nothing Korvitane owned was left behind\n"));
    EXPECT_EQ(fakes_.host->calls, std::vector<std::string>{"list_adapters"});
    // No record existed; a clean recovery still leaves an emptied one.
    auto record = state::read_state(*options_.state);
    ASSERT_TRUE(record.has_value() && record->has_value());
    EXPECT_EQ(**record, state::InstalledState{});
    EXPECT_FALSE(std::filesystem::exists(socket()));
}

// The write end stays open throughout, so a run that waited for the end of input would hang here.
// With no state path given, no record file may appear either.
TEST_F(ConsoleRun, ZeroSecondsStopsBeforeAnyCallerAndStandardInputIsNotWatched) {
    options_.seconds = 0;
    options_.state.reset();
    const Instant began = Clock::now();
    auto ran = run();
    ASSERT_TRUE(ran.has_value()) << ran.error().text();
    EXPECT_LT(Clock::now() - began, 2s);
    EXPECT_EQ(out_.str(), lines("start: nothing Korvitane owned was left behind\n"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "networkd-state.json"));
}

TEST_F(ConsoleRun, WithoutRecoveryNothingIsCleanedOrWrittenAndNoStartLineIsPrinted) {
    state::InstalledState record;
    record.room_id = "old-room";
    record.rule_names = {"Korvitane Warcraft III war3.exe in tcp"};
    ASSERT_TRUE(state::write_state(record, *options_.state).has_value());
    const std::string before = test::read_file(*options_.state);
    options_.recover = false;
    end_stdin();
    auto ran = run();
    ASSERT_TRUE(ran.has_value()) << ran.error().text();
    EXPECT_EQ(out_.str(), lines(""));
    EXPECT_TRUE(fakes_.host->calls.empty());
    EXPECT_TRUE(fakes_.firewall->removals.empty());
    EXPECT_EQ(test::read_file(*options_.state), before);
}

// A damaged record once stopped every start, even without recovery; now it
// is kept aside for a person to look at and the service starts afresh.
TEST_F(ConsoleRun, ADamagedRecordIsSetAsideAndTheRunStartsWithAnEmptyOne) {
    // The pass without recovery comes first and takes the ".damaged" name. That file stays, so the
    // second pass has to use ".damaged.1".
    for (const bool recover : {false, true}) {
        std::ofstream(*options_.state) << "{\"room_id\": ";
        const std::string damaged = test::read_file(*options_.state);
        options_.recover = recover;
        options_.seconds = 0;
        // Drops the first pass's output so that each comparison sees one run.
        out_.str("");
        auto ran = run();
        ASSERT_TRUE(ran.has_value()) << ran.error().text();
        std::filesystem::path aside = *options_.state;
        aside += recover ? ".damaged.1" : ".damaged";
        EXPECT_EQ(test::read_file(aside), damaged);
        // The text written above is 12 characters long, which is why the parser reports the end of
        // input at column 12.
        const std::string note = fmt::format("the record {} could not be read (EOF while parsing a value at line 1 "
                                             "column 12); it was set aside as {} and the service starts with an "
                                             "empty record",
                                             options_.state->string(), aside.string());
        EXPECT_EQ(out_.str(), lines(note + "\n" + (recover ? "start: nothing Korvitane owned was left behind\n" : "")));
        EXPECT_EQ(std::filesystem::exists(*options_.state), recover);  // emptied by the clean recovery
    }
}

TEST_F(ConsoleRun, ARecoverDryRunListsThePlanAndChangesNothing) {
    state::InstalledState record;
    record.adapter_guid = std::string(test::TAP_GUID);
    record.overlay_address = asio::ip::make_address_v4("10.66.0.3");
    record.rule_names = {"Korvitane Warcraft III war3.exe in tcp"};
    ASSERT_TRUE(state::write_state(record, *options_.state).has_value());
    const std::string before = test::read_file(*options_.state);

    options_.dry_run = true;
    auto planned = recover_mode(options_, setup_);
    ASSERT_TRUE(planned.has_value()) << planned.error();
    EXPECT_EQ(planned->actions,
              (std::vector<std::string>{
                  fmt::format("would take the overlay address 10.66.0.3 off {}", test::TAP_GUID),
                  fmt::format("would leave {} alone: Korvitane configured this adapter but did not create it",
                              test::TAP_GUID),
                  "would remove 1 Korvitane firewall rules"}));
    EXPECT_EQ(planned->summary, "3 cleanup actions planned, nothing changed");
    EXPECT_EQ(fakes_.host->calls, std::vector<std::string>{"list_adapters"});
    EXPECT_TRUE(fakes_.firewall->removals.empty());
    EXPECT_EQ(test::read_file(*options_.state), before);

    options_.dry_run = false;
    auto done = recover_mode(options_, setup_);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->summary, "3 cleanup actions");
    EXPECT_EQ(fakes_.firewall->removals.size(), 1u);
    auto emptied = state::read_state(*options_.state);
    ASSERT_TRUE(emptied.has_value() && emptied->has_value());
    EXPECT_EQ(**emptied, state::InstalledState{});
}

TEST_F(ConsoleRun, APipeAlreadyServedEndsTheRun) {
    // Holds the socket for the rest of the test. Its handler is a mere placeholder, as nobody
    // connects to it.
    auto other = ipc::PipeServer::create([](ByteView) { return Bytes{}; }, ipc::ServiceIdentity::of_user("S-1-5-18"),
                                         std::string(PIPE), setup_.pipe);
    ASSERT_TRUE(other.has_value()) << other.error().text();
    // Should the run get as far as serving, it would end at once instead of blocking the test.
    options_.seconds = 0;
    auto ran = run();
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().text(),
              fmt::format("the pipe could not be served: pipe i/o failed: the pipe {} could not be created: {}: Address "
                          "already in use (os error 98)",
                          PIPE, socket().string()));
    // Not a word about serving: it never began.
    EXPECT_EQ(out_.str(), "");
}

TEST_F(ConsoleRun, ACallerPreparesAndTheShutdownUndoesTheRoomWhenStandardInputEnds) {
    std::optional<Bytes> reply;
    // run() holds the test's own thread, so the caller needs another.
    std::thread caller([&] {
        int fd = -1;
        // The socket appears only once the run is serving; 500 tries 10 ms apart allow it about
        // five seconds.
        for (int tries = 0; fd < 0 && tries < 500; ++tries) {
            fd = test::connect_pipe(socket());
            if (fd < 0) std::this_thread::sleep_for(10ms);
        }
        if (fd >= 0) {
            reply = test::exchange(fd, test::request_payload(1, test::PREPARE_BODY));
            ::close(fd);
        }
        // The run may only see the end of its input after this caller was served.
        std::this_thread::sleep_for(100ms);
        // Reached even when no connection was made; otherwise run() would not return and the join
        // would not be reached.
        end_stdin();
    });
    auto ran = run();
    caller.join();
    ASSERT_TRUE(ran.has_value()) << ran.error().text();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)[0], ipc::STATUS_OK);
    EXPECT_EQ(out_.str(), fmt::format("serving {}\nstart: nothing Korvitane owned was left behind\n"
                                      "stopped: 1 connections served, 0 refused, session Prepared\n",
                                      PIPE));
    // The game rules installed by prepare were taken away on shutdown.
    ASSERT_EQ(fakes_.firewall->removals.size(), 1u);
    // One removal call carrying all 12 rule names, rather than a call for each rule.
    EXPECT_EQ(fakes_.firewall->removals[0].size(), 12u);
}

// Each of these once ended the whole run; now it costs the caller its own
// connection and the next caller is answered.
TEST_F(ConsoleRun, AConnectionThatFailsEndsOnlyItselfAndTheNextStatusIsAnswered) {
    struct Case {
        std::string_view name;
        Bytes bytes;  // written, then the caller leaves
    };
    // The four length bytes announce 100 bytes and only 10 follow, so the service is still waiting
    // for 90 when the caller leaves.
    Bytes cut_short{0, 0, 0, 100};
    cut_short.resize(cut_short.size() + 10, 3);
    // The second case's length, read in the same byte order, is 8,388,609: one more than 8 MiB.
    const Case cases[] = {
        {"a frame cut short", cut_short},
        {"a frame beyond the drain ceiling", Bytes{0x00, 0x80, 0x00, 0x01}},
        {"a caller gone before its reply", ipc::encode_frame(Bytes{3})},
    };
    // Filled by the callers' thread and read after the join, so it needs no lock.
    std::vector<std::optional<Bytes>> statuses;
    std::thread callers([&] {
        // Waits for the socket to exist, then leaves without sending anything. The connections
        // below can then do without retries.
        int probe = -1;
        for (int tries = 0; probe < 0 && tries < 500; ++tries) {
            probe = test::connect_pipe(socket());
            if (probe < 0) std::this_thread::sleep_for(10ms);
        }
        if (probe >= 0) ::close(probe);
        for (const Case& c : cases) {
            const int bad = test::connect_pipe(socket());
            (void)test::send_bytes(bad, c.bytes);
            ::close(bad);
            const int good = test::connect_pipe(socket());
            // Waits for the answer before the next case begins, so each status shows that the
            // service outlived the bad connection just before it.
            statuses.push_back(test::exchange(good, Bytes{3}));
            ::close(good);
        }
        end_stdin();
    });
    auto ran = run();
    callers.join();
    ASSERT_TRUE(ran.has_value()) << ran.error().text();
    // Must hold before the loop, which uses one index for both the statuses and the cases.
    ASSERT_EQ(statuses.size(), std::size(cases));
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        ASSERT_TRUE(statuses[i].has_value()) << cases[i].name;
        EXPECT_EQ((*statuses[i])[0], ipc::STATUS_OK) << cases[i].name;
    }
    // (how many of the closed connections were counted before the end of
    // input was seen depends on the order the service met them in)
    EXPECT_TRUE(out_.str().ends_with(" connections served, 0 refused, session Idle\n")) << out_.str();
}

}  // namespace
}  // namespace korvitane::console
