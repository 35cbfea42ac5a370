#include "netcheck/src/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/src/os_error.hpp"

namespace korvitane::netcheck {

namespace {

constexpr mode_t NEW_LOG_MODE = 0600;

}  // namespace

std::expected<LogFile, std::string> LogFile::open(std::string_view path) {
    // Not truncated yet: the file is looked at first. Non-blocking, so a
    // FIFO planted under the name cannot hold the run at the open.
    const int fd = ::open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          NEW_LOG_MODE);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) return std::unexpected(std::string(LOG_IS_LINK));
        if (error == ENXIO) return std::unexpected(std::string(LOG_NOT_REGULAR));
        return std::unexpected(os_error_text(error));
    }
    LogFile file(fd);
    struct stat seen {};
    if (::fstat(fd, &seen) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(seen.st_mode)) return std::unexpected(std::string(LOG_NOT_REGULAR));
    if (seen.st_uid != ::geteuid()) return std::unexpected(std::string(LOG_NOT_OWNED));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error_text(errno));
    if (::ftruncate(fd, 0) != 0) return std::unexpected(os_error_text(errno));
    return file;
}

void LogFile::close() {
    if (handle_ != CLOSED) ::close(static_cast<int>(handle_));
    handle_ = CLOSED;
}

void LogFile::write(std::string_view text) {
    if (handle_ == CLOSED) return;
    while (!text.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle_), text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

}  // namespace korvitane::netcheck
