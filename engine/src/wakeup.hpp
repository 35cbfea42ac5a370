// The wake-up between a thread that drives the engine in rounds and the
// threads that bring it work: the device's reader with a captured frame, the
// path's workers with a received datagram. The round thread waits at most its
// interval, so an idle room still wakes once per interval and a busy one
// starts its next round as soon as there is something to do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/src/common.hpp"

namespace korvitane {

class Wakeup {
public:
    Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    ~Wakeup();

    // From any thread. A notification while nobody waits is kept for the next
    // wait; many before it count as one.
    void notify() {
        // Most notifications come while one is already pending: no lock then.
        if (pending_.exchange(true)) return;
        // Seen after `pending_` is set, as the polling waiter sets `polling_`
        // before it looks at `pending_`: one of the two sees the other.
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

    // Waits until notified or until `limit` has passed; true when notified.
    // Takes the pending notification, so the next wait waits again.
    bool wait_for(Duration limit) {
        if (pending_.exchange(false, std::memory_order_acq_rel)) return true;
        if (poller_ >= 0) return wait_watching(limit);
        std::unique_lock lock(mutex_);
        waiting_ = true;
        changed_.wait_for(lock, limit, [&] { return pending_.load(std::memory_order_acquire); });
        waiting_ = false;
        return pending_.exchange(false, std::memory_order_acq_rel);
    }

    // The waiting thread's own: until unwatch(), its waits also end as soon
    // as `descriptor` polls readable (a device's file, on Linux; elsewhere
    // this does nothing). A descriptor that reports an error or a hang-up is
    // dropped from the watch, so a broken file cannot turn waits into spins.
    void watch(int descriptor);
    void unwatch();
    bool watching() const { return watched_ >= 0; }

    // The waiting thread's own: a datagram arriving on `descriptor` (a
    // socket whose datagrams a worker reads and then notifies of) also ends a
    // wait, which then stays awake a moment for the notification, so the
    // worker's wake-up and this thread's run side by side rather than one
    // after the other. Only new arrivals count; elsewhere this does nothing.
    void hint(int descriptor);
    // What the hint's action did: whether it read the waiting datagrams
    // itself (no worker will notify of them, so the wait does not stay), and
    // whether it put work off for the `on_sleep` action.
    struct HintTaken {
        bool read = false;
        bool put_off = false;
    };
    // Run by the waiting thread when a hinted datagram ended its wait,
    // before it stays for the notification: the path may read the datagram
    // itself if no worker is at it yet. After work put off, the `on_sleep`
    // action runs before the next wait that would sleep (not before one that
    // finds something ready): what the path put off until the round has
    // handed on what came in.
    void on_hint(std::function<HintTaken()> act) { hinted_ = std::move(act); }
    void on_sleep(std::function<void()> act) { sleeping_ = std::move(act); }

private:
    bool wait_watching(Duration limit);
    bool ensure_poller();
    void signal_poller();

    std::atomic<bool> pending_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
    // For the watching wait: the descriptor watched (-1: none) and an event
    // descriptor that notify() signals while the waiter polls.
    int watched_ = -1;
    int poll_event_ = -1;
    int poller_ = -1;  // the epoll set of the three
    std::atomic<bool> polling_{false};
    std::function<HintTaken()> hinted_;
    std::function<void()> sleeping_;
    bool sleep_turn_ = false;  // the hint's action asked for `sleeping_`
    bool lively_ = false;      // the last wait ended on something to do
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
