#include "engine/src/wakeup.hpp"

namespace korvitane {

// No device here offers a descriptor to watch: the waits stay the plain ones.
Wakeup::~Wakeup() = default;

void Wakeup::watch(int) {}

void Wakeup::unwatch() { watched_ = -1; }

void Wakeup::hint(int) {}

bool Wakeup::ensure_poller() { return false; }

void Wakeup::signal_poller() {}

bool Wakeup::wait_watching(Duration limit) {
    watched_ = -1;
    return wait_for(limit);
}

}  // namespace korvitane
