#include <signal.h>

#include <atomic>

#include "netcheck/src/stop.hpp"

namespace korvitane::netcheck::stop_detail {

extern std::atomic<bool> requested;

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM};
struct sigaction saved[2];

void set_default() {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int sig : STOP_SIGNALS) ::sigaction(sig, &plain, nullptr);
}

extern "C" void on_stop_signal(int) {
    requested.store(true);
    // The next one takes the system's way: the process ends at once.
    set_default();
}

}  // namespace

void install() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: the runs look at the flag between their short waits,
    // and no other thread's read or write fails for it.
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 2; ++i) ::sigaction(STOP_SIGNALS[i], &action, &saved[i]);
}

void uninstall() {
    for (int i = 0; i < 2; ++i) ::sigaction(STOP_SIGNALS[i], &saved[i], nullptr);
}

}  // namespace korvitane::netcheck::stop_detail
