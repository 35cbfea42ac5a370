#include "networkd/src/ipc/pipe.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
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
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::unexpected(path_failure(path, errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(probe);
    if (connected == 0) return std::unexpected(path_failure(path, EADDRINUSE));
    if (error != ECONNREFUSED) return std::unexpected(path_failure(path, error));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(path_failure(path, errno));
    return {};
}

asio::awaitable<std::error_code> accept_client(Listener& listener, Connection& instance) {
    auto [error] = co_await listener.async_accept(instance, asio::experimental::as_tuple(asio::use_awaitable));
    co_return error;
}

asio::awaitable<AcceptOutcome> race_accept(Listener& listener, Connection& instance, StopCheck stop, bool accept_first) {
    using namespace asio::experimental::awaitable_operators;
    auto accepting = accept_client(listener, instance);
    auto stopping = wait_for_stop(std::move(stop));
    if (accept_first) {
        auto won = co_await (std::move(accepting) || std::move(stopping));
        if (won.index() == 0) co_return AcceptOutcome{AcceptOutcome::Kind::Connected, std::get<0>(won)};
        co_return AcceptOutcome{AcceptOutcome::Kind::Stopped, {}};
    }
    auto won = co_await (std::move(stopping) || std::move(accepting));
    if (won.index() == 1) co_return AcceptOutcome{AcceptOutcome::Kind::Connected, std::get<1>(won)};
    co_return AcceptOutcome{AcceptOutcome::Kind::Stopped, {}};
}

void close_instance(Connection& instance) {
    std::error_code ignored;
    instance.close(ignored);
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
                                                             const StopCheck& stop) {
    std::uint64_t answered = 0;
    for (;;) {
        ReadOutcome outcome = block_on_read(connection, stop);
        Bytes reply;
        switch (outcome.kind) {
            case ReadOutcome::Kind::Stopped:
            case ReadOutcome::Kind::Closed: return answered;
            case ReadOutcome::Kind::Error: {
                const ProtocolError& error = *outcome.error;
                if (error.kind == ProtocolError::Kind::FrameBeyondDrain || error.kind == ProtocolError::Kind::Io) {
                    return std::unexpected(error);
                }
                reply = error_response(NO_COMMAND, error);
                break;
            }
            case ReadOutcome::Kind::Frame: reply = handler(outcome.payload); break;
        }
        if (auto written = block_on_write(connection, reply); !written) return std::unexpected(written.error());
        if (outcome.kind == ReadOutcome::Kind::Frame) ++answered;
    }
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
    std::optional<Connection> listening;
    std::uint64_t refused = 0;
    std::string last_caller;
    // The socket file this server made, removed again only if it is still that file.
    std::optional<std::pair<dev_t, ino_t>> bound;

    ~State() {
        std::error_code ignored;
        listening.reset();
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

    PipeServer server(std::move(state));
    auto first = server.create_instance(true);
    if (!first) return std::unexpected(first.error());
    server.state_->listening.emplace(std::move(*first));
    return server;
}

std::expected<Connection, ProtocolError> PipeServer::create_instance(bool first) {
    State& state = *state_;
    if (first) {
        if (auto bound = state.bind_socket(); !bound) return std::unexpected(state.not_created(bound.error()));
    } else if (!state.listener.is_open()) {
        return std::unexpected(state.not_created(path_failure(state.path, EBADF)));
    }
    return std::expected<Connection, ProtocolError>(std::in_place, state.runtime);
}

AcceptOutcome PipeServer::accept_or_stop(Connection& instance, const StopCheck& stop) {
    return block_on(state_->runtime, race_accept(state_->listener, instance, stop, start_with_first_branch()));
}

std::expected<Served, ProtocolError> PipeServer::serve_next(const StopCheck& stop) {
    State& state = *state_;
    if (!state.listening) {
        auto created = create_instance(false);
        if (!created) return std::unexpected(created.error());
        state.listening.emplace(std::move(*created));
    }
    Connection instance = std::move(*state.listening);
    state.listening.reset();

    const AcceptOutcome accepted = accept_or_stop(instance, stop);
    if (accepted.kind == AcceptOutcome::Kind::Stopped) {
        close_instance(instance);
        return Served::Stopped;
    }
    if (accepted.error) {
        close_instance(instance);
        return std::unexpected(ProtocolError::io(accepted.error.message()));
    }
    // The next client may connect while this one is served; a failure here is
    // met again, and reported, at the start of the next call.
    if (auto next = create_instance(false)) state.listening.emplace(std::move(*next));

    std::expected<CallerKind, CallerRefusal> verdict = std::unexpected(CallerRefusal::not_admitted());
    std::string caller;
    if (auto identity = CallerIdentity::of_pipe_client(instance, state.settings.identities)) {
        caller = identity->user;
        verdict = state.identity.admit(*identity);
    } else {
        caller = fmt::format("unresolved: {}", identity.error().text());
        verdict = std::unexpected(CallerRefusal::no_identity(identity.error().text()));
    }
    if (!verdict) {
        state.last_caller = fmt::format("{}: refused: {}", caller, verdict.error().text());
        close_instance(instance);
        ++state.refused;
        return Served::Handled;
    }
    state.last_caller = fmt::format("{}: allowed as {}", caller, text(*verdict));
    auto served = serve_connection(instance, state.handler, stop);
    close_instance(instance);
    if (!served) return std::unexpected(served.error());
    return Served::Handled;
}

std::uint64_t PipeServer::refused() const { return state_->refused; }
const std::string& PipeServer::last_caller() const { return state_->last_caller; }
const std::filesystem::path& PipeServer::path() const { return state_->path; }
const std::string& PipeServer::pipe_name() const { return state_->pipe_name; }

}  // namespace korvitane::ipc
