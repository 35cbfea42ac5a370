// The inside of the QUIC layer: connection and endpoint cores shared by the
// public handles, and the small wake-up primitive the awaitable calls use.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "engine/src/net/ack_frames.hpp"
#include "engine/src/net/quic.hpp"
#include "engine/src/net/runtime_state.hpp"

namespace korvitane::net {

inline constexpr auto nothrow_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// Stream flow-control windows we grant, and how many streams the peer may open.
inline constexpr std::uint64_t STREAM_WINDOW = 256 * 1024;
inline constexpr std::uint64_t CONNECTION_WINDOW = 1024 * 1024;
inline constexpr std::uint64_t MAX_PEER_BIDI_STREAMS = 100;
// Short header: one flags byte, the destination id, a packet number of up to
// four bytes, and the AEAD tag.
inline constexpr std::size_t SHORT_HEADER_OVERHEAD = 1 + 4 + 16;
// Longest destination id a peer may give us.
inline constexpr std::size_t MAX_PEER_CID_LEN = NGTCP2_MAX_CIDLEN;
// Datagrams are sized for an empty packet before they are queued, so one that
// stays out of this many written packets in a row (retransmissions and
// acknowledgements go first) is taken to be one that never fits.
inline constexpr int DATAGRAM_MISSES_BEFORE_REFUSAL = 64;
// A datagram whose packet ngtcp2 declares lost may still arrive (reordering
// makes such losses common). ngtcp2 reports a late acknowledgement only while
// it still holds the packet's record, which is for one probe timeout and for
// no more than its packet threshold of lost packets; so the acknowledged
// ranges are read as they arrive, and a loss is counted only once this many
// probe timeouts have passed without an acknowledgement. (Under a flood a
// late acknowledgement came up to six probe timeouts after the loss was
// declared, the timeout being taken from the round trip before the queues
// filled.)
inline constexpr std::uint64_t LOSS_CONFIRM_PTOS = 16;
// Datagram-carrying packets whose numbers are remembered, so that a datagram
// declared lost can be matched with a late acknowledgement of its packet.
// Losses are declared within a window's worth of packets.
inline constexpr std::size_t SENT_PACKETS_REMEMBERED = 8192;
// A peer whose datagrams came closer together than this and that then falls
// silent for this long is probed at this interval (a shortened keep-alive)
// until it is heard again. After an outage a sender whose window is spent
// may wait as long as the outage for its next probe timeout (each unanswered
// one doubles the next): the first probe of the other side to get through
// tells it the network is back, and it probes at once.
inline constexpr Duration PEER_SILENCE = 200ms;
// Timers handled in a row to reach the probe timeout once the silence ends
// (an acknowledgement, a pacing stamp or a keep-alive may come first).
inline constexpr int SILENCE_END_STEPS = 4;
// How long a receiver may hold an acknowledgement back, as announced to the
// peer. The probe timeout waits this long on top of the round trip, and with
// the window spent, a lost last acknowledgement leaves the sender waiting for
// that timeout: at the library's 25 ms, random loss of a few percent stalled
// a busy connection many times a second. Members are a fraction of a
// millisecond to tens of milliseconds apart.
inline constexpr ngtcp2_duration MAX_ACK_DELAY = 200 * NGTCP2_MICROSECONDS;
// Packets written per flush before yielding to other connections.
inline constexpr int MAX_PACKETS_PER_FLUSH = 64;
// Write calls per flush: enough for full packets of the smallest datagrams
// (a DATAGRAM frame takes at least two bytes), so only a queue refilled while
// the flush runs ever reaches it.
inline constexpr int MAX_WRITES_PER_FLUSH = MAX_PACKETS_PER_FLUSH * (MAX_PACKET_SIZE / 2);
// How much later than the armed timer an expiry must be for the timer to be
// set again for it (see `arm_timer`).
inline constexpr ngtcp2_duration TIMER_REARM_SLACK = 5 * NGTCP2_MILLISECONDS;
// What a burst may have brought and left in flight for its answers to wait
// for the loop's round: one datagram, with no more than a couple of packets
// of ours unacknowledged (a game's tick). A bulk transfer's acknowledgements
// clock its sender, which waits on them with its window in flight; held for
// the round they cost it its rate (about a fifth of a TCP transfer's under
// 5% loss).
inline constexpr std::uint32_t HOLD_MAX_DATAGRAMS = 1;
inline constexpr std::uint64_t HOLD_MAX_IN_FLIGHT = 2 * MAX_PACKET_SIZE;
// How far ngtcp2 lets a packet go ahead of its pacing stamp.
inline constexpr ngtcp2_duration PACING_ALLOWANCE = NGTCP2_MILLISECONDS;
// Datagrams an endpoint takes off its socket after one wake-up before its
// connections answer (acknowledgements, queued datagrams) and it waits again.
inline constexpr int RECEIVE_BATCH = 64;
// How long a close from plain code waits for the strand to send it.
inline constexpr Duration CLOSE_WAIT_LIMIT = 500ms;
// Secret length for stateless reset tokens.
inline constexpr std::size_t RESET_SECRET_LEN = 32;

// What an endpoint's strand holds while one of its handlers runs. A plain
// thread that takes it when free may do the strand's work itself, here and
// now (`Endpoint::try_run_here`): the handlers and that thread exclude each
// other as the strand's handlers exclude one another.
struct StrandGuard {
    std::recursive_mutex mutex;
};

// An executor that runs each function under a strand guard; the strand's
// own executor. Every property query, requirement and preference goes to the
// executor underneath.
template <class Inner>
class GuardedExecutor {
public:
    GuardedExecutor(Inner inner, std::shared_ptr<StrandGuard> guard) noexcept
        : inner_(std::move(inner)), guard_(std::move(guard)) {}

