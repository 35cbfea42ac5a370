// A monotonic clock that only moves when a test moves it, so the engine's
// timers (retries, keepalives, silence, queue and reassembly ages) can be
// driven in whole steps without sleeping.
#pragma once

#include <atomic>
#include <chrono>

#include "engine/src/common.hpp"

namespace korvitane::test {

class ManualClock {
public:
    // Starts at a fixed instant far from the clock's epoch, so that
    // differences taken before the start never wrap.
    ManualClock() = default;

    // The current reading; safe to call from any thread.
    Instant now() const { return Instant{} + START + Duration{ticks_.load(std::memory_order_acquire)}; }
    // Moves the clock forward and returns the new reading.
    Instant advance(Duration step) {
        const auto rep = ticks_.fetch_add(step.count(), std::memory_order_acq_rel) + step.count();
        return Instant{} + START + Duration{rep};
    }

private:
    static constexpr Duration START = std::chrono::hours(24 * 365);
    std::atomic<Duration::rep> ticks_{0};
};

}  // namespace korvitane::test
