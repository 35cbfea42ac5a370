// The QUIC layer both the direct path and the relay client run on: ngtcp2
// connections with GnuTLS, driven by Asio. One `Endpoint` per UDP socket both
// accepts and dials; a `Connection` carries unreliable datagrams and
// bidirectional streams; every certificate check goes through a callback, so a
// caller pins certificates by fingerprint instead of trusting a chain.
//
// Threads: a `Runtime` runs an io_context on named worker threads. Each
// connection lives on one strand (its endpoint's), whose work a plain thread
// may also do while no handler of it runs (`Endpoint::try_run_here`), never
// beside one; every public operation may be called from
// any thread (the awaitable ones from any coroutine, on any executor) and
// values read from outside (state, RTT, close reason) are published under a
// lock. Errors are values (`QuicError`); nothing throws out of this module.
//
// For callers' coroutines: g++ 12 destroys a capturing lambda (or any
// aggregate temporary) written inside a co_await expression twice, and refuses
// braced lists there; name such values before the co_await.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "engine/src/common.hpp"
#include "engine/src/net/datagram.hpp"
#include "engine/src/path/fingerprint.hpp"
#include "engine/src/wakeup.hpp"

namespace korvitane::net {

using namespace std::chrono_literals;

using UdpAddress = asio::ip::udp::endpoint;

// ---- limits ---------------------------------------------------------------

// Every packet this layer writes is at most this big (no path MTU discovery),
// which is what the peer's minimum keeps room for.
inline constexpr std::size_t MAX_PACKET_SIZE = 1200;
// A datagram this long always fits into one packet, whatever the header sizes.
inline constexpr std::size_t DATAGRAM_ALWAYS_FITS = 1000;
// The largest DATAGRAM frame we announce we can take.
inline constexpr std::size_t MAX_DATAGRAM_FRAME_SIZE = 65535;
// Receive buffer for one UDP datagram (larger ones are cut and dropped).
inline constexpr std::size_t UDP_RECEIVE_BUFFER = 65536;
// Our connection ids; sorting arriving packets relies on the fixed length.
inline constexpr std::size_t CONNECTION_ID_LEN = 16;
// A short header packet carries our connection id at bytes 1..; bytes 4 to 7
// of the datagram must never equal the STUN magic cookie, so a socket shared
// with STUN can tell the two apart.
inline constexpr std::uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
// Default limits of a connection when a caller sets none.
inline constexpr Duration DEFAULT_IDLE_TIMEOUT = 30s;
inline constexpr Duration DEFAULT_HANDSHAKE_TIMEOUT = 10s;
inline constexpr std::size_t DEFAULT_DATAGRAM_BUFFER = 1 << 20;
// Datagrams of at most this size go ahead of larger ones queued before them;
// the send buffer bounds each of the two kinds on its own.
inline constexpr std::size_t SMALL_DATAGRAM_SIZE = 512;
inline constexpr std::size_t DEFAULT_MAX_HANDSHAKES = 64;
inline constexpr std::size_t DEFAULT_RETRY_ABOVE = 16;
// How long a shut-down runtime waits for its workers.
inline constexpr Duration RUNTIME_SHUTDOWN_LIMIT = 500ms;

// ---- errors ---------------------------------------------------------------

struct QuicError {
    enum class Kind {
        Io,                    // a socket call failed: `io`
        Config,                // credentials or settings unusable: `detail`
        EndpointClosed,        // the endpoint was closed (accept, connect)
        InvalidRemote,         // the endpoint cannot dial that address: `detail`
        Tls,                   // our TLS refused the handshake: `detail` (a verifier's text)
        TransportClosed,       // the peer closed with a transport error: `code`, `detail` its reason
        ApplicationClosed,     // the peer closed with an application code: `code`, `detail` its reason
        LocallyClosed,         // this side closed: `code`, `detail` the reason given
        TimedOut,              // idle timeout or handshake timeout
        Reset,                 // the peer answered with a stateless reset
        VersionMismatch,       // the peer speaks no version we do
        DatagramsUnsupported,  // the peer takes no datagrams
        DatagramTooLarge,      // the datagram can never fit: `size`, `limit`
        StreamReset,           // the peer reset the stream: `code`
        StreamStopped,         // the peer stopped reading the stream: `code`
        StreamTooLong,         // more data than the reader accepts: `limit`
        StreamFinishedEarly,   // the stream ended before `size` bytes: `size` bytes wanted
        StreamClosed,          // the stream is finished or reset already
        Cancelled,             // the waiting call itself was cancelled
    };
    Kind kind = Kind::Io;
    std::string detail;
    std::uint64_t code = 0;
    std::error_code io;
    std::size_t size = 0;
    std::size_t limit = 0;

