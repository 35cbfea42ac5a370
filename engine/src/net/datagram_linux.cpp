/*
 * Wraps the Linux socket calls so that each returns at once with a byte count, a datagram count or
 * an error code. Send and receive pass MSG_DONTWAIT themselves, so they do not wait even on a
 * handle that `prepare` has not seen. The single calls hand errors back through `last_error`,
 * while the batch calls fold them into their counts. No state is kept between calls; the kernel's
 * socket is the one thing they share.
 */
#include "engine/src/net/datagram.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace korvitane::net::datagram {

namespace {

// Datagrams one recvmmsg / sendmmsg call takes at most.
constexpr std::size_t MMSG_BATCH = 64;

// Reads errno, so it has to run straight after the failed call, before anything else can overwrite
// it. Both names for "try again" become the portable operation_would_block, which lets callers
// test one condition on either platform.
std::error_code last_error() {
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK) return std::make_error_code(std::errc::operation_would_block);
    return {code, std::system_category()};
}

}  // namespace

std::error_code prepare(Handle socket) {
    // The current flags are read first and O_NONBLOCK is added to them, since F_SETFL replaces the
    // whole set and would otherwise clear flags the socket's owner had set.
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return {errno, std::system_category()};
    return {};
}

std::expected<std::size_t, std::error_code> send_to(Handle socket, ByteView bytes, const Address& to) {
    for (;;) {
        const ssize_t n = ::sendto(socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                                   static_cast<socklen_t>(to.size()));
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal that interrupts the call has sent nothing, so the same datagram is tried again.
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
    }
}

std::expected<std::size_t, std::error_code> receive_from(Handle socket, std::span<std::uint8_t> buffer,
                                                         Address& from) {
    for (;;) {
        // The length is both input and output: it goes in as the room in `from` and comes back as
        // the size of the address written. It is set afresh for each try, and `from` is then
        // resized to match, as an IPv4 address is shorter than the capacity.
        socklen_t length = static_cast<socklen_t>(from.capacity());
        const ssize_t n = ::recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT, from.data(), &length);
        if (n >= 0) {
            from.resize(length);
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
    }
}

std::size_t receive_many(Handle socket, std::span<ReceiveSlot> slots) {
    // More slots than one batch are left untouched: with 100 slots, the first 64 at most are
    // filled and the caller has to call again for the rest.
    const std::size_t count = std::min(slots.size(), MMSG_BATCH);
    std::array<mmsghdr, MMSG_BATCH> messages{};
    std::array<iovec, MMSG_BATCH> pieces{};
    for (std::size_t i = 0; i < count; ++i) {
        pieces[i] = iovec{slots[i].buffer.data(), slots[i].buffer.size()};
        // Each header points into `pieces` and into the slot itself, so neither may move before
        // recvmmsg returns; fixed arrays on the stack ensure that for `pieces`.
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = slots[i].from.data();
        messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots[i].from.capacity());
    }
    for (;;) {
        const int n = ::recvmmsg(socket, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        for (int i = 0; i < n; ++i) {
            slots[i].from.resize(messages[i].msg_hdr.msg_namelen);
            // MSG_TRUNC marks a datagram cut to fit its slot. A partial packet is of no use, so
            // its size becomes 0, but the slot still counts towards the result.
            slots[i].size = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : messages[i].msg_len;
        }
        return static_cast<std::size_t>(n);
    }
}

std::size_t send_many(Handle socket, std::span<const ByteView> datagrams, const Address& to) {
    std::size_t taken = 0;
    while (taken < datagrams.size()) {
        // Each round covers at most one batch from where the last one stopped: 150 datagrams go as
        // 64, 64 and 22 if the socket takes them all.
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
        const int n = ::sendmmsg(socket, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // sendmmsg fails as a whole only when its first message fails, so stepping over one
        // datagram skips exactly the refused one, and the loop goes on with the next instead of
        // trying it for ever.
        ++taken;
    }
    return taken;
}

std::expected<Address, std::error_code> bound_address(Handle socket) {
    Address at;
    socklen_t length = static_cast<socklen_t>(at.capacity());
    if (::getsockname(socket, at.data(), &length) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    at.resize(length);
    return at;
}

// The leading `::` matters: without it the name would resolve to this function and call itself.
void close(Handle socket) { ::close(socket); }

}  // namespace korvitane::net::datagram
