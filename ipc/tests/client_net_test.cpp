#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "ipc/src/client.hpp"
#include "networkd/src/ipc/pipe.hpp"
#include "networkd/tests/support/scratch_dir.hpp"

namespace korvitane::ipc_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The name has the Windows form; on Linux `ipc::socket_path` turns it into a socket file under the
// runtime directory.
constexpr std::string_view PIPE = "\\\\.\\pipe\\kv-client";

// The service's reply to each request: a status body for status, the
// already-connected refusal for connect, the request's own bytes echoed in the
// body otherwise.
Bytes answer(ByteView payload) {
    const std::uint8_t index = ipc::command_index(payload.empty() ? 0 : payload[0]);
    // Indexes count from zero, one below the command byte: connect is byte 2, so index 1.
    if (index == 1) {
        return ipc::error_response(index, ipc::ProtocolError::session(
                                              "connect", "already_connected",
                                              "a session is already connected; disconnect before connecting again"));
    }
    if (index == ipc::NO_COMMAND) return ipc::error_response(index, ipc::ProtocolError::unknown_command(payload[0]));
    // Drops the command byte and keeps the rest as text, not parsed JSON, so a test can compare
    // the exact bytes the client wrote.
    const std::string body(payload.begin() + 1, payload.end());
    return *ipc::report_response(index, json{{"phase", "connected"}, {"sent", body}});
}

class ClientNetTest : public ::testing::Test {
protected:
    // The directory is named but not created, so a test can start with no pipe at all or put a
    // plain file in its place.
    void SetUp() override { settings_.runtime_dir = scratch_.path() / "run"; }
    void TearDown() override {
        // Set before the joins, since the server loop and the script that never answers run until
        // they see it.
        stop_ = true;
        if (serving_.joinable()) serving_.join();
        // Waits for a script to return, and a script starts once a connection is accepted, so a
        // test that calls `serve_script` has to connect.
        for (auto& thread : scripted_) thread.join();
        if (listener_ >= 0) ::close(listener_);
    }

    // The service's own pipe server, serving until the test ends.
    void serve_pipe() {
        auto server = ipc::PipeServer::create(answer, *ipc::ServiceIdentity::current(ipc::IdentityMapping{}),
                                              std::string(PIPE), ipc::PipeSettings{settings_.runtime_dir, {}});
        ASSERT_TRUE(server.has_value()) << server.error().text();
        serving_ = std::thread([this, server = std::move(*server)]() mutable {
            const ipc::StopCheck stop = [this] { return stop_.load(); };
            while (!stop_) (void)server.serve_next(stop);
        });
    }

    // A socket of the test's own at the pipe's path; `script` gets each
    // accepted connection and closes it when it likes.
    void serve_script(std::function<void(int)> script) {
        fs::create_directories(settings_.runtime_dir);
        const auto path = *ipc::socket_path(PIPE, settings_.runtime_dir);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.native().copy(address.sun_path, sizeof address.sun_path - 1);
        // Bind and listen run before the thread starts: when this function returns a client can
        // already connect, and the kernel queues it until accept4 takes it.
        ASSERT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener_, 1), 0);
        scripted_.emplace_back([this, script = std::move(script)] {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) script(fd);
        });
    }

    std::expected<IpcClient, IpcError> connect(Duration wait = 2s) { return IpcClient::connect(PIPE, wait, settings_); }

    test::ScratchDir scratch_{"ipc"};
    ClientSettings settings_;
    std::atomic<bool> stop_ = false;
    std::thread serving_;
    // A test that needs a script's final result joins its thread early and removes it here,
    // because teardown joins whatever is left.
    std::vector<std::thread> scripted_;
    int listener_ = -1;
};

// Reads one request frame off `fd`, then leaves the connection to the caller.
void read_request(int fd) { (void)read_frame(fd, REQUEST_LIMIT); }

// Sends bytes until the peer stops taking them.
void send_bytes(int fd, const Bytes& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // MSG_NOSIGNAL turns a write to a closed peer into an error that ends the loop; without it
        // SIGPIPE would kill the test process.
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

TEST_F(ClientNetTest, RequestsAndRepliesRoundTripOverTheServicesPipe) {
    serve_pipe();
    auto client = connect();
    ASSERT_TRUE(client.has_value()) << client.error().text();

    const auto status = client->call(ClientRequest::status());
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(status->answered, Command::Status);
    // A status request is its command byte alone, so nothing is left to echo.
    EXPECT_EQ(status->body, (json{{"phase", "connected"}, {"sent", ""}}));

    // Several calls share the connection, one after the other.
    const auto prepare = client->call(ClientRequest::prepare(json{{"room_id", "r"}, {"mode", "auto"}}));
    ASSERT_TRUE(prepare.has_value()) << prepare.error().text();
    // The plan was given with room_id first; the JSON object keeps its keys sorted, so mode is
    // written first.
    EXPECT_EQ(prepare->body, (json{{"phase", "connected"}, {"sent", R"({"mode":"auto","room_id":"r"})"}}));

    const auto refused = client->call(ClientRequest::connect(json::object()));
    // A refusal from the service is still a successful call: the expected holds a Reply whose
    // `error` is set and whose `body` is empty.
    ASSERT_TRUE(refused.has_value()) << refused.error().text();
    EXPECT_EQ(refused->body, std::nullopt);
    ASSERT_TRUE(refused->error.has_value());
    EXPECT_EQ(refused->error->code, "already_connected");
    EXPECT_EQ(refused->error->message,
              "the session refused connect: a session is already connected; disconnect before connecting again "
              "(already_connected)");
}

TEST_F(ClientNetTest, APipeMadeWhileConnectWaitsIsOpened) {
    std::thread late([this] {
        std::this_thread::sleep_for(100ms);
        serve_pipe();
    });
    // Until the late thread runs there is no socket file, and that ENOENT is one of the failures
    // connect waits out.
    auto client = connect(3s);
    // Joined before the assertions, because a failed ASSERT returns at once and destroying a
    // joinable thread ends the process.
    late.join();
    ASSERT_TRUE(client.has_value()) << client.error().text();
    EXPECT_EQ(client->reply_timeout(), DEFAULT_REPLY_TIMEOUT);
    EXPECT_TRUE(client->call(ClientRequest::diagnostics()).has_value());
}

TEST_F(ClientNetTest, APipeNeverMadeIsUnreachableOnceTheWaitIsOver) {
    const auto start = Clock::now();
    auto client = connect(150ms);
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), IpcError::unreachable(std::string(PIPE) + ": No such file or directory (os error 2)"));
    // The lower bound shows that the whole wait was used; the upper one is loose to allow for a
    // slow machine.
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 2s);
}

