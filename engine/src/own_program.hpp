// The full path of the program this process runs, for the service entry that
// starts it again and for the firewall hint that names it.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace korvitane {

std::expected<std::filesystem::path, std::error_code> own_program();

}  // namespace korvitane
