/*
 * Sorts the traffic of one non-blocking UDP socket between a QUIC side and a STUN side. adopt
 * (bind ends in it) creates a queue shared by the socket and the StunReceiver returned with it.
 * STUN enters that queue as a by-product of try_recv, so recv_stun sees nothing new unless the
 * QUIC side keeps receiving. The queue's mutex guards its items, both end flags and the pointer to
 * the waiting consumer's signal. Either end may go first: the flags tell the other, and the shared
 * pointers keep the queue there for it.
 */
#include "engine/src/path/udp.hpp"

#include <algorithm>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "engine/src/net/datagram.hpp"

namespace korvitane::udp {

namespace {

// Values start at 1 because a std::error_code holding 0 tests as no error.
enum class SocketErrc { no_buffer = 1, no_metadata };

class SocketCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "korvitane.udp"; }
    std::string message(int code) const override {
        switch (static_cast<SocketErrc>(code)) {
            case SocketErrc::no_buffer: return "a receive was asked for with no buffer";
            case SocketErrc::no_metadata: return "a receive was asked for with no metadata";
        }
        return "unknown shared socket error";
    }
    std::error_condition default_error_condition(int) const noexcept override {
        // Lets a caller compare these errors with std::errc::invalid_argument without knowing this
        // category.
        return std::make_error_condition(std::errc::invalid_argument);
    }
};

const std::error_category& socket_category() {
    // One instance for the whole program, since std::error_code keeps a pointer to its category
    // and categories compare by address.
    static const SocketCategory category;
    return category;
}

// Asio reports system errors in a category of its own; the kinds callers test
// for (errc values) are read through the standard one.
std::error_code normalized(const std::error_code& error) {
    // The number is kept and only the category changes, so a success (value 0) still tests as no
    // error afterwards. Errors of other categories pass through untouched.
    if (error.category() == asio::error::get_system_category()) return {error.value(), std::system_category()};
    return error;
}

}  // namespace

namespace detail {

using Signal = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

// Many producers (whichever worker runs the QUIC receive), one consumer. The
// consumer parks a signal here while it waits; a producer pokes it.
struct StunQueue {
    std::mutex mutex;
    std::deque<StunDatagram> items;
    bool sender_gone = false;
    bool receiver_gone = false;
    // Points into the frame of a running recv_stun and is null otherwise. There is one slot, so a
    // queue can serve one recv_stun at a time.
    Signal* waiter = nullptr;

    // The caller must hold the mutex: recv_stun clears the pointer under it before its signal is
    // destroyed. try_send does not block, and when the channel is already full the poke is
    // dropped, which is harmless because the stored one will wake the consumer anyway.
    void wake_locked() {
        if (waiter != nullptr) waiter->try_send(asio::error_code{}, 0);
    }
};

}  // namespace detail

bool is_stun(ByteView datagram) {
    // The size test comes first, so the byte reads after it stay in range. A first byte of 0x3F
    // can still be STUN while 0x40 cannot; QUIC version 1 packets normally have that 0x40 bit set.
    return datagram.size() >= kStunHeaderSize && datagram[0] < kStunFirstByteLimit &&
           std::equal(kStunMagicCookie.begin(), kStunMagicCookie.end(), datagram.begin() + kStunCookieOffset);
}

bool is_transient_error(const std::error_code& raw) {
    const std::error_code error = normalized(raw);
    if (error == std::errc::connection_reset || error == std::errc::connection_aborted ||
        error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again ||
        error == std::errc::interrupted)
        return true;
    // The system's own numbers for the same kinds, which on Windows (Winsock's)
    // are not the portable ones.
    if (error.category() != std::system_category()) return false;
    for (int code : {int{asio::error::connection_reset}, int{asio::error::connection_aborted},
                     int{asio::error::would_block}, int{asio::error::try_again}, int{asio::error::interrupted}})
        if (error.value() == code) return true;
    return false;
}

StunReceiver::StunReceiver(std::shared_ptr<detail::StunQueue> queue) : queue_(std::move(queue)) {}

