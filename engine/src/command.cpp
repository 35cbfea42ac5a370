#include "engine/src/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace korvitane {

namespace {

constexpr const char* NULL_DEVICE = "/dev/null";
constexpr std::size_t READ_CHUNK = 16384;

std::string system_wording(int code) { return std::error_code(code, std::generic_category()).message(); }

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

CommandError CommandError::start(std::string program, int code) {
    return {Kind::Start, std::move(program), code, system_wording(code)};
}

CommandError CommandError::wait(std::string program, int code) {
    return {Kind::Wait, std::move(program), code, system_wording(code)};
}

std::string CommandError::text() const {
    switch (kind) {
        case Kind::NotConfigured:
            return fmt::format("{} was not started: no absolute path is configured for it", program);
        case Kind::Start: return fmt::format("{} could not be started: {} (os error {})", program, detail, code);
        case Kind::Wait: return fmt::format("{} could not be waited for: {} (os error {})", program, detail, code);
    }
    return {};
}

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
    result.stdout_text = command::decode_utf8_lossy(out_bytes);
    result.stderr_text = command::decode_utf8_lossy(err_bytes);
    result.success = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    return result;
}

namespace command {

std::string decode_utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char lead = at(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Sequence length and the range its second byte must fall in; the
        // narrower ranges refuse overlong forms, surrogates and values beyond
        // U+10FFFF.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            len = 2;
        } else if (lead == 0xE0) {
            len = 3, lo = 0xA0;
        } else if (lead == 0xED) {
            len = 3, hi = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            len = 3;
        } else if (lead == 0xF0) {
            len = 4, lo = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            len = 4;
        } else if (lead == 0xF4) {
            len = 4, hi = 0x8F;
        }
        std::size_t j = i + 1;
        if (len > 0 && j < bytes.size() && at(j) >= lo && at(j) <= hi) {
            ++j;
            while (j < i + len && j < bytes.size() && at(j) >= 0x80 && at(j) <= 0xBF) ++j;
        }
        if (len > 0 && j == i + len) {
            out.append(bytes.substr(i, len));
        } else {
            out.append(REPLACEMENT);
        }
        i = j;
    }
    return out;
}

}  // namespace command

}  // namespace korvitane