    static QuicError from_io(std::error_code ec) { return {Kind::Io, {}, 0, ec, 0, 0}; }
    static QuicError config(std::string why) { return {Kind::Config, std::move(why), 0, {}, 0, 0}; }
    static QuicError endpoint_closed() { return {Kind::EndpointClosed, {}, 0, {}, 0, 0}; }
    static QuicError invalid_remote(std::string why) { return {Kind::InvalidRemote, std::move(why), 0, {}, 0, 0}; }
    static QuicError tls(std::string why) { return {Kind::Tls, std::move(why), 0, {}, 0, 0}; }
    static QuicError transport_closed(std::uint64_t code, std::string reason) {
        return {Kind::TransportClosed, std::move(reason), code, {}, 0, 0};
    }
    static QuicError application_closed(std::uint64_t code, std::string reason) {
        return {Kind::ApplicationClosed, std::move(reason), code, {}, 0, 0};
    }
    static QuicError locally_closed(std::uint64_t code, std::string reason) {
        return {Kind::LocallyClosed, std::move(reason), code, {}, 0, 0};
    }
    static QuicError timed_out() { return {Kind::TimedOut, {}, 0, {}, 0, 0}; }
    static QuicError reset() { return {Kind::Reset, {}, 0, {}, 0, 0}; }
    static QuicError version_mismatch() { return {Kind::VersionMismatch, {}, 0, {}, 0, 0}; }
    static QuicError datagrams_unsupported() { return {Kind::DatagramsUnsupported, {}, 0, {}, 0, 0}; }
    static QuicError datagram_too_large(std::size_t size, std::size_t limit) {
        return {Kind::DatagramTooLarge, {}, 0, {}, size, limit};
    }
    static QuicError stream_reset(std::uint64_t code) { return {Kind::StreamReset, {}, code, {}, 0, 0}; }
    static QuicError stream_stopped(std::uint64_t code) { return {Kind::StreamStopped, {}, code, {}, 0, 0}; }
    static QuicError stream_too_long(std::size_t limit) { return {Kind::StreamTooLong, {}, 0, {}, 0, limit}; }
    static QuicError stream_finished_early(std::size_t wanted) {
        return {Kind::StreamFinishedEarly, {}, 0, {}, wanted, 0};
    }
    static QuicError stream_closed() { return {Kind::StreamClosed, {}, 0, {}, 0, 0}; }
    static QuicError cancelled() { return {Kind::Cancelled, {}, 0, {}, 0, 0}; }

    // True for the kinds that describe how a whole connection ended.
    bool ends_connection() const;

    // The text a person reads, e.g. "closed by peer: session ended (code 0)",
    // "the TLS handshake failed: peer certificate does not match the session
    // contract", "timed out", "datagram of 1300 bytes does not fit (limit 1134)".
    std::string text() const;
};

// ---- runtime --------------------------------------------------------------

class Runtime;

// An io_context on `workers` threads named `name` (the OS gets the name
// without its "korvitane-" prefix). Shut down with a limit: work still running
// after it is abandoned.
class Runtime {
public:
    // Fails with the system's text when a thread cannot be started. With a
    // `spin`, a worker that ran a handler keeps looking for the next one that
    // long before it goes to sleep: work that follows work (a reply, the next
    // frame of a burst) then finds it awake, not behind a wake-up; an idle
    // runtime still sleeps.
    static std::expected<std::unique_ptr<Runtime>, std::string> start(std::string name, unsigned workers,
                                                                      Duration spin = Duration::zero());
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context();
    asio::io_context::executor_type executor();
    const std::string& name() const;

