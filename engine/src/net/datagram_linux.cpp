#include "engine/src/net/datagram.hpp"

#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace korvitane::net::datagram {

namespace {

// Datagrams one recvmmsg / sendmmsg call takes at most.
constexpr std::size_t MMSG_BATCH = RECEIVE_MANY_LIMIT;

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

namespace {

constexpr std::size_t JOINED_CONTROL_SIZE = CMSG_SPACE(sizeof(int));

// The length of each datagram of a joined read, from its control data; 0 for
// a read of one datagram.
std::size_t joined_segment(const msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
        return segment > 0 ? static_cast<std::size_t>(segment) : 0;
    }
    return 0;
}

}  // namespace

bool accept_joined(Handle socket) {
    const int on = 1;
    return ::setsockopt(socket, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::expected<std::size_t, std::error_code> receive_joined(Handle socket, std::span<std::uint8_t> buffer,
                                                           Address& from, std::size_t& segment) {
    alignas(cmsghdr) std::array<char, JOINED_CONTROL_SIZE> control{};
    for (;;) {
        iovec piece{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = from.data();
        message.msg_namelen = static_cast<socklen_t>(from.capacity());
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t n = ::recvmsg(socket, &message, MSG_DONTWAIT);
        if (n >= 0) {
            from.resize(message.msg_namelen);
            // Cut short, a joined read would split into wrong datagrams; as
            // one it fails the reader's checks, as a cut datagram does.
            segment = (message.msg_flags & MSG_TRUNC) != 0 ? 0 : joined_segment(message);
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
    }
}

std::size_t receive_many(Handle socket, std::span<ReceiveSlot> slots) {
    const std::size_t count = std::min(slots.size(), MMSG_BATCH);
    std::array<mmsghdr, MMSG_BATCH> messages{};
    std::array<iovec, MMSG_BATCH> pieces{};
    alignas(cmsghdr) std::array<std::array<char, JOINED_CONTROL_SIZE>, MMSG_BATCH> controls{};
    for (std::size_t i = 0; i < count; ++i) {
        pieces[i] = iovec{slots[i].buffer.data(), slots[i].buffer.size()};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = slots[i].from.data();
        messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots[i].from.capacity());
        messages[i].msg_hdr.msg_control = controls[i].data();
        messages[i].msg_hdr.msg_controllen = JOINED_CONTROL_SIZE;
    }
    for (;;) {
        const int n = ::recvmmsg(socket, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        for (int i = 0; i < n; ++i) {
            const msghdr& m = messages[i].msg_hdr;
            slots[i].from.resize(m.msg_namelen);
            const bool cut = (m.msg_flags & MSG_TRUNC) != 0;
            slots[i].size = cut ? 0 : messages[i].msg_len;
            slots[i].segment = cut ? 0 : joined_segment(m);
        }
        return static_cast<std::size_t>(n);
    }
}

namespace {

// Datagrams one segmented send carries at most, and the bytes of its buffer.
constexpr std::size_t SEGMENTS_LIMIT = 64;
constexpr std::size_t SEGMENTED_BYTES_LIMIT = 65000;

// Cleared for good the first time the system refuses a segmented send for
// what it is; every send is one datagram a message from then on.
std::atomic<bool> segmenting{true};

bool refuses_segmenting(int code) {
    return code == EIO || code == EINVAL || code == EMSGSIZE || code == EOPNOTSUPP || code == ENOPROTOOPT;
}

// How many of `datagrams` one segmented message carries from the first: a
// run of equal lengths, of which only the last may be shorter.
std::size_t run_length(std::span<const ByteView> datagrams) {
    const std::size_t size = datagrams.front().size();
    if (size == 0) return 1;
    std::size_t n = 1;
    std::size_t bytes = size;
    while (n < datagrams.size() && n < SEGMENTS_LIMIT) {
        const std::size_t next = datagrams[n].size();
        if (next == 0 || next > size || bytes + next > SEGMENTED_BYTES_LIMIT) break;
        ++n;
        bytes += next;
        if (next < size) break;
    }
    return n;
}

}  // namespace

std::size_t send_many(Handle socket, std::span<const ByteView> datagrams, const Address& to) {
    // Runs of datagrams of one length leave as one segmented message each:
    // the system then routes, filters and queues one buffer per run, and cuts
    // it into the datagrams only on the way out.
    std::size_t taken = 0;
    std::array<mmsghdr, MMSG_BATCH> messages{};
    std::array<iovec, MMSG_BATCH> pieces{};
    std::array<std::size_t, MMSG_BATCH> carried{};
    constexpr std::size_t CONTROL_SIZE = CMSG_SPACE(sizeof(std::uint16_t));
    std::array<std::array<char, CONTROL_SIZE>, MMSG_BATCH> controls{};
    while (taken < datagrams.size()) {
        const bool segment = segmenting.load(std::memory_order_relaxed);
        std::size_t count = 0;
        std::size_t next_piece = 0;
        std::size_t at = taken;
        while (at < datagrams.size() && count < MMSG_BATCH && next_piece < MMSG_BATCH) {
            const std::size_t n = segment ? std::min(run_length(datagrams.subspan(at)), MMSG_BATCH - next_piece) : 1;
            mmsghdr& m = messages[count];
            m = mmsghdr{};
            for (std::size_t i = 0; i < n; ++i) {
                const ByteView d = datagrams[at + i];
                pieces[next_piece + i] = iovec{const_cast<std::uint8_t*>(d.data()), d.size()};
            }
            m.msg_hdr.msg_iov = &pieces[next_piece];
            m.msg_hdr.msg_iovlen = n;
            m.msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
            m.msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
            if (n > 1) {
                m.msg_hdr.msg_control = controls[count].data();
                m.msg_hdr.msg_controllen = CONTROL_SIZE;
                cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto size = static_cast<std::uint16_t>(datagrams[at].size());
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            carried[count] = n;
            next_piece += n;
            at += n;
            ++count;
        }
        const int sent = ::sendmmsg(socket, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            for (int i = 0; i < sent; ++i) taken += carried[static_cast<std::size_t>(i)];
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The first message was refused. A segmented one the system will not
        // segment is tried again as single datagrams; refused for anything
        // else (no route, say), its datagrams are lost, as with send_to.
        if (carried[0] > 1 && sent < 0 && refuses_segmenting(errno)) {
            segmenting.store(false, std::memory_order_relaxed);
            continue;
        }
        taken += carried[0];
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
