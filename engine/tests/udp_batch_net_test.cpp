// Batches of datagrams through the QUIC layer's sockets: one sendmmsg /
// recvmmsg on the endpoint's own socket, one datagram at a time on a socket
// that only has the plain calls (the shared STUN socket's QUIC view).
#ifdef __linux__
#include <netinet/udp.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "engine/src/net/datagram.hpp"
#include "engine/src/net/quic.hpp"
#include "engine/src/path/udp.hpp"

namespace korvitane::net {
namespace {

// Port 0 lets the system pick a free port for each socket, so the tests read the real address back
// from the bound socket.
const UdpAddress kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// The next datagram on a non-blocking receiver, waited for a few seconds at most.
std::optional<std::size_t> receive_bounded(asio::ip::udp::socket& receiver, Bytes& buffer, UdpAddress& from) {
    // 250 looks 20 ms apart bound the wait at about five seconds. Any receive error, not just
    // would-block, counts as nothing yet and leads to another look.
    for (int look = 0; look < 250; ++look) {
        std::error_code ec;
        const std::size_t got = receiver.receive_from(asio::buffer(buffer), from, 0, ec);
        if (!ec) return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Size and fill both follow n, so a lost, swapped or cut datagram shows in the comparison. For n =
// 17 the size is 1 + 629 % 600 = 30 bytes, each holding 17; sizes stay between 1 and 600.
Bytes numbered(std::size_t n) {
    Bytes bytes(1 + (n * 37) % 600, static_cast<std::uint8_t>(n));
    return bytes;
}

using Maker = std::function<std::shared_ptr<UdpSocket>(asio::io_context&)>;

// The tests that loop over this list hold both kinds of socket to the same behaviour. The list is
// built on the first call and shared by reference afterwards.
const std::vector<std::pair<std::string, Maker>>& makers() {
    static const std::vector<std::pair<std::string, Maker>> all{
        {"own socket",
         [](asio::io_context& io) -> std::shared_ptr<UdpSocket> {
             auto bound = OwnedUdpSocket::bind(io, kLoopback);
             expect_invariant(bound.has_value(), "a loopback socket binds");
             return *bound;
         }},
        {"shared socket",
         [](asio::io_context& io) {
             // Only the socket half of the pair is used; the STUN receiver in the other half goes
             // away with `bound`. That suits these tests, whose payloads repeat one byte value and
             // so cannot carry the STUN cookie.
             auto bound = udp::SharedUdpSocket::bind(io, kLoopback);
             expect_invariant(bound.has_value(), "a loopback socket binds");
             return udp::SharedUdpSocket::for_quic(bound->first);
         }},
    };
    return all;
}

// One slot over each buffer of `room`.
std::vector<ReceiveSlot> slots_over(std::vector<Bytes>& room) {
    // The slots refer to the buffers in `room` and do not own them, so `room` must outlive the
    // slots and its buffers must not be resized meanwhile.
    std::vector<ReceiveSlot> slots(room.size());
    for (std::size_t i = 0; i < room.size(); ++i) slots[i].buffer = room[i];
    return slots;
}

// Loopback queues each datagram as it is sent; a bounded look covers a slow scheduler.
std::size_t receive_waiting(UdpSocket& socket, std::span<ReceiveSlot> slots) {
    // Returns the first non-zero count and does not gather across calls; zero after about two
    // seconds means nothing came.
    for (int look = 0; look < 100; ++look) {
        if (std::size_t filled = socket.try_receive_many(slots)) return filled;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Only the first `size` bytes came from the datagram; the rest of the buffer still holds its
// initial filling.
Bytes in_slot(const std::vector<Bytes>& room, const std::vector<ReceiveSlot>& slots, std::size_t i) {
    return Bytes(room[i].begin(), room[i].begin() + static_cast<std::ptrdiff_t>(slots[i].size));
}

// Each of `sent` arrives at `receiver` in order, whole, from `sender`.
void expect_arrivals(asio::ip::udp::socket& receiver, const std::vector<Bytes>& sent, const UdpAddress& sender) {
    Bytes buffer(70000);
    for (std::size_t n = 0; n < sent.size(); ++n) {
        UdpAddress from;
        const auto got = receive_bounded(receiver, buffer, from);
        ASSERT_TRUE(got.has_value()) << n;
        ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got)), sent[n]) << n;
        EXPECT_EQ(from, sender) << n;
    }
}

TEST(UdpBatch, SendManyHandsOverEveryDatagramInOrder) {
    for (const auto& [name, make] : makers()) {
        SCOPED_TRACE(name);
        asio::io_context io;
        auto socket = make(io);
        asio::ip::udp::socket receiver(io, kLoopback);
        receiver.non_blocking(true);
        std::vector<Bytes> sent;
        std::vector<ByteView> views;
        // More than one system call takes, and few enough for the receiver's buffer.
        for (std::size_t n = 0; n < 70; ++n) sent.push_back(numbered(n));
        for (const Bytes& b : sent) views.emplace_back(b);
        EXPECT_EQ(socket->send_many(receiver.local_endpoint(), views), sent.size());
        expect_arrivals(receiver, sent, socket->local_address().value());
    }
}

// Sends `lengths` (datagram n filled with n) through the socket's own batch
// send and checks each arrives once, whole and in order.
void expect_batch_arrives(asio::ip::udp::socket& sender, const std::vector<std::size_t>& lengths) {
    asio::ip::udp::socket receiver(sender.get_executor(), kLoopback);
    receiver.non_blocking(true);
    std::vector<Bytes> sent;
    for (std::size_t n = 0; n < lengths.size(); ++n) sent.emplace_back(lengths[n], static_cast<std::uint8_t>(n));
    std::vector<ByteView> views(sent.begin(), sent.end());
    EXPECT_EQ(datagram::send_many(sender.native_handle(), views, receiver.local_endpoint()), sent.size());
    expect_arrivals(receiver, sent, sender.local_endpoint());
    Bytes buffer(16);
    UdpAddress from;
    std::error_code ec;
    (void)receiver.receive_from(asio::buffer(buffer), from, 0, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "a datagram arrived twice";
}

// Runs of one length leave as one segmented message each; what arrives is
// still the datagrams as they were handed over.
std::vector<std::pair<std::string, std::vector<std::size_t>>> batch_cases() {
    std::vector<std::pair<std::string, std::vector<std::size_t>>> cases{
        {"a run with a shorter last", {800, 800, 799, 800, 800, 12}},
        {"a longer one ends a run", {500, 800, 800, 300, 300}},
        {"empty datagrams stand alone", {0, 0, 5, 5, 0, 5}},
        {"lengths all different", {1, 2, 3, 4, 5, 6, 7}},
    };
    // Past the segments one message carries, and past its bytes.
    cases.emplace_back("a run longer than one message", std::vector<std::size_t>(70, 700));
    cases.emplace_back("a run of more bytes than one message", std::vector<std::size_t>(60, 1200));
    return cases;
}

TEST(UdpBatch, RunsOfOneLengthArriveAsTheDatagramsTheyWere) {
    for (const auto& [name, lengths] : batch_cases()) {
        SCOPED_TRACE(name);
        asio::io_context io;
        asio::ip::udp::socket sender(io, kLoopback);
        expect_batch_arrives(sender, lengths);
    }
}

#ifdef __linux__
TEST(UdpBatch, ASocketThatRefusesSegmentedSendsStillSendsEveryDatagram) {
    asio::io_context io;
    asio::ip::udp::socket sender(io, kLoopback);
    // Without checksums the system refuses a segmented send.
    const int no_check = 1;
    ASSERT_EQ(::setsockopt(sender.native_handle(), SOL_SOCKET, SO_NO_CHECK, &no_check, sizeof no_check), 0);
    expect_batch_arrives(sender, {800, 800, 800, 800, 300, 900});
    // And goes on without them.
    expect_batch_arrives(sender, std::vector<std::size_t>(10, 600));
}
#endif

TEST(UdpBatch, ADatagramTheSystemRefusesCountsAsTakenAndTheRestGoOn) {
    for (const auto& [name, make] : makers()) {
        SCOPED_TRACE(name);
        asio::io_context io;
        auto socket = make(io);
        // An IPv4 socket cannot send to an IPv6 address: each is refused at once.
        const UdpAddress unreachable(asio::ip::make_address("::1"), 9);
        const Bytes one(10, 1);
        const std::vector<ByteView> views(5, ByteView(one));
        // The count is of datagrams dealt with, not delivered: all five are refused, and the
        // result is still 5.
        EXPECT_EQ(socket->send_many(unreachable, views), views.size());
    }
}

TEST(UdpBatch, ReceiveManyFillsOneSlotPerWaitingDatagram) {
    for (const auto& [name, make] : makers()) {
        SCOPED_TRACE(name);
        asio::io_context io;
        auto socket = make(io);
        asio::ip::udp::socket client(io, kLoopback);
        // The 64-byte datagram exactly fills its slot and must still arrive whole.
        const std::vector<Bytes> sent{Bytes(10, 1), Bytes(64, 2), Bytes(1, 3), Bytes(33, 4)};
        for (const Bytes& b : sent) client.send_to(asio::buffer(b), socket->local_address().value());

        // Eight slots for four datagrams, so the count has to come from what was waiting and not
        // from the number of slots.
        std::vector<Bytes> room(8, Bytes(64));
        auto slots = slots_over(room);
        ASSERT_EQ(receive_waiting(*socket, slots), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(in_slot(room, slots, i), sent[i]) << i;
            EXPECT_EQ(slots[i].from, client.local_endpoint()) << i;
        }
        EXPECT_EQ(socket->try_receive_many(slots), 0u) << "nothing is left waiting";
    }
}

// The endpoint waits without reading on a socket its last batch emptied: a
// full batch must not count as emptied, and a datagram that came between the
// emptying read and the wait must end the wait.
TEST(UdpBatch, OnTheOwnSocketOnlyAShortBatchCountsAsEmptiedAndTheWaitSeesWhatCameSince) {
    asio::io_context io;
    auto bound = OwnedUdpSocket::bind(io, kLoopback);
    ASSERT_TRUE(bound.has_value());
    OwnedUdpSocket& socket = **bound;
    asio::ip::udp::socket client(io, kLoopback);
    const UdpAddress to = socket.local_address().value();
    EXPECT_FALSE(socket.drained()) << "nothing read yet";

    std::vector<Bytes> room(2, Bytes(64));
    auto slots = slots_over(room);
    for (int i = 0; i < 2; ++i) client.send_to(asio::buffer(Bytes(10, 1)), to);
    ASSERT_EQ(receive_waiting(socket, slots), 2u);
    EXPECT_FALSE(socket.drained()) << "a full batch may have left more";
    EXPECT_EQ(socket.try_receive_many(slots), 0u);
    EXPECT_TRUE(socket.drained());

    // Each round: a wait begun on the emptied socket ends once a datagram is
    // there, whether it came before the wait began or while it waited.
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "came before the wait" : "came during the wait");
        if (before) client.send_to(asio::buffer(Bytes(10, 2)), to);
        std::optional<std::error_code> ended;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { ended = co_await socket.wait_readable(); }, asio::detached);
        if (!before) {
            io.restart();
            io.run_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(ended.has_value()) << "nothing to read yet";
            client.send_to(asio::buffer(Bytes(10, 2)), to);
        }
        for (int look = 0; look < 100 && !ended; ++look) {
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(ended.has_value());
        EXPECT_FALSE(*ended);
        ASSERT_EQ(receive_waiting(socket, slots), 1u);
        EXPECT_TRUE(socket.drained());
    }
}

TEST(UdpBatch, OnTheOwnSocketADatagramLongerThanItsSlotReadsAsEmpty) {
    asio::io_context io;
    auto bound = OwnedUdpSocket::bind(io, kLoopback);
    ASSERT_TRUE(bound.has_value());
    asio::ip::udp::socket client(io, kLoopback);
    const std::vector<Bytes> sent{Bytes(10, 1), Bytes(100, 2), Bytes(20, 3)};
    for (const Bytes& b : sent) client.send_to(asio::buffer(b), (*bound)->local_address().value());
    std::vector<Bytes> room(4, Bytes(64));
    auto slots = slots_over(room);
    // The 100-byte datagram does not fit its 64-byte slot but still uses it up, so it is counted
    // and its neighbours keep their places in slots 0 and 2.
    ASSERT_EQ(receive_waiting(**bound, slots), 3u);
    EXPECT_EQ(in_slot(room, slots, 0), sent[0]);
    EXPECT_EQ(slots[1].size, 0u);
    EXPECT_EQ(in_slot(room, slots, 2), sent[2]);
}

TEST(UdpBatch, AJoinedReadSplitsIntoItsDatagrams) {
    struct Case {
        std::size_t size, segment;
        std::vector<std::size_t> lengths;
    };
    const std::vector<Case> cases{
        {700, 0, {700}},               // one datagram
        {700, 700, {700}},             // a run of one
        {700, 900, {700}},             // a segment past the bytes
        {900, 300, {300, 300, 300}},   // whole segments
        {750, 300, {300, 300, 150}},   // a shorter last
        {301, 300, {300, 1}},
    };
    Bytes bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " bytes of " << c.segment);
        ReceiveSlot slot{.buffer = bytes, .from = {}, .size = c.size, .segment = c.segment};
        std::vector<std::size_t> lengths;
        std::size_t at = 0;
        for_each_datagram(slot, [&](std::span<const std::uint8_t> datagram) {
            EXPECT_EQ(datagram.data(), bytes.data() + at) << "in order, over the slot's own bytes";
            at += datagram.size();
            lengths.push_back(datagram.size());
        });
        EXPECT_EQ(lengths, c.lengths);
    }
}