    template <class F>
    void execute(F&& f) const {
        asio::execution::execute(inner_, [guard = guard_, f = std::forward<F>(f)]() mutable {
            std::lock_guard lock(guard->mutex);
            std::move(f)();
        });
    }

    template <class Property>
        requires asio::can_query<const Inner&, const Property&>::value
    decltype(auto) query(const Property& p) const noexcept(asio::is_nothrow_query<const Inner&, const Property&>::value) {
        return asio::query(inner_, p);
    }

    template <class Property>
        requires asio::can_require<const Inner&, const Property&>::value
    auto require(const Property& p) const {
        using Required = std::decay_t<decltype(asio::require(inner_, p))>;
        return GuardedExecutor<Required>(asio::require(inner_, p), guard_);
    }

    template <class Property>
        requires asio::can_prefer<const Inner&, const Property&>::value
    auto prefer(const Property& p) const {
        using Preferred = std::decay_t<decltype(asio::prefer(inner_, p))>;
        return GuardedExecutor<Preferred>(asio::prefer(inner_, p), guard_);
    }

    friend bool operator==(const GuardedExecutor& a, const GuardedExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.guard_ == b.guard_;
    }
    friend bool operator!=(const GuardedExecutor& a, const GuardedExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    std::shared_ptr<StrandGuard> guard_;
};

using Strand = asio::strand<GuardedExecutor<asio::io_context::executor_type>>;

// The guard the calling thread holds through `Endpoint::try_run_here`, if any.
const StrandGuard* guard_held_here();
// Runs `work` as a handler of the strand would, its deferred flush after it;
// the caller has locked `guard`.
void work_holding(const StrandGuard& guard, const std::function<void()>& work);

// An auto-reset wake-up: `notify` leaves one wake-up pending for the next
// `wait`; `close` wakes every waiter for good. Waiters re-check their
// condition after waking.
class Signal {
public:
    explicit Signal(asio::io_context& io) : channel_(io.get_executor(), 1) {}
    void notify() { channel_.try_send(asio::error_code{}, true); }
    void close() { channel_.close(); }
    // False when the wait itself was cancelled (a caller racing a timer, say):
    // the caller then gives up instead of waiting again.
    asio::awaitable<bool> wait() {
        auto [ec, ignored] = co_await channel_.async_receive(nothrow_awaitable);
        co_return ec != asio::error::operation_aborted && ec != asio::experimental::error::channel_cancelled;
    }

private:
    // Two arguments: Asio 1.22 cannot pick traits for a lone error code.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

ngtcp2_tstamp timestamp_now();
// A fresh connection id that never puts the STUN cookie at datagram bytes 4 to 7.
ngtcp2_cid generate_cid();
std::string cid_key(const std::uint8_t* data, std::size_t len);
inline std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

struct TlsIdentity {
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_priority_t priority = nullptr;
    ~TlsIdentity();
};

std::expected<std::shared_ptr<const TlsIdentity>, QuicError> load_identity(const transport::CryptoProvider& provider,
                                                                           const Credentials& credentials);

struct EndpointCore;

// What one stream keeps; guarded by the connection's mutex except where noted.
struct StreamData {
    explicit StreamData(asio::io_context& io, std::int64_t stream_id)
        : id(stream_id), readable(io), writable(io) {}
    std::int64_t id;

