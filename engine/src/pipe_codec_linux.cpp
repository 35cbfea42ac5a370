/*
 * Turns a pipe name into a socket file path that stays directly inside the runtime directory, or
 * explains why it cannot.
 */
#include "engine/src/pipe_codec.hpp"

#include <sys/un.h>

#include <fmt/format.h>

namespace korvitane::ipc {

std::expected<std::filesystem::path, std::string> socket_path(std::string_view pipe_name,
                                                              const std::filesystem::path& runtime_dir) {
    const auto slash = pipe_name.rfind('\\');
    const std::string_view last = slash == std::string_view::npos ? pipe_name : pipe_name.substr(slash + 1);
    // ".." is refused anywhere in the component, so "a..b" fails too.
    if (last.empty() || last == "." || last.find("..") != std::string_view::npos ||
        last.find('/') != std::string_view::npos || last.find('\0') != std::string_view::npos) {
        return std::unexpected(fmt::format("the pipe name {} cannot name a socket file", pipe_name));
    }
    auto path = runtime_dir / std::filesystem::path(std::string(last));
    // `>=` keeps one byte of sun_path for the terminating NUL.
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        return std::unexpected(fmt::format("the socket path {} is too long", path.string()));
    }
    return path;
}

}  // namespace korvitane::ipc
