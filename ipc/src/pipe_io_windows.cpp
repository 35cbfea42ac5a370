// The client's pipe on Windows: the service's named pipe opened as a file.
// Every call is overlapped, so the reader thread's pending read on its
// duplicate never holds up a later request's write on the same pipe.
#include "ipc/src/pipe_io.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include <asio/error.hpp>

#include "engine/src/pipe_codec.hpp"
#include "engine/src/win32.hpp"

namespace korvitane::ipc_client::pipe_io {

namespace {

constexpr DWORD PIPE_ACCESS = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD PIPE_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string system_text(DWORD error) {
    return ipc::io_error_text(std::error_code(static_cast<int>(error), std::system_category()));
}

HANDLE handle_of(PipeHandle pipe) { return reinterpret_cast<HANDLE>(pipe); }

// One overlapped call to its end; the count it moved.
std::expected<DWORD, DWORD> finish(HANDLE pipe, BOOL started, OVERLAPPED& overlapped) {
    // An overlapped call normally comes back unfinished with ERROR_IO_PENDING; that is no failure,
    // and the wait for it follows below.
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return std::unexpected(::GetLastError());
    DWORD count = 0;
    // TRUE blocks until the transfer has ended, so the OVERLAPPED on the caller's stack and the
    // caller's buffer are no longer in use on return.
    if (!::GetOverlappedResult(pipe, &overlapped, &count, TRUE)) return std::unexpected(::GetLastError());
    return count;
}

}  // namespace

// Makes one attempt and leaves trying again to the caller through `worth_waiting`. The settings go
// unused because the pipe name alone is the path to open.
std::expected<PipeHandle, OpenFailure> open(std::string_view pipe_name, const ClientSettings&) {
    const std::wstring name = win32::wide(pipe_name);
    HANDLE pipe = ::CreateFileW(name.c_str(), PIPE_ACCESS, PIPE_SHARING, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return reinterpret_cast<PipeHandle>(pipe);
    // Taken before WaitNamedPipeW, which may overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    if (error == ERROR_PIPE_BUSY) {
        // Every instance is taken: wait for one to come free, at most one poll.
        const auto poll = std::chrono::duration_cast<std::chrono::milliseconds>(CONNECT_POLL_INTERVAL);
        ::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(poll.count()));
    }
    // The result of the wait is not looked at: a busy pipe is reported as worth waiting for either
    // way. So is a missing one, which gets here without a pause.
    return std::unexpected(
        OpenFailure{system_text(error), error == ERROR_PIPE_BUSY || error == ERROR_FILE_NOT_FOUND});
}

std::expected<void, std::string> write_all(PipeHandle pipe, ByteView bytes) {
    // An event of its own ties the wait to this write; without one the wait would be on the pipe
    // itself, which other transfers signal too. Starting the next write resets it, so one event
    // serves the whole loop.
    win32::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return std::unexpected(system_text(::GetLastError()));
    for (std::size_t sent = 0; sent < bytes.size();) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        const BOOL started = ::WriteFile(handle_of(pipe), bytes.data() + sent,
                                         static_cast<DWORD>(bytes.size() - sent), nullptr, &overlapped);
        auto written = finish(handle_of(pipe), started, overlapped);
        if (!written) return std::unexpected(system_text(written.error()));
        // Without this a write that moves nothing would keep the loop turning forever.
        if (*written == 0) return std::unexpected(system_text(ERROR_WRITE_FAULT));
        sent += *written;
    }
    return {};
}

std::expected<void, std::string> read_exactly(PipeHandle pipe, std::uint8_t* into, std::size_t count) {
    win32::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return std::unexpected(system_text(::GetLastError()));
    // A count of zero skips the loop and succeeds without touching the pipe.
    for (std::size_t got = 0; got < count;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        const BOOL started =
            ::ReadFile(handle_of(pipe), into + got, static_cast<DWORD>(count - got), nullptr, &overlapped);
        auto read = finish(handle_of(pipe), started, overlapped);
        // The server closing its end is the end of the data.
        if (!read && read.error() == ERROR_BROKEN_PIPE) return std::unexpected(ipc::io_error_text(asio::error::eof));
        if (!read) return std::unexpected(system_text(read.error()));
        if (*read == 0) return std::unexpected(ipc::io_error_text(asio::error::eof));
        got += *read;
    }
    return {};
}

std::expected<PipeHandle, std::string> duplicate(PipeHandle pipe) {
    HANDLE copy = nullptr;
    // DUPLICATE_SAME_ACCESS makes the access argument of 0 ignored. The copy is closed separately
    // and leaves the original open.
    if (!::DuplicateHandle(::GetCurrentProcess(), handle_of(pipe), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        return std::unexpected(system_text(::GetLastError()));
    }
    return reinterpret_cast<PipeHandle>(copy);
}

void close(PipeHandle pipe) {
    // NO_PIPE is -1, the same value as INVALID_HANDLE_VALUE, so a released or moved-from OwnedPipe
    // closes nothing.
    if (pipe != NO_PIPE && pipe != 0) ::CloseHandle(handle_of(pipe));
}

void name_this_thread(std::string_view os_name) {
    ::pthread_setname_np(::pthread_self(), std::string(os_name).c_str());
}

}  // namespace korvitane::ipc_client::pipe_io
