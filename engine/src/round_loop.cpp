#include "engine/src/round_loop.hpp"

#include <algorithm>

namespace korvitane {

RoundLoop::RoundLoop(Engine& engine, Path& path, Duration interval)
    : engine_(engine), path_(path), interval_(interval), wake_(std::make_shared<Wakeup>()) {
    engine_.device().set_wakeup(wake_);
    path_.set_wakeup(wake_);
}

void RoundLoop::run(const RoundHooks& hooks) {
    for (;;) {
        const Instant start = Clock::now();
        if (!hooks.begin(start)) return;
        Round round{.start = start, .captured_at = {}, .pumped_at = {}, .captured = 0, .pumped = {}};
        round.captured = engine_.capture_local(start);
        round.captured_at = Clock::now();
        hooks.pumping();
        round.pumped = engine_.pump(start, path_);
        round.pumped_at = Clock::now();
        engine_.expire(start);
        if (!hooks.end(round)) return;
        // A full batch may have left frames in the device: the wait then only
        // runs what is ready and sleeps not at all.
        wake_->wait_for(round.captured < CAPTURE_BATCH ? sleep_after(start, hooks) : Duration::zero());
    }
}

Duration RoundLoop::sleep_after(Instant start, const RoundHooks& hooks) {
    const Instant now = Clock::now();
    Instant until = now + ROUND_WAIT_LIMIT;
    for (const std::optional<Instant> due : {engine_.next_deadline(start), path_.next_deadline(start), hooks.due(start)})
        if (due && *due < until) until = *due;
    // What is due already was left for want of the path: it is tried again
    // after the interval, not in a spin.
    return std::max(saturating_since(until, now), interval_);
}

}  // namespace korvitane
