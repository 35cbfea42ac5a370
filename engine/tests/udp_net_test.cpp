/*
 * Runs the UDP socket that STUN and QUIC share against a real client socket on loopback. The
 * client sends to the shared socket, try_recv hands QUIC datagrams to its caller and moves STUN
 * ones to a queue, and the StunReceiver reads that queue through try_take or recv_stun. A STUN
 * datagram therefore reaches the queue here after some call to try_recv has read it off the
 * socket. Sends go the other way, through try_send or the send_to coroutine, and both add to the
 * same counter. Coroutines are driven to their end by `run`.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <future>
#include <thread>

#include "engine/src/path/udp.hpp"

namespace korvitane::udp {
namespace {

using namespace std::chrono_literals;
const Endpoint kLoopbackAnyPort(asio::ip::make_address("127.0.0.1"), 0);

// True when poll reports the descriptor within `ms`; a timeout (0) and a failed call (-1) both
// read as false.
bool wait_readable(int fd, int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// The size must be at least 8, because the cookie is written to bytes 4 to 7 without a check.
Bytes stun_like(std::size_t size) {
    Bytes bytes(size, 0xAB);
    bytes[0] = 0x00;
    bytes[1] = 0x01;
    std::copy(kStunMagicCookie.begin(), kStunMagicCookie.end(), bytes.begin() + 4);
    return bytes;
}

// 0xC1 has its two top bits set, as a QUIC long header does, while a STUN message has them clear.
Bytes quic_like(std::size_t size) { return Bytes(size, 0xC1); }

template <class T>
T run(asio::io_context& io, asio::awaitable<T> work) {
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    // An earlier run that ran out of work leaves the context stopped, and run_for would then
    // return at once without starting the coroutine.
    io.restart();
    io.run_for(5s);
    // The future is completed from asio's system executor, so give it a moment.
    if (done.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the coroutine did not finish";
        // get() on an unfinished coroutine would block for good, and there is no T to return
        // instead.
        std::abort();
    }
    return done.get();
}

// Each test gets a fresh socket pair and counters at zero. `io` is declared first so that it is
// destroyed last, after the sockets that use it.
struct SharedSocketFixture : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<SharedUdpSocket> shared;
    StunReceiver stun;
    Endpoint shared_at;
    asio::ip::udp::socket client{io, kLoopbackAnyPort};

    void SetUp() override {
        auto bound = SharedUdpSocket::bind(io, kLoopbackAnyPort);
        ASSERT_TRUE(bound.has_value()) << bound.error().message();
        shared = bound->first;
        stun = std::move(bound->second);
        shared_at = shared->local_addr().value();
    }
    void from_client(const Bytes& bytes) { client.send_to(asio::buffer(bytes), shared_at); }
    // The result of the wait is ignored on purpose of the flow: if nothing comes, try_recv reports
    // its own error to the test.
    std::expected<Received, std::error_code> recv(std::span<std::uint8_t> buffer) {
        wait_readable(shared->native_handle());
        return shared->try_recv(buffer);
    }
};

TEST_F(SharedSocketFixture, BindsWhereAskedAndRefusesABusyPort) {
    EXPECT_NE(shared_at.port(), 0);
    EXPECT_EQ(shared_at.address().to_string(), "127.0.0.1");
    // `shared_at` holds the port the system chose, so this bind asks for one that is already
    // taken.
    auto again = SharedUdpSocket::bind(io, shared_at);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), std::errc::address_in_use);
}

TEST_F(SharedSocketFixture, StunGoesToItsQueueAndTheReceiveGoesOnToQuic) {
    from_client(stun_like(20));
    from_client(quic_like(100));
    // Keeps the cookie but is one byte short of the 20-byte STUN header, so it has to come out on
    // the QUIC side.
    Bytes cookie_but_short = stun_like(20);
    cookie_but_short.resize(19);
    from_client(cookie_but_short);

    Bytes buffer(2048);
    // The STUN datagram was sent first, so a single try_recv has to queue it and go on to the
    // 100-byte one.
    auto first = recv(buffer);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->size, 100u);
    EXPECT_EQ(first->from, client.local_endpoint());
    EXPECT_EQ(buffer[0], 0xC1);

    auto second = recv(buffer);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->size, 19u);

    // Calls try_recv directly, since the fixture's recv would first wait two seconds for a
    // datagram that is not coming.
    auto none = shared->try_recv(buffer);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), std::errc::operation_would_block);

    auto queued = stun.try_take();
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(queued->bytes, stun_like(20));
    EXPECT_EQ(queued->from, client.local_endpoint());
    EXPECT_FALSE(stun.try_take().has_value());

    EXPECT_EQ(shared->counters().quic_received, 2u);
    EXPECT_EQ(shared->counters().stun_received, 1u);
}

TEST_F(SharedSocketFixture, WithoutAStunReaderStunIsCountedAndDropped) {
    // Replacing the receiver destroys the one bound to the socket, which leaves the STUN queue
    // without a reader.
    stun = StunReceiver{};
    from_client(stun_like(32));
    from_client(quic_like(60));
    Bytes buffer(2048);
    auto got = recv(buffer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size, 60u);
    EXPECT_EQ(shared->counters().stun_received, 1u);
    EXPECT_EQ(shared->counters().quic_received, 1u);
}

TEST_F(SharedSocketFixture, AReceiveWithoutABufferFailsAndLeavesTheDatagram) {
    from_client(quic_like(10));
    ASSERT_TRUE(wait_readable(shared->native_handle()));
    auto refused = shared->try_recv({});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), std::errc::invalid_argument);
    EXPECT_EQ(refused.error().message(), "a receive was asked for with no buffer");

    // The refused call must not have consumed the datagram, so the same 10 bytes are read now.
    Bytes buffer(64);
    auto got = shared->try_recv(buffer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size, 10u);
}

TEST_F(SharedSocketFixture, QuicSendsLeaveWholeAndAreCounted) {
    // try_send returns an error code, so false means success.
    ASSERT_FALSE(shared->try_send(client.local_endpoint(), quic_like(1200)));
    ASSERT_TRUE(wait_readable(client.native_handle()));
    Bytes buffer(2048);
    Endpoint from;
    EXPECT_EQ(client.receive_from(asio::buffer(buffer), from), 1200u);
    EXPECT_EQ(from, shared_at);
    EXPECT_EQ(shared->counters().sent, 1u);
}

TEST_F(SharedSocketFixture, StunSendReachesTheServerAndIsCountedOnce) {
    const Bytes request = stun_like(20);
    auto sent = run(io, shared->send_to(request, client.local_endpoint()));
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    EXPECT_EQ(*sent, 20u);
    EXPECT_EQ(shared->counters().sent, 1u);
    ASSERT_TRUE(wait_readable(client.native_handle()));
    Bytes buffer(64);
    Endpoint from;
    EXPECT_EQ(client.receive_from(asio::buffer(buffer), from), 20u);
}

TEST_F(SharedSocketFixture, StunReceiveTimesOutWakesForADatagramAndEndsWhenClosed) {
    const Instant began = Clock::now();
    auto nothing = run(io, SharedUdpSocket::recv_stun(stun, 60ms));
    EXPECT_TRUE(std::holds_alternative<RecvStunTimedOut>(nothing));
    // Only the lower bound is checked, because a busy machine may wake the wait late.
    EXPECT_GE(Clock::now() - began, 60ms);

    // The answer arrives while the STUN side waits on a runtime of its own.
    asio::io_context stun_io;
    // recv_stun waits on the queue and does not read the socket, so another thread has to call
    // try_recv. The 30 ms delay lets the wait begin first.
    std::thread quic_side([&] {
        std::this_thread::sleep_for(30ms);
        from_client(stun_like(24));
        Bytes buffer(2048);
        wait_readable(shared->native_handle());
        (void)shared->try_recv(buffer);
    });
    auto answer = run(stun_io, SharedUdpSocket::recv_stun(stun, 3s));
    // Joined before the next ASSERT, which could leave the test and destroy a running thread,
    // ending the process.
    quic_side.join();
    ASSERT_TRUE(std::holds_alternative<StunDatagram>(answer));
    EXPECT_EQ(std::get<StunDatagram>(answer).bytes.size(), 24u);

    // With the socket gone nothing can fill the queue, so the wait ends as closed and not as a
    // timeout after 3 s.
    shared.reset();
    auto closed = run(stun_io, SharedUdpSocket::recv_stun(stun, 3s));
    EXPECT_TRUE(std::holds_alternative<RecvStunClosed>(closed));
}

TEST_F(SharedSocketFixture, DebugFormNamesTheFieldsAndCounters) {
    const std::string text = shared->debug_string();
    for (const char* part : {"SharedUdpSocket", "io:", "stun_tx:", "SharedSocketCounters", "quic_received: 0",
                             "stun_received: 0", "sent: 0"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
}

}  // namespace
}  // namespace korvitane::udp
