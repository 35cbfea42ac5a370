#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <utility>

#include "engine/src/port_watch_windows.hpp"
#include "engine/src/wakeup.hpp"

namespace korvitane {

namespace {

// The event notify() signals while the waiter waits on the watched file; kept
// in the descriptor fields, as a handle's low 32 bits are all it has.
int as_number(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }
HANDLE as_handle(int number) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(number)); }

}  // namespace

// The watched file: its reads complete into the driver's port, whose wait
// the loop sleeps in, or, with no driver, signal its event, which the loop's
// own wait watches beside the notification event.
struct Wakeup::Watch {
    std::shared_ptr<port_watch::Source> source;
    bool in_port = false;
};

Wakeup::Wakeup() = default;

Wakeup::~Wakeup() {
    unwatch();
    if (poller_ >= 0) ::CloseHandle(as_handle(poll_event_));
}

bool Wakeup::ensure_poller() {
    if (poller_ >= 0) return true;
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) return false;
    poll_event_ = as_number(event);
    poller_ = 0;
    return true;
}

void Wakeup::watch(int descriptor) {
    if (descriptor < 0) return;
    unwatch();
    auto source = port_watch::find(descriptor);
    if (!source) return;
    auto context = driver_ ? driver_->context() : nullptr;
    const bool in_port = context != nullptr;
    // Without its own event the wait stays the plain one.
    if (!in_port && !ensure_poller()) return;
    // A file tied to another port stays unwatched: the device's reader
    // carries its frames.
    if (!source->attach(std::move(context), [this] { readable_ = true; })) return;
    driven_watch_ = std::make_unique<Watch>(Watch{std::move(source), in_port});
    watched_ = descriptor;
}

void Wakeup::unwatch() {
    if (driven_watch_) driven_watch_->source->detach();
    driven_watch_.reset();
    watched_ = -1;
}

bool Wakeup::may_be_readable() const { return !driven_watch_ || !driven_watch_->source->pending(); }

void Wakeup::arm_watch() {
    if (!driven_watch_) return;
    switch (driven_watch_->source->arm()) {
        case port_watch::Source::State::Ready: readable_ = true; break;
        case port_watch::Source::State::Broken: unwatch(); break;
        case port_watch::Source::State::Pending: break;
    }
}

void Wakeup::signal_poller() { ::SetEvent(as_handle(poll_event_)); }

bool Wakeup::wait_watching(Duration limit) {
    if (!driven_watch_ || driven_watch_->in_port) return wait_plain(limit);
    polling_.store(true);
    bool readable = false;
    if (!pending_.load()) {
        arm_watch();
        readable = std::exchange(readable_, false);
        if (!readable && driven_watch_) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
            const DWORD timeout = ms <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(ms, 1'000'000));
            const std::array<HANDLE, 2> waits{as_handle(poll_event_), driven_watch_->source->event()};
            readable = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeout) ==
                       WAIT_OBJECT_0 + 1;
        }
    }
    polling_.store(false);
    const bool notified = pending_.exchange(false);
    // notify() signals only after it set `pending_`: without it seen, the
    // event holds nothing to take away.
    if (notified) ::ResetEvent(as_handle(poll_event_));
    return notified || readable;
}

}  // namespace korvitane