    // Receive side.
    std::deque<std::uint8_t> received;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;

    // Send side: chunks stay in place until acknowledged, since ngtcp2 keeps
    // pointers to them for retransmission.
    std::deque<Bytes> chunks;
    std::uint64_t chunks_base = 0;   // stream offset of chunks.front()
    std::uint64_t queued_end = 0;    // stream offset after the last byte queued
    std::uint64_t written = 0;       // offset handed to ngtcp2 so far
    bool fin_wanted = false;
    bool fin_written = false;
    bool blocked = false;            // flow control; strand only
    std::optional<std::uint64_t> stop_code;
    bool reset_sent = false;

    bool closed = false;
    Signal readable;
    Signal writable;
};

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
    ConnectionCore(std::shared_ptr<Runtime::State> runtime, std::shared_ptr<EndpointCore> endpoint, bool server);
    ~ConnectionCore();

    // ---- fixed at creation
    std::shared_ptr<Runtime::State> rt;
    std::weak_ptr<EndpointCore> endpoint;
    std::shared_ptr<UdpSocket> socket;
    std::shared_ptr<StrandGuard> guard;
    Strand strand;
    asio::steady_timer timer;
    const bool is_server;
    const std::uint64_t id;
    UdpAddress local;
    UdpAddress remote;
    TransportSettings transport;
    CertificateCheck verify;
    std::string alpn;
    std::string server_name;
    std::shared_ptr<const TlsIdentity> identity;
    std::shared_ptr<const std::array<std::uint8_t, RESET_SECRET_LEN>> reset_secret;

    // ---- strand only
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref conn_ref{};
    std::vector<std::string> registered_cids;
    bool terminated = false;
    bool got_stateless_reset = false;
    bool handshake_completed = false;
    // The packets a flush wrote, in order, each with how many datagrams it
    // carries: they leave together at its end, in one system call, and those
    // the socket had no room for wait here while `socket_full`, before
    // anything else is written.
    struct Unsent {
        Bytes bytes;
        UdpAddress to;
        std::size_t datagrams = 0;
    };
    std::deque<Unsent> unsent;
    bool socket_full = false;
    std::uint64_t next_datagram_id = 0;   // names each datagram to ngtcp2's loss report
    // The number of the last 1-RTT packet written, and the largest received
    // (all ones before the first).
    std::uint64_t last_packet_number = UINT64_MAX;
    std::uint64_t largest_received = UINT64_MAX;
    // Recent packets that carried datagrams: number and the last datagram id
    // in it, both ascending.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> sent_packets;
    // Datagrams declared lost and not yet acknowledged after all, by id, with
    // the time from which they count as lost; oldest first.
    std::deque<std::pair<std::uint64_t, ngtcp2_tstamp>> suspected;
    // Their packets' numbers (UINT64_MAX: no longer known), by id, and the
    // ids by known packet number.
    std::unordered_map<std::uint64_t, std::uint64_t> suspected_ids;
    std::multimap<std::uint64_t, std::uint64_t> suspected_packets;
    // Acknowledged ranges read from the packets of one `on_packet`.
    std::vector<PacketRange> acked_ranges;
    // Added to the system clock for every time given to ngtcp2: it moves
    // ahead (never back) when a silence ends, so that a backed-off probe
    // timeout is due at once (see `end_silence`).
    ngtcp2_duration clock_offset = 0;
    // When the peer was last heard (an authentic packet), and when its last
    // two datagrams arrived.
    Instant last_heard{};
    Instant last_datagram{};
    Instant datagram_before{};
    bool probing_silence = false;
    bool silence_ended = false;
    // Datagrams this connection's packets brought in the burst being read
    // (strand only; `on_datagram` starts it again at a burst's first packet).
    std::uint32_t datagrams_in_burst = 0;
    int datagram_misses = 0;
    std::size_t stream_cursor = 0;
    // When the pending timer wait fires; UINT64_MAX when none is pending. A
    // wait that fires early only re-arms, so a later expiry leaves it alone.
    ngtcp2_tstamp armed_expiry = UINT64_MAX;
    // Takes every datagram as it arrives, once a reader has asked for that.
    std::function<bool(Bytes)> datagram_sink;