    // Starts a coroutine detached.
    void spawn(asio::awaitable<void> task);

    // Runs a coroutine to completion from plain code (never from a worker of
    // this runtime), blocking the caller. Nothing when the runtime stopped
    // before the task finished.
    template <class T>
    std::optional<T> block_on(asio::awaitable<T> task);
    bool block_on(asio::awaitable<void> task);

    // Whether the calling thread is one of this runtime's workers (or the
    // loop that drives it, while it runs the runtime's handlers).
    bool in_worker() const;

    // Hands the runtime to the calling thread's loop: the workers end (what
    // they would have run next stays queued) and from then on the loop's
    // waits run every handler, on its thread alone. The same driver for a
    // second call; none once shut down.
    std::shared_ptr<WaitDriver> hand_over();
    bool is_handed_over() const;

    // Stops the io_context and joins the workers, waiting at most `limit`;
    // safe to call more than once.
    void shutdown(Duration limit = RUNTIME_SHUTDOWN_LIMIT);
    bool is_shut_down() const;

    struct State;  // shared with every object built on this runtime

    const std::shared_ptr<State>& state() const { return state_; }

private:
    explicit Runtime(std::shared_ptr<State> state);
    bool run_blocking(std::function<asio::awaitable<void>()> make);

    std::shared_ptr<State> state_;
};

template <class T>
std::optional<T> Runtime::block_on(asio::awaitable<T> task) {
    auto result = std::make_shared<std::optional<T>>();
    auto holder = std::make_shared<asio::awaitable<T>>(std::move(task));
    if (!run_blocking([holder, result]() -> asio::awaitable<void> { result->emplace(co_await std::move(*holder)); }))
        return std::nullopt;
    return std::move(*result);
}

// ---- UDP socket layer -----------------------------------------------------

// The socket behind an endpoint. A caller may supply its own (one that also
// carries STUN on the same port, say); `OwnedUdpSocket` is the plain one.
class UdpSocket {
public:
    virtual ~UdpSocket() = default;

    // Waits for the next datagram meant for QUIC and writes it into `buffer`;
    // answers its length and source. Called from one coroutine at a time.
    virtual asio::awaitable<std::expected<std::size_t, std::error_code>> receive(std::span<std::uint8_t> buffer,
                                                                                UdpAddress& from) = 0;
    // The next datagram meant for QUIC if one is already there; would_block
    // otherwise. Lets a receiver take a burst after one wake-up.
    virtual std::expected<std::size_t, std::error_code> try_receive(std::span<std::uint8_t> buffer,
                                                                    UdpAddress& from) = 0;
    // The datagrams already there, one per slot, without waiting; answers how
    // many slots were filled (0: none was there, or an error the awaited
    // receive will meet). The plain form takes them one by one.
    virtual std::size_t try_receive_many(std::span<ReceiveSlot> slots);
    // Whether the last `try_receive_many` found the socket empty, so that a
    // receiver may wait for readability at once (`wait_readable`) instead of
    // reading to learn it again. The plain form never knows.
    virtual bool drained() const { return false; }
    // Waits until a datagram may be there, without reading it; only where
    // `drained` can hold.
    virtual asio::awaitable<std::error_code> wait_readable() {
        co_return std::make_error_code(std::errc::operation_not_supported);
    }
    // Sends one datagram without waiting; `would_block` when the socket is full.
    // Must be safe to call from any thread, concurrently with `receive`.
    virtual std::error_code send_to(const UdpAddress& to, ByteView bytes) = 0;
    // Sends the datagrams in order without waiting and answers how many were
    // taken; one the system refuses outright counts as taken, as with
    // `send_to`. Fewer than all only when the socket is full. The plain form
    // sends them one by one.
    virtual std::size_t send_many(const UdpAddress& to, std::span<const ByteView> datagrams);
    // Waits until a send would not block (after a `would_block`).
    virtual asio::awaitable<std::error_code> wait_writable() = 0;
    virtual std::expected<UdpAddress, std::error_code> local_address() const = 0;
    // Ends a pending receive; called from the coroutine's own executor.
    virtual void close() = 0;
    // A descriptor that polls readable when a datagram arrives, for a thread
    // that waits on what the datagrams bring; -1 where there is none.
    virtual int ready_descriptor() const { return -1; }
};

// A UDP socket of the endpoint's own, bound at an address (port 0: the system
// picks one).
class OwnedUdpSocket final : public UdpSocket {
public:
    static std::expected<std::shared_ptr<OwnedUdpSocket>, std::error_code> bind(asio::io_context& io,
                                                                                 const UdpAddress& at);
    explicit OwnedUdpSocket(asio::ip::udp::socket socket);
    ~OwnedUdpSocket() override;

