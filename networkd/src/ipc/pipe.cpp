#include "networkd/src/ipc/pipe.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace korvitane::ipc {

namespace {

using Listener = asio::local::stream_protocol::acceptor;

std::string system_text(int error) { return std::system_category().message(error); }

std::string path_failure(const std::filesystem::path& path, int error) {
    return fmt::format("{}: {}", path.string(), system_text(error));
}

// The first entry naming the SID decides; a SID no entry names is refused.
bool allows(const std::vector<AccessEntry>& access, std::string_view sid) {
    for (const auto& entry : access) {
        if (text_eq_ignore_ascii_case(entry.sid, sid)) return entry.allow;
    }
    return false;
}

// Nobody but this process's user may place or remove files in the runtime
// directory, so the socket file found there, and the one made there, are ours.
std::expected<void, std::string> prepare_directory(const std::filesystem::path& dir) {
    struct stat info{};
    if (::lstat(dir.c_str(), &info) != 0) {
        if (errno != ENOENT) return std::unexpected(path_failure(dir, errno));
        std::error_code ignored;
        std::filesystem::create_directories(dir.parent_path(), ignored);
        if (::mkdir(dir.c_str(), RUNTIME_DIR_MODE) != 0) return std::unexpected(path_failure(dir, errno));
        if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(path_failure(dir, errno));
    }
    if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("{} is not a directory", dir.string()));
    if (info.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(fmt::format("{} may be written by other users", dir.string()));
    }
    return {};
}

// A socket file left by a run that ended without cleaning up is taken over;
// one that a server still listens on, or a file of another kind, is not.
std::expected<void, std::string> clear_stale_socket(const std::filesystem::path& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(path_failure(path, errno));
    }
    if (!S_ISSOCK(info.st_mode)) return std::unexpected(path_failure(path, EEXIST));
    // Never a blocking connect: a live server whose backlog is full would hold
    // this start until it accepts.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return std::unexpected(path_failure(path, errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(probe);
    const bool in_use = connected == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
    if (in_use) return std::unexpected(path_failure(path, EADDRINUSE));
    if (error != ECONNREFUSED) return std::unexpected(path_failure(path, error));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(path_failure(path, errno));
    return {};
}

constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);

void close_instance(Connection& instance) {
    std::error_code ignored;
    instance.close(ignored);
}

// The requests of one connection, answered in order; `answered` counts them
// so that a run stopped part way still knows how many there were.
asio::awaitable<std::expected<void, ProtocolError>> answer_requests(Connection& connection, const FrameHandler& handler,
                                                                    std::chrono::milliseconds idle_limit,
                                                                    std::uint64_t& answered) {
    for (;;) {
        ReadOutcome outcome = co_await read_within(connection, idle_limit);
        Bytes reply;
        switch (outcome.kind) {
            case ReadOutcome::Kind::Stopped:
            case ReadOutcome::Kind::Closed: co_return std::expected<void, ProtocolError>{};
            case ReadOutcome::Kind::Error:
                // Only a request that was read off whole leaves the connection in step.
                if (outcome.error->kind != ProtocolError::Kind::FrameTooLarge) co_return std::unexpected(*outcome.error);
                reply = error_response(NO_COMMAND, *outcome.error);
                break;
            case ReadOutcome::Kind::Frame: reply = handler(outcome.payload); break;
        }
        if (auto written = co_await write_within(connection, reply, idle_limit); !written)
            co_return std::unexpected(written.error());
        if (outcome.kind == ReadOutcome::Kind::Frame) ++answered;
    }
}

asio::awaitable<std::expected<void, ProtocolError>> answer_until_stopped(Connection& connection,
                                                                         const FrameHandler& handler, StopCheck stop,
                                                                         std::chrono::milliseconds idle_limit,
                                                                         std::uint64_t& answered) {
    using namespace asio::experimental::awaitable_operators;
    auto won = co_await (answer_requests(connection, handler, idle_limit, answered) || wait_for_stop(std::move(stop)));
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    co_return std::expected<void, ProtocolError>{};
}

}  // namespace