TEST_F(ClientNetTest, OtherOpenFailuresAreNotWaitedOut) {
    // The runtime directory is a file: the open fails as "not a directory".
    std::ofstream(settings_.runtime_dir.string()) << "x";
    const auto start = Clock::now();
    auto client = connect(5s);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), IpcError::unreachable(std::string(PIPE) + ": Not a directory (os error 20)"));
    // ENOTDIR is not among the errors worth waiting for, so connect gives up long before its five
    // seconds.
    EXPECT_LT(Clock::now() - start, 1s);

    auto unnamed = IpcClient::connect("\\\\.\\pipe\\..", 5s, settings_);
    ASSERT_FALSE(unnamed.has_value());
    EXPECT_EQ(unnamed.error().kind, IpcError::Kind::Unreachable);
}

TEST_F(ClientNetTest, AServiceThatNeverAnswersTimesOutAndTheTimeoutIsPutBack) {
    // Reads two requests because the test sends two on this connection, then holds the socket
    // open: closing it would turn the timeout into a connection failure.
    serve_script([this](int fd) {
        read_request(fd);
        read_request(fd);
        while (!stop_) std::this_thread::sleep_for(5ms);
        ::close(fd);
    });
    auto client = connect();
    ASSERT_TRUE(client.has_value()) << client.error().text();
    const auto start = Clock::now();
    EXPECT_EQ(client->call_with_timeout(ClientRequest::status(), 200ms), std::unexpected(IpcError::timed_out(200ms)));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 2s);
    // The 200 ms applied to that one call, and the client's own timeout is unchanged afterwards.
    EXPECT_EQ(client->reply_timeout(), DEFAULT_REPLY_TIMEOUT);

    // A zero timeout gives up at once, after the request is on its way.
    const auto zero = client->call_with_timeout(ClientRequest::disconnect(), 0ms);
    EXPECT_EQ(zero, std::unexpected(IpcError::timed_out(0ms)));
    EXPECT_EQ(zero.error().text(), "the service did not answer within 0 ms");
}

TEST_F(ClientNetTest, AServiceThatClosesEarlyIsAConnectionFailure) {
    serve_script([](int fd) {
        read_request(fd);
        // The prefix promises nine payload bytes and two follow, so the reader meets the end of
        // the data seven bytes short.
        send_bytes(fd, Bytes{0, 0, 0, 9, 0, 3});  // a reply cut short
        ::close(fd);
    });
    auto client = connect();
    ASSERT_TRUE(client.has_value()) << client.error().text();
    EXPECT_EQ(client->call(ClientRequest::status()), std::unexpected(IpcError::connection("early eof")));
}

TEST_F(ClientNetTest, AReplyOverTheLimitIsRefused) {
    serve_script([](int fd) {
        read_request(fd);
        // The reported length is the payload's, 262,145 bytes, without the four bytes of prefix
        // that encode_frame adds.
        send_bytes(fd, ipc::encode_frame(Bytes(REPLY_LIMIT + 1, 0)));
        ::close(fd);
    });
    auto client = connect();
    ASSERT_TRUE(client.has_value()) << client.error().text();
    EXPECT_EQ(client->call(ClientRequest::status()),
              std::unexpected(IpcError::frame_too_large(REPLY_LIMIT + 1, REPLY_LIMIT)));
}

TEST_F(ClientNetTest, AnOversizedRequestIsNeverWritten) {
    std::atomic<std::size_t> received = 0;
    serve_script([&](int fd) {
        std::uint8_t buffer[64];
        // Counts until read returns 0, which happens when the client closes its end.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) received += static_cast<std::size_t>(n);
        ::close(fd);
    });
    {
        // The inner block destroys the client at its end; otherwise the script would keep reading
        // and the join below would never return.
        auto client = connect();
        ASSERT_TRUE(client.has_value()) << client.error().text();
        // The plan's text is 65,536 letters plus 8 characters of JSON around them; with the
        // command byte that makes 65,545 against a limit of 65,536.
        EXPECT_EQ(client->call(ClientRequest::prepare(json{{"k", std::string(REQUEST_LIMIT, 'x')}})).error().kind,
                  IpcError::Kind::FrameTooLarge);
    }
    // Joining first makes the count final and ends the thread while `received`, which it holds by
    // reference, still exists.
    scripted_.back().join();
    scripted_.pop_back();
    // Zero means that not even a length prefix went out before the size was refused.
    EXPECT_EQ(received.load(), 0u);
}

}  // namespace
}  // namespace korvitane::ipc_client
