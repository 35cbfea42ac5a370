// The one UDP socket of the direct path that QUIC and the STUN question share,
// so that the public address STUN reports is the address QUIC traffic uses.
// Every arriving datagram is sorted once, on the QUIC receive side: STUN goes
// to the STUN queue, everything else to QUIC.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <asio.hpp>

#include "engine/src/common.hpp"
#include "engine/src/net/quic.hpp"

namespace korvitane::udp {

// The STUN test: a header's worth of bytes, the message type's two top bits
// clear, and the magic cookie at bytes 4 to 7.
inline constexpr std::size_t kStunHeaderSize = 20;
inline constexpr std::uint8_t kStunFirstByteLimit = 0x40;
inline constexpr std::size_t kStunCookieOffset = 4;
inline constexpr std::array<std::uint8_t, 4> kStunMagicCookie{0x21, 0x12, 0xA4, 0x42};
// The STUN side's sends: a short burst of retries for errors that pass.
inline constexpr int kSendAttempts = 50;
inline constexpr std::chrono::nanoseconds kSendRetryPause{1'000'000};
// Room for the largest UDP payload when a datagram is read off for STUN.
inline constexpr std::size_t kMaxDatagram = 65'535;

using Endpoint = asio::ip::udp::endpoint;

// Whether a datagram is STUN by the header test alone; it is QUIC otherwise.
bool is_stun(ByteView datagram);

// Errors worth another try: connection reset, connection aborted, would
// block, interrupted.
bool is_transient_error(const std::error_code& error);

struct StunDatagram {
    Endpoint from;
    Bytes bytes;
};

namespace detail {
struct StunQueue;
}

// The receiving end of a socket's STUN queue. Dropping it closes the queue:
// STUN datagrams are then counted and discarded.
class StunReceiver {
public:
    StunReceiver() = default;
    explicit StunReceiver(std::shared_ptr<detail::StunQueue> queue);
    StunReceiver(StunReceiver&&) noexcept = default;
    StunReceiver& operator=(StunReceiver&& other) noexcept;
    StunReceiver(const StunReceiver&) = delete;
    StunReceiver& operator=(const StunReceiver&) = delete;
    ~StunReceiver();

    // One queued datagram without waiting, if there is one.
    std::optional<StunDatagram> try_take();
    bool valid() const { return queue_ != nullptr; }

private:
    friend class SharedUdpSocket;
    void release();
    std::shared_ptr<detail::StunQueue> queue_;
};

struct SharedSocketCounters {
    std::atomic<std::uint64_t> quic_received{0};
    std::atomic<std::uint64_t> stun_received{0};
    std::atomic<std::uint64_t> sent{0};
};

// A datagram handed to the QUIC side: where it came from and how long it is.
// The bytes stay in the caller's buffer.
struct Received {
    Endpoint from;
    std::size_t size = 0;
};

struct RecvStunTimedOut {};
struct RecvStunClosed {};
using RecvStunResult = std::variant<StunDatagram, RecvStunTimedOut, RecvStunClosed>;

class SharedUdpSocket {
public:
    using Bound = std::pair<std::shared_ptr<SharedUdpSocket>, StunReceiver>;

    // Binds at `at` and registers the socket with `io`, whose I/O driver
    // serves it from then on. `owner` keeps `io` alive for as long as the
    // socket lives, which may be longer than the runtime runs.
    static std::expected<Bound, std::error_code> bind(asio::io_context& io, const Endpoint& at,
                                                      std::shared_ptr<void> owner = {});
    // The second half of bind: wraps a bound socket (made non-blocking here).
    static std::expected<Bound, std::error_code> adopt(asio::ip::udp::socket socket,
                                                       std::shared_ptr<void> owner = {});
    // The QUIC transport's view of this socket, holding a reference to it.
    static std::shared_ptr<net::UdpSocket> for_quic(std::shared_ptr<SharedUdpSocket> socket);

    ~SharedUdpSocket();
    SharedUdpSocket(const SharedUdpSocket&) = delete;
    SharedUdpSocket& operator=(const SharedUdpSocket&) = delete;

    // QUIC side. One datagram per call, never waiting.
    std::error_code try_send(const Endpoint& to, ByteView contents);
    // The next QUIC datagram into `buffer`; STUN datagrams met on the way go to
    // the STUN queue and the receive goes on. Would-block when none is waiting.
    std::expected<Received, std::error_code> try_recv(std::span<std::uint8_t> buffer);
    // Readiness waits for the QUIC side's event loop.
    template <class Token>
    auto async_wait_readable(Token&& token) {
        return socket_.async_wait(asio::socket_base::wait_read, std::forward<Token>(token));
    }
    template <class Token>
    auto async_wait_writable(Token&& token) {
        return socket_.async_wait(asio::socket_base::wait_write, std::forward<Token>(token));
    }
    std::expected<Endpoint, std::error_code> local_addr() const;
    int native_handle() { return socket_.native_handle(); }

    // STUN side, from any runtime: the awaited send with its retries, and the
    // awaited receive with a time limit measured from the start of the wait.
    asio::awaitable<std::expected<std::size_t, std::error_code>> send_to(ByteView datagram, Endpoint to);
    static asio::awaitable<RecvStunResult> recv_stun(StunReceiver& receiver, Duration limit);

    const SharedSocketCounters& counters() const { return counters_; }
    std::string debug_string() const;

private:
    SharedUdpSocket(asio::ip::udp::socket socket, std::shared_ptr<detail::StunQueue> queue,
                    std::shared_ptr<void> owner);
    asio::awaitable<std::expected<std::size_t, std::error_code>> send_once(ByteView datagram,
                                                                          const Endpoint& to);

    std::shared_ptr<void> owner_;  // destroyed last: the socket needs its io_context
    asio::ip::udp::socket socket_;
    std::shared_ptr<detail::StunQueue> stun_tx_;
    SharedSocketCounters counters_;
};

// The retry rule of the STUN side's send: up to kSendAttempts attempts, a
// pause after each transient failure but the last, any other error at once.
template <class Attempt, class Pause>
asio::awaitable<std::expected<std::size_t, std::error_code>> send_with_retries(Attempt attempt, Pause pause) {
    std::error_code last;
    for (int n = 0; n < kSendAttempts; ++n) {
        std::expected<std::size_t, std::error_code> sent = co_await attempt();
        if (sent) co_return sent;
        if (!is_transient_error(sent.error())) co_return sent;
        last = sent.error();
        if (n + 1 < kSendAttempts) co_await pause();
    }
    co_return std::unexpected(last);
}

}  // namespace korvitane::udp
