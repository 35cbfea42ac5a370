#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "engine/src/wakeup.hpp"

namespace korvitane {

namespace {

enum Key : std::uint64_t { EVENT, WATCHED };

// An error or a hang-up on the descriptor: it would poll readable forever.
bool broken(int descriptor) {
    pollfd p{descriptor, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace

// The watched descriptor in the driver's context: one wait for readability
// at a time, armed by each wait that finds none under way, and one for an
// error or a hang-up, which stays armed across reads: a healthy file never
// ends it, so finding a broken one costs no look at the file per wake-up.
// The flags outlive the watch, for a cancelled wait's handler that runs
// after it.
struct Wakeup::Watch {
    struct Flags {
        bool armed = false;
        bool error_armed = false;
        bool broken = false;
    };
    Watch(std::shared_ptr<asio::io_context> io, int descriptor) : context(std::move(io)), file(*context, descriptor) {}
    ~Watch() {
        asio::error_code ignored;
        file.cancel(ignored);
        (void)file.release();  // the descriptor is the device's
    }
    // The context lives as long as the descriptor that waits in it: the
    // device may let go of its file after the path has gone.
    std::shared_ptr<asio::io_context> context;
    asio::posix::stream_descriptor file;
    std::shared_ptr<Flags> flags = std::make_shared<Flags>();
};

Wakeup::Wakeup() = default;

Wakeup::~Wakeup() {
    driven_watch_.reset();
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
    if (auto context = driver_ ? driver_->context() : nullptr) {
        try {
            driven_watch_ = std::make_unique<Watch>(std::move(context), descriptor);
            watched_ = descriptor;
        } catch (const std::system_error&) {
            // Unwatchable: the device's reader carries its frames.
        }
        return;
    }
    // Without its poller the wait stays the plain one.
    if (!ensure_poller()) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WATCHED;
    if (::epoll_ctl(poller_, EPOLL_CTL_ADD, descriptor, &ev) == 0) watched_ = descriptor;
}

void Wakeup::unwatch() {
    if (watched_ < 0) return;
    if (driven_watch_) {
        driven_watch_.reset();
    } else {
        (void)::epoll_ctl(poller_, EPOLL_CTL_DEL, watched_, nullptr);
    }
    watched_ = -1;
}

bool Wakeup::may_be_readable() const { return !driven_watch_ || !driven_watch_->flags->armed; }

void Wakeup::arm_watch() {
    if (!driven_watch_) return;
    auto& flags = *driven_watch_->flags;
    if (flags.broken) {
        unwatch();
        return;
    }
    const std::weak_ptr<Watch::Flags> weak = driven_watch_->flags;
    if (!flags.error_armed) {
        flags.error_armed = true;
        driven_watch_->file.async_wait(asio::posix::stream_descriptor::wait_error,
                                       [weak, fd = watched_](const asio::error_code& ec) {
                                           const auto flags = weak.lock();
                                           if (!flags) return;
                                           flags->error_armed = false;
                                           // Urgent data ends this wait too; only an error or a
                                           // hang-up breaks the file.
                                           if (!ec && broken(fd)) flags->broken = true;
                                       });
    }
    if (flags.armed) return;
    flags.armed = true;
    driven_watch_->file.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [weak, this](const asio::error_code& ec) {
                                       const auto flags = weak.lock();
                                       if (!flags) return;  // the watch is gone, and with it the wait's reader
                                       flags->armed = false;
                                       // A broken file would end every wait at once. The
                                       // error wait completes with this one and runs first.
                                       if (!ec && !flags->broken) readable_ = true;
                                   });
}

void Wakeup::signal_poller() {
    const std::uint64_t one = 1;
    (void)!::write(poll_event_, &one, sizeof one);
}

bool Wakeup::wait_watching(Duration limit) {
    polling_.store(true);
    bool readable = false;
    bool signalled = false;
    if (!pending_.load()) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
        const int ms = us <= 0 ? 0 : static_cast<int>(std::min<long long>((us + 999) / 1000, 1'000'000));
        std::array<epoll_event, 2> events{};
        // An interrupted wait ends early, as a spurious wake-up would.
        const int n = ::epoll_wait(poller_, events.data(), static_cast<int>(events.size()), ms);
        for (int i = 0; i < n; ++i) {
            const epoll_event& e = events[static_cast<std::size_t>(i)];
            if (e.data.u64 == EVENT) {
                signalled = true;
                continue;
            }
            // A broken file would end every wait at once.
            if (e.events & (EPOLLERR | EPOLLHUP)) unwatch();
            readable = readable || (e.events & EPOLLIN) != 0;
        }
    }
    polling_.store(false);
    const bool notified = pending_.exchange(false);
    // notify() signals only after it set `pending_`: with neither seen, the
    // event descriptor holds nothing to take away.
    if (notified || signalled) {
        std::uint64_t count = 0;
        (void)!::read(poll_event_, &count, sizeof count);
    }
    return notified || readable;
}

}  // namespace korvitane
