/*
 * Asks the kernel which executable this process runs, through a symbolic link in procfs.
 */
#include "engine/src/own_program.hpp"

namespace korvitane {

std::expected<std::filesystem::path, std::error_code> own_program() {
    std::error_code ec;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A failed read leaves the path empty, so the code has to be tested first.
    if (ec) return std::unexpected(ec);
    return program;
}

}  // namespace korvitane
