// A pipe client for the Windows pipe tests, run as a child process so that
// it can carry a token of its own: opens the pipe named by its argument,
// sends one status request and tells by its exit code what came back.
// 0: a reply frame; 3: the pipe was closed with nothing sent; 2: the pipe
// could not be opened; 1: any other failure.
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <string>

int main() {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2) return 1;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 2000 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
        pipe = ::CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        const DWORD error = ::GetLastError();
        if (error == ERROR_PIPE_BUSY) {
            ::WaitNamedPipeW(argv[1], 10);
        } else if (error == ERROR_FILE_NOT_FOUND) {
            ::Sleep(5);
        } else {
            return 2;
        }
    }
    if (pipe == INVALID_HANDLE_VALUE) return 2;
    const std::uint8_t status_request[] = {0, 0, 0, 1, 3};
    DWORD written = 0;
    if (!::WriteFile(pipe, status_request, sizeof status_request, &written, nullptr)) return 1;
    std::uint8_t prefix[4];
    DWORD read = 0;
    const BOOL got = ::ReadFile(pipe, prefix, sizeof prefix, &read, nullptr);
    const DWORD error = got ? 0 : ::GetLastError();
    ::CloseHandle(pipe);
    if (got && read > 0) return 0;
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || (got && read == 0) ? 3 : 1;
}
