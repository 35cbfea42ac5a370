// Whole small files the check tool is told to read (a plan, a secret).
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace korvitane::netcheck {

// The bytes of the file at a UTF-8 path, or the system's error. Reading stops
// once more than `limit` bytes are in (the text is then longer than the limit),
// so a device or a huge file named by mistake is never read whole. Every
// buffer the bytes passed through is wiped, and a failed read leaves nothing
// behind: the file may hold a secret.
std::expected<std::string, std::error_code> read_file(std::string_view path,
                                                      std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace korvitane::netcheck
