// The connected room's engine thread: one Path for the engine (the direct
// QUIC path alone, or a selector over it and the relay), the thread that runs
// the engine's rounds, and the status block it publishes after every round so
// that the request handlers never touch the engine, which the thread owns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "engine/src/common.hpp"
#include "engine/src/engine.hpp"
#include "engine/src/path.hpp"
#include "engine/src/path/quic.hpp"
#include "engine/src/path/select.hpp"
#include "networkd/src/status.hpp"

namespace korvitane::room {

using namespace std::chrono_literals;

inline constexpr Duration PUMP_INTERVAL = 2ms;
inline constexpr std::string_view PUMP_THREAD_NAME = "korvitane-networkd-pump";
inline constexpr std::string_view PATH_KIND_DIRECT = "quic_datagram";
inline constexpr std::string_view SELECTOR_NOTHING_YET = "nothing yet";
inline constexpr std::string_view PUMP_ERROR_PREFIX = "the engine could not pump: ";
inline constexpr std::string_view PUMP_ENDED_PREFIX = "the pump thread ended: ";
// A member unheard for longer than this is not counted as connected: twice
// the period of the keepalives every member sends, so one lost is no silence.
inline constexpr Duration MEMBER_SILENCE_LIMIT = 2 * KEEPALIVE_INTERVAL;

// The active path of the room, found silent: its name, the member it was
// probed towards and when it was last heard.
struct PathSilence {
    std::string path;
    std::uint64_t member = 0;
    Instant last_heard;
};

// The one Path the service's engine sends through.
class SessionPath final : public Path {
public:
    static SessionPath direct(std::unique_ptr<QuicPath> path);
    // The direct path first, the relay second; tests may hand in any entries.
    static SessionPath selected(std::unique_ptr<select::PathSelector> selector);

    SessionPath(SessionPath&&) noexcept = default;
    SessionPath& operator=(SessionPath&&) noexcept = default;

    std::expected<void, PathError> send(std::uint64_t member, ByteView frame) override;
    std::optional<std::pair<std::uint64_t, Bytes>> recv() override;
    bool can_send(std::uint64_t member) override;
    std::optional<std::uint64_t> connection_generation(std::uint64_t member) override;
    std::uint64_t take_undelivered() override;
    void tick(Instant now) override;
    std::optional<Instant> next_deadline(Instant now) override;
    std::optional<double> rtt_ms() override;
    // The engine never ends the paths: the pump thread closes them itself
    // when it stops (close_inner).
    void close() override {}
    bool carries_probes() override { return true; }
    void set_wakeup(std::shared_ptr<Wakeup> wake) override;

    // QuicPath::close, or PathSelector::close for every entry.
    void close_inner();
    bool is_direct() const { return std::holds_alternative<std::unique_ptr<QuicPath>>(inner_); }

    // When a frame (or an answer to a probe) from the member last arrived, as
    // far as the path can tell; the engine knows more.
    std::optional<Instant> last_heard(std::uint64_t member);
    // The first member whose active path in the selector has been silent for
    // the selector's limit; nothing for the direct path alone, which is not probed.
    std::optional<PathSilence> active_silence(Instant now);
    // Frames handed to a path that had gone silent: the selector's count, or
    // for the direct path alone the frames sent to a member unheard for
    // MEMBER_SILENCE_LIMIT.
    std::uint64_t sent_to_silent_path() const;

    // kind, connected, last_error and local_addr; no STUN result.
    status::PathReport report();

private:
    using Inner = std::variant<std::unique_ptr<QuicPath>, std::unique_ptr<select::PathSelector>>;
    explicit SessionPath(Inner inner) : inner_(std::move(inner)) {}

    struct Heard {
        std::optional<Instant> at;
        bool since_tick = false;
        std::uint64_t sent_since = 0;
    };

