/*
 * Walks a snapshot of the system's threads, keeps those of this process and asks for each one's
 * description. Failing to get the call or the snapshot gives an empty list; a thread that cannot
 * be opened or queried is left out.
 */
#include "engine/tests/support/threads.hpp"

#include <windows.h>
#include <tlhelp32.h>

namespace korvitane::test {

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // Windows 10's call, looked up at run time: the compiler's headers predate it.
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto get_description = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get_description == nullptr) return names;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return names;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    const DWORD self = ::GetCurrentProcessId();
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        // The thread snapshot covers the whole system, whatever process id is passed, so other
        // processes' threads are filtered out here.
        if (entry.th32OwnerProcessID != self) continue;
        HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        PWSTR description = nullptr;
        if (SUCCEEDED(get_description(thread, &description)) && description != nullptr) {
            std::string name;
            // The project's names are ASCII.
            for (const wchar_t* c = description; *c != 0; ++c) name.push_back(static_cast<char>(*c));
            names.push_back(name);
            ::LocalFree(description);
        }
        ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
    return names;
}

}  // namespace korvitane::test
