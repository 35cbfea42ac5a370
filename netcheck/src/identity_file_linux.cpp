#include "netcheck/src/identity_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "engine/src/os_error.hpp"
#include "engine/src/utf8_path.hpp"

namespace korvitane::netcheck::identity_file {

namespace {

// The file holds private keys: only its owner may read it.
constexpr mode_t FILE_MODE = 0600;
// Any group or other permission counts: 0640 & 0077 gives 0040, so the file is tightened, while
// 0600 and 0400 give 0 and are left alone.
constexpr mode_t OTHERS_BITS = 0077;

}  // namespace

std::optional<std::string> variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// A hard link never replaces an existing name, so an older kept file survives.
std::expected<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& path,
                                                              std::string_view suffix, int names) {
    for (int i = 1; i <= names; ++i) {
        std::filesystem::path kept = path;
        kept += i == 1 ? std::string(suffix) : fmt::format("{}-{}", suffix, i);
        // With suffix ".bad" and names 3 the tries are ".bad", ".bad-2" and ".bad-3"; only a taken
        // name moves on to the next.
        if (::link(path.c_str(), kept.c_str()) == 0) {
            if (::unlink(path.c_str()) != 0) return std::unexpected(os_error_text(errno));
            return kept;
        }
        if (errno != EEXIST) return std::unexpected(os_error_text(errno));
    }
    return std::unexpected(fmt::format("{} names beside it are taken", names));
}

std::optional<std::string> keep_private(const std::filesystem::path& path) {
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0 || (status.st_mode & OTHERS_BITS) == 0) return std::nullopt;
    // The mask drops the file type bits, so the notice shows just the permissions, such as 0644.
    const auto was = status.st_mode & 07777;
    if (::chmod(path.c_str(), FILE_MODE) != 0)
        return fmt::format("identity file {} is readable by others (mode {:04o}) and cannot be set to 0600: {}",
                           utf8_from_path(path), was, os_error_text(errno));
    return fmt::format("identity file {} was readable by others (mode {:04o}): set to 0600", utf8_from_path(path),
                       was);
}

}  // namespace korvitane::netcheck::identity_file
