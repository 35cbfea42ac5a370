#include "engine/src/command_windows.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/src/base/utf8.hpp"
#include "engine/src/command.hpp"
#include "engine/src/command_line.hpp"
#include "engine/src/common.hpp"
#include "engine/src/win32.hpp"

namespace korvitane {

namespace {

constexpr DWORD READ_CHUNK = 16384;
constexpr DWORD PIPE_BUFFER = 65536;
constexpr std::string_view NETSH_FILE = "netsh.exe";
constexpr std::string_view POWERSHELL_FILE = "WindowsPowerShell\\v1.0\\powershell.exe";

std::string system_wording(std::uint32_t code) {
    return std::system_category().message(static_cast<int>(code));
}

CommandError failed(CommandError::Kind kind, const std::string& program, std::uint32_t code) {
    return {kind, program, static_cast<int>(code), system_wording(code)};
}

// One output stream of the child: a pipe whose write end the child inherits
// and whose read end is read here with overlapped calls, so both streams and
// the time limit are watched by one wait.
struct OutputPipe {
    win32::Handle read_end;
    win32::Handle write_end;
    win32::Handle event;
    // While a read is pending the system writes into this and into buffer, so the struct must
    // neither move nor be destroyed until the read is over.
    OVERLAPPED overlapped{};
    std::array<char, READ_CHUNK> buffer{};
    std::string bytes;
    // After a successful read_more(), an open pipe has a read pending; the wait loop in run()
    // relies on that.
    bool pending = false;
    bool open = true;
};

// Uses a named pipe because anonymous pipes do not support overlapped reads. The read end is
// created first, since the write end is opened by its name, and only the write end is inheritable.
std::expected<void, std::uint32_t> make_output_pipe(OutputPipe& pipe) {
    // The process id and a counter shared by all threads keep names apart. Should a name exist
    // already, the first-instance flag makes the creation fail instead of joining that pipe.
    static std::atomic<std::uint64_t> serial{0};
    const std::wstring name = win32::wide(
        fmt::format("\\\\.\\pipe\\korvitane-run-{}-{}", ::GetCurrentProcessId(), serial.fetch_add(1)));
    pipe.read_end = win32::Handle(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, PIPE_BUFFER, 0, nullptr));
    if (!pipe.read_end) return std::unexpected(win32::last_error());
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    pipe.write_end = win32::Handle(
        ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pipe.write_end) return std::unexpected(win32::last_error());
    // Manual reset and not signalled at first; ReadFile clears it whenever a new read begins.
    pipe.event = win32::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!pipe.event) return std::unexpected(win32::last_error());
    return {};
}

// Starts the next read unless the stream has ended; completed reads are
// collected at once, so only a pending read is left behind.
std::expected<void, std::uint32_t> read_more(OutputPipe& pipe) {
    while (pipe.open && !pipe.pending) {
        pipe.overlapped = OVERLAPPED{};
        pipe.overlapped.hEvent = pipe.event.get();
        DWORD got = 0;
        if (::ReadFile(pipe.read_end.get(), pipe.buffer.data(), READ_CHUNK, &got, &pipe.overlapped)) {
            if (!::GetOverlappedResult(pipe.read_end.get(), &pipe.overlapped, &got, FALSE)) {
                return std::unexpected(win32::last_error());
            }
            pipe.bytes.append(pipe.buffer.data(), got);
            continue;
        }
        const std::uint32_t error = win32::last_error();
        if (error == ERROR_IO_PENDING) {
            pipe.pending = true;
        } else if (error == ERROR_BROKEN_PIPE) {
            // No write end is left open, which is the normal end of the stream and not a failure.
            pipe.open = false;
        } else {
            return std::unexpected(error);
        }
    }
    return {};
}

// Collects a read whose event fired.
std::expected<void, std::uint32_t> collect(OutputPipe& pipe) {
    DWORD got = 0;
    // Cleared before the result is known: the read is over either way, and abandon() must not wait
    // for it again.
    pipe.pending = false;
    if (::GetOverlappedResult(pipe.read_end.get(), &pipe.overlapped, &got, FALSE)) {
        pipe.bytes.append(pipe.buffer.data(), got);
        return read_more(pipe);
    }
    const std::uint32_t error = win32::last_error();
    if (error != ERROR_BROKEN_PIPE) return std::unexpected(error);
    pipe.open = false;
    return {};
}

// Cancelling only asks for the read to stop, so the blocking call after it waits until the system
// has let go of the buffer. The outcome is ignored because the run has already failed.
void abandon(OutputPipe& pipe) {
    if (!pipe.pending) return;
    ::CancelIoEx(pipe.read_end.get(), &pipe.overlapped);
    DWORD ignored = 0;
    ::GetOverlappedResult(pipe.read_end.get(), &pipe.overlapped, &ignored, TRUE);
    pipe.pending = false;
}

// A deadline already passed gives 0, which turns the wait into a mere check. Under the limit of
// 120 s the result is at most 120000, far below INFINITE.
DWORD milliseconds_until(Instant deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(saturating_since(deadline, Clock::now()));
    return static_cast<DWORD>(left.count());
}

