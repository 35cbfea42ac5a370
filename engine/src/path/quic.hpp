// The direct path between the members of a room: one QUIC endpoint per member
// that both accepts and dials, every certificate pinned by its fingerprint, at
// most one registered connection per member, each overlay frame one datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <atomic>
#include <deque>
#include <expected>
#include <memory>
#include <system_error>

#include "engine/src/common.hpp"
#include "engine/src/net/datagram.hpp"
#include "engine/src/net/quic.hpp"
#include "engine/src/path.hpp"
#include "engine/src/path/fingerprint.hpp"
#include "engine/src/path/udp.hpp"

namespace korvitane::quic {

inline constexpr std::string_view kAlpn = "korvitane-net-v2";
inline constexpr std::string_view kServerName = "korvitane";
inline constexpr std::string_view kRuntimeName = "korvitane-quic";
// The path's own workers, until a member's loop takes the path over
// (set_wakeup): from then on the loop's thread runs it alone.
inline constexpr unsigned kRuntimeWorkers = 2;
// How long a worker of the path keeps looking for work after a handler before
// it sleeps: the next frames of a burst, and often a near member's reply, come
// within that, and a sleeping worker costs each of them a wake-up. Longer
// spins measured no faster and cost a steady game more CPU.
inline constexpr Duration kRuntimeSpin = std::chrono::microseconds(100);
inline constexpr std::chrono::milliseconds kRuntimeShutdownLimit{500};
// Each overlay frame is one datagram; the engine sizes frames to fit.
inline constexpr std::size_t kDatagramBudget = 1000;
inline constexpr std::chrono::milliseconds kDialRetry{500};
// A member's handshake takes a few round trips; one still unfinished after
// this is given up (and a dial tried again), so a stranger's half-open
// connections go as soon.
inline constexpr std::chrono::seconds kHandshakeTimeout{5};
inline constexpr std::size_t kDatagramReceiveBuffer = 1'048'576;
inline constexpr std::size_t kDatagramSendBuffer = 262'144;
// Idle timeouts travel in milliseconds and must stay below 2^62 of them.
inline constexpr std::uint64_t kIdleTimeoutLimitMs = std::uint64_t{1} << 62;

// A registry lock taken this slowly is reported on standard error.
inline constexpr std::chrono::milliseconds kRegistryWaitReport{250};
inline constexpr std::uint64_t kCloseCodeNormal = 0;
inline constexpr std::uint64_t kCloseCodeUnknownCertificate = 1;
inline constexpr std::string_view kReasonSessionEnded = "session ended";
inline constexpr std::string_view kReasonReplaced = "replaced by a newer connection";
inline constexpr std::string_view kReasonUnknownCertificate = "unknown certificate";

// A wait as people read it: "312.5ms" below one second, "1.25s" from there up.
std::string format_wait(Duration waited);
// The slow-lock line, written only for waits of kRegistryWaitReport or more.
void report_registry_wait(Duration waited, std::string_view context);

// The live connection of each member with its generation. One generation
// counter serves every member, so two connections never share a generation
// and a member's generation changes whenever its connection is replaced.
// `Conn` is a cheap, default-constructible shared handle; `Closer` ends a connection with a code and
// a reason and is only ever called with the lock released.
template <class Conn>
class ConnectionRegistry {
public:
    using Closer = std::function<void(const Conn&, std::uint64_t code, std::string_view reason)>;

    struct Entry {
        Conn connection;
        std::uint64_t generation;
    };
    using Entries = std::unordered_map<std::uint64_t, Entry>;

    explicit ConnectionRegistry(Closer close) : close_(std::move(close)) {}

    // Runs `step` on the entries under the lock and answers its result; a lock
    // left broken by an earlier step answers none, as an empty registry would.
    // A context name asks for the slow-lock report.
    template <class Step>
    auto with_lock(std::optional<std::string_view> context, Step&& step)
        -> std::optional<std::invoke_result_t<Step, Entries&>> {
        const Instant asked = Clock::now();
        std::unique_lock lock(mutex_);
        if (context) report_registry_wait(saturating_since(Clock::now(), asked), *context);
        if (poisoned_) return std::nullopt;
        try {
            return std::optional<std::invoke_result_t<Step, Entries&>>(step(entries_));
        } catch (...) {
            poisoned_ = true;
            return std::nullopt;
        }
    }

