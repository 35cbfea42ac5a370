// The pipe on Windows: a named pipe whose instances carry the access list of
// the SDDL text, each waiting for its caller with an overlapped
// ConnectNamedPipe on the server's completion port, so the stop check is
// seen while no caller comes.
#include "networkd/src/ipc/pipe.hpp"

#include <system_error>

#include <asio/async_result.hpp>
#include <asio/steady_timer.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <fmt/format.h>

#include "networkd/src/ipc/pipe_state.hpp"

#include "engine/src/win32.hpp"

#include <sddl.h>

namespace korvitane::ipc {

namespace {

constexpr DWORD PIPE_BUFFER_BYTES = 65536;
constexpr DWORD PIPE_OPEN_MODE = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
constexpr DWORD PIPE_MODE = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

std::string system_text(std::uint32_t code) { return std::system_category().message(static_cast<int>(code)); }

// Completes once a caller has opened this instance (or one already had,
// ERROR_PIPE_CONNECTED), with the connect's error otherwise.
template <class Token>
auto async_connect(Connection& instance, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [&instance](auto handler) {
            asio::windows::overlapped_ptr connecting(
                instance.get_executor(),
                [handler = std::move(handler)](std::error_code error, std::size_t) mutable { std::move(handler)(error); });
            const BOOL started = ::ConnectNamedPipe(instance.native_handle(), connecting.get());
            const DWORD error = ::GetLastError();
            if (!started && error == ERROR_PIPE_CONNECTED) {
                connecting.complete(std::error_code(), 0);
            } else if (!started && error != ERROR_IO_PENDING) {
                connecting.complete(std::error_code(static_cast<int>(error), asio::error::get_system_category()), 0);
            } else {
                // The completion port delivers the outcome.
                connecting.release();
            }
        },
        token);
}

// A caller that opened the instance and closed it again before the wait
// began leaves it with nothing at the other end.
bool caller_left(const std::error_code& error) {
    return error == std::error_code(ERROR_NO_DATA, asio::error::get_system_category());
}

}  // namespace

struct PipeServer::State::Listener {
    win32::LocalMemory<void> descriptor;
    std::wstring name;
    // The instance that waits for the next caller; empty after a failed
    // re-creation, which the next round tries again.
    std::optional<Connection> waiting;

    std::expected<Connection, std::string> create_instance(asio::io_context& runtime, bool first) {
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
        HANDLE handle = ::CreateNamedPipeW(name.c_str(), PIPE_OPEN_MODE | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                           PIPE_MODE, PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0,
                                           &attributes);
        if (handle == INVALID_HANDLE_VALUE) return std::unexpected(system_text(win32::last_error()));
        Connection instance(runtime);
        std::error_code error;
        instance.assign(handle, error);
        if (error) {
            ::CloseHandle(handle);
            return std::unexpected(error.message());
        }
        return instance;
    }
};

PipeServer::State::State() = default;
PipeServer::State::~State() = default;

asio::awaitable<void> PipeServer::State::accept_clients() {
    asio::steady_timer pause(runtime);
    for (;;) {
        if (clients >= CLIENT_LIMIT) {
            pause.expires_after(STOP_POLL_INTERVAL);
            (void)co_await pause.async_wait(AS_TUPLE);
            continue;
        }
        if (!listener->waiting) {
            auto created = listener->create_instance(runtime, false);
            if (!created) {
                listener_failure = not_created(created.error());
                co_return;
            }
            listener->waiting.emplace(std::move(*created));
        }
        auto [error] = co_await async_connect(*listener->waiting, AS_TUPLE);
        if (error == asio::error::operation_aborted) co_return;
        if (caller_left(error)) {
            // That caller's own loss: only its instance ends, and a new one
            // waits for the next caller.
            close_instance(*listener->waiting);
            listener->waiting.reset();
            continue;
        }
        if (error) {
            close_instance(*listener->waiting);
            listener->waiting.reset();
            listener_failure = ProtocolError::io(error.message());
            co_return;
        }
        Connection connected = std::move(*listener->waiting);
        listener->waiting.reset();
        // The next caller may open the pipe while this one is judged and
        // served; a failure here is met again, and reported, next round.
        if (auto next = listener->create_instance(runtime, false)) listener->waiting.emplace(std::move(*next));
        admit(std::move(connected));
    }
}

std::expected<PipeServer, ProtocolError> PipeServer::with_sddl(FrameHandler handler, ServiceIdentity identity,
                                                               std::string_view sddl, std::string pipe_name,
                                                               PipeSettings settings) {
    auto state = std::make_unique<State>();
    state->listener = std::make_unique<State::Listener>();
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::wide(sddl).c_str(), SDDL_REVISION_1,
                                                                state->listener->descriptor.out(), nullptr)) {
        const auto refused = CallerIdentityError::security_descriptor(win32::last_error());
        return std::unexpected(ProtocolError::io(fmt::format("the pipe ACL could not be built: {}", refused.text())));
    }
    state->handler = std::move(handler);
    state->identity = std::move(identity);
    state->settings = std::move(settings);
    state->pipe_name = std::move(pipe_name);
    state->path = std::filesystem::path(win32::wide(state->pipe_name));
    state->listener->name = win32::wide(state->pipe_name);

    // Being the first instance of the name keeps a second server, or any
    // program that took the name first, from serving beside this one.
    auto first = state->listener->create_instance(state->runtime, true);
    if (!first) return std::unexpected(state->not_created(first.error()));
    state->listener->waiting.emplace(std::move(*first));
    return PipeServer(std::move(state));
}

}  // namespace korvitane::ipc
