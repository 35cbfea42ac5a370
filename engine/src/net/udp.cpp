#include <algorithm>
#include <cstring>

#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "engine/src/net/datagram.hpp"
#include "engine/src/net/quic.hpp"

namespace korvitane::net {

namespace {
// With this token a failed operation comes back as an error code in the awaited tuple instead of
// being thrown.
constexpr auto nothrow_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

bool would_block(std::error_code ec) {
    return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again;
}
}  // namespace

std::size_t UdpSocket::try_receive_many(std::span<ReceiveSlot> slots) {
    std::size_t filled = 0;
    for (ReceiveSlot& slot : slots) {
        auto got = try_receive(slot.buffer, slot.from);
        if (!got) break;
        slot.size = *got;
        slot.segment = 0;
        ++filled;
    }
    return filled;
}

std::size_t UdpSocket::send_many(const UdpAddress& to, std::span<const ByteView> datagrams) {
    std::size_t taken = 0;
    for (ByteView datagram : datagrams) {
        // Only would-block stops the loop; a datagram that fails otherwise counts as taken. If the
        // third of five would block, the result is 2 and the caller resumes at index 2.
        if (would_block(send_to(to, datagram))) break;
        ++taken;
    }
    return taken;
}

std::expected<std::shared_ptr<OwnedUdpSocket>, std::error_code> OwnedUdpSocket::bind(asio::io_context& io,
                                                                                    const UdpAddress& at) {
    asio::ip::udp::socket socket(io);
    std::error_code ec;
    socket.open(at.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so ec holds the first failure.
    if (!ec) socket.bind(at, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (!ec) ec = datagram::prepare(socket.native_handle());
    if (ec) return std::unexpected(ec);
    return std::make_shared<OwnedUdpSocket>(std::move(socket));
}

OwnedUdpSocket::OwnedUdpSocket(asio::ip::udp::socket socket)
    : socket_(std::move(socket)), fd_(socket_.native_handle()), joined_(datagram::accept_joined(fd_)) {}

std::expected<std::size_t, std::error_code> OwnedUdpSocket::read_one(std::span<std::uint8_t> buffer,
                                                                    UdpAddress& from) {
    if (rest_at_ < rest_.size()) {
        const std::size_t length = std::min(rest_segment_, rest_.size() - rest_at_);
        const std::size_t copied = std::min(length, buffer.size());
        std::memcpy(buffer.data(), rest_.data() + rest_at_, copied);
        rest_at_ += length;
        from = rest_from_;
        return copied;
    }
    if (!joined_) return datagram::receive_from(fd_, buffer, from);
    std::size_t segment = 0;
    auto got = datagram::receive_joined(fd_, buffer, from, segment);
    if (!got || segment == 0 || segment >= *got) return got;
    rest_.assign(buffer.begin() + static_cast<std::ptrdiff_t>(segment),
                 buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    rest_at_ = 0;
    rest_segment_ = segment;
    rest_from_ = from;
    return segment;
}

OwnedUdpSocket::~OwnedUdpSocket() = default;

asio::awaitable<std::expected<std::size_t, std::error_code>> OwnedUdpSocket::receive(std::span<std::uint8_t> buffer,
                                                                                    UdpAddress& from) {
    // Read here, not by the reactor: every read of the socket then happens on
    // the endpoint's strand or under its guard, in the order they take it.
    for (;;) {
        auto got = read_one(buffer, from);
        if (got || got.error() != std::errc::operation_would_block) co_return got;
        auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, nothrow_awaitable);
        if (ec) co_return std::unexpected(ec);
    }
}

std::expected<std::size_t, std::error_code> OwnedUdpSocket::try_receive(std::span<std::uint8_t> buffer,
                                                                       UdpAddress& from) {
    return read_one(buffer, from);
}

std::size_t OwnedUdpSocket::try_receive_many(std::span<ReceiveSlot> slots) {
    if (slots.empty()) return 0;
    if (rest_at_ >= rest_.size()) return read_many(slots);
    // What a joined read left goes first, as one joined slot of as many of
    // its datagrams as fit; the socket is read once it is all out.
    ReceiveSlot& first = slots.front();
    const std::size_t left = rest_.size() - rest_at_;
    std::size_t taken = std::min(left, first.buffer.size() / rest_segment_ * rest_segment_);
    if (taken == 0 && left <= first.buffer.size()) taken = left;
    first.from = rest_from_;
    if (taken == 0) {
        // A datagram longer than the slot reads as empty, as the system's would.
        rest_at_ += rest_segment_;
        first.size = 0;
        first.segment = 0;
    } else {
        std::memcpy(first.buffer.data(), rest_.data() + rest_at_, taken);
        first.size = taken;
        first.segment = rest_segment_;
        rest_at_ += taken;
    }
    if (rest_at_ < rest_.size()) return 1;
    rest_.clear();
    rest_at_ = 0;
    return 1 + read_many(slots.subspan(1));
}

std::size_t OwnedUdpSocket::read_many(std::span<ReceiveSlot> slots) {
    // A non-blocking batch read stops at the first datagram that is not
    // there yet: a short batch has emptied the socket.
    const std::size_t filled = datagram::receive_many(fd_, slots);
    drained_.store(filled < std::min(slots.size(), datagram::RECEIVE_MANY_LIMIT), std::memory_order_relaxed);
    return filled;
}

asio::awaitable<std::error_code> OwnedUdpSocket::wait_readable() {
    // Starting the wait asks the system afresh whether the socket is
    // readable, so a datagram that came after the read that emptied it is
    // not missed.
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, nothrow_awaitable);
    co_return ec;
}

std::size_t OwnedUdpSocket::send_many(const UdpAddress& to, std::span<const ByteView> datagrams) {
    return datagram::send_many(fd_, datagrams, to);
}

std::error_code OwnedUdpSocket::send_to(const UdpAddress& to, ByteView bytes) {
    // A plain sendto on the descriptor: safe from any thread while a receive
    // is pending, which an Asio socket object does not promise.
    auto sent = datagram::send_to(fd_, bytes, to);
    return sent ? std::error_code() : sent.error();
}

// Lets a sender that hit would-block sleep until the kernel has room. close() cancels this wait
// too, which then returns an error.
asio::awaitable<std::error_code> OwnedUdpSocket::wait_writable() {
    auto [ec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_write, nothrow_awaitable);
    co_return ec;
}

std::expected<UdpAddress, std::error_code> OwnedUdpSocket::local_address() const {
    std::error_code ec;
    auto at = socket_.local_endpoint(ec);
    if (ec) return std::unexpected(ec);
    return at;
}

int OwnedUdpSocket::ready_descriptor() const {
#ifdef _WIN32
    return -1;
#else
    return fd_;
#endif
}

void OwnedUdpSocket::close() {
    // Only the pending receive ends; the descriptor stays open until the
    // object goes, so a concurrent sender never writes to a reused one.
    std::error_code ec;
    socket_.cancel(ec);
}

}  // namespace korvitane::net
