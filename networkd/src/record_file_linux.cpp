#include "networkd/src/record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "engine/src/base/atomic_file.hpp"
#include "networkd/src/state.hpp"

namespace korvitane::state::record_file {

namespace {

constexpr std::size_t READ_CHUNK = 4096;

}  // namespace

Code name_taken() { return EEXIST; }

std::filesystem::path system_folder() { return std::filesystem::path(LINUX_STATE_DIRECTORY); }

std::expected<std::optional<std::string>, Code> read(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file or folder is an empty result, not an error; a file that exists but may
        // not be opened still fails.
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
    // Should the old name stay, the new link is taken back, so the file is not left under both
    // names.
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
    return atomic_file::write(path, bytes, atomic_file::Access::Private);
}

}  // namespace korvitane::state::record_file
