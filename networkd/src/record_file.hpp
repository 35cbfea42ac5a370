// The recorded state's file calls, per system: whole-file reads, a record
// replaced only once its successor is whole on disk, a damaged file moved
// aside, and the record's folder made for the service alone.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvitane::state::record_file {

// The system's own error number: errno on Linux, the Windows error code there.
using Code = int;

// The code for a name that another file has.
Code name_taken();

// The record's folder when PROGRAMDATA names none: under the system's own
// folder for services' data.
std::filesystem::path system_folder();

// The file's bytes; nothing when it does not exist.
std::expected<std::optional<std::string>, Code> read(const std::filesystem::path& path);

// Moves `from` to `to` unless something already has that name: false then,
// and nothing is moved.
std::expected<bool, Code> move_aside(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `folder` (its parent must exist) so that only the service's own
// account and administrators may enter it; a folder already there is left as
// it is.
std::expected<void, Code> make_private_folder(const std::filesystem::path& folder);

// Writes `bytes` to a file of its own beside `path`, made exclusively (nothing
// planted under that name is followed or written into), readable by the owner
// alone, synced, then put in `path`'s place.
std::expected<void, Code> replace(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvitane::state::record_file
