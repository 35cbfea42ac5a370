// The Linux runner: posix_spawn with an argument vector, no shell.
#include "engine/src/command.hpp"
#include "engine/src/base/utf8.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "engine/src/spawn_linux.hpp"

extern char** environ;

namespace korvitane {

namespace {

constexpr const char* NULL_DEVICE = "/dev/null";
constexpr std::size_t READ_CHUNK = 16384;

// Closes on every path out of run().
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};

// Both ends carry close-on-exec, so no other child started meanwhile by
// another thread inherits them and holds the pipe open.
std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    Pipe p;
    p.read_end = Fd(fds[0]);
    p.write_end = Fd(fds[1]);
    return p;
}

// Reads both streams together until both reach their end, so a child that
// fills one pipe while we wait on the other never stalls. Returns an error
// number when waiting itself fails.
int drain(Fd& out, Fd& err, std::string& out_bytes, std::string& err_bytes) {
    std::array<char, READ_CHUNK> buf;
    while (out.get() >= 0 || err.get() >= 0) {
        std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            Fd& fd = i == 0 ? out : err;
            std::string& sink = i == 0 ? out_bytes : err_bytes;
            ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n > 0) {
                sink.append(buf.data(), static_cast<std::size_t>(n));
            } else if (n == 0) {
                fd.reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                return errno;
            }
        }
    }
    return 0;
}

std::expected<int, int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return status;
}

}  // namespace

SystemRunner::SystemRunner(std::map<std::string, std::string> programs) : programs_(std::move(programs)) {}

std::expected<CommandOutput, CommandError> SystemRunner::run(const std::string& program,
                                                             const std::vector<std::string>& arguments) {
    std::string path;
    if (program.starts_with('/')) {
        path = program;
    } else {
        auto it = programs_.find(program);
        if (it == programs_.end() || !it->second.starts_with('/')) return std::unexpected(CommandError::not_configured(program));
        path = it->second;
    }

    auto out = make_pipe();
    if (!out) return std::unexpected(CommandError::start(program, out.error()));
    auto err = make_pipe();
    if (!err) return std::unexpected(CommandError::start(program, err.error()));

    command::SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, NULL_DEVICE, O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out->write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err->write_end.get(), STDERR_FILENO);
    // The child starts with no blocked signals and SIGPIPE at its default,
    // whatever this process has set up for itself.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(path.data());
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    out->write_end.reset();
    err->write_end.reset();
    if (rc != 0) return std::unexpected(CommandError::start(program, rc));

    std::string out_bytes, err_bytes;
    int drain_error = drain(out->read_end, err->read_end, out_bytes, err_bytes);
    if (drain_error != 0) {
        // Without its pipes drained the child may never end: stop it so that
        // it can be reaped.
        ::kill(pid, SIGKILL);
        (void)wait_for(pid);
        return std::unexpected(CommandError::wait(program, drain_error));
    }
    auto status = wait_for(pid);
    if (!status) return std::unexpected(CommandError::wait(program, status.error()));

    CommandOutput result;
    result.stdout_text = utf8::lossy(out_bytes);
    result.stderr_text = utf8::lossy(err_bytes);
    result.success = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    return result;
}

}  // namespace korvitane
