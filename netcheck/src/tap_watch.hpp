// Where a stuck `tap` round hangs. The run's path is wrapped so that every
// path call under way is marked; the frame devices mark device calls the same
// way. A watchdog thread that finds no new round since its last look names
// the phase and the marked calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/src/path.hpp"
#include "engine/src/path/quic.hpp"
#include "engine/src/path/select.hpp"
#include "netcheck/src/heard.hpp"

namespace korvitane::netcheck {

inline constexpr std::chrono::seconds WATCHDOG_PERIOD{5};

// Path marker values.
inline constexpr int MARK_NONE = 0;
inline constexpr int MARK_SEND = 1;
inline constexpr int MARK_RECV = 2;
inline constexpr int MARK_CAN_SEND = 3;
inline constexpr int MARK_TAKE_UNDELIVERED = 4;
inline constexpr int MARK_TICK = 5;
// Device marker values.
inline constexpr int MARK_INJECT = 1;
inline constexpr int MARK_TAKE_FRAME = 2;

// Phase values of a round.
inline constexpr std::uint64_t PHASE_NONE = 0;
inline constexpr std::uint64_t PHASE_CAPTURE = 1;
inline constexpr std::uint64_t PHASE_PUMP = 2;
inline constexpr std::uint64_t PHASE_REPORT = 3;
inline constexpr std::uint64_t PHASE_FRAME_LOG = 4;

// Process-wide. The watchdog only reports them, so relaxed loads and stores
// are all they need: a stale view is acceptable.
extern std::atomic<int> path_marker;
extern std::atomic<int> device_marker;

// The round counter and phase, shared by the run loop and the watchdog.
struct RoundWatch {
    std::atomic<std::uint64_t> rounds{0};
    std::atomic<std::uint64_t> phase{PHASE_NONE};
};

std::string_view phase_text(std::uint64_t phase);
std::string_view path_marker_text(int marker);
std::string_view device_marker_text(int marker);
// The watchdog's report of a stall of `seconds` whole seconds.
std::string stall_line(std::uint64_t phase, std::uint64_t seconds, std::uint64_t rounds, int path_mark,
                       int device_mark);

// One look of the watchdog: remembers the round count and when it last moved,
// and gives the stall line when no round has begun since the previous look.
class StallDetector {
public:
    StallDetector(std::uint64_t rounds, Clock::time_point now) : rounds_(rounds), since_(now) {}
    std::optional<std::string> look(const RoundWatch& watch, Clock::time_point now);

private:
    std::uint64_t rounds_;
    Clock::time_point since_;
};

// The watchdog thread's body: never returns, prints to standard error.
[[noreturn]] void tap_watchdog(std::shared_ptr<RoundWatch> watch);

// "connected [4098]", "no connection yet", ...
std::string connection_text(const std::vector<std::uint64_t>& connected, const std::optional<std::string>& last_error);
// As connection_text, but a connection over which nothing has come for
// longer than the keep-alive period reads "silent for 4 s [4098]".
std::string live_connection_text(const std::vector<std::uint64_t>& connected,
                                 const std::optional<std::string>& last_error, Instant now, const LastHeard& heard,
                                 Duration keep_alive);
// ["direct", "relay:1.2.3.4:5"]
std::string bracketed_names(const std::vector<std::string>& names);

// The path the `tap` engine is given: a direct QUIC path, or a selector over
// the direct path and the relay.
class WatchedPath final : public Path {
public:
    struct Selector {
        std::unique_ptr<select::PathSelector> selector;
        std::optional<std::string> forced;
        std::uint64_t peer_id = 0;
    };

    explicit WatchedPath(std::unique_ptr<QuicPath> quic) : inner_(std::move(quic)) {}
    explicit WatchedPath(Selector selector) : inner_(std::move(selector)) {}

    std::expected<void, PathError> send(std::uint64_t member, ByteView frame) override;
    std::optional<std::pair<std::uint64_t, Bytes>> recv() override;
    bool can_send(std::uint64_t member) override;
    std::optional<std::uint64_t> connection_generation(std::uint64_t) override { return std::nullopt; }
    std::uint64_t take_undelivered() override;
    void tick(Instant now) override;
    std::optional<Instant> next_deadline(Instant now) override;
    std::optional<double> rtt_ms() override { return std::nullopt; }
    // The run closes the path itself at its end (close_path).
    void close() override {}
    bool carries_probes() override { return true; }
    void set_wakeup(std::shared_ptr<Wakeup> wake) override;

    std::string describe();
    std::optional<net::UdpAddress> quic_endpoint();
    std::optional<std::string> last_error();
    // The member, while the path can carry its traffic.
    std::vector<std::uint64_t> connected_peers();
    // The forced entry's name while it cannot carry the member's traffic.
    std::optional<std::string> forced_but_unusable();
    void close_path();

    // The selector, when this is one.
    select::PathSelector* selector();
    // The active entry's name; nothing for the direct path or an invalid index.
    std::optional<std::string> active_name();

private:
    std::variant<std::unique_ptr<QuicPath>, Selector> inner_;
};

}  // namespace korvitane::netcheck