StunReceiver& StunReceiver::operator=(StunReceiver&& other) noexcept {
    // Without this test a self-move would release the queue and lose it. Otherwise the old queue
    // is closed before the new one is taken over.
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

StunReceiver::~StunReceiver() { release(); }

void StunReceiver::release() {
    // A default-built or moved-from receiver has no queue and nothing to close.
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    // Set under the mutex that try_recv holds while it tests the flag and pushes, so no datagram
    // is queued after the clear below.
    queue_->receiver_gone = true;
    queue_->items.clear();
    queue_.reset();
}

std::optional<StunDatagram> StunReceiver::try_take() {
    // Empty means either no queue or nothing waiting; use valid() to tell the two apart. Datagrams
    // queued before the socket was destroyed can still be taken.
    if (!queue_) return std::nullopt;
    std::lock_guard lock(queue_->mutex);
    if (queue_->items.empty()) return std::nullopt;
    StunDatagram item = std::move(queue_->items.front());
    queue_->items.pop_front();
    return item;
}

SharedUdpSocket::SharedUdpSocket(asio::ip::udp::socket socket, std::shared_ptr<detail::StunQueue> queue,
                                 std::shared_ptr<void> owner)
    : owner_(std::move(owner)), socket_(std::move(socket)), stun_tx_(std::move(queue)) {}

SharedUdpSocket::~SharedUdpSocket() {
    std::lock_guard lock(stun_tx_->mutex);
    // Flag first, then the poke, both under the lock: a parked recv_stun wakes, drains what is
    // left one call at a time, and then reports closed.
    stun_tx_->sender_gone = true;
    stun_tx_->wake_locked();
}

std::expected<SharedUdpSocket::Bound, std::error_code> SharedUdpSocket::bind(asio::io_context& io,
                                                                             const Endpoint& at,
                                                                             std::shared_ptr<void> owner) {
    asio::ip::udp::socket socket(io);
    std::error_code error;
    // The protocol comes from the address, so an IPv4 endpoint opens an IPv4 socket and an IPv6
    // one an IPv6 socket.
    socket.open(at.protocol(), error);
    if (error) return std::unexpected(normalized(error));
    socket.bind(at, error);
    if (error) return std::unexpected(normalized(error));
    return adopt(std::move(socket), std::move(owner));
}

std::expected<SharedUdpSocket::Bound, std::error_code> SharedUdpSocket::adopt(asio::ip::udp::socket socket,
                                                                              std::shared_ptr<void> owner) {
    std::error_code error;
    // try_send and try_recv rely on this: on a blocking socket they would stall the caller where
    // they should report would-block.
    socket.non_blocking(true, error);
    if (!error) error = net::datagram::prepare(socket.native_handle());
    if (error) {
        std::error_code ignored;
        socket.close(ignored);
        return std::unexpected(normalized(error));
    }
    auto queue = std::make_shared<detail::StunQueue>();
    // The constructor is private, so make_shared cannot reach it. The queue is copied here and
    // moved on the next line, leaving the socket and the receiver as its two holders.
    std::shared_ptr<SharedUdpSocket> shared(new SharedUdpSocket(std::move(socket), queue, std::move(owner)));
    return Bound{std::move(shared), StunReceiver(std::move(queue))};
}

std::error_code SharedUdpSocket::try_send(const Endpoint& to, ByteView contents) {
    if (auto sent = net::datagram::send_to(socket_.native_handle(), contents, to); !sent) return sent.error();
    // Relaxed order is enough for the counters, as no other data is published through them.
    counters_.sent.fetch_add(1, std::memory_order_relaxed);
    return {};
}

std::expected<Received, std::error_code> SharedUdpSocket::try_recv(std::span<std::uint8_t> buffer) {
    // Refused before the socket is read, because receiving a datagram with no room for it would
    // lose its contents.
    if (buffer.empty()) return std::unexpected(std::error_code(static_cast<int>(SocketErrc::no_buffer), socket_category()));
    // One call may read several datagrams: with STUN, STUN, QUIC waiting, it queues two and
    // returns the third. With STUN alone waiting, it queues that and returns the would-block error
    // of the next read.
    for (;;) {
        Endpoint from;
        auto received = net::datagram::receive_from(socket_.native_handle(), buffer, from);
        if (!received) return std::unexpected(received.error());
        const std::size_t size = *received;
        const ByteView datagram(buffer.data(), size);
        if (!is_stun(datagram)) {
            counters_.quic_received.fetch_add(1, std::memory_order_relaxed);
            return Received{from, size};
        }
        counters_.stun_received.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(stun_tx_->mutex);
        if (stun_tx_->receiver_gone) continue;
        // The bytes are copied because the next turn of the loop reads into the same buffer.
        stun_tx_->items.push_back({from, Bytes(datagram.begin(), datagram.end())});
        stun_tx_->wake_locked();
    }
}

std::expected<Endpoint, std::error_code> SharedUdpSocket::local_addr() const {
    std::error_code error;
    Endpoint local = socket_.local_endpoint(error);
    if (error) return std::unexpected(normalized(error));
    return local;
}

namespace {

// What the QUIC endpoint holds of the shared socket. Its receive sorts as it
// reads; closing it ends only the QUIC side's wait, never the STUN side's.
class SharedQuicSocket final : public net::UdpSocket {
public:
    explicit SharedQuicSocket(std::shared_ptr<SharedUdpSocket> socket) : socket_(std::move(socket)) {}

    asio::awaitable<std::expected<std::size_t, std::error_code>> receive(std::span<std::uint8_t> buffer,
                                                                        net::UdpAddress& from) override {
        // Reads before waiting, and again after each wake, since readiness may have been caused by
        // STUN alone, which try_recv keeps from this side.
        for (;;) {
            auto got = socket_->try_recv(buffer);
            if (got) {
                from = got->from;
                co_return got->size;
            }
            if (got.error() != std::errc::operation_would_block) co_return std::unexpected(got.error());
            // Tested once the socket has run dry, so datagrams already there are still delivered
            // after close(). It also catches a close() that came while no wait was pending, when
            // the cancellation signal had nothing to cancel.
            if (closed_) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
            // The signal's slot holds one handler, so there may be one pending receive at a time.
            auto [waited] = co_await socket_->async_wait_readable(asio::bind_cancellation_slot(
                cancel_.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
            if (waited) co_return std::unexpected(normalized(waited));
        }
    }

    std::expected<std::size_t, std::error_code> try_receive(std::span<std::uint8_t> buffer,
                                                            net::UdpAddress& from) override {
        auto got = socket_->try_recv(buffer);
        if (!got) return std::unexpected(got.error());
        from = got->from;
        return got->size;
    }

    std::error_code send_to(const net::UdpAddress& to, ByteView bytes) override {
        return socket_->try_send(to, bytes);
    }

    asio::awaitable<std::error_code> wait_writable() override {
        auto [waited] = co_await socket_->async_wait_writable(asio::experimental::as_tuple(asio::use_awaitable));
        co_return normalized(waited);
    }

    std::expected<net::UdpAddress, std::error_code> local_address() const override { return socket_->local_addr(); }

    int ready_descriptor() const override {
#ifdef _WIN32
        return -1;
#else
        return socket_->native_handle();
#endif
    }

    void close() override {
        closed_ = true;
        cancel_.emit(asio::cancellation_type::all);
    }

private:
    std::shared_ptr<SharedUdpSocket> socket_;
    asio::cancellation_signal cancel_;
    bool closed_ = false;
};

}  // namespace

std::shared_ptr<net::UdpSocket> SharedUdpSocket::for_quic(std::shared_ptr<SharedUdpSocket> socket) {
    return std::make_shared<SharedQuicSocket>(std::move(socket));
}

asio::awaitable<std::expected<std::size_t, std::error_code>> SharedUdpSocket::send_once(ByteView datagram,
                                                                                       const Endpoint& to) {
    for (;;) {
        // A full send buffer is waited out here and does not use up one of the attempts counted by
        // send_with_retries.
        auto sent = net::datagram::send_to(socket_.native_handle(), datagram, to);
        if (sent) co_return *sent;
        if (sent.error() != std::errc::operation_would_block) co_return std::unexpected(sent.error());
        auto [waited] = co_await socket_.async_wait(asio::socket_base::wait_write,
                                                    asio::experimental::as_tuple(asio::use_awaitable));
        if (waited) co_return std::unexpected(normalized(waited));
    }
}

asio::awaitable<std::expected<std::size_t, std::error_code>> SharedUdpSocket::send_to(ByteView datagram,
                                                                                     Endpoint to) {
    // The datagram is a view, so the caller must keep its bytes until this coroutine ends. If all
    // 50 attempts fail with passing errors, the 49 pauses of 1 ms add at least 49 ms. The counter
    // rises once per datagram sent, however many attempts it took.
    auto result = co_await send_with_retries(
        [&]() { return send_once(datagram, to); },
        []() -> asio::awaitable<void> {
            asio::steady_timer pause(co_await asio::this_coro::executor, kSendRetryPause);
            co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        });
    if (result) counters_.sent.fetch_add(1, std::memory_order_relaxed);
    co_return result;
}

asio::awaitable<RecvStunResult> SharedUdpSocket::recv_stun(StunReceiver& receiver, Duration limit) {
    using namespace asio::experimental::awaitable_operators;
    // Holds its own reference, so the queue outlasts the wait even if the receiver or the socket
    // goes away meanwhile.
    const std::shared_ptr<detail::StunQueue> queue = receiver.queue_;
    if (!queue) co_return RecvStunClosed{};
    const Instant deadline = Clock::now() + limit;
    auto executor = co_await asio::this_coro::executor;
    // Room for one poke, so one that arrives after the lock is released but before async_receive
    // starts is kept and not lost.
    detail::Signal signal(executor, 1);
    asio::steady_timer timer(executor);
    // Unparks on every way out, including an exception or a destroyed coroutine. It must be
    // declared after the signal, so that the pointer is cleared before the signal is destroyed.
    struct Unpark {
        detail::StunQueue& queue;
        ~Unpark() {
            std::lock_guard lock(queue.mutex);
            queue.waiter = nullptr;
        }
    } unpark{*queue};
    for (;;) {
        {
            std::lock_guard lock(queue->mutex);
            // The order of the tests sets the outcome: queued datagrams win over a closed socket,
            // and both win over the deadline. With a limit of 0, a waiting datagram is still
            // returned and an empty queue times out at once.
            if (!queue->items.empty()) {
                StunDatagram item = std::move(queue->items.front());
                queue->items.pop_front();
                co_return item;
            }
            if (queue->sender_gone) co_return RecvStunClosed{};
            if (Clock::now() >= deadline) co_return RecvStunTimedOut{};
            // Parked under the same lock as the empty test, so a producer cannot push in between
            // without seeing the waiter.
            queue->waiter = &signal;
        }
        // Set to the same fixed deadline on each turn, so early wakes do not extend the wait:
        // after one at 300 ms of a 500 ms limit, 200 ms remain.
        timer.expires_at(deadline);
        try {
            co_await (signal.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        } catch (const std::exception&) {
            // Both waits ended in an error (the runtime is stopping): look once
            // more, then the deadline check ends the wait.
        }
    }
}

std::string SharedUdpSocket::debug_string() const {
    std::string local = "unbound";
    if (auto at = local_addr()) local = fmt::format("{}:{}", at->address().to_string(), at->port());
    bool receiver_gone = false;
    std::size_t queued = 0;
    {
        // Held just to copy the two queue values; the counters are read later without it, so the
        // figures need not belong to the same instant.
        std::lock_guard lock(stun_tx_->mutex);
        receiver_gone = stun_tx_->receiver_gone;
        queued = stun_tx_->items.size();
    }
    return fmt::format(
        "SharedUdpSocket {{ io: UdpSocket {{ fd: {}, local: {} }}, stun_tx: StunQueue {{ queued: {}, closed: {} }}, "
        "counters: SharedSocketCounters {{ quic_received: {}, stun_received: {}, sent: {} }} }}",
        const_cast<asio::ip::udp::socket&>(socket_).native_handle(), local, queued, receiver_gone,
        counters_.quic_received.load(), counters_.stun_received.load(), counters_.sent.load());
}

}  // namespace korvitane::udp
