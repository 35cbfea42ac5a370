#include "networkd/src/record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "networkd/src/state.hpp"

namespace korvitane::host::record_file {

namespace {

constexpr std::string_view TEMPORARY_PATTERN = ".XXXXXX";
constexpr mode_t RECORD_MODE = 0600;
constexpr std::size_t READ_CHUNK = 4096;

}  // namespace

Code name_taken() { return EEXIST; }

std::filesystem::path system_folder() { return std::filesystem::path(LINUX_STATE_DIRECTORY); }

std::expected<std::optional<std::string>, Code> read(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(errno);
    }
    std::string bytes;
    char chunk[READ_CHUNK];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return std::unexpected(code);
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(bytes));
}

std::expected<bool, Code> move_aside(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A link never replaces what is there; the old name goes once the new one holds.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        return std::unexpected(errno);
    }
    if (::unlink(from.c_str()) != 0) {
        const int code = errno;
        ::unlink(to.c_str());
        return std::unexpected(code);
    }
    return true;
}

std::expected<void, Code> make_private_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), STATE_DIRECTORY_MODE) != 0 && errno != EEXIST) return std::unexpected(errno);
    return {};
}

std::expected<void, Code> replace(const std::filesystem::path& path, std::string_view bytes) {
    std::string pattern = path.string() + std::string(TEMPORARY_PATTERN);
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    const std::filesystem::path temporary = pattern;
    auto abandon = [&](int code) -> std::expected<void, Code> {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(code);
    };
    if (::fchmod(fd, RECORD_MODE) != 0) return abandon(errno);
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(errno);
    // The rename itself is made durable too; a folder that cannot be synced
    // still holds a whole record, old or new.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace korvitane::host::record_file
