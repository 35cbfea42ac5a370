#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "engine/src/wakeup.hpp"

namespace korvitane {

namespace {

enum Key : std::uint64_t { EVENT, WATCHED, HINTED };

// How long a wait ended by a datagram's arrival stays awake for the worker's
// notification: a worker woken from its sleep takes some tens of
// microseconds to read and hand over a datagram.
constexpr Duration HINT_WAIT = std::chrono::microseconds(200);

// How long a wait right after one that ended on work looks without sleeping:
// the answer to the frame the round sent on, the local answer to a frame it
// handed to the device, or the next frame of a burst, mostly comes within
// that, and finds this thread awake instead of costing a wake-up. A wait that
// ended at its limit, a room with nothing to carry, sleeps at once; a busy
// member pays the look at most once a wake-up.
constexpr Duration STAY_AWAKE = std::chrono::microseconds(150);

}  // namespace

Wakeup::~Wakeup() {
    if (poller_ >= 0) ::close(poller_);
    if (poll_event_ >= 0) ::close(poll_event_);
}

bool Wakeup::ensure_poller() {
    if (poller_ >= 0) return true;
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) return false;
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = EVENT;
    if (poller < 0 || ::epoll_ctl(poller, EPOLL_CTL_ADD, event, &ev) != 0) {
        if (poller >= 0) ::close(poller);
        ::close(event);
        return false;
    }
    poll_event_ = event;
    poller_ = poller;
    return true;
}

void Wakeup::watch(int descriptor) {
    if (descriptor < 0) return;
    unwatch();
    // Without its poller the wait stays the plain one.
    if (!ensure_poller()) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WATCHED;
    if (::epoll_ctl(poller_, EPOLL_CTL_ADD, descriptor, &ev) == 0) watched_ = descriptor;
}

void Wakeup::unwatch() {
    if (watched_ < 0) return;
    (void)::epoll_ctl(poller_, EPOLL_CTL_DEL, watched_, nullptr);
    watched_ = -1;
}

void Wakeup::hint(int descriptor) {
    if (descriptor < 0 || !ensure_poller()) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = HINTED;
    if (::epoll_ctl(poller_, EPOLL_CTL_ADD, descriptor, &ev) != 0 && errno == EEXIST)
        (void)::epoll_ctl(poller_, EPOLL_CTL_MOD, descriptor, &ev);
}

void Wakeup::signal_poller() {
    const std::uint64_t one = 1;
    (void)!::write(poll_event_, &one, sizeof one);
}

bool Wakeup::wait_watching(Duration limit) {
    polling_.store(true);
    bool readable = false;
    bool signalled = false;
    bool hinted = false;
    if (!pending_.load()) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
        const int ms = us <= 0 ? 0 : static_cast<int>(std::min<long long>((us + 999) / 1000, 1'000'000));
        std::array<epoll_event, 4> events{};
        const int size = static_cast<int>(events.size());
        int n = 0;
        if (sleep_turn_) {
            n = ::epoll_wait(poller_, events.data(), size, 0);
            if (n == 0 && !pending_.load()) {
                sleep_turn_ = false;
                if (sleeping_) sleeping_();
            }
        }
        if (n == 0 && lively_ && !pending_.load()) {
            const Instant until = Clock::now() + std::min(limit, STAY_AWAKE);
            while (n == 0 && !pending_.load() && Clock::now() < until) n = ::epoll_wait(poller_, events.data(), size, 0);
        }
        // An interrupted wait ends early, as a spurious wake-up would.
        if (n == 0 && !pending_.load()) n = ::epoll_wait(poller_, events.data(), size, ms);
        for (int i = 0; i < n; ++i) {
            const epoll_event& e = events[static_cast<std::size_t>(i)];
            switch (e.data.u64) {
                case EVENT: signalled = true; break;
                case WATCHED:
                    // A broken file would end every wait at once.
                    if (e.events & (EPOLLERR | EPOLLHUP)) unwatch();
                    readable = readable || (e.events & EPOLLIN) != 0;
                    break;
                default: hinted = true; break;
            }
        }
    }
    polling_.store(false);
    bool notified = pending_.exchange(false);
    // notify() signals only after it set `pending_`: with neither seen, the
    // event descriptor holds nothing to take away.
    if (notified || signalled) {
        std::uint64_t count = 0;
        (void)!::read(poll_event_, &count, sizeof count);
    }
    if (!notified && !readable && hinted) {
        // With `polling_` off, a notification now only sets `pending_`: the
        // action's own, or the worker's, which may have been woken onto this
        // CPU and gets it at each turn.
        bool read_here = false;
        if (hinted_) {
            const HintTaken taken = hinted_();
            if (taken.put_off) sleep_turn_ = true;
            read_here = taken.read;
            notified = pending_.exchange(false);
        }
        // No worker will notify of what the action read itself: only a
        // worker's read is worth staying for.
        if (!read_here) {
            const Instant until = Clock::now() + HINT_WAIT;
            while (!notified && Clock::now() < until) {
                std::this_thread::yield();
                notified = pending_.load(std::memory_order_relaxed) && pending_.exchange(false);
            }
        }
    }
    lively_ = notified || readable || hinted;
    return notified || readable;
}

}  // namespace korvitane