    // ---- shared, under `mutex`
    mutable std::mutex mutex;
    bool established = false;
    std::optional<QuicError> reason;
    std::optional<std::string> refusal_text;
    std::optional<Bytes> peer_cert;
    std::deque<Bytes> in_datagrams;
    std::size_t in_bytes = 0;
    bool sink_declined = false;  // the datagram sink wanted no more
    // Datagrams waiting for a packet, in two lanes, each in its own order:
    // small ones (a game's ticks, the acknowledgements of a transfer coming
    // the other way) leave first, so they never wait behind a transfer's queue.
    std::deque<Bytes> out_datagrams;
    std::size_t out_bytes = 0;
    std::deque<Bytes> out_small;
    std::size_t small_bytes = 0;
    // The datagram a flush has taken off a lane and not yet written or put
    // back: still the queue's as far as its bound is concerned, or a full
    // queue would overflow by it whenever a flush puts one back.
    std::atomic<std::size_t> in_hand_bytes{0};
    std::size_t queued_bytes_locked() const { return bulk_bytes_locked() + small_bytes; }
    // What the send buffer bounds: the lane of datagrams above the small size.
    std::size_t bulk_bytes_locked() const { return out_bytes + in_hand_bytes.load(std::memory_order_relaxed); }
    // The lane a datagram of `size` joins, with its byte count.
    struct OutLane {
        std::deque<Bytes>& queue;
        std::size_t& bytes;
    };
    OutLane lane_for(std::size_t size) {
        return size <= SMALL_DATAGRAM_SIZE ? OutLane{out_small, small_bytes} : OutLane{out_datagrams, out_bytes};
    }
    // What counts against the bound of the lane a datagram of `size` joins
    // (the datagram in a flush's hand is a large one's).
    std::size_t lane_load_locked(std::size_t size) const {
        return size <= SMALL_DATAGRAM_SIZE ? small_bytes : bulk_bytes_locked();
    }
    // Whether a datagram of `size` fits its lane's bound.
    bool fits_locked(std::size_t size) const { return lane_load_locked(size) + size <= transport.datagram_send_buffer; }
    // Queues at the back of its lane; the oldest of the lane go while it is
    // over its bound (counted lost), never the datagram itself.
    void push_out_locked(Bytes&& datagram);
    // The next datagram to write, small ones first.
    std::optional<Bytes> pop_out_locked();
    // Back to the front of its lane.
    void put_back_locked(Bytes&& datagram);
    // Every queued datagram dropped; answers how many.
    std::size_t drop_out_locked();
    std::size_t peer_max_datagram_frame = 0;  // 0: the peer takes none (known once established)
    std::deque<std::shared_ptr<StreamData>> incoming_streams;
    std::map<std::int64_t, std::shared_ptr<StreamData>> streams;
    std::uint64_t credit_to_grant = 0;
    std::vector<std::pair<std::int64_t, std::uint64_t>> stream_credit;
    std::vector<std::pair<std::int64_t, std::uint64_t>> pending_resets, pending_stops;

    std::atomic<std::int64_t> rtt_ns{0};
    std::atomic<std::size_t> max_datagram{0};
    std::atomic<bool> flush_scheduled{false};
    bool burst_left = false;  // the last write pass stopped with more to write
    // Packets were read and their timer left unset (`receive_waiting`).
    bool timer_owed = false;

    Signal established_signal;
    Signal datagram_arrived;
    Signal datagram_space;
    Signal stream_arrived;
    Signal stream_credit_signal;
    Signal closed_signal;

