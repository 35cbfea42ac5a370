// The second half of the `tap` game test: the engine on the wrapped device,
// rounds until the deadline with a status line every two seconds, path
// switches and stalls reported, an optional session log, and the result
// block that tells the tester what the game sent and what crossed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/engine.hpp"
#include "engine/src/path/select.hpp"
#include "netcheck/src/commands.hpp"
#include "netcheck/src/tap_devices.hpp"
#include "netcheck/src/tap_provision.hpp"
#include "netcheck/src/tap_watch.hpp"

namespace korvitane::netcheck {

inline constexpr Duration TAP_PENDING_MAX_AGE = std::chrono::milliseconds(30);
inline constexpr std::uint64_t TAP_PENDING_BUDGET = 262'144;
inline constexpr Duration TAP_ROUND_PAUSE = std::chrono::milliseconds(2);
inline constexpr Duration STATUS_EVERY = std::chrono::seconds(2);
inline constexpr Duration SLOW_TICK = std::chrono::seconds(2);
inline constexpr std::size_t FRAME_LINES_PRINTED = 40;
inline constexpr std::uint64_t IDLE_ROUNDS_PER_NOTICE = 2000;
inline constexpr Duration IDLE_NOTICE_EVERY = std::chrono::seconds(10);
inline constexpr std::size_t RESULT_PORTS_LIMIT = 6;

// The values one status line shows.
struct StatusView {
    std::uint64_t seconds = 0;
    bool ready = false;
    bool peer_established = false;
    bool policy_satisfied = true;
    std::string transport;
    std::string heard;  // "last heard 0.2 s ago"
    EngineCounters counters;
};

// Counts the rounds in which nothing has crossed the adapter yet and says
// when the tester should hear of it: every 2,000 such rounds, at most once
// in 10 s. The loop sleeps until something is due, so a round that comes
// after a long sleep counts as the rounds of the round pause that would have
// run meanwhile: the notice keeps its pace whatever the loop's cadence.
class IdleNotice {
public:
    explicit IdleNotice(Instant start) : last_(start), previous_(start) {}
    // True when this round's notice is due.
    bool round(bool anything_crossed, Instant now);

private:
    std::uint64_t idle_rounds_ = 0;
    Instant last_;      // the last notice (the start before any)
    Instant previous_;  // the round before this one
};

std::string status_line(const StatusView& view);
std::string log_status_line(std::string_view wall_clock, const StatusView& view);
// "12s": whole seconds since 1970, 0 before it.
std::string wall_clock_text();
// One selector entry as the status line shows it.
std::string path_text(const select::PathSnapshot& snapshot);
std::string selector_transport_text(const std::string& connection, const select::PathSelector& selector,
                                    const std::optional<std::string>& active);
// The result block: the engine's counters and what the frame log saw.
std::string result_block(bool ready, const EngineCounters& c, const FrameLog& log,
                         const std::optional<std::string>& last_error, bool simulated_game);

// Builds the engine over the provisioned device and runs it to the deadline.
int run_tap_engine(Provisioned p, std::unique_ptr<WatchedPath> path, Console& console, TapMachine& machine);

// The whole command over a given machine.
int run_tap(Args args, Console& console, TapMachine& machine);

}  // namespace korvitane::netcheck