    asio::awaitable<std::expected<std::size_t, std::error_code>> receive(std::span<std::uint8_t> buffer,
                                                                        UdpAddress& from) override;
    std::expected<std::size_t, std::error_code> try_receive(std::span<std::uint8_t> buffer,
                                                            UdpAddress& from) override;
    // One recvmmsg / sendmmsg for a whole batch. A slot may hold a run of
    // datagrams the system joined (`ReceiveSlot::segment`).
    std::size_t try_receive_many(std::span<ReceiveSlot> slots) override;
    bool drained() const override { return drained_.load(std::memory_order_relaxed); }
    asio::awaitable<std::error_code> wait_readable() override;
    std::error_code send_to(const UdpAddress& to, ByteView bytes) override;
    std::size_t send_many(const UdpAddress& to, std::span<const ByteView> datagrams) override;
    asio::awaitable<std::error_code> wait_writable() override;
    std::expected<UdpAddress, std::error_code> local_address() const override;
    void close() override;
    int ready_descriptor() const override;

private:
    // The next datagram: what a joined read left first, then the socket's.
    std::expected<std::size_t, std::error_code> read_one(std::span<std::uint8_t> buffer, UdpAddress& from);
    // The socket's datagrams into `slots` in one call; notes whether it ran dry.
    std::size_t read_many(std::span<ReceiveSlot> slots);

    asio::ip::udp::socket socket_;
    asio::ip::udp::socket::native_handle_type fd_;
    // Whether the system may join arriving datagrams into one read.
    bool joined_;
    // The datagrams of a joined read after the one a one-datagram receive
    // handed out (from `rest_at_` on, each `rest_segment_` long but the
    // last), which go out before anything read later.
    Bytes rest_;
    std::size_t rest_at_ = 0;
    std::size_t rest_segment_ = 0;
    UdpAddress rest_from_;
    // The last batch read came back short of what it asked for: the socket
    // was empty then, and only a new datagram makes it readable again.
    std::atomic<bool> drained_{false};
};

// ---- configuration --------------------------------------------------------

// A certificate (DER) and its PKCS#8 DER private key; the key is wiped when
// dropped.
struct Credentials {
    Bytes certificate;
    Bytes private_key;

