#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "networkd/src/ipc/dispatch.hpp"
#include "networkd/tests/support/pipe_client.hpp"
#include "networkd/tests/support/session_fakes.hpp"

namespace korvitane::ipc {
namespace {

class ServeConnection : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        connection_.assign(asio::local::stream_protocol(), ends[0]);
        client_ = ends[1];
    }
    void TearDown() override {
        if (client_ >= 0) ::close(client_);
    }

    Bytes expected_reply(ByteView payload) { return handle_frame(*session_, payload); }

    test::SessionFakes fakes_;
    std::shared_ptr<room::Session> session_ = room::Session::create(fakes_.settings());
    FrameHandler handler_ = session_handler(session_);
    asio::io_context runtime_{1};
    Connection connection_{runtime_};
    int client_ = -1;
    // Bounds every wait should the service hang.
    Instant give_up_ = Clock::now() + std::chrono::seconds(20);
    StopCheck stop_ = [this] { return Clock::now() > give_up_; };
};

TEST_F(ServeConnection, RequestsAreAnsweredInOrderAndABadFrameDoesNotEndTheConnection) {
    std::vector<std::optional<Bytes>> replies;
    // serve_connection blocks until the connection ends, so the caller needs its own thread.
    // Shutting down the write side is what lets the loop finish.
    std::thread caller([&] {
        replies.push_back(test::exchange(client_, Bytes{3}));
        replies.push_back(test::exchange(client_, Bytes(REQUEST_LIMIT + 1, 3)));  // read off, then refused
        replies.push_back(test::exchange(client_, Bytes{}));
        replies.push_back(test::exchange(client_, Bytes{5}));
        ::shutdown(client_, SHUT_WR);
    });
    auto answered = serve_connection(connection_, handler_, stop_);
    caller.join();
    ASSERT_TRUE(answered.has_value()) << answered.error().text();
    // The refused oversize frame is not counted as answered.
    EXPECT_EQ(*answered, 3u);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0], expected_reply(Bytes{3}));
    EXPECT_EQ(replies[1], error_response(NO_COMMAND, ProtocolError::frame_too_large(REQUEST_LIMIT + 1, REQUEST_LIMIT)));
    EXPECT_EQ(replies[2], expected_reply(Bytes{}));
    EXPECT_EQ(replies[3], expected_reply(Bytes{5}));
}

TEST_F(ServeConnection, ACallerGoneBeforeItsReplyAndAFrameCutShortEndTheConnection) {
    // The request is already in the socket buffer when the client closes, so it is still read
    // whole and the failure comes only with the reply.
    ASSERT_TRUE(test::send_frame(client_, Bytes{3}));
    ::close(std::exchange(client_, -1));
    auto gone = serve_connection(connection_, handler_, stop_);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, ProtocolError::Kind::CallerGone);
    EXPECT_FALSE(ends_serving(gone.error()));

    connection_.close();
    // A fresh pair is made by hand. connection_ has to be closed first, since assign fails on an
    // open socket.
    SetUp();
    ASSERT_TRUE(test::send_bytes(client_, Bytes{0, 0, 0, 10, 3}));  // nine bytes short
    ::close(std::exchange(client_, -1));
    auto cut = serve_connection(connection_, handler_, stop_);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, ProtocolError::Kind::Io);
    EXPECT_TRUE(cut.error().text().starts_with("pipe i/o failed: the frame was cut short: ")) << cut.error().text();
}

}  // namespace
}  // namespace korvitane::ipc
