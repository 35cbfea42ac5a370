// Ending a long run from the keyboard. While a StopSignals lives, the first
// Ctrl-C (SIGINT or SIGTERM on Linux; Ctrl-C, Ctrl-Break or closing the
// console on Windows) only asks the run to stop, and the run ends as its
// deadline would: the peer is told, the result block and the log are written.
// A second one ends the process at once, as without the handler.
#pragma once

#include <chrono>

namespace korvitane::netcheck {

// A run that sleeps between its rounds looks at the stop request at least
// this often.
inline constexpr std::chrono::milliseconds STOP_LOOK_EVERY{250};

class StopSignals {
public:
    // The first one alive installs the handler and clears an earlier request.
    StopSignals();
    // The last one gone puts the system's handling back and lets a closing
    // console end the process.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

// A stop was asked for since the first StopSignals was made.
bool stop_requested();
// Asks the running commands to stop as the first signal does; for a caller
// that embeds them (and tests), since a signal would reach the whole process.
void request_stop();

namespace stop_detail {
// The system's half, one file per system.
void install();
void uninstall();
}  // namespace stop_detail

}  // namespace korvitane::netcheck
