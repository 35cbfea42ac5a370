#include "netcheck/src/stop.hpp"

#include <atomic>
#include <mutex>

namespace korvitane::netcheck {

namespace stop_detail {
// Set from a signal handler: a lock-free flag is all it may touch.
std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
}  // namespace stop_detail

namespace {

std::mutex holders_mutex;
int holders = 0;

}  // namespace

StopSignals::StopSignals() {
    std::lock_guard lock(holders_mutex);
    if (holders++ == 0) {
        stop_detail::requested.store(false);
        stop_detail::install();
    }
}

StopSignals::~StopSignals() {
    std::lock_guard lock(holders_mutex);
    if (--holders == 0) stop_detail::uninstall();
}

bool stop_requested() { return stop_detail::requested.load(); }

void request_stop() { stop_detail::requested.store(true); }

}  // namespace korvitane::netcheck