    // ---- set-up (before the core is shared)
    std::expected<void, QuicError> init_client(const ClientConfig& config, std::string_view name);
    // `validated`: the original destination id a Retry token proved.
    std::expected<void, QuicError> init_server(const ServerConfig& config, const ngtcp2_pkt_hd& hd,
                                               const std::optional<ngtcp2_cid>& validated);

    // ---- strand work
    // Reads one packet; `after_packets` then answers a whole burst at once.
    void on_packet(std::span<const std::uint8_t> packet, const UdpAddress& from);
    void after_packets();
    void flush();
    // One pass of writes, without the timer; false when the connection is
    // gone or nothing could be written. Sets `burst_left` when it stopped
    // with more to write.
    bool write_packets();
    void on_timer();
    // ngtcp2's timers, at the time it is; false when that ended the connection.
    bool handle_expiry();
    void arm_timer();
    void close_now(std::uint64_t code, const std::string& reason_text);
    void fail(int liberr);
    void terminate(QuicError why);
    void publish_stats();
    // Keeps one packet, with the number of datagrams it carries, for the end
    // of the flush; false once the socket is full.
    bool send_packet(const std::uint8_t* data, std::size_t len, const UdpAddress& to, std::size_t datagrams);
    // Sends what is kept, in order; false when the socket filled up (a wait
    // for room then sends the rest and flushes again).
    bool send_unsent();
    void register_cid(const ngtcp2_cid& cid);
    void unregister_cid(const ngtcp2_cid& cid);
    void apply_stream_requests();
    void decline_sink();
    // A datagram ngtcp2 reports lost, or acknowledged after such a report.
    void suspect_lost(std::uint64_t datagram_id);
    void acknowledged(std::uint64_t datagram_id);
    // The time ngtcp2 is given.
    ngtcp2_tstamp clock() const { return timestamp_now() + clock_offset; }
    std::uint64_t bytes_in_flight() const;
    // Writes what ngtcp2 has to send besides data (an acknowledgement).
    void acknowledge_now();
    // After a packet read: notes the peer heard at `now`, ends a silence
    // probe. `in_flight_before`: what waited on acknowledgement before the
    // read, when the peer had been silent (else zero).
    void heard(Instant now, std::uint64_t in_flight_before);
    // Drops one suspected loss; false when it was not suspected.
    bool forget_suspect(std::uint64_t datagram_id);
    // A silence of a busy peer ended while our packets wait, unacknowledged,
    // on a backed-off probe timeout: moves the clock to it, and probes.
    void end_silence();
    // When a busy peer's silence would start the probing; UINT64_MAX: none.
    ngtcp2_tstamp silence_deadline() const;
    void set_keep_alive(Duration period);
    // Suspected losses whose packets the peer acknowledges in `acked_ranges`.
    void acknowledged_packets();
    // A packet written by the flush, carrying datagrams up to `last_id` when
    // it carries any.
    void note_written(std::optional<std::uint64_t> last_id);
    // Counts the suspected losses whose time has come (all of them when
    // `all`): nothing can acknowledge them any more.
    void confirm_losses(ngtcp2_tstamp now, bool all = false);
    // Datagrams queued and never sent, or declared lost on the way.
    void count_lost(std::uint64_t datagrams) const;

    // ---- from any thread
    void schedule_flush();
    // Whether the calling thread does the strand's work: a handler of the
    // strand, or a thread in `Endpoint::try_run_here`.
    bool on_strand() const;
    // Runs `work` on the strand; from plain code waits until it ran.
    void run_on_strand(std::function<void()> work);
    std::optional<QuicError> reason_locked() const { return reason; }
    std::size_t datagram_limit_locked(std::size_t dcid_len) const;

