/*
 * Reads a file in pieces of up to 65,536 bytes into one string, until its end, an error or a
 * length above the limit, and wipes the piece buffer before returning.
 */
#include "netcheck/src/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/crypto.h>

namespace korvitane::netcheck {

namespace {

constexpr std::size_t READ_PIECE = 65'536;

}  // namespace

std::expected<std::string, std::error_code> read_file(std::string_view path, std::size_t limit) {
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    std::string text;
    char piece[READ_PIECE];
    std::error_code failed;
    // With `<=`, a text exactly as long as the limit gets one more read, which tells a file that
    // ends there from a longer one.
    while (text.size() <= limit) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n > 0) {
            text.append(piece, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Stored at once, since later calls may change errno.
            failed = {errno, std::system_category()};
            break;
        }
    }
    OPENSSL_cleanse(piece, sizeof piece);
    ::close(fd);
    if (failed) {
        OPENSSL_cleanse(text.data(), text.size());
        return std::unexpected(failed);
    }
    return text;
}

}  // namespace korvitane::netcheck
