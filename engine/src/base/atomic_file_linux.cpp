#include "engine/src/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvitane::atomic_file {

namespace {

constexpr std::string_view TEMPORARY_PATTERN = ".XXXXXX";
constexpr mode_t OWNER_MODE = 0600;
constexpr mode_t READABLE_MODE = 0644;

mode_t mode_of(Access access) { return access == Access::Readable ? READABLE_MODE : OWNER_MODE; }

// The rename or link is made durable too; a folder that cannot be synced
// still holds a whole file, old or new.
void sync_folder(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

Code name_taken() { return EEXIST; }

std::expected<void, Code> write(const std::filesystem::path& path, std::string_view bytes, Access access,
                                Replace replace) {
    std::string pattern = path.string() + std::string(TEMPORARY_PATTERN);
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    const std::filesystem::path temporary = pattern;
    auto abandon = [&](int code) -> std::expected<void, Code> {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(code);
    };
    if (::fchmod(fd, mode_of(access)) != 0) return abandon(errno);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon(errno);
    if (replace == Replace::Never) {
        // A link never replaces what is there.
        if (::link(temporary.c_str(), path.c_str()) != 0) return abandon(errno);
        ::unlink(temporary.c_str());
    } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return abandon(errno);
    }
    sync_folder(path);
    return {};
}

}  // namespace korvitane::atomic_file
