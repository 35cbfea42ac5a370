#include "engine/src/net/os_thread.hpp"

#include <windows.h>

#include <chrono>
#include <string>

namespace korvitane::net::os_thread {

Id current() { return ::GetCurrentThreadId(); }

// Windows 10's call, looked up at run time: the compiler's headers predate it.
void name_current(std::string_view name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) return;
    const std::string narrow = system_name(name);
    // The names are ASCII: each byte is one UTF-16 unit.
    const std::wstring wide(narrow.begin(), narrow.end());
    (void)set_description(::GetCurrentThread(), wide.c_str());
}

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
