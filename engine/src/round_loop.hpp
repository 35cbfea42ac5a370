// The loop every member runs: a round (capture, pump, expire), then a wait
// that ends as soon as the device or the path has work, or when the engine,
// the path or the caller next has something to do by time. Without either
// the loop sleeps: an idle member wakes for its keepalives and probes, not
// at a fixed cadence. The service, the check tool's `tap` and its check sides
// all run this one loop; each hangs its own reporting on the hooks.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "engine/src/common.hpp"
#include "engine/src/engine.hpp"
#include "engine/src/path.hpp"
#include "engine/src/wakeup.hpp"

namespace korvitane {

// The longest wait between two rounds when nothing is due: a backstop for
// work that neither a descriptor nor a deadline announced.
inline constexpr Duration ROUND_WAIT_LIMIT = std::chrono::seconds(1);

// What one round did, for the hooks.
struct Round {
    Instant start;         // the instant the round's steps were given
    Instant captured_at;   // capture done
    Instant pumped_at;     // pump done
    std::size_t captured = 0;
    std::expected<void, EngineError> pumped;
};

// A caller's part of the loop. Every hook runs on the loop's thread.
struct RoundHooks {
    // Before the round's capture, at the round's instant; false ends the loop.
    std::function<bool(Instant)> begin = [](Instant) { return true; };
    // Between capture and pump.
    std::function<void()> pumping = [] {};
    // After the round's expire; false ends the loop before its wait.
    std::function<bool(const Round&)> end = [](const Round&) { return true; };
    // After `end`: when the caller next has something to do by time (a
    // report, the run's end), or nothing.
    std::function<std::optional<Instant>(Instant)> due = [](Instant) { return std::optional<Instant>{}; };
};

class RoundLoop {
public:
    // The device and the path report their work to the loop's wake-up from
    // now on; the path's sockets and timers are driven from the loop's waits
    // where the path lets them be. Work due now that a round could not do
    // (a path not ready yet) is looked at again after `interval`.
    RoundLoop(Engine& engine, Path& path, Duration interval);
    RoundLoop(const RoundLoop&) = delete;
    RoundLoop& operator=(const RoundLoop&) = delete;

    // Rounds until a hook ends them.
    void run(const RoundHooks& hooks);

    Wakeup& wakeup() { return *wake_; }
    // For another thread that must end a wait (a stop): notify it.
    std::shared_ptr<Wakeup> shared_wakeup() const { return wake_; }

private:
    // How long the wait after the round that began at `start` may sleep.
    Duration sleep_after(Instant start, const RoundHooks& hooks);

    Engine& engine_;
    Path& path_;
    Duration interval_;
    std::shared_ptr<Wakeup> wake_;
};

}  // namespace korvitane
