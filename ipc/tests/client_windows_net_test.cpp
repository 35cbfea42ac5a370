// The pipe client on Windows under Wine, against the service's own pipe
// server: a request and its reply round trip, a pipe that appears a little
// later is waited for, and a pipe that never appears is reported unreachable
// with the system's text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/src/os_error.hpp"
#include "ipc/src/client.hpp"
#include "networkd/src/ipc/pipe.hpp"
#include "networkd/src/ipc/protocol.hpp"

#include "engine/src/win32.hpp"

namespace korvitane::ipc_client {
namespace {

using namespace std::chrono_literals;

// The status command's place among the commands: its command byte less one.
constexpr std::uint8_t STATUS_INDEX = 2;

std::string unique_pipe_name() {
    return "\\\\.\\pipe\\korvitane-client-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(::GetTickCount64());
}

// A pipe server on a thread of its own, answering every status request with
// an empty report, until it is dropped.
class ServedPipe {
public:
    explicit ServedPipe(std::string name, std::chrono::milliseconds delay = 0ms)
        : thread_([this, name = std::move(name), delay] {
              std::this_thread::sleep_for(delay);
              auto server = ipc::PipeServer::create(
                  [](ByteView) {
                      return ipc::report_response(STATUS_INDEX, nlohmann::json::object()).value_or(Bytes{});
                  },
                  ipc::ServiceIdentity::of_user("S-1-5-18"), name);
              if (!server) return;
              while (!stop_.load()) (void)server->serve_next([this] { return stop_.load(); });
          }) {}
    ~ServedPipe() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(WindowsPipeClient, AStatusRequestIsAnsweredAfterThePipeAppears) {
    const std::string name = unique_pipe_name();
    ServedPipe served(name, 100ms);
    auto client = IpcClient::connect(name, 10s);
    ASSERT_TRUE(client) << client.error().text();
    for (int call = 0; call < 2; ++call) {
        auto reply = client->call(ClientRequest::status());
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->command, "status");
        EXPECT_EQ(reply->answered, Command::Status);
        ASSERT_TRUE(reply->body);
    }
}

TEST(WindowsPipeClient, APipeThatNeverAppearsIsUnreachableWithTheSystemsText) {
    const std::string name = unique_pipe_name();
    auto client = IpcClient::connect(name, 50ms);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, IpcError::Kind::Unreachable);
    const std::string missing = os_error_text(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(client.error().text(), "the network service is not reachable: " + name + ": " + missing);
}

}  // namespace
}  // namespace korvitane::ipc_client
