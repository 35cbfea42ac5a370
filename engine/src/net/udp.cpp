#include <sys/socket.h>

#include <algorithm>
#include <array>

#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "engine/src/net/quic.hpp"

namespace korvitane::net {

namespace {
constexpr auto nothrow_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
// Datagrams one recvmmsg / sendmmsg call takes at most.
constexpr std::size_t MMSG_BATCH = 64;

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
        ++filled;
    }
    return filled;
}

std::size_t UdpSocket::send_many(const UdpAddress& to, std::span<const ByteView> datagrams) {
    std::size_t taken = 0;
    for (ByteView datagram : datagrams) {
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
    if (!ec) socket.bind(at, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return std::unexpected(ec);
    return std::make_shared<OwnedUdpSocket>(std::move(socket));
}

OwnedUdpSocket::OwnedUdpSocket(asio::ip::udp::socket socket)
    : socket_(std::move(socket)), fd_(socket_.native_handle()) {}

OwnedUdpSocket::~OwnedUdpSocket() = default;

asio::awaitable<std::expected<std::size_t, std::error_code>> OwnedUdpSocket::receive(std::span<std::uint8_t> buffer,
                                                                                    UdpAddress& from) {
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                                                       nothrow_awaitable);
    if (ec) co_return std::unexpected(ec);
    co_return n;
}

std::expected<std::size_t, std::error_code> OwnedUdpSocket::try_receive(std::span<std::uint8_t> buffer,
                                                                       UdpAddress& from) {
    for (;;) {
        socklen_t length = static_cast<socklen_t>(from.capacity());
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, from.data(), &length);
        if (n >= 0) {
            from.resize(length);
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::unexpected(std::make_error_code(std::errc::operation_would_block));
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
}

std::size_t OwnedUdpSocket::try_receive_many(std::span<ReceiveSlot> slots) {
    const std::size_t count = std::min(slots.size(), MMSG_BATCH);
    std::array<mmsghdr, MMSG_BATCH> messages{};
    std::array<iovec, MMSG_BATCH> pieces{};
    for (std::size_t i = 0; i < count; ++i) {
        pieces[i] = iovec{slots[i].buffer.data(), slots[i].buffer.size()};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = slots[i].from.data();
        messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots[i].from.capacity());
    }
    for (;;) {
        const int n = ::recvmmsg(fd_, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        for (int i = 0; i < n; ++i) {
            slots[i].from.resize(messages[i].msg_hdr.msg_namelen);
            // A datagram longer than its slot was cut: it reads as empty, which nobody takes.
            slots[i].size = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : messages[i].msg_len;
        }
        return static_cast<std::size_t>(n);
    }
}

std::size_t OwnedUdpSocket::send_many(const UdpAddress& to, std::span<const ByteView> datagrams) {
    std::size_t taken = 0;
    while (taken < datagrams.size()) {
        const std::size_t count = std::min(datagrams.size() - taken, MMSG_BATCH);
        std::array<mmsghdr, MMSG_BATCH> messages{};
        std::array<iovec, MMSG_BATCH> pieces{};
        for (std::size_t i = 0; i < count; ++i) {
            const ByteView d = datagrams[taken + i];
            pieces[i] = iovec{const_cast<std::uint8_t*>(d.data()), d.size()};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
            messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
        }
        const int n = ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Refused outright (no route, say): that datagram is lost, as with send_to.
        ++taken;
    }
    return taken;
}

std::error_code OwnedUdpSocket::send_to(const UdpAddress& to, ByteView bytes) {
    // A plain sendto on the descriptor: safe from any thread while a receive
    // is pending, which an Asio socket object does not promise.
    for (;;) {
        const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT, to.data(),
                                   static_cast<socklen_t>(to.size()));
        if (n >= 0) return {};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::make_error_code(std::errc::operation_would_block);
        return {errno, std::system_category()};
    }
}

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

void OwnedUdpSocket::close() {
    // Only the pending receive ends; the descriptor stays open until the
    // object goes, so a concurrent sender never writes to a reused one.
    std::error_code ec;
    socket_.cancel(ec);
}

}  // namespace korvitane::net
