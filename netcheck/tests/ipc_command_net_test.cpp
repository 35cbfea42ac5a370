/*
 * Drives the ipc command against a real pipe server whose answers are scripted by each test. The
 * server runs on a thread of its own, records the payloads it receives and returns what the test's
 * function gives. The client runs on the test's thread, writing to string streams, and both sides
 * use the same pipe name and runtime directory so that they meet. Requests are compared as raw
 * bytes, a command byte followed by the plan, and replies by the text and exit status they lead
 * to.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/src/os_error.hpp"
#include "netcheck/src/ipc_command.hpp"
#include "networkd/src/ipc/pipe.hpp"
#include "networkd/tests/support/scratch_dir.hpp"

namespace korvitane::netcheck {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string PIPE = "\\\\.\\pipe\\kv-command";

// Puts a reply together by hand from a status byte, a command byte and the JSON text. Nothing here
// makes the parts agree, which lets a test send a reply that contradicts itself.
Bytes with_envelope(std::uint8_t status, std::uint8_t command, std::string_view envelope) {
    Bytes payload{status, command};
    payload.insert(payload.end(), envelope.begin(), envelope.end());
    return payload;
}

// The service's pipe with a scripted answer; it keeps the requests it got.
class IpcCommandTest : public ::testing::Test {
protected:
    void SetUp() override { settings_.runtime_dir = root_ / "run"; }
    void TearDown() override { stop_serving(); }

    // A handler that reads the test's locals must be done before they go.
    void stop_serving() {
        // The flag must be set before the join, because the serving loop ends by reading it.
        // Calling this twice is fine: after the first join the thread is no longer joinable, so
        // TearDown can follow a test that stopped the server itself.
        stop_ = true;
        if (serving_.joinable()) serving_.join();
    }

    // Call at most once per test. Assigning to a std::thread that is still joinable ends the
    // process, and the stop flag is not reset.
    void serve(std::function<Bytes(ByteView)> answer) {
        auto handler = [this, answer = std::move(answer)](ByteView payload) {
            {
                // Held for the recording alone and released before the answer is made, so a slow
                // answer does not block a test that reads the requests.
                std::lock_guard lock(mutex_);
                requests_.emplace_back(payload.begin(), payload.end());
            }
            return answer(payload);
        };
        auto server = ipc::PipeServer::create(handler, *ipc::ServiceIdentity::current(ipc::IdentityMapping{}), PIPE,
                                              ipc::PipeSettings{settings_.runtime_dir, {}});
        ASSERT_TRUE(server.has_value()) << server.error().text();
        // The server moves into the thread's function and lives as long as it does; mutable is
        // needed to call it there as a non-const object.
        serving_ = std::thread([this, server = std::move(*server)]() mutable {
            // Passed into the wait as well, so that the flag can be noticed while no client is
            // there and not just between two clients.
            const ipc::StopCheck stop = [this] { return stop_.load(); };
            while (!stop_) (void)server.serve_next(stop);
        });
    }

    int run(std::vector<std::string> args) {
        // Goes in front of the test's own words. There is no command word here, because run_ipc is
        // called directly and not through dispatch.
        args.insert(args.begin(), {"--pipe", PIPE});
        Console console{out_, err_};
        return run_ipc(args, console, settings_);
    }

    // Returns a copy made under the lock, since the serving thread may still be adding to the
    // list.
    std::vector<Bytes> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    test::ScratchDir scratch_{"ipc"};
    // Must stay below scratch_, because members are initialised in order of declaration and this
    // one reads its path.
    const fs::path root_ = scratch_.path();
    ipc_client::ClientSettings settings_;
    std::atomic<bool> stop_ = false;
    std::thread serving_;
    std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::ostringstream out_, err_;
};

TEST_F(IpcCommandTest, ThePipeAloneAsksForStatusAndPrintsTheReport) {
    // The reply builder counts commands from 0, while the byte on the wire counts from 1: status
    // is 2 here and 3 in the request checked below.
    serve([](ByteView) { return *ipc::report_response(2, json::object()); });
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(out_.str(), "{}\n");
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(requests(), std::vector<Bytes>{Bytes{3}});
}

TEST_F(IpcCommandTest, APlanIsSentAndTheReportPrintedCompactInKeyOrder) {
    const auto plan = (root_ / "plan.json").string();
    // The stream is a temporary and closes at the end of this statement, so the plan is completely
    // on disk before the command reads it.
    std::ofstream(plan) << "{\n  \"z\": 1,\n  \"a\": {\"y\": [1, 2], \"b\": null}\n}\n";
    serve([](ByteView) { return *ipc::report_response(0, json{{"phase", "prepared"}, {"adapter", {{"mac", "m"}}}}); });
    EXPECT_EQ(run({"--action", "prepare", "--plan", plan}), 0);
    EXPECT_EQ(out_.str(), "{\"adapter\":{\"mac\":\"m\"},\"phase\":\"prepared\"}\n");
    // The plan is parsed and written anew, not copied: white space goes and keys are sorted, so
    // 'a' comes before 'z' although the file has them the other way round.
    const std::string body = R"({"a":{"b":null,"y":[1,2]},"z":1})";
    Bytes expected{1};
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(requests(), std::vector<Bytes>{expected});
}

TEST_F(IpcCommandTest, ARefusalIsPrintedWithItsCodeAndText) {
    const auto plan = (root_ / "plan.json").string();
    std::ofstream(plan) << "[]";
    serve([](ByteView) {
        return ipc::error_response(1, ipc::ProtocolError::session(
                                          "connect", "already_connected",
                                          "a session is already connected; disconnect before connecting again"));
    });
    // A refusal gives exit status 1 but is a proper answer, so it goes to the output as JSON and
    // leaves the error stream empty.
    EXPECT_EQ(run({"--action", "connect", "--plan", plan}), 1);
    EXPECT_EQ(out_.str(),
              "{\"code\":\"already_connected\",\"message\":\"the session refused connect: a session is already "
              "connected; disconnect before connecting again (already_connected)\"}\n");
    EXPECT_EQ(err_.str(), "");
}

TEST_F(IpcCommandTest, RunTimeFailuresExitWithOne) {
    struct Case {
        const char* name;
        Bytes reply;
        std::vector<std::string> args;
        std::string err;
    };
    // The first reply is marked as an error but carries no error details. The second has command
    // byte 4, disconnect, around an envelope that says status. The third leaves no time at all, so
    // its content does not matter.
    const Case cases[] = {
        {"neither a report nor a refusal", with_envelope(1, 3, R"({"status":"error","command":"status"})"), {},
         "the service answered neither a report nor a refusal\n"},
        {"a reply that does not hold together", with_envelope(0, 4, R"({"status":"ok","command":"status","body":1})"),
         {"--action", "disconnect"},
         "the service answered nothing usable: the service answered something unexpected: the frame says "
         "disconnect and the envelope says status\n"},
        {"no time to answer", Bytes{0, 3}, {"--timeout-ms", "0"},
         "the service answered nothing usable: the service did not answer within 0 ms\n"},
    };
    // Atomic because the serving thread reads it while this thread moves it on. The handler holds
    // references to this and to the table, so both must outlive the server.
    std::atomic<std::size_t> which = 0;
    serve([&](ByteView) { return cases[which.load()].reply; });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        which = i;
        // The fixture's streams collect text over several runs and have to be emptied before each
        // case.
        out_.str("");
        err_.str("");
        EXPECT_EQ(run(cases[i].args), 1) << cases[i].name;
        EXPECT_EQ(err_.str(), cases[i].err) << cases[i].name;
        EXPECT_EQ(out_.str(), "") << cases[i].name;
    }
    // The last case gives up before its answer: the server may still be
    // handling it with `cases`.
    stop_serving();
}

// No server is started, so the client keeps trying until its 50 ms are over and then reports the
// last failure, error 2, no such file. The limit of two seconds is generous; it catches a wait
// that ignores the option without failing on a slow machine.
TEST_F(IpcCommandTest, AnAbsentServiceIsUnreachableOnceTheWaitIsOver) {
    const auto start = Clock::now();
    EXPECT_EQ(run({"--wait-ms", "50"}), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // The pipe is named once.
    EXPECT_EQ(err_.str(), "the network service is not reachable: " + PIPE + ": " + os_error_text(2) + "\n");
}

}  // namespace
}  // namespace korvitane::netcheck
