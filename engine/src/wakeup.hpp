// The wake-up between a thread that drives the engine in rounds and the
// threads that bring it work: the device's reader with a captured frame, the
// path's workers with a received datagram. The round thread waits at most its
// interval, so an idle room still wakes once per interval and a busy one
// starts its next round as soon as there is something to do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "engine/src/common.hpp"

namespace korvitane {

class Wakeup {
public:
    // From any thread. A notification while nobody waits is kept for the next
    // wait; many before it count as one.
    void notify() {
        // Most notifications come while one is already pending: no lock then.
        if (pending_.exchange(true, std::memory_order_acq_rel)) return;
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

    // Waits until notified or until `limit` has passed; true when notified.
    // Takes the pending notification, so the next wait waits again.
    bool wait_for(Duration limit) {
        if (pending_.exchange(false, std::memory_order_acq_rel)) return true;
        std::unique_lock lock(mutex_);
        waiting_ = true;
        changed_.wait_for(lock, limit, [&] { return pending_.load(std::memory_order_acquire); });
        waiting_ = false;
        return pending_.exchange(false, std::memory_order_acq_rel);
    }

private:
    std::atomic<bool> pending_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
};

// Where producers keep the wake-up they were given. Set once by the round
// thread, read by producers on every item, so the pointer is swapped under a
// lock of its own and copied out before it is used.
class WakeupSlot {
public:
    void set(std::shared_ptr<Wakeup> wake) {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }
    void notify() {
        std::shared_ptr<Wakeup> wake;
        {
            std::lock_guard lock(mutex_);
            wake = wake_;
        }
        if (wake) wake->notify();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Wakeup> wake_;
};

}  // namespace korvitane
