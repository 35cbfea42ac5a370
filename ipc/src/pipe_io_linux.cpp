// The client's pipe on Linux: the service's Unix-domain socket file.
#include "ipc/src/pipe_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <asio/error.hpp>

#include "engine/src/pipe_codec.hpp"

namespace korvitane::ipc_client::pipe_io {

namespace {

std::string system_text(int error) { return ipc::io_error_text(std::error_code(error, std::system_category())); }

// The stand-ins for the two open failures that are waited out: the pipe not
// made yet (no socket file, or one nobody listens on yet) and every instance
// taken (the listen queue is full).
bool is_worth_waiting(int error) { return error == ENOENT || error == ECONNREFUSED || error == EAGAIN; }

int descriptor(PipeHandle pipe) { return static_cast<int>(pipe); }

}  // namespace

// Connects without blocking, so a full listen queue is an answer rather than a wait.
std::expected<PipeHandle, OpenFailure> open(std::string_view pipe_name, const ClientSettings& settings) {
    auto path = ipc::socket_path(pipe_name, settings.runtime_dir);
    if (!path) return std::unexpected(OpenFailure{path.error(), false});
    const auto failed = [](int error) { return std::unexpected(OpenFailure{system_text(error), is_worth_waiting(error)}); };
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return failed(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path->native().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(error);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(error);
    }
    return fd;
}

std::expected<void, std::string> write_all(PipeHandle pipe, ByteView bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(descriptor(pipe), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> read_exactly(PipeHandle pipe, std::uint8_t* into, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(descriptor(pipe), into + got, count - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        if (n == 0) return std::unexpected(ipc::io_error_text(asio::error::eof));
        got += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<PipeHandle, std::string> duplicate(PipeHandle pipe) {
    const int fd = ::fcntl(descriptor(pipe), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(system_text(errno));
    return fd;
}

void close(PipeHandle pipe) {
    if (pipe >= 0) ::close(descriptor(pipe));
}

void name_this_thread(std::string_view os_name) {
    ::pthread_setname_np(::pthread_self(), std::string(os_name).c_str());
}

}  // namespace korvitane::ipc_client::pipe_io