    // ---- ngtcp2 callback helpers
    int on_handshake_completed();
    int on_handshake_confirmed();
    int on_verify_peer();
    std::shared_ptr<StreamData> stream_locked(std::int64_t stream_id);
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore>, HeldAnswers {
    EndpointCore(std::shared_ptr<Runtime::State> runtime, std::shared_ptr<UdpSocket> sock,
                 std::optional<ServerConfig> server_config);

    std::shared_ptr<Runtime::State> rt;
    std::shared_ptr<UdpSocket> socket;
    std::optional<ServerConfig> server;
    std::shared_ptr<StrandGuard> guard;
    Strand strand;
    UdpAddress local;
    std::shared_ptr<const std::array<std::uint8_t, RESET_SECRET_LEN>> reset_secret;
    std::array<std::uint8_t, RESET_SECRET_LEN> retry_secret{};

    std::atomic<std::uint64_t> garbage_datagrams{0};
    std::atomic<std::uint64_t> refused_handshakes{0};
    std::atomic<std::uint64_t> retries_sent{0};
    std::atomic<std::uint64_t> failed_handshakes{0};

    mutable std::mutex mutex;
    bool closed = false;
    std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> by_cid;
    std::unordered_map<ConnectionCore*, std::shared_ptr<ConnectionCore>> connections;
    std::deque<Connection> accept_queue;
    Signal accept_signal;

    void start();
    asio::awaitable<void> receive_loop();
    // On the strand: reads and answers what waits on the socket now, at most
    // one burst; the number of datagrams read.
    std::size_t receive_waiting();
    // Connections `hold_answers` left their answers to (their timer not yet
    // set for what the packets called for), each with the runtime's wait
    // count when it was left; strand only. `owing` tells any thread whether
    // there are any.
    std::vector<std::pair<std::shared_ptr<ConnectionCore>, std::uint64_t>> owed;
    std::atomic<bool> owing{false};
    // On the strand: answers the packets just read from `touched` now where
    // they must go at once, else leaves them owed (and, on a loop's runtime,
    // to the loop to settle).
    void hold_answers(const std::vector<std::shared_ptr<ConnectionCore>>& touched);
    // On the strand: the connections left during a wait before `before`
    // flush (what is due leaves, the rest gets its timer); whether any stay
    // owed.
    bool settle_owed(std::uint64_t before = UINT64_MAX);
    bool settle_held(std::uint64_t before) override;
    // On the strand: reads at most one burst of what waits on `sock` in one
    // call, and hands each datagram on (a joined read holds several); the
    // number of datagrams read.
    std::size_t read_burst(UdpSocket& sock, std::vector<std::shared_ptr<ConnectionCore>>& touched);
    // The burst's slots (what a receive takes after its first datagram),
    // strand only, made on first use.
    static constexpr std::size_t BURST = RECEIVE_BATCH - 1;
    std::unique_ptr<std::uint8_t[]> burst_bytes;
    std::vector<ReceiveSlot> burst;
    // The socket and address in use now; safe from any thread.
    std::shared_ptr<UdpSocket> current_socket() const;
    UdpAddress current_local() const;
    // On the strand: every connection and all later traffic use `fresh`.
    std::expected<void, QuicError> move_to(std::shared_ptr<UdpSocket> fresh, const UdpAddress& at);
    void on_datagram(std::span<const std::uint8_t> data, const UdpAddress& from,
                     std::vector<std::shared_ptr<ConnectionCore>>& touched);
    void send_version_negotiation(const ngtcp2_version_cid& vc, const UdpAddress& to);
    // A new client's Initial: a connection for it, a Retry, or nothing.
    void on_initial(std::span<const std::uint8_t> data, const UdpAddress& from,
                    std::vector<std::shared_ptr<ConnectionCore>>& touched);
    void send_retry(const ngtcp2_pkt_hd& hd, const UdpAddress& to);
    // Accepted server connections whose handshake has not completed; strand only.
    std::size_t handshaking_locked() const;
    void forget(ConnectionCore* core, const std::vector<std::string>& cids);
    void close(std::uint64_t code, std::string_view reason);
};

struct Connection::Handle {
    explicit Handle(std::shared_ptr<ConnectionCore> c) : core(std::move(c)) {}
    std::shared_ptr<ConnectionCore> core;
    ~Handle();
};

struct Endpoint::Handle {
    explicit Handle(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
    std::shared_ptr<EndpointCore> core;
    ~Handle();
};

struct StreamState {
    StreamState(std::shared_ptr<ConnectionCore> c, std::shared_ptr<StreamData> d)
        : core(std::move(c)), data(std::move(d)) {}
    std::shared_ptr<ConnectionCore> core;
    std::shared_ptr<StreamData> data;
    ~StreamState();
};

}  // namespace korvitane::net
