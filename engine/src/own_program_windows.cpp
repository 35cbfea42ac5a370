/*
 * Asks Windows for the running module's path and retries with a doubled buffer until the whole
 * name fits or the size limit is reached.
 */
#include "engine/src/own_program.hpp"

#include <string>

#include "engine/src/win32.hpp"

namespace korvitane {

namespace {

// Long paths beyond MAX_PATH: the buffer grows until the name fits.
constexpr DWORD LONGEST_PATH_UNITS = 32768;

}  // namespace

std::expected<std::filesystem::path, std::error_code> own_program() {
    std::wstring units(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, units.data(), static_cast<DWORD>(units.size()));
        if (length == 0) return std::unexpected(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
        // On truncation the call returns the full buffer size, so only a smaller length proves a
        // complete name.
        if (length < units.size()) {
            units.resize(length);
            return std::filesystem::path(units);
        }
        if (units.size() >= LONGEST_PATH_UNITS) {
            return std::unexpected(std::error_code(ERROR_INSUFFICIENT_BUFFER, std::system_category()));
        }
        // From 260 units the seventh doubling gives 33280, which is the last size tried.
        units.resize(units.size() * 2);
    }
}

}  // namespace korvitane
