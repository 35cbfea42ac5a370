// The identity file's system calls: it holds private keys, so a damaged one is
// moved aside, never lost, and one that others may read is tightened.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvitane::netcheck::identity_file {

// An environment variable's value as UTF-8; nothing when it is unset or empty
// (on Windows an empty variable does not exist; here it would name the
// working directory).
std::optional<std::string> variable(std::string_view name);

// Moves the file to the first free name of `path` + `suffix`, `-2`, `-3`...
// (up to `names` of them) without replacing any; where it went, or why not.
std::expected<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& path,
                                                              std::string_view suffix, int names);

// Tightens a file others may read; the notice says what was done.
std::optional<std::string> keep_private(const std::filesystem::path& path);

}  // namespace korvitane::netcheck::identity_file