std::expected<std::filesystem::path, std::string> socket_path(std::string_view pipe_name,
                                                              const std::filesystem::path& runtime_dir) {
    const auto slash = pipe_name.rfind('\\');
    const std::string_view last = slash == std::string_view::npos ? pipe_name : pipe_name.substr(slash + 1);
    if (last.empty() || last == "." || last.find("..") != std::string_view::npos ||
        last.find('/') != std::string_view::npos || last.find('\0') != std::string_view::npos) {
        return std::unexpected(fmt::format("the pipe name {} cannot name a socket file", pipe_name));
    }
    auto path = runtime_dir / std::filesystem::path(std::string(last));
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        return std::unexpected(fmt::format("the socket path {} is too long", path.string()));
    }
    return path;
}

mode_t socket_mode(const std::vector<AccessEntry>& access, const ServiceIdentity& identity,
                   const IdentityMapping& mapping) {
    mode_t mode = 0;
    if (allows(access, identity.user)) mode |= SOCKET_OWNER_MODE;
    if (mapping.administrators_group && allows(access, SID_ADMINISTRATORS)) mode |= SOCKET_GROUP_MODE;
    return mode;
}

std::expected<std::uint64_t, ProtocolError> serve_connection(Connection& connection, const FrameHandler& handler,
                                                             const StopCheck& stop,
                                                             std::chrono::milliseconds idle_limit) {
    std::uint64_t answered = 0;
    auto& runtime = static_cast<asio::io_context&>(connection.get_executor().context());
    auto served = block_on(runtime, answer_until_stopped(connection, handler, stop, idle_limit, answered));
    if (!served) return std::unexpected(served.error());
    return answered;
}

struct PipeServer::State {
    asio::io_context runtime{1};
    FrameHandler handler;
    ServiceIdentity identity;
    PipeSettings settings;
    std::string pipe_name;
    std::filesystem::path path;
    std::vector<AccessEntry> access;
    Listener listener{runtime};
    bool accepting = false;
    std::size_t clients = 0;    // connections being served now
    std::uint64_t ended = 0;    // connections ended that serve_next has not reported yet
    std::optional<ProtocolError> listener_failure;
    std::uint64_t refused = 0;
    std::uint64_t failed = 0;
    std::string last_caller;
    std::string last_failure;
    // The socket file this server made, removed again only if it is still that file.
    std::optional<std::pair<dev_t, ino_t>> bound;

    ~State() {
        std::error_code ignored;
        listener.close(ignored);
        struct stat info{};
        if (bound && ::lstat(path.c_str(), &info) == 0 && info.st_dev == bound->first && info.st_ino == bound->second) {
            ::unlink(path.c_str());
        }
    }

    ProtocolError not_created(const std::string& detail) const {
        return ProtocolError::io(fmt::format("the pipe {} could not be created: {}", pipe_name, detail));
    }

    std::expected<void, std::string> bind_socket() {
        const mode_t mode = socket_mode(access, identity, settings.identities);
        const bool group_access = (mode & SOCKET_GROUP_MODE) != 0;
        const gid_t group = settings.identities.administrators_group.value_or(0);
        if (auto ready = prepare_directory(settings.runtime_dir); !ready) return ready;
        if (auto cleared = clear_stale_socket(path); !cleared) return cleared;

        std::error_code error;
        listener.open(asio::local::stream_protocol(), error);
        if (!error) listener.bind(asio::local::stream_protocol::endpoint(path.native()), error);
        if (!error) listener.listen(LISTEN_BACKLOG, error);
        if (error) {
            std::error_code ignored;
            listener.close(ignored);
            return std::unexpected(fmt::format("{}: {}", path.string(), error.message()));
        }
        struct stat info{};
        if (::lstat(path.c_str(), &info) != 0) return std::unexpected(path_failure(path, errno));
        bound.emplace(info.st_dev, info.st_ino);
        if (group_access && ::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
            return std::unexpected(path_failure(path, errno));
        }
        if (::chmod(path.c_str(), mode) != 0) {
            return std::unexpected(path_failure(path, errno));
        }
        return {};
    }