// The child inherits exactly these handles, and no other child that another
// thread starts meanwhile inherits them.
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
    // A copy would delete the same attribute list a second time.
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }

    // The first call is expected to fail and only reports the size needed. The list refers to
    // handles_ by address and lives in storage_, so this object must outlive the process creation
    // that uses it.
    std::expected<LPPROC_THREAD_ATTRIBUTE_LIST, std::uint32_t> list() {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return std::unexpected(win32::last_error());
        // Set before the update, so the destructor also frees the list when the update fails.
        list_ = list;
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return std::unexpected(win32::last_error());
        }
        return list;
    }

private:
    std::vector<HANDLE> handles_;
    std::vector<std::uint8_t> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

namespace command {

std::map<std::string, std::string> system_program_paths() {
    std::array<wchar_t, MAX_PATH + 1> directory{};
    const UINT length = ::GetSystemDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
    // Zero means failure, and a length that reaches the buffer size means the path did not fit.
    // Either way the table stays empty, and a runner built from it reports bare names as not
    // configured.
    if (length == 0 || length >= directory.size()) return {};
    const std::string system = win32::narrow(std::wstring_view(directory.data(), length));
    return {{"netsh", fmt::format("{}\\{}", system, NETSH_FILE)},
            {"powershell.exe", fmt::format("{}\\{}", system, POWERSHELL_FILE)}};
}

}  // namespace command

SystemRunner::SystemRunner(std::map<std::string, std::string> programs) : programs_(std::move(programs)) {}

std::expected<CommandOutput, CommandError> SystemRunner::run(const std::string& program,
                                                             const std::vector<std::string>& arguments) {
    std::string path;
    if (command::is_absolute_windows_path(program)) {
        path = program;
    } else {
        auto it = programs_.find(program);
        if (it == programs_.end() || !command::is_absolute_windows_path(it->second)) {
            return std::unexpected(CommandError::not_configured(program));
        }
        path = it->second;
    }

    OutputPipe out;
    OutputPipe err;
    if (auto made = make_output_pipe(out); !made) return std::unexpected(failed(CommandError::Kind::Start, program, made.error()));
    if (auto made = make_output_pipe(err); !made) return std::unexpected(failed(CommandError::Kind::Start, program, made.error()));
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    win32::Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!input) return std::unexpected(failed(CommandError::Kind::Start, program, win32::last_error()));

    InheritedHandles handles({input.get(), out.write_end.get(), err.write_end.get()});
    auto attributes = handles.list();
    if (!attributes) return std::unexpected(failed(CommandError::Kind::Start, program, attributes.error()));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = out.write_end.get();
    startup.StartupInfo.hStdError = err.write_end.get();
    startup.lpAttributeList = *attributes;

    const std::wstring application = win32::wide(path);
    std::wstring line = win32::wide(command::windows_command_line(path, arguments));
    PROCESS_INFORMATION process{};
    const BOOL started =
        ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &process);
    const std::uint32_t start_error = started ? 0 : win32::last_error();
    // Only the child may hold the write ends now: the streams end with it.
    input.reset();
    out.write_end.reset();
    err.write_end.reset();
    if (!started) return std::unexpected(failed(CommandError::Kind::Start, program, start_error));
    win32::Handle child(process.hProcess);
    win32::Handle thread(process.hThread);

    const Instant deadline = Clock::now() + command::RUN_TIME_LIMIT;
    const auto give_up = [&](std::uint32_t code) {
        ::TerminateProcess(child.get(), 1);
        ::WaitForSingleObject(child.get(), INFINITE);
        abandon(out);
        abandon(err);
        return std::unexpected(failed(CommandError::Kind::Wait, program, code));
    };
    for (OutputPipe* pipe : {&out, &err}) {
        if (auto reading = read_more(*pipe); !reading) return give_up(reading.error());
    }
    while (out.open || err.open) {
        std::vector<HANDLE> waits;
        std::vector<OutputPipe*> owners;
        for (OutputPipe* pipe : {&out, &err}) {
            if (!pipe->pending) continue;
            waits.push_back(pipe->event.get());
            owners.push_back(pipe);
        }
        const DWORD woken =
            ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, milliseconds_until(deadline));
        if (woken == WAIT_TIMEOUT) return give_up(command::TIMED_OUT_CODE);
        if (woken >= WAIT_OBJECT_0 + waits.size()) return give_up(win32::last_error());
        if (auto collected = collect(*owners[woken - WAIT_OBJECT_0]); !collected) return give_up(collected.error());
    }
    // A child may close its streams and go on running.
    const DWORD ended = ::WaitForSingleObject(child.get(), milliseconds_until(deadline));
    if (ended == WAIT_TIMEOUT) return give_up(command::TIMED_OUT_CODE);
    if (ended != WAIT_OBJECT_0) return give_up(win32::last_error());
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(child.get(), &exit_code)) return std::unexpected(failed(CommandError::Kind::Wait, program, win32::last_error()));

    CommandOutput result;
    result.stdout_text = utf8::lossy(out.bytes);
    result.stderr_text = utf8::lossy(err.bytes);
    result.success = exit_code == 0;
    return result;
}

}  // namespace korvitane
