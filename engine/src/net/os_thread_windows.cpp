#include "engine/src/net/os_thread.hpp"

#include <windows.h>

#include <chrono>

namespace korvitane::net::os_thread {

Id current() { return ::GetCurrentThreadId(); }

// The thread's object is signalled once it has ended; one that cannot be
// opened is gone already.
void wait_released(Id thread, Duration limit) {
    HANDLE handle = ::OpenThread(SYNCHRONIZE, FALSE, static_cast<DWORD>(thread));
    if (handle == nullptr) return;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    (void)::WaitForSingleObject(handle, static_cast<DWORD>(ms));
    ::CloseHandle(handle);
}

}  // namespace korvitane::net::os_thread
