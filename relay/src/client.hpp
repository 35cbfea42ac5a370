// The relay path: overlay frames travel as QUIC datagrams on one connection
// to a relay server, on which this member has registered with its admission
// token. The Path operations never wait on the network; a runtime pumps
// frames out, reads frames in and registers again after every loss: the
// client's own, or the member's direct path's, so that the member's loop
// drives both paths' sockets and timers in its one wait. A runtime of its own
// goes to the member's loop too (set_wakeup) unless that loop already drives
// another.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/src/common.hpp"
#include "engine/src/net/quic.hpp"
#include "engine/src/path.hpp"
#include "engine/src/path/fingerprint.hpp"
#include "engine/src/path/select.hpp"
#include "relay/src/control.hpp"
#include "relay/src/queue.hpp"
#include "relay/src/token.hpp"
#include "relay/src/transport.hpp"

namespace korvitane::relay {

using namespace std::chrono_literals;

inline constexpr std::string_view RUNTIME_NAME = "korvitane-relay-client";
inline constexpr unsigned RUNTIME_WORKERS = 2;
inline constexpr Duration RUNTIME_SHUTDOWN_LIMIT = 500ms;
// What both programs configure.
inline constexpr Duration DEFAULT_TIMEOUT = 5s;
inline constexpr Duration DEFAULT_RETRY_DELAY = 500ms;
// The largest overlay frame the path carries.
inline constexpr std::size_t FRAME_CEILING = 1200;
// Application close code and reasons on the relay connection.
inline constexpr std::uint64_t CLOSE_CODE = 0;
inline constexpr std::string_view CLOSE_PATH_CLOSED = "path closed";
inline constexpr std::string_view CLOSE_REGISTRATION_REFUSED = "registration refused";

// The selector's probe words cross the relay inside a path_probe frame, the
// only kind the relay forwards and an older member ignores: the word and its
// sequence number at the start of the body, then whether the word was
// numbered, then zeros.
inline constexpr std::size_t PROBE_NUMBERED_AT = select::NUMBERED_PROBE_LEN;

inline constexpr std::string_view DETAIL_NOT_DIALLED = "not dialled yet";
inline constexpr std::string_view DETAIL_PATH_CLOSED = "the path was closed";
inline constexpr std::string_view DETAIL_CONNECTION_ENDED = "the connection ended";

struct RelayConfig {
    Bytes certificate;  // DER, the TLS client certificate
    Bytes private_key;  // PKCS#8 DER; wiped when dropped
    Bytes token;        // carried unchanged in the registration
    std::vector<std::uint64_t> members;
    Duration timeout = DEFAULT_TIMEOUT;
    Duration retry_delay = DEFAULT_RETRY_DELAY;
    transport::RelayTransportConfig transport;
    net::UdpAddress relay;
    Fingerprint relay_fingerprint;
    std::uint64_t session_id = 0;
    std::uint64_t peer_id = 0;

    RelayConfig() = default;
    RelayConfig(const RelayConfig&) = default;
    RelayConfig(RelayConfig&&) noexcept = default;
    RelayConfig& operator=(const RelayConfig&);
    RelayConfig& operator=(RelayConfig&&) noexcept;
    ~RelayConfig();

    // A configuration around a freshly minted admission token, with the
    // values both programs use.
    static std::expected<RelayConfig, token::TokenError> with_minted_token(
        const net::UdpAddress& relay, const Fingerprint& relay_fingerprint, const net::Credentials& identity,
        const token::TokenClaims& claims, ByteView secret, std::vector<std::uint64_t> members);

    net::Credentials credentials() const { return net::Credentials(certificate, private_key); }
};

struct RelayState {
    enum class Kind { Live, Lost, Refused };
    Kind kind = Kind::Lost;
    std::string detail;                                 // Lost
    RelayRefusal reason = RelayRefusal::TokenMalformed;  // Refused

    static RelayState live() { return {Kind::Live, {}, RelayRefusal::TokenMalformed}; }
    static RelayState lost(std::string why) { return {Kind::Lost, std::move(why), RelayRefusal::TokenMalformed}; }
    static RelayState refused(RelayRefusal r) { return {Kind::Refused, {}, r}; }