    Credentials() = default;
    Credentials(Bytes cert, Bytes key) : certificate(std::move(cert)), private_key(std::move(key)) {}
    Credentials(const Credentials&) = default;
    Credentials(Credentials&&) noexcept = default;
    Credentials& operator=(const Credentials&) = default;
    Credentials& operator=(Credentials&&) noexcept;
    ~Credentials();
};

// What a certificate check is shown: the peer's chain as it arrived.
struct PeerCertificates {
    ByteView end_entity;                 // DER
    std::vector<ByteView> intermediates;  // DER, usually none
    std::string_view server_name;        // the name dialled (client side), else empty
};

// Accepts (empty) or refuses with a text. Runs inside the handshake on the
// connection's strand; the text is kept on the connection because the TLS
// library only reports a generic certificate error.
using CertificateCheck = std::function<std::expected<void, std::string>(const PeerCertificates&)>;

struct TransportSettings {
    Duration idle_timeout = DEFAULT_IDLE_TIMEOUT;  // 0: none; whole milliseconds are announced
    Duration keep_alive = Duration::zero();        // 0: no keep-alive
    std::size_t datagram_send_buffer = DEFAULT_DATAGRAM_BUFFER;
    std::size_t datagram_receive_buffer = DEFAULT_DATAGRAM_BUFFER;
    Duration handshake_timeout = DEFAULT_HANDSHAKE_TIMEOUT;
    // A server's bounds on the connections still in their handshake: with
    // `retry_above` of them a new client first proves its address with a
    // Retry token, and with `max_handshakes` further Initials are dropped.
    std::size_t max_handshakes = DEFAULT_MAX_HANDSHAKES;
    std::size_t retry_above = DEFAULT_RETRY_ABOVE;
    // Where the connections made with these settings count every datagram
    // they queued and never sent (dropped to make room, one that can never
    // fit, one still queued when the connection ended) and every one whose
    // packet was declared lost on the way. None: nothing is counted.
    std::shared_ptr<std::atomic<std::uint64_t>> lost_datagrams;
};

struct TlsIdentity;  // loaded GnuTLS credentials

// TLS 1.3 only; exactly one ALPN protocol; our certificate; the server's
// certificate judged by `verify_server` only (no trust store). Cheap to copy.
class ClientConfig {
public:
    // Fails (Config) when the key or certificate cannot be loaded or the
    // settings cannot be used.
    static std::expected<ClientConfig, QuicError> create(std::shared_ptr<const transport::CryptoProvider> provider,
                                                         const Credentials& credentials, std::string alpn,
                                                         CertificateCheck verify_server,
                                                         TransportSettings transport);
    const std::string& alpn() const { return alpn_; }
    const TransportSettings& transport() const { return transport_; }

private:
    friend class Endpoint;
    friend struct ConnectionCore;
    std::shared_ptr<const TlsIdentity> identity_;
    std::shared_ptr<const transport::CryptoProvider> provider_;
    std::string alpn_;
    CertificateCheck verify_server_;
    TransportSettings transport_;
};

// TLS 1.3 only; exactly one ALPN protocol; a client certificate REQUIRED and
// judged by `verify_client` only; no CA names sent.
class ServerConfig {
public:
    static std::expected<ServerConfig, QuicError> create(std::shared_ptr<const transport::CryptoProvider> provider,
                                                         const Credentials& credentials, std::string alpn,
                                                         CertificateCheck verify_client,
                                                         TransportSettings transport);
    const std::string& alpn() const { return alpn_; }
    const TransportSettings& transport() const { return transport_; }

private:
    friend class Endpoint;
    friend struct ConnectionCore;
    std::shared_ptr<const TlsIdentity> identity_;
    std::shared_ptr<const transport::CryptoProvider> provider_;
    std::string alpn_;
    CertificateCheck verify_client_;
    TransportSettings transport_;
};

// ---- streams and connections ----------------------------------------------

struct ConnectionCore;
struct StreamState;

// One bidirectional stream. Dropping the last handle of an unfinished stream
// resets its sending side.
class Stream {
public:
    Stream() = default;

    std::int64_t id() const;

