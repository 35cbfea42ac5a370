// The loop every member runs: a round (capture, pump, expire), then a wait
// that ends as soon as the device or the path has work, at the latest after
// the interval. The service, the check tool's `tap` and its check sides all
// run this one loop; each hangs its own reporting on the hooks.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>

#include "engine/src/common.hpp"
#include "engine/src/engine.hpp"
#include "engine/src/path.hpp"
#include "engine/src/wakeup.hpp"

namespace korvitane {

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
};

class RoundLoop {
public:
    // The device and the path report their work to the loop's wake-up from
    // now on; the path's sockets and timers are driven from the loop's waits
    // where the path lets them be.
    RoundLoop(Engine& engine, Path& path, Duration interval);
    RoundLoop(const RoundLoop&) = delete;
    RoundLoop& operator=(const RoundLoop&) = delete;

    // Rounds until a hook ends them.
    void run(const RoundHooks& hooks);

    Wakeup& wakeup() { return *wake_; }

private:
    Engine& engine_;
    Path& path_;
    Duration interval_;
    std::shared_ptr<Wakeup> wake_;
};

}  // namespace korvitane