    // The caller is judged before a byte is read from it.
    void admit(Connection instance) {
        std::expected<CallerKind, CallerRefusal> verdict = std::unexpected(CallerRefusal::not_admitted());
        std::string caller;
        if (auto identity = CallerIdentity::of_pipe_client(instance, settings.identities)) {
            caller = identity->user;
            verdict = this->identity.admit(*identity);
        } else {
            caller = fmt::format("unresolved: {}", identity.error().text());
            verdict = std::unexpected(CallerRefusal::no_identity(identity.error().text()));
        }
        if (!verdict) {
            last_caller = fmt::format("{}: refused: {}", caller, verdict.error().text());
            close_instance(instance);
            ++refused;
            ++ended;
            return;
        }
        last_caller = fmt::format("{}: allowed as {}", caller, text(*verdict));
        ++clients;
        asio::co_spawn(runtime, serve_client(std::move(instance)), [this](std::exception_ptr thrown, Outcome served) {
            --clients;
            ++ended;
            if (thrown) served = std::unexpected(ProtocolError::io("the request handler failed"));
            if (!served) {
                ++failed;
                last_failure = served.error().text();
            }
        });
    }

    using Outcome = std::expected<void, ProtocolError>;

    asio::awaitable<Outcome> serve_client(Connection connection) {
        std::uint64_t answered = 0;
        Outcome served = co_await answer_requests(connection, handler, settings.idle_limit, answered);
        close_instance(connection);
        co_return served;
    }

    asio::awaitable<void> accept_clients() {
        asio::steady_timer pause(runtime);
        for (;;) {
            if (clients >= CLIENT_LIMIT) {
                pause.expires_after(STOP_POLL_INTERVAL);
                (void)co_await pause.async_wait(AS_TUPLE);
                continue;
            }
            Connection instance(runtime);
            auto [error] = co_await listener.async_accept(instance, AS_TUPLE);
            if (error == asio::error::operation_aborted) co_return;
            // A caller that left before it was accepted is its own loss.
            if (error == asio::error::connection_aborted) continue;
            if (error) {
                listener_failure = ProtocolError::io(error.message());
                co_return;
            }
            admit(std::move(instance));
        }
    }
};

PipeServer::PipeServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeServer::PipeServer(PipeServer&&) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&&) noexcept = default;
PipeServer::~PipeServer() = default;

std::expected<PipeServer, ProtocolError> PipeServer::create(FrameHandler handler, ServiceIdentity identity,
                                                            std::string pipe_name, PipeSettings settings) {
    const std::string sddl = identity.sddl();
    return with_sddl(std::move(handler), std::move(identity), sddl, std::move(pipe_name), std::move(settings));
}

std::expected<PipeServer, ProtocolError> PipeServer::with_sddl(FrameHandler handler, ServiceIdentity identity,
                                                               std::string_view sddl, std::string pipe_name,
                                                               PipeSettings settings) {
    auto access = parse_sddl(sddl);
    if (!access) {
        return std::unexpected(ProtocolError::io(fmt::format("the pipe ACL could not be built: {}", access.error().text())));
    }
    auto state = std::make_unique<State>();
    state->handler = std::move(handler);
    state->identity = std::move(identity);
    state->settings = std::move(settings);
    state->pipe_name = std::move(pipe_name);
    state->access = std::move(*access);
    auto path = socket_path(state->pipe_name, state->settings.runtime_dir);
    if (!path) return std::unexpected(state->not_created(path.error()));
    state->path = std::move(*path);

    if (auto bound = state->bind_socket(); !bound) return std::unexpected(state->not_created(bound.error()));
    return PipeServer(std::move(state));
}

std::expected<Served, ProtocolError> PipeServer::serve_next(const StopCheck& stop) {
    State& state = *state_;
    if (!state.accepting) {
        state.accepting = true;
        asio::co_spawn(state.runtime, state.accept_clients(), asio::detached);
    }
    for (;;) {
        if (state.listener_failure) return std::unexpected(*state.listener_failure);
        if (state.ended > 0) {
            --state.ended;
            return Served::Handled;
        }
        if (stop()) return Served::Stopped;
        if (state.runtime.stopped()) state.runtime.restart();
        state.runtime.run_one_for(STOP_POLL_INTERVAL);
    }
}

std::uint64_t PipeServer::refused() const { return state_->refused; }
std::uint64_t PipeServer::failed() const { return state_->failed; }
const std::string& PipeServer::last_failure() const { return state_->last_failure; }
const std::string& PipeServer::last_caller() const { return state_->last_caller; }
const std::filesystem::path& PipeServer::path() const { return state_->path; }
const std::string& PipeServer::pipe_name() const { return state_->pipe_name; }

}  // namespace korvitane::ipc