    // Writes all of `bytes`, waiting for flow-control credit.
    asio::awaitable<std::expected<void, QuicError>> write_all(Bytes bytes);
    // Ends the sending side once everything written has been sent.
    std::expected<void, QuicError> finish();
    // Reads until the peer finishes its side; more than `limit` bytes fail with
    // StreamTooLong.
    asio::awaitable<std::expected<Bytes, QuicError>> read_to_end(std::size_t limit);
    // Reads exactly `n` bytes; an earlier end fails with StreamFinishedEarly.
    asio::awaitable<std::expected<Bytes, QuicError>> read_exact(std::size_t n);
    // Abandons the sending side / the receiving side with an application code.
    void reset(std::uint64_t code);
    void stop(std::uint64_t code);

    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    friend struct ConnectionCore;
    friend class Connection;
    explicit Stream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
    std::shared_ptr<StreamState> state_;
};

// Opened by a handler on a connection's strand around many sends: the flush
// each send would post to the strand waits for this object's end instead, and
// every connection written to goes out then, in one flush each, without
// another hand-off between the workers. Inert where opened off the strand or
// inside another one.
class DeferredFlush {
public:
    DeferredFlush();
    ~DeferredFlush();
    DeferredFlush(const DeferredFlush&) = delete;
    DeferredFlush& operator=(const DeferredFlush&) = delete;

private:
    std::vector<std::shared_ptr<ConnectionCore>> cores_;
    bool open_ = false;
};

// Bytes of a connection's queued datagrams: those above `SMALL_DATAGRAM_SIZE`
// and the small ones, which leave first.
struct QueuedDatagrams {
    std::size_t large = 0;
    std::size_t small = 0;
};

// A handle on one QUIC connection. Copies share the connection; when the last
// handle is dropped the connection is closed with code 0 and no reason.
class Connection {
public:
    Connection() = default;

    // Waits until the connection is up: a dialled one on handshake
    // confirmation (the server has judged our certificate by then), an
    // accepted one when its handshake completed. Fails with how it ended.
    asio::awaitable<std::expected<void, QuicError>> established();
    bool is_established() const;

    // Queues one datagram without waiting. Refused: DatagramsUnsupported,
    // DatagramTooLarge (it could never fit, so it does not hold back the
    // datagrams behind it), or how the connection ended. When the send buffer is
    // full the oldest queued datagrams are dropped to make room (and counted
    // in `TransportSettings::lost_datagrams`): callers that must not lose any
    // check `queued_datagram_bytes` first.
    std::expected<void, QuicError> send_datagram(ByteView datagram);
    std::expected<void, QuicError> send_datagram(Bytes&& datagram);
    // The same, but waits while the datagram send buffer is full.
    asio::awaitable<std::expected<void, QuicError>> send_datagram_wait(Bytes datagram);
    // Waits for the next datagram; fails with how the connection ended.
    asio::awaitable<std::expected<Bytes, QuicError>> read_datagram();
    // Hands every datagram to `sink` on the connection's strand as it
    // arrives, those already queued first, instead of queuing them for
    // `read_datagram`: no wake-up per datagram. Returns once `sink` answers
    // false (success) or fails with how the connection ended. `sink` must not
    // wait; at most one sink per connection.
    asio::awaitable<std::expected<void, QuicError>> deliver_datagrams(std::function<bool(Bytes)> sink);
    // The largest datagram that fits a packet now; 0 before the handshake or
    // when the peer takes none.
    std::size_t max_datagram_size() const;
    // Bytes of datagrams queued and not yet written into a packet; the send
    // buffer (`TransportSettings::datagram_send_buffer`) bounds those above
    // `SMALL_DATAGRAM_SIZE` and, on their own, the small ones, which leave
    // first.
    std::size_t queued_datagram_bytes() const;
    // The same bytes by kind, read together.
    QueuedDatagrams queued_datagrams() const;

    // Opens a bidirectional stream, waiting for the peer's stream credit.
    asio::awaitable<std::expected<Stream, QuicError>> open_bi();
    // Waits for the peer's next bidirectional stream.
    asio::awaitable<std::expected<Stream, QuicError>> accept_bi();

    // Closes with an application error code and reason. From plain code it
    // returns once the CONNECTION_CLOSE has been sent; from a worker it is
    // queued on the connection's strand. Later closes do nothing.
    void close(std::uint64_t code, std::string_view reason);
    // Waits until the connection has ended; answers how.
    asio::awaitable<QuicError> closed();
    // How the connection ended, or nothing while it is open.
    std::optional<QuicError> close_reason() const;

    // Smoothed round-trip estimate (the initial guess before any sample).
    Duration rtt() const;
    // The peer's end-entity certificate (DER), once the handshake has shown it.
    std::optional<Bytes> peer_certificate() const;
    // A number that names this connection in logs, unique per process.
    std::uint64_t stable_id() const;
    UdpAddress remote_address() const;
    // The verifier's refusal text, when a certificate check refused the peer.
    std::optional<std::string> refusal() const;

