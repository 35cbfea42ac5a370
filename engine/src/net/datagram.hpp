// One UDP datagram in or out on a socket's own handle, never blocking: a
// plain system call is safe from any thread while an Asio receive is pending
// on the same socket, which the Asio socket object does not promise.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

#include <asio/ip/udp.hpp>

#include "engine/src/common.hpp"

namespace korvitane::net {

// One read of a batch receive: its bytes land in `buffer`.
struct ReceiveSlot {
    std::span<std::uint8_t> buffer;
    asio::ip::udp::endpoint from;
    std::size_t size = 0;
    // 0: the bytes are one datagram. Otherwise the system joined a run of
    // datagrams from `from` into the read, each `segment` bytes long but the
    // last, which may be shorter.
    std::size_t segment = 0;
};

// Calls `each` with every datagram a filled slot holds, in order.
template <class Each>
void for_each_datagram(const ReceiveSlot& slot, Each&& each) {
    const std::span<const std::uint8_t> bytes(slot.buffer.data(), slot.size);
    if (slot.segment == 0 || slot.segment >= bytes.size()) {
        each(bytes);
        return;
    }
    for (std::size_t at = 0; at < bytes.size(); at += slot.segment)
        each(bytes.subspan(at, std::min(slot.segment, bytes.size() - at)));
}

}  // namespace korvitane::net

namespace korvitane::net::datagram {

using Handle = asio::ip::udp::socket::native_handle_type;
using Address = asio::ip::udp::endpoint;

// Sets the socket up for the calls below; for a socket just opened or adopted.
std::error_code prepare(Handle socket);

// operation_would_block when the socket cannot take it now.
std::expected<std::size_t, std::error_code> send_to(Handle socket, ByteView bytes, const Address& to);

// operation_would_block when no datagram waits.
std::expected<std::size_t, std::error_code> receive_from(Handle socket, std::span<std::uint8_t> buffer,
                                                         Address& from);

// Asks the system to hand a run of datagrams from one sender to the socket
// as one read (`ReceiveSlot::segment`), which saves it the work of cutting
// and queueing each: only for sockets read with `receive_joined` and
// `receive_many` alone. False where the system cannot; reads then stay one
// datagram each.
bool accept_joined(Handle socket);

// As receive_from, and `segment` as in `ReceiveSlot`.
std::expected<std::size_t, std::error_code> receive_joined(Handle socket, std::span<std::uint8_t> buffer,
                                                           Address& from, std::size_t& segment);

// Fills slots in order with the datagrams waiting, as many as one call of the
// system takes (at most RECEIVE_MANY_LIMIT); 0 when none waits. A read longer
// than its slot reads as empty. Fewer than that for want of datagrams means
// none was left.
inline constexpr std::size_t RECEIVE_MANY_LIMIT = 64;
std::size_t receive_many(Handle socket, std::span<ReceiveSlot> slots);

// Sends in order until the socket cannot take more; returns how many were
// taken. One refused outright (no route, say) counts as taken: it is lost, as
// with send_to.
std::size_t send_many(Handle socket, std::span<const ByteView> datagrams, const Address& to);

// The address a socket handed over by its owner is bound to.
std::expected<Address, std::error_code> bound_address(Handle socket);

// Closes a handle no socket object owns.
void close(Handle socket);

}  // namespace korvitane::net::datagram
