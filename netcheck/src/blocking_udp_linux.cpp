/*
 * Implements the blocking UDP socket and the name lookup on POSIX calls. A socket is made and
 * bound in one step, may then be given a receive timeout, and is used for blocking sends and
 * receives that start again when a signal interrupts them. Failures come back as errno values in
 * the system category, except that the resolver reports in its own words.
 */
#include "netcheck/src/blocking_udp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace korvitane::netcheck {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<BlockingUdp, std::error_code> BlockingUdp::bind(const SocketAddress& at) {
    const int fd = ::socket(at.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(last_error());
    // Owning the descriptor before binding means a failed bind closes it on return; the error is
    // read before that close can change errno.
    BlockingUdp socket(fd);
    if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) return std::unexpected(last_error());
    return socket;
}

std::error_code BlockingUdp::set_receive_timeout(std::chrono::milliseconds timeout) {
    if (timeout <= std::chrono::milliseconds::zero()) return std::make_error_code(std::errc::invalid_argument);
    timeval tv{};
    // The timeout is split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    if (::setsockopt(native(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return last_error();
    return {};
}

std::expected<Received, std::error_code> BlockingUdp::receive(std::span<std::uint8_t> buffer) {
    Received got;
    socklen_t len = static_cast<socklen_t>(got.from.capacity());
    for (;;) {
        const ssize_t n = ::recvfrom(native(), buffer.data(), buffer.size(), 0, got.from.data(), &len);
        if (n >= 0) {
            got.from.resize(len);
            got.size = static_cast<std::size_t>(n);
            return got;
        }
        // Only an interrupted call is retried; an expired timeout leaves the loop as an error.
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::error_code BlockingUdp::send_to(const SocketAddress& to, ByteView bytes) {
    for (;;) {
        if (::sendto(native(), bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size())) >= 0)
            return {};
        if (errno != EINTR) return last_error();
    }
}

std::optional<BlockingUdp> BlockingUdp::duplicate() const {
    // The new descriptor refers to the same socket, so the receive timeout is shared, and the
    // socket lives until both are closed.
    const int fd = ::fcntl(native(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    return BlockingUdp(fd);
}

namespace {

struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

std::expected<std::optional<SocketAddress>, std::string> resolve_udp(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return std::unexpected(::gai_strerror(rc));
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        SocketAddress address;
        std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
        address.resize(entry->ai_addrlen);
        return address;
    }
    // The lookup worked but gave no IPv4 or IPv6 entry, which callers can tell from a resolver
    // failure.
    return std::optional<SocketAddress>{};
}

}  // namespace korvitane::netcheck
