#include "engine/src/wakeup.hpp"

#include <utility>

namespace korvitane {

void Wakeup::notify() {
    // Most notifications come while one is already pending: no lock then.
    if (pending_.exchange(true)) return;
    // Seen after `pending_` is set, as a waiter sets these before it looks at
    // `pending_`: one of the two sees the other.
    if (sleeping_.load()) {
        driver_->interrupt();
        return;
    }
    if (polling_.load()) {
        signal_poller();
        return;
    }
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        waiting = waiting_;
    }
    // Outside the lock: a waiter woken under it would at once block on
    // the lock again, one more sleep and wake-up on every notification.
    // A waiter that saw no notification holds the lock until it sleeps,
    // so it is asleep (and will be woken) by the time `waiting_` is read.
    if (waiting) changed_.notify_one();
}

void Wakeup::drive(std::shared_ptr<WaitDriver> driver) {
    const int watched = watched_;
    unwatch();
    driver_ = std::move(driver);
    // A descriptor watched before moves into the driver's wait.
    if (watched >= 0) watch(watched);
}

bool Wakeup::wait_for(Duration limit) {
    if (driver_ && driver_->context() != nullptr) return wait_driven(limit);
    if (pending_.exchange(false, std::memory_order_acq_rel)) return true;
    if (poller_ >= 0) return wait_watching(limit);
    return wait_plain(limit);
}

bool Wakeup::wait_plain(Duration limit) {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    changed_.wait_for(lock, limit, [&] { return pending_.load(std::memory_order_acquire); });
    waiting_ = false;
    return pending_.exchange(false, std::memory_order_acq_rel);
}

bool Wakeup::wait_driven(Duration limit) {
    const Instant until = limit > Duration::zero() ? Clock::now() + limit : Clock::now();
    arm_watch();
    // What is ready runs even when a notification is already pending: it is
    // the rest of what the wake-up brought (datagrams read, frames to send).
    sleeping_.store(true);
    driver_->run(until, [&] { return readable_ || pending_.load(); });
    sleeping_.store(false);
    const bool notified = pending_.exchange(false);
    const bool readable = std::exchange(readable_, false);
    return notified || readable;
}

}  // namespace korvitane