    explicit operator bool() const { return static_cast<bool>(handle_); }
    friend bool operator==(const Connection& a, const Connection& b) { return a.handle_ == b.handle_; }

private:
    friend class Endpoint;
    friend struct EndpointCore;
    struct Handle;
    explicit Connection(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
    ConnectionCore* core() const;
    std::shared_ptr<Handle> handle_;
};

// ---- endpoint -------------------------------------------------------------

struct EndpointCore;

// One UDP socket that accepts connections (when it has a server
// configuration) and dials them. Copies share the endpoint; dropping the last
// handle closes it with code 0.
// What an endpoint turned away before any connection saw it, and how its
// handshakes fared; counted from its start.
struct EndpointRefusals {
    std::uint64_t garbage_datagrams = 0;   // empty, too short or unparsable as QUIC
    std::uint64_t refused_handshakes = 0;  // Initials dropped: too many handshakes, or a bad token
    std::uint64_t retries_sent = 0;        // address validations asked for
    std::uint64_t failed_handshakes = 0;   // accepted handshakes that ended before completing

    bool operator==(const EndpointRefusals&) const = default;
};

class Endpoint {
public:
    Endpoint() = default;

    // On a socket of its own bound at `at`; Io with the socket's error on failure.
    static std::expected<Endpoint, QuicError> bind(Runtime& runtime, const UdpAddress& at,
                                                   std::optional<ServerConfig> server);
    // On a caller-supplied socket.
    static std::expected<Endpoint, QuicError> over(Runtime& runtime, std::shared_ptr<UdpSocket> socket,
                                                   std::optional<ServerConfig> server);

    std::expected<UdpAddress, std::error_code> local_address() const;
    // The current socket's `UdpSocket::ready_descriptor`.
    int ready_descriptor() const;
    // Runs `work` on the calling thread as if it were a handler of the
    // endpoint's strand, if no handler of the strand runs now; the sends it
    // makes leave before this returns. False (and `work` did not run) while
    // one does, or once the runtime has shut down. From plain code.
    bool try_run_here(const std::function<void()>& work) const;
    // Inside `try_run_here` (or on the strand): reads and answers the
    // datagrams waiting on the socket now, as the endpoint's receiver would;
    // how many there were.
    std::size_t receive_waiting() const;
    // Whether `receive_waiting` left answers owed: packets read whose
    // acknowledgements neither left nor have their timer yet.
    bool owes_answers() const;
    // Sends what of those is due and sets the timer for the rest: on the
    // calling thread if no handler of the strand runs now, else right after
    // it. From plain code, once what came in has been handed on.
    void settle_answers() const;
    // Moves the endpoint and its connections onto another socket; the old one
    // is given up. From plain code only (it waits for the endpoint's strand).
    std::expected<void, QuicError> rebind(std::shared_ptr<UdpSocket> socket);
    // The strand the endpoint and all its connections run on. Work posted
    // here meets them without a hand-off; it must never wait.
    asio::any_io_executor executor() const;

    // Starts a connection attempt; wait for it with `Connection::established`.
    // Fails at once when the endpoint is closed or cannot dial the address.
    std::expected<Connection, QuicError> connect(const ClientConfig& config, const UdpAddress& remote,
                                                 std::string_view server_name);
    // Waits for the next inbound connection attempt (its handshake may still
    // fail: see `Connection::established`). EndpointClosed once closed, and
    // at once for an endpoint without a server configuration.
    asio::awaitable<std::expected<Connection, QuicError>> accept();

    // Closes every connection with (code, reason) and ends `accept`; from
    // plain code it returns once the closes have been sent.
    void close(std::uint64_t code, std::string_view reason);
    bool is_closed() const;
    // Connections currently known to the endpoint (handshaking, open or closing).
    std::size_t connection_count() const;
    EndpointRefusals refusals() const;

    explicit operator bool() const { return static_cast<bool>(handle_); }

private:
    struct Handle;
    std::shared_ptr<Handle> handle_;
};

}  // namespace korvitane::net
