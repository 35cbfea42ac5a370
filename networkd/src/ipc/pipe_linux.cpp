// The pipe on Linux: a Unix-domain socket file in the runtime directory,
// guarded by its owner, group and mode as the access list says.
#include "networkd/src/ipc/pipe.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "engine/src/base/text.hpp"
#include "engine/src/os_error.hpp"
#include "networkd/src/ipc/pipe_state.hpp"

namespace korvitane::ipc {

namespace {

using Acceptor = asio::local::stream_protocol::acceptor;

std::string path_failure(const std::filesystem::path& path, int error) {
    return fmt::format("{}: {}", path.string(), os_error_text(error));
}

// The first entry naming the SID decides; a SID no entry names is refused.
bool allows(const std::vector<AccessEntry>& access, std::string_view sid) {
    for (const auto& entry : access) {
        if (base::equal_ignoring_ascii_case(entry.sid, sid)) return entry.allow;
    }
    return false;
}

// Nobody but this process's user may place or remove files in the runtime
// directory, so the socket file found there, and the one made there, are ours.
std::expected<void, std::string> prepare_directory(const std::filesystem::path& dir) {
    struct stat info{};
    // lstat does not follow a symbolic link, so a link in the directory's place fails the
    // directory check below.
    if (::lstat(dir.c_str(), &info) != 0) {
        if (errno != ENOENT) return std::unexpected(path_failure(dir, errno));
        std::error_code ignored;
        // A failure here needs no report: if the parent is still missing, mkdir fails as well and
        // gives the reason.
        std::filesystem::create_directories(dir.parent_path(), ignored);
        if (::mkdir(dir.c_str(), RUNTIME_DIR_MODE) != 0) return std::unexpected(path_failure(dir, errno));
        if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(path_failure(dir, errno));
    }
    if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("{} is not a directory", dir.string()));
    if (info.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
    // Mode 0755 passes; 0775 leaves 0020 and is refused, not corrected.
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
    // The zeroed array keeps its closing NUL, and socket_path has already refused a path too long
    // to fit.
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(probe);
    // EAGAIN is what a full backlog gives a non-blocking connect, so it speaks for a live server
    // as much as a connection does.
    const bool in_use = connected == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
    if (in_use) return std::unexpected(path_failure(path, EADDRINUSE));
    // Only a refused connect shows that nobody listens; after other errors the file stays.
    if (error != ECONNREFUSED) return std::unexpected(path_failure(path, error));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(path_failure(path, errno));
    return {};
}

}  // namespace

mode_t socket_mode(const std::vector<AccessEntry>& access, const ServiceIdentity& identity,
                   const IdentityMapping& mapping) {
    mode_t mode = 0;
    if (allows(access, identity.user)) mode |= SOCKET_OWNER_MODE;
    // Both grants give 0660, the owner alone 0600, neither 0. Without a group standing for
    // Administrators their entry adds nothing.
    if (mapping.administrators_group && allows(access, SID_ADMINISTRATORS)) mode |= SOCKET_GROUP_MODE;
    return mode;
}

// Owns the listening socket and its file. with_sddl sets path before it calls bind_socket, and
// until bound is filled the destructor removes no file.
struct PipeServer::State::Listener {
    std::vector<AccessEntry> access;
    Acceptor acceptor;
    // The socket file this server made, removed again only if it is still that file.
    std::optional<std::pair<dev_t, ino_t>> bound;
    std::filesystem::path path;

    Listener(asio::io_context& runtime, std::vector<AccessEntry> entries)
        : access(std::move(entries)), acceptor(runtime) {}

    ~Listener() {
        std::error_code ignored;
        acceptor.close(ignored);
        // Closing a Unix-domain socket leaves its file behind. Device and inode are compared so
        // that a file another server has since put at this path survives.
        struct stat info{};
        if (bound && ::lstat(path.c_str(), &info) == 0 && info.st_dev == bound->first && info.st_ino == bound->second) {
            ::unlink(path.c_str());
        }
    }

    std::expected<void, std::string> bind_socket(const ServiceIdentity& identity, const PipeSettings& settings) {
        const mode_t mode = socket_mode(access, identity, settings.identities);
        const bool group_access = (mode & SOCKET_GROUP_MODE) != 0;
        // The 0 never reaches chown: group bits are set only when a group is mapped.
        const gid_t group = settings.identities.administrators_group.value_or(0);
        // The directory is vetted before anything in it is touched, and a stale file must go
        // before bind, which fails on an existing path.
        if (auto ready = prepare_directory(settings.runtime_dir); !ready) return ready;
        if (auto cleared = clear_stale_socket(path); !cleared) return cleared;

        std::error_code error;
        acceptor.open(asio::local::stream_protocol(), error);
        if (!error) acceptor.bind(asio::local::stream_protocol::endpoint(path.native()), error);
        if (!error) acceptor.listen(LISTEN_BACKLOG, error);
        if (error) {
            std::error_code ignored;
            acceptor.close(ignored);
            return std::unexpected(fmt::format("{}: {}", path.string(), os_error_text(error)));
        }
        struct stat info{};
        if (::lstat(path.c_str(), &info) != 0) return std::unexpected(path_failure(path, errno));
        // Noted before chown and chmod, so that the destructor removes the file if either fails.
        bound.emplace(info.st_dev, info.st_ino);
        if (group_access && ::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
            return std::unexpected(path_failure(path, errno));
        }
        // Unlike the mode bind gives the file, this one is not cut down by the umask.
        if (::chmod(path.c_str(), mode) != 0) {
            return std::unexpected(path_failure(path, errno));
        }
        return {};
    }
};

// Defined here, where Listener is complete, as destroying the listener member needs its full type.
PipeServer::State::State() = default;
PipeServer::State::~State() = default;

asio::awaitable<void> PipeServer::State::accept_clients() {
    asio::steady_timer pause(runtime);
    for (;;) {
        // At the limit nothing is accepted, so further callers wait in the backlog; the count is
        // looked at again every 50 ms.
        if (clients >= CLIENT_LIMIT) {
            pause.expires_after(STOP_POLL_INTERVAL);
            (void)co_await pause.async_wait(AS_TUPLE);
            continue;
        }
        Connection instance(runtime);
        auto [error] = co_await listener->acceptor.async_accept(instance, AS_TUPLE);
        if (error == asio::error::operation_aborted) co_return;
        // A caller that left before it was accepted is its own loss.
        if (error == asio::error::connection_aborted) continue;
        if (error) {
            // Left for serve_next to return; the accept loop ends for good, as serve_next starts
            // it only once.
            listener_failure = ProtocolError::io(os_error_text(error));
            co_return;
        }
        // admit starts the serving and returns without waiting for it, so the next accept overlaps
        // with the callers being served.
        admit(std::move(instance));
    }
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
    // The acceptor stays tied to this runtime; the state sits on the heap, so moving the
    // PipeServer does not disturb it.
    state->listener = std::make_unique<State::Listener>(state->runtime, std::move(*access));
    auto path = socket_path(state->pipe_name, state->settings.runtime_dir);
    if (!path) return std::unexpected(state->not_created(path.error()));
    state->path = *path;
    state->listener->path = std::move(*path);

    // On failure the state is destroyed on return, and the listener's destructor closes the socket
    // and removes a file already noted in bound.
    if (auto bound = state->listener->bind_socket(state->identity, state->settings); !bound) {
        return std::unexpected(state->not_created(bound.error()));
    }
    // The socket is already listening, so callers can queue before the first serve_next starts
    // accepting.
    return PipeServer(std::move(state));
}

}  // namespace korvitane::ipc