    bool operator==(const RelayState&) const = default;
    // "registered", "lost" or "refused", as a summary shows it.
    std::string_view name() const;
};

struct RelayCounters {
    std::uint64_t accepted = 0;
    std::uint64_t handed_over = 0;
    std::uint64_t undelivered = 0;
    std::uint64_t refused = 0;
    std::uint64_t incoming_dropped = 0;
    std::uint64_t registrations_refused = 0;

    bool operator==(const RelayCounters&) const = default;
};

struct RelayError {
    enum class Kind { Transport, Runtime, Unreachable, Refused, BadAnswer };
    Kind kind;
    std::string detail;  // Transport, Runtime, Unreachable
    net::UdpAddress relay;  // Unreachable
    RelayRefusal refusal = RelayRefusal::TokenMalformed;  // Refused
    ControlError control{ControlError::Kind::Unusable, 0};  // BadAnswer

    static RelayError transport(std::string why) { return {Kind::Transport, std::move(why), {}, {}, {}}; }
    static RelayError from_transport(const transport::RelayTransportError& e) { return transport(e.text()); }
    static RelayError runtime(std::string why) { return {Kind::Runtime, std::move(why), {}, {}, {}}; }
    static RelayError unreachable(std::string why, const net::UdpAddress& relay) {
        return {Kind::Unreachable, std::move(why), relay, {}, {}};
    }
    static RelayError refused(RelayRefusal r) { return {Kind::Refused, {}, {}, r, {}}; }
    static RelayError bad_answer(ControlError e) { return {Kind::BadAnswer, {}, {}, {}, e}; }

    std::string text() const;
};

// What the client and its two tasks hold together. Each lock guards one
// field and is held for a copy, a replacement or an increment only.
class RelayShared {
public:
    RelayState state() const;
    void set_state(RelayState state);

    std::optional<std::string> last_error() const;
    void set_last_error(std::string text);

    std::optional<net::Connection> connection() const;
    void set_connection(net::Connection connection);
    // Empties the slot and gives what it held.
    std::optional<net::Connection> take_connection();
    // Empties the slot only if it still holds this connection.
    void clear_connection_if(const net::Connection& connection);

    RelayCounters counters() const;
    void count_accepted();
    void count_handed_over();
    // Also counts the frame for the next take_undelivered.
    void count_undelivered();
    void count_refused();
    void count_incoming_dropped();
    void count_registration_refused();

    std::uint64_t take_undelivered() { return undelivered_pending_.exchange(0); }

    void set_closed() { closed_.store(true); }
    bool closed() const { return closed_.load(); }

private:
    void bump(std::uint64_t RelayCounters::*counter);

