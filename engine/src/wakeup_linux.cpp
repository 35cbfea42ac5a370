#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "engine/src/wakeup.hpp"

namespace korvitane {

Wakeup::~Wakeup() {
    if (poll_event_ >= 0) ::close(poll_event_);
}

void Wakeup::watch(int descriptor) {
    if (descriptor < 0) return;
    if (poll_event_ < 0) poll_event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without its event descriptor the wait stays the plain one.
    if (poll_event_ >= 0) watched_ = descriptor;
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
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
        const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        std::array<pollfd, 2> fds{pollfd{poll_event_, POLLIN, 0}, pollfd{watched_, POLLIN, 0}};
        // An interrupted wait ends early, as a spurious wake-up would.
        if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) > 0) {
            if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) watched_ = -1;
            readable = (fds[1].revents & POLLIN) != 0;
            signalled = fds[0].revents != 0;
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
