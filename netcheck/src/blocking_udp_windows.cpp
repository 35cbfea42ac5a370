/*
 * Implements the blocking UDP socket and the name lookup on Winsock. Binding and resolving start
 * Winsock on first use, and the other operations rely on a socket that came from there. The
 * receive timeout is kept only in the socket's own option, and each receive reads it back to bound
 * its wait before it takes the datagram. Lengths are narrowed to the int that Winsock takes, by
 * capping a receive buffer and refusing an oversized send.
 */
#include "netcheck/src/blocking_udp.hpp"

#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "engine/src/os_error.hpp"

namespace korvitane::netcheck {

namespace {

std::error_code last_error() { return {::WSAGetLastError(), std::system_category()}; }

// These tools may run before anything else in the process has started
// Winsock; the count it keeps makes a second start harmless.
std::error_code start_winsock() {
    // Startup is tried once per process, also when threads race here; its result is kept, so after
    // a failure every later call returns the same error.
    static std::once_flag once;
    static int failed = 0;
    std::call_once(once, [] {
        WSADATA data{};
        failed = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (failed != 0) return {failed, std::system_category()};
    return {};
}

}  // namespace

std::expected<BlockingUdp, std::error_code> BlockingUdp::bind(const SocketAddress& at) {
    if (auto failed = start_winsock()) return std::unexpected(failed);
    // Overlapped, as socket() makes them: a QUIC endpoint that takes the
    // socket over binds it to its completion port, which needs that.
    const SOCKET s = ::WSASocketW(at.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::unexpected(last_error());
    // Ownership is taken before the remaining setup, so a failure in either step below closes the
    // socket on return.
    BlockingUdp socket(s);
    // An ICMP port unreachable for an earlier send would otherwise fail the
    // next receive, which other systems never report on an unconnected socket.
    BOOL report = FALSE;
    DWORD returned = 0;
    if (::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr) != 0)
        return std::unexpected(last_error());
    if (::bind(s, at.data(), static_cast<int>(at.size())) != 0) return std::unexpected(last_error());
    return socket;
}

std::error_code BlockingUdp::set_receive_timeout(std::chrono::milliseconds timeout) {
    if (timeout <= std::chrono::milliseconds::zero()) return std::make_error_code(std::errc::invalid_argument);
    // The largest DWORD means an infinite wait in Windows calls, so longer timeouts are capped one
    // below it, at 4294967294 ms.
    const DWORD ms = timeout.count() >= std::numeric_limits<DWORD>::max()
                         ? std::numeric_limits<DWORD>::max() - 1
                         : static_cast<DWORD>(timeout.count());
    if (::setsockopt(native(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
        return last_error();
    return {};
}

std::expected<Received, std::error_code> BlockingUdp::receive(std::span<std::uint8_t> buffer) {
    // The wait is bounded here as well: Wine lets a blocking receive wait
    // past the socket's own timeout.
    DWORD timeout_ms = 0;
    int option_size = sizeof timeout_ms;
    if (::getsockopt(native(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout_ms), &option_size) != 0)
        return std::unexpected(last_error());
    // Zero means no timeout was set; the poll is skipped and the receive below may block for as
    // long as it takes.
    if (timeout_ms != 0) {
        WSAPOLLFD watched{native(), POLLRDNORM, 0};
        // WSAPoll takes a signed wait and treats a negative one as endless, so the cap matters:
        // 4294967294 ms would turn into -2, but is cut to 2147483647.
        const int ready = ::WSAPoll(&watched, 1, static_cast<INT>(std::min<DWORD>(timeout_ms, INT_MAX)));
        if (ready == SOCKET_ERROR) return std::unexpected(last_error());
        // An expired poll is reported with the code that a receive timing out by itself would
        // give, so callers need to know just one.
        if (ready == 0) return std::unexpected(std::error_code(WSAETIMEDOUT, std::system_category()));
    }
    Received got;
    int len = static_cast<int>(got.from.capacity());
    const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), std::numeric_limits<int>::max()));
    const int n = ::recvfrom(native(), reinterpret_cast<char*>(buffer.data()), want, 0, got.from.data(), &len);
    // Unlike on Linux, a datagram larger than the buffer ends up here as an error instead of being
    // cut short silently.
    if (n == SOCKET_ERROR) return std::unexpected(last_error());
    got.from.resize(static_cast<std::size_t>(len));
    got.size = static_cast<std::size_t>(n);
    return got;
}

std::error_code BlockingUdp::send_to(const SocketAddress& to, ByteView bytes) {
    // The length is passed as an int, so a larger size is refused before the cast could change it.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::make_error_code(std::errc::message_size);
    if (::sendto(native(), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0, to.data(),
                 static_cast<int>(to.size())) == SOCKET_ERROR)
        return last_error();
    return {};
}

std::optional<BlockingUdp> BlockingUdp::duplicate() const {
    WSAPROTOCOL_INFOW info{};
    // Duplication takes two steps: the socket is described for a target process, here this one,
    // and a second handle is then opened from that description. Both handles refer to one socket,
    // including its options.
    if (::WSADuplicateSocketW(native(), ::GetCurrentProcessId(), &info) != 0) return std::nullopt;
    // The three FROM_PROTOCOL_INFO values take family, type and protocol from the description
    // instead of naming them again.
    const SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::nullopt;
    return BlockingUdp(s);
}

namespace {

struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

std::expected<std::optional<SocketAddress>, std::string> resolve_udp(const std::string& host, const std::string& port) {
    // The resolver is part of Winsock and fails until that is started, and a lookup may come
    // before the first bind.
    if (auto failed = start_winsock()) return std::unexpected(os_error_text(failed));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    // On Windows getaddrinfo returns Winsock error codes, so the general system text applies.
    if (rc != 0) return std::unexpected(os_error_text(rc));
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        SocketAddress address;
        std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
        address.resize(entry->ai_addrlen);
        return address;
    }
    // An empty value is a successful lookup without an IPv4 or IPv6 entry; the error branch is
    // kept for failures.
    return std::optional<SocketAddress>{};
}

}  // namespace korvitane::netcheck
