/*
 * Reads a file through Win32 handles in pieces of up to 65,536 bytes into one string, until its
 * end, an error or a length above the limit, and wipes the piece buffer before returning.
 */
#include "netcheck/src/text_file.hpp"

#include <windows.h>

#include <openssl/crypto.h>

#include "engine/src/utf8_path.hpp"

namespace korvitane::netcheck {

namespace {

constexpr DWORD READ_PIECE = 65'536;

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

}  // namespace

std::expected<std::string, std::error_code> read_file(std::string_view path, std::size_t limit) {
    // Sharing for writing lets the open succeed while another process holds the file open to
    // write.
    const HANDLE file = ::CreateFileW(path_from_utf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    std::string text;
    char piece[READ_PIECE];
    std::error_code failed;
    while (text.size() <= limit) {
        DWORD n = 0;
        if (!::ReadFile(file, piece, READ_PIECE, &n, nullptr)) {
            // Taken before CloseHandle, which may replace the thread's last error.
            failed = last_error();
            break;
        }
        // A successful read of zero bytes marks the end of the file.
        if (n == 0) break;
        text.append(piece, n);
    }
    OPENSSL_cleanse(piece, sizeof piece);
    ::CloseHandle(file);
    if (failed) {
        OPENSSL_cleanse(text.data(), text.size());
        return std::unexpected(failed);
    }
    return text;
}

}  // namespace korvitane::netcheck