#ifdef __linux__
// A run of datagrams sent as one segmented message, which the own socket asks
// the system to hand over joined, and one plain datagram after it: each way
// of reading gives every datagram once, whole and in order.
TEST(UdpBatch, TheOwnSocketHandsOutAJoinedRunAsItsDatagramsWhicheverWayItIsRead) {
    const std::vector<Bytes> sent{Bytes(300, 1), Bytes(300, 2), Bytes(300, 3), Bytes(120, 4), Bytes(50, 5)};
    enum class Read { Many, OneThenMany, OneByOne, SmallSlots };
    for (Read way : {Read::Many, Read::OneThenMany, Read::OneByOne, Read::SmallSlots}) {
        SCOPED_TRACE(static_cast<int>(way));
        asio::io_context io;
        auto bound = OwnedUdpSocket::bind(io, kLoopback);
        ASSERT_TRUE(bound.has_value());
        OwnedUdpSocket& socket = **bound;
        asio::ip::udp::socket client(io, kLoopback);
        const UdpAddress to = socket.local_address().value();

        Bytes run;
        for (std::size_t i = 0; i < 4; ++i) run.insert(run.end(), sent[i].begin(), sent[i].end());
        iovec piece{run.data(), run.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr message{};
        message.msg_name = const_cast<sockaddr*>(to.data());
        message.msg_namelen = static_cast<socklen_t>(to.size());
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const std::uint16_t segment = 300;
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        ASSERT_EQ(::sendmsg(client.native_handle(), &message, 0), static_cast<ssize_t>(run.size()));
        client.send_to(asio::buffer(sent[4]), to);

        std::vector<Bytes> got;
        auto one = [&] {
            Bytes buffer(UDP_RECEIVE_BUFFER);
            UdpAddress from;
            for (int look = 0; look < 100; ++look) {
                if (auto n = socket.try_receive(buffer, from)) {
                    EXPECT_EQ(from, client.local_endpoint());
                    got.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ADD_FAILURE() << "nothing arrived";
        };
        auto many = [&](std::size_t slot_size) {
            std::vector<Bytes> room(8, Bytes(slot_size));
            auto slots = slots_over(room);
            const std::size_t filled = receive_waiting(socket, slots);
            if (filled == 0) ADD_FAILURE() << "nothing arrived";
            for (std::size_t i = 0; i < filled; ++i) {
                EXPECT_EQ(slots[i].from, client.local_endpoint());
                if (slots[i].size == 0) got.emplace_back();
                for_each_datagram(slots[i], [&](std::span<const std::uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
            }
        };
        switch (way) {
            case Read::Many: while (got.size() < sent.size() && !::testing::Test::HasFailure()) many(UDP_RECEIVE_BUFFER); break;
            case Read::OneThenMany:
                one();
                while (got.size() < sent.size() && !::testing::Test::HasFailure()) many(UDP_RECEIVE_BUFFER);
                break;
            case Read::OneByOne: for (std::size_t i = 0; i < sent.size(); ++i) one(); break;
            case Read::SmallSlots:
                // A slot takes the whole datagrams of a joined read that fit.
                one();
                while (got.size() < sent.size() && !::testing::Test::HasFailure()) many(650);
                break;
        }
        EXPECT_EQ(got, sent);
        std::vector<Bytes> room(2, Bytes(64));
        auto slots = slots_over(room);
        EXPECT_EQ(socket.try_receive_many(slots), 0u) << "nothing is handed out twice";
    }
}
#endif

}  // namespace
}  // namespace korvitane::net