    mutable std::mutex state_lock_;
    RelayState state_ = RelayState::lost(std::string(DETAIL_NOT_DIALLED));
    mutable std::mutex last_error_lock_;
    std::optional<std::string> last_error_;
    mutable std::mutex connection_lock_;
    std::optional<net::Connection> connection_;
    mutable std::mutex counters_lock_;
    RelayCounters counters_;
    std::atomic<std::uint64_t> undelivered_pending_{0};
    std::atomic<bool> closed_{false};
};

// The one-line report of a relay path.
std::string summary_line(const net::UdpAddress& relay, std::uint64_t session_id, std::uint64_t peer_id,
                         const RelayState& state, const RelayCounters& counters);

// A probe word as the path_probe frame that carries it across the relay;
// nothing when the frame is not a probe word.
std::optional<Bytes> probe_envelope(ByteView word, std::uint64_t session_id, std::uint64_t sender,
                                    std::uint64_t receiver);
// The probe word a path_probe frame carries; nothing for any other frame.
std::optional<Bytes> probe_in_envelope(ByteView frame);

using Outgoing = FrameQueue<Bytes>;
using Incoming = FrameQueue<std::pair<std::uint64_t, Bytes>>;

class RelayClient final : public Path {
public:
    // Blocks the caller until the first registration has ended; never call it
    // from a task of an asynchronous runtime.
    static std::expected<std::unique_ptr<RelayClient>, RelayError> spawn(RelayConfig config);
    static std::expected<std::unique_ptr<RelayClient>, RelayError> spawn_with(RelayConfig config,
                                                                              std::optional<std::uint64_t> peer_id);
    // Builds the client on `runtime`, which another path of the member owns
    // and closes: that path's loop then runs the relay too, with no thread of
    // the client's own. The client still closes its own connection and
    // endpoint; once the owner has shut the runtime down, the client's tasks
    // are gone and it is closed like a client whose runtime stopped. A runtime
    // already handed to a loop (or none) cannot run the first registration
    // for the caller: the client then starts its own, as spawn does.
    static std::expected<std::unique_ptr<RelayClient>, RelayError> spawn_beside(RelayConfig config,
                                                                                net::Runtime* runtime);
    ~RelayClient() override;
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    std::expected<void, PathError> send(std::uint64_t member, ByteView frame) override;
    std::optional<std::pair<std::uint64_t, Bytes>> recv() override;
    bool can_send(std::uint64_t member) override;
    std::optional<std::uint64_t> connection_generation(std::uint64_t) override { return std::nullopt; }
    std::uint64_t take_undelivered() override { return shared_->take_undelivered(); }
    void tick(Instant) override {}
    std::optional<Instant> next_deadline(Instant) override { return std::nullopt; }
    std::optional<double> rtt_ms() override;
    void close() override;
    // End to end: a probe's answer proves the relay and the member behind it.
    bool carries_probes() override { return true; }
    void set_wakeup(std::shared_ptr<Wakeup> wake) override;

    bool is_registered() const;

    RelayState state() const { return shared_->state(); }
    std::optional<std::string> last_error() const { return shared_->last_error(); }
    RelayCounters counters() const { return shared_->counters(); }
    std::string summary() const;

    const net::UdpAddress& relay() const { return relay_; }
    std::uint64_t session_id() const { return session_id_; }
    std::uint64_t peer_id() const { return peer_id_; }
    const std::shared_ptr<RelayShared>& shared() const { return shared_; }

private:
    RelayClient() = default;
    static std::expected<std::unique_ptr<RelayClient>, RelayError> spawn_on(net::Runtime& runtime, RelayConfig config,
                                                                            std::uint64_t peer_id);

    // What close does before the runtime shuts down; the runtime's shutdown
    // does it too, so that a client beside another path says goodbye on its
    // still open socket whichever of the two closes first.
    struct Ending;
    bool runtime_running() const;

    std::unique_ptr<net::Runtime> runtime_;  // the client's own; none beside another path
    std::shared_ptr<Ending> ending_;
    net::UdpAddress relay_;
    std::shared_ptr<Outgoing> outgoing_;
    std::shared_ptr<Incoming> incoming_;
    std::shared_ptr<RelayShared> shared_;
    std::shared_ptr<Bell> closing_;  // closed by close(): wakes the connection task's pauses
    std::unordered_set<std::uint64_t> members_;
    std::uint64_t session_id_ = 0;
    std::uint64_t peer_id_ = 0;
};

// What the connection task works with.
struct ConnectionTaskInputs {
    RelayConfig config;
    net::Endpoint endpoint;
    net::ClientConfig client;
    std::shared_ptr<Incoming> incoming;
    std::shared_ptr<RelayShared> shared;
    std::shared_ptr<Bell> closing;
    std::uint64_t peer_id = 0;
    std::uint64_t session_id = 0;
    std::optional<net::Connection> first;
};

// Puts a re-registered connection in place and makes the client Live, unless
// the client was closed meanwhile: close may run at any moment, so the closed
// flag is read only once the connection is in place, and whichever of the two
// sees the other cleans up. False when closed: the connection is closed with
// "path closed" and the client stays Lost.
bool install_registration(RelayShared& shared, const net::Connection& connection);

asio::awaitable<void> frame_pump(std::shared_ptr<Outgoing> outgoing, std::shared_ptr<RelayShared> shared);
asio::awaitable<void> connection_task(ConnectionTaskInputs inputs);

}  // namespace korvitane::relay
