// The wait of a member's loop between its rounds. It ends as soon as there is
// work (a frame at the device, a datagram for the path) and at the latest at
// its limit, so an idle room still wakes once per interval.
//
// Once the path hands the loop its runtime (`drive`), the wait is that
// runtime's own kernel wait: the loop's thread sleeps on the path's sockets
// and timers and on the device's descriptor at once, runs what wakes it (a
// datagram read, opened by QUIC and handed on; a timer's expiry) and returns
// to its round. Nothing polls: without work the thread sleeps until a
// descriptor or a deadline wakes it. Threads outside the loop (a relay's
// runtime, a device's reader) still notify.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/src/common.hpp"

namespace asio {
class io_context;
}

namespace korvitane {

// A runtime whose handlers the waiting thread runs itself while it waits.
class WaitDriver {
public:
    virtual ~WaitDriver() = default;
    // Runs the handlers ready now, then sleeps in the runtime's kernel wait,
    // running what wakes it, until `done()` holds or `until` has passed. What
    // became ready after the handler that ended it waits for the next run (a
    // look for it would cost a kernel call per wake-up). Does nothing once
    // the runtime has stopped.
    virtual void run(Instant until, const std::function<bool()>& done) = 0;
    // From any thread: a run asleep now wakes.
    virtual void interrupt() = 0;
    // The context whose kernel wait the runs sleep in, for descriptors the
    // waiting thread adds to it, kept alive by the pointer; none once the
    // runtime has stopped.
    virtual std::shared_ptr<asio::io_context> context() = 0;
};

class Wakeup {
public:
    Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    ~Wakeup();

    // From any thread. A notification while nobody waits is kept for the next
    // wait; many before it count as one.
    void notify();

    // Waits until notified, or a watched descriptor is readable, or `limit`
    // has passed; true for the first two. Takes the pending notification, so
    // the next wait waits again. A zero limit runs only what is ready.
    bool wait_for(Duration limit);

    // The waiting thread's own: its waits sleep in `driver` from now on (the
    // path's runtime, whose sockets and timers the waits then serve).
    void drive(std::shared_ptr<WaitDriver> driver);
    bool driving() const { return driver_ != nullptr; }

    // The waiting thread's own: until unwatch(), its waits also end as soon
    // as `descriptor` polls readable (a device's file, on Linux; elsewhere
    // this does nothing). A descriptor that reports an error or a hang-up is
    // dropped from the watch, so a broken file cannot turn waits into spins.
    void watch(int descriptor);
    void unwatch();
    bool watching() const { return watched_ >= 0; }
    // Whether the watched descriptor may have something to read: false only
    // while the driver's wait for it is under way and has not found it
    // readable, so a round need not look at the file.
    bool may_be_readable() const;

private:
    struct Watch;  // the watched descriptor in the driver's context
    bool wait_plain(Duration limit);
    bool wait_watching(Duration limit);
    bool wait_driven(Duration limit);
    bool ensure_poller();
    void signal_poller();
    void arm_watch();

    std::atomic<bool> pending_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
    // For the watching wait without a driver: the descriptor watched (-1:
    // none) and an event descriptor that notify() signals while the waiter
    // polls, in an epoll set.
    int watched_ = -1;
    int poll_event_ = -1;
    int poller_ = -1;
    std::atomic<bool> polling_{false};
    // The driver, and whether a run of it may be asleep now (notify() then
    // interrupts it).
    std::shared_ptr<WaitDriver> driver_;
    std::atomic<bool> sleeping_{false};
    std::unique_ptr<Watch> driven_watch_;
    bool readable_ = false;  // the watched descriptor polled readable (driven)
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
