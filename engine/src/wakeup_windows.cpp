#include "engine/src/wakeup.hpp"

namespace korvitane {

// No device here offers a descriptor to watch: the device's threads notify,
// and the waits are the driver's (the sockets' and timers') or the plain ones.
struct Wakeup::Watch {};

Wakeup::Wakeup() = default;
Wakeup::~Wakeup() = default;

void Wakeup::drive(std::shared_ptr<WaitDriver> driver) { driver_ = std::move(driver); }

void Wakeup::watch(int) {}

void Wakeup::unwatch() { watched_ = -1; }

void Wakeup::arm_watch() {}

bool Wakeup::may_be_readable() const { return true; }

bool Wakeup::ensure_poller() { return false; }

void Wakeup::signal_poller() {}

bool Wakeup::wait_watching(Duration limit) {
    watched_ = -1;
    return wait_plain(limit);
}

}  // namespace korvitane
