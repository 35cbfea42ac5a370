#include <windows.h>

#include <atomic>

#include "netcheck/src/stop.hpp"

namespace korvitane::netcheck::stop_detail {

extern std::atomic<bool> requested;

namespace {

// Windows ends the process when the handler of a closing console returns;
// it waits for the run's result at most this long (the system allows 5 s).
constexpr DWORD CLOSE_WAIT_MS = 4000;
HANDLE run_done = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            // The second goes on to the system's handler, which ends the process.
            if (requested.exchange(true)) return FALSE;
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            requested.store(true);
            if (run_done) ::WaitForSingleObject(run_done, CLOSE_WAIT_MS);
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

void install() {
    if (!run_done) run_done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (run_done) ::ResetEvent(run_done);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void uninstall() {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    if (run_done) ::SetEvent(run_done);
}

}  // namespace korvitane::netcheck::stop_detail