    // Stores the member's new connection and answers its generation; an entry
    // it replaces is closed once the lock is released.
    std::uint64_t register_connection(std::uint64_t member, Conn connection) {
        Conn replaced{};
        bool was_replaced = false;
        auto generation = with_lock("register", [&](Entries& entries) {
            const std::uint64_t taken = next_generation_++;
            auto found = entries.find(member);
            if (found != entries.end()) {
                replaced = std::exchange(found->second.connection, std::move(connection));
                found->second.generation = taken;
                was_replaced = true;
            } else {
                entries.emplace(member, Entry{std::move(connection), taken});
            }
            return taken;
        });
        if (was_replaced) {
            close_(replaced, kCloseCodeNormal, kReasonReplaced);
            replaced = Conn{};
        }
        return generation.value_or(0);
    }

    // Removes the member's entry only while it still has this generation, so
    // the end of a replaced connection leaves its successor alone.
    bool remove_if_current(std::uint64_t member, std::uint64_t generation, std::string_view context) {
        return with_lock(context, [&](Entries& entries) {
                   auto found = entries.find(member);
                   if (found == entries.end() || found->second.generation != generation) return false;
                   entries.erase(found);
                   return true;
               })
            .value_or(false);
    }

    std::optional<Conn> connection_of(std::uint64_t member, std::string_view context) {
        return with_lock(context, [&](Entries& entries) -> std::optional<Conn> {
                   auto found = entries.find(member);
                   if (found == entries.end()) return std::nullopt;
                   return found->second.connection;
               })
            .value_or(std::nullopt);
    }

    std::optional<std::uint64_t> generation_of(std::uint64_t member, std::string_view context) {
        return with_lock(context, [&](Entries& entries) -> std::optional<std::uint64_t> {
                   auto found = entries.find(member);
                   if (found == entries.end()) return std::nullopt;
                   return found->second.generation;
               })
            .value_or(std::nullopt);
    }

    bool contains(std::uint64_t member, std::string_view context) {
        return with_lock(context, [&](Entries& entries) { return entries.contains(member); }).value_or(false);
    }

    std::vector<std::uint64_t> members(std::string_view context) {
        return with_lock(context, [](Entries& entries) {
                   std::vector<std::uint64_t> ids;
                   ids.reserve(entries.size());
                   for (const auto& [id, entry] : entries) ids.push_back(id);
                   return ids;
               })
            .value_or(std::vector<std::uint64_t>{});
    }

    std::vector<Conn> connections(std::string_view context) {
        return with_lock(context, [](Entries& entries) {
                   std::vector<Conn> all;
                   all.reserve(entries.size());
                   for (const auto& [id, entry] : entries) all.push_back(entry.connection);
                   return all;
               })
            .value_or(std::vector<Conn>{});
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    Entries entries_;
    std::uint64_t next_generation_ = 0;
    Closer close_;
};

// The smallest of the round-trip estimates, in milliseconds; none for none.
std::optional<double> smallest_rtt_ms(std::span<const Duration> estimates);

}  // namespace korvitane::quic

namespace korvitane {

// A member as the direct path knows it.
struct QuicPeer {
    net::UdpAddress address;
    std::uint64_t peer_id = 0;
    Fingerprint fingerprint;
};

struct QuicPathConfig {
    Bytes certificate;  // DER
    Bytes private_key;  // PKCS#8 DER, wiped when the configuration goes
    std::vector<QuicPeer> peers;  // admitted and dialled as soon as the path runs
    Duration idle_timeout{};
    Duration keep_alive{};
    net::UdpAddress bind;
    std::uint64_t local_peer_id = 0;