    Inner inner_;
    // Per member, for the direct path alone (the selector keeps its own).
    std::map<std::uint64_t, Heard> heard_;
    std::uint64_t sent_to_silence_ = 0;
};

// The room's members as the reports name them: member id and user id.
struct PumpMember {
    std::uint64_t peer_id = 0;
    std::string user_id;
};
using PumpMembers = std::vector<PumpMember>;

// The block published after each round, replaced whole by every update.
struct PumpStatus {
    std::optional<std::uint64_t> last_pump_ago_ms;
    std::optional<std::uint64_t> uptime_ms;
    std::vector<status::PeerReport> peers;
    status::PathReport path;
    std::optional<std::string> engine_error;
    status::CounterReport counters;
    std::uint64_t pumps = 0;
    std::uint64_t last_pump_ms = 0;
    bool ready = false;
    bool pump_ended = false;  // the thread is gone without being told to stop
    // Which member is silent and since when, when one is.
    std::optional<std::string> silence;

    // No timings, no peers, path kind "none", nothing counted, not ready.
    static PumpStatus initial() { return {}; }

    bool operator==(const PumpStatus&) const = default;
};

// Written by the pump thread, read by the handlers under the session lock.
// The status lock is held only to copy or swap the block, never while the
// engine or the path is asked.
class PumpShared {
public:
    PumpShared() = default;
    PumpShared(const PumpShared&) = delete;
    PumpShared& operator=(const PumpShared&) = delete;

    // Builds a new block from the engine and the path and puts it in place of
    // the old one, carrying the last pump error over. `built_at` is the
    // moment the timings are measured to.
    void update(const Engine& engine, SessionPath& path, Instant round_start, Instant pump_start,
                Duration round_time, const PumpMembers& members, std::uint64_t rounds,
                Instant built_at = Clock::now());
    PumpStatus snapshot() const;
    // Puts a whole block in place as it is.
    void publish(PumpStatus block);

    // "the engine could not pump: {}", in place of any earlier one.
    void record_pump_error(const EngineError& error);
    // "the pump thread ended: {}": the block stays, no longer ready.
    void record_pump_ended(std::string_view why);

    // When the next member heard so far turns silent, after `now`: the
    // block must say so then, round or no round. The pump thread's own.
    std::optional<Instant> next_silence(Instant now) const;

    // The pump's wait, which a stop must end: without work the loop sleeps
    // until its next deadline.
    void set_wakeup(std::shared_ptr<Wakeup> wake);
    // From the thread that set the stop flag.
    void wake_pump();

    // Set by the thread once it has closed the path; read after the join.
    void mark_stopped() { stopped_.store(true, std::memory_order_release); }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

private:
    mutable std::mutex lock_;
    PumpStatus status_ = PumpStatus::initial();
    std::atomic<bool> stopped_{false};
    // When each member was last heard, kept across the engine's restarts;
    // only update (the pump thread) touches it.
    std::map<std::uint64_t, Instant> heard_;
    std::mutex wake_lock_;
    std::shared_ptr<Wakeup> wake_;
};

using StopFlag = std::atomic<bool>;

// The body of the pump thread: rounds until the stop flag is set, then the
// path is closed, `stopped` set, and the path and the engine (with its
// device) dropped, in that order.
void pump_thread(Engine engine, SessionPath path, std::shared_ptr<StopFlag> stop,
                 std::shared_ptr<PumpShared> shared, Duration interval, PumpMembers members);

// Starts the thread "korvitane-networkd-pump" (the OS knows it as
// "networkd-pump"). An exception that escapes a round ends the thread without
// marking the block stopped; the block then says so and is not ready. Fails with the system's text when no thread can
// be started; what was handed over is then dropped.
std::expected<std::thread, std::string> start_pump_thread(Engine engine, SessionPath path,
                                                          std::shared_ptr<StopFlag> stop,
                                                          std::shared_ptr<PumpShared> shared, Duration interval,
                                                          PumpMembers members);

}  // namespace korvitane::room
