/*
 * Wraps Winsock datagram calls so that each failure comes back as an error code, or ends or marks
 * a batch. A socket goes through prepare first, because the batch loops stop when a call would
 * block and would hang on a blocking socket. The batch calls loop over the single ones, one system
 * call per datagram, and no datagrams are joined here, so segment is 0 throughout.
 */
#include "engine/src/net/datagram.hpp"

#include <winsock2.h>
#include <mswsock.h>

namespace korvitane::net::datagram {

namespace {

std::error_code last_error() {
    const int code = ::WSAGetLastError();
    // Mapped to the generic code that send_many compares against. Other codes keep the system
    // category, which receive_many checks before reading the raw value.
    if (code == WSAEWOULDBLOCK) return std::make_error_code(std::errc::operation_would_block);
    return {code, std::system_category()};
}

}  // namespace

std::error_code prepare(Handle socket) {
    u_long on = 1;
    if (::ioctlsocket(socket, FIONBIO, &on) != 0) return last_error();
    // Windows reports an ICMP port unreachable for an earlier send as a
    // failed receive on an unconnected socket, which would end a receive
    // loop over one peer that went away; other systems drop it.
    BOOL report = FALSE;
    DWORD returned = 0;
    if (::WSAIoctl(socket, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr) != 0)
        return last_error();
    return {};
}

std::expected<std::size_t, std::error_code> send_to(Handle socket, ByteView bytes, const Address& to) {
    const int n = ::sendto(socket, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
                           to.data(), static_cast<int>(to.size()));
    if (n == SOCKET_ERROR) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::error_code> receive_from(Handle socket, std::span<std::uint8_t> buffer,
                                                         Address& from) {
    // In: the room for the address. Out: the length written, which from takes on only after a
    // successful receive.
    int length = static_cast<int>(from.capacity());
    const int n = ::recvfrom(socket, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                             from.data(), &length);
    if (n == SOCKET_ERROR) return std::unexpected(last_error());
    from.resize(static_cast<std::size_t>(length));
    return static_cast<std::size_t>(n);
}

bool accept_joined(Handle) { return false; }

std::expected<std::size_t, std::error_code> receive_joined(Handle socket, std::span<std::uint8_t> buffer,
                                                           Address& from, std::size_t& segment) {
    segment = 0;
    return receive_from(socket, buffer, from);
}

std::size_t receive_many(Handle socket, std::span<ReceiveSlot> slots) {
    std::size_t filled = 0;
    for (ReceiveSlot& slot : slots) {
        auto got = receive_from(socket, slot.buffer, slot.from);
        // A datagram larger than its buffer has still been taken off the queue, so it fills a slot
        // with size 0 and reading goes on. With three waiting and the second too large, the result
        // is 3 and slots[1].size is 0.
        if (!got && got.error().value() == WSAEMSGSIZE && got.error().category() == std::system_category()) {
            slot.size = 0;
        } else if (!got) {
            break;
        } else {
            slot.size = *got;
        }
        slot.segment = 0;
        ++filled;
    }
    return filled;
}

std::size_t send_many(Handle socket, std::span<const ByteView> datagrams, const Address& to) {
    std::size_t taken = 0;
    for (ByteView datagram : datagrams) {
        auto sent = send_to(socket, datagram, to);
        // Only a full socket stops the batch; a datagram that fails otherwise counts as taken, so
        // it doesn't hold up those behind it. If the second of four fails and the fourth would
        // block, the result is 3.
        if (!sent && sent.error() == std::errc::operation_would_block) break;
        ++taken;
    }
    return taken;
}

std::expected<Address, std::error_code> bound_address(Handle socket) {
    Address at;
    int length = static_cast<int>(at.capacity());
    if (::getsockname(socket, at.data(), &length) != 0) return std::unexpected(last_error());
    at.resize(static_cast<std::size_t>(length));
    return at;
}

void close(Handle socket) { ::closesocket(socket); }

}  // namespace korvitane::net::datagram