    QuicPathConfig() = default;
    QuicPathConfig(const QuicPathConfig&) = default;
    QuicPathConfig(QuicPathConfig&&) noexcept = default;
    QuicPathConfig& operator=(const QuicPathConfig&) = default;
    QuicPathConfig& operator=(QuicPathConfig&&) noexcept = default;
    ~QuicPathConfig();
};

struct QuicSetupError {
    enum class Kind { Bind, Tls, Driver };
    Kind kind;
    net::UdpAddress address;  // Bind
    std::error_code io;       // Bind
    std::string detail;       // Tls, Driver; Bind: the I/O error's text

    static QuicSetupError bind(net::UdpAddress at, std::error_code io);
    static QuicSetupError bind(net::UdpAddress at, std::error_code io, std::string text);
    static QuicSetupError tls(std::string text) { return {Kind::Tls, {}, {}, std::move(text)}; }
    static QuicSetupError driver(std::string text) { return {Kind::Driver, {}, {}, std::move(text)}; }

    std::string text() const;
};

namespace quic {
struct PathState;
}

class QuicPath final : public Path {
public:
    // What a path over the shared socket hands back besides itself: the socket
    // and the STUN datagrams it takes in, for the STUN question.
    struct SharedStart;

    static std::expected<std::unique_ptr<QuicPath>, QuicSetupError> start(QuicPathConfig config);
    static std::expected<SharedStart, QuicSetupError> start_shared(QuicPathConfig config);

    ~QuicPath() override;
    QuicPath(const QuicPath&) = delete;
    QuicPath& operator=(const QuicPath&) = delete;

    // An inbound connection presenting this member's certificate is accepted
    // and attributed to it from now on.
    void admit_peer(const QuicPeer& peer);
    // Admits the member and keeps a connection to it; never waits.
    void connect_peer(const QuicPeer& peer);
    std::vector<std::uint64_t> connected_peers();
    bool is_peer_connected(std::uint64_t member);
    std::optional<std::string> last_error();
    // What the endpoint turned away below the engine, for the reports.
    net::EndpointRefusals refusals() const;
    net::UdpAddress local_addr();
    // Carries the path's QUIC traffic on this bound UDP socket from now on
    // (one that has already sent something, say). Takes the descriptor over:
    // it is closed when the move fails. Answers the socket's address.
    std::expected<net::UdpAddress, QuicSetupError> rebind(net::datagram::Handle socket);

    // The engine's side.
    std::expected<void, PathError> send(std::uint64_t member, ByteView frame) override;
    std::optional<std::pair<std::uint64_t, Bytes>> recv() override;
    bool can_send(std::uint64_t member) override;
    std::optional<std::uint64_t> connection_generation(std::uint64_t member) override;
    std::uint64_t take_undelivered() override;
    void tick(Instant now) override;
    // Its timers are the runtime's, served by the waits.
    std::optional<Instant> next_deadline(Instant) override { return std::nullopt; }
    std::optional<double> rtt_ms() override;
    // Closes every connection and the endpoint with code 0 "session ended",
    // then stops the runtime within 500 ms. Safe to call again.
    void close() override;
    bool carries_probes() override;
    // The loop that waits on `wake` runs the path from now on: the workers
    // end, and the path's sockets and timers wake that loop's waits and are
    // served by them, on its thread.
    void set_wakeup(std::shared_ptr<Wakeup> wake) override;
    // The runtime the path runs on, for another path of the member to run on
    // too (the relay client), so that one loop drives both; none once closed.
    net::Runtime* runtime() const { return runtime_.get(); }

private:
    QuicPath() = default;
    static std::expected<std::unique_ptr<QuicPath>, QuicSetupError> launch(
        QuicPathConfig config, std::unique_ptr<net::Runtime> runtime, std::shared_ptr<net::UdpSocket> socket);

    std::unique_ptr<net::Runtime> runtime_;
    // The storage of the datagram last taken, for its reader to free.
    Bytes spent_;
    net::Endpoint endpoint_;
    std::shared_ptr<quic::PathState> state_;
    std::mutex local_mutex_;
    net::UdpAddress local_;
};

struct QuicPath::SharedStart {
    std::unique_ptr<QuicPath> path;
    std::shared_ptr<udp::SharedUdpSocket> socket;
    udp::StunReceiver stun;
};

}  // namespace korvitane
