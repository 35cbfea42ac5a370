// The system's own view of a thread: its id, its name, and whether it still
// lists a thread that has been joined.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/src/common.hpp"

namespace korvitane::net::os_thread {

using Id = std::uint64_t;

// The calling thread's id as the system lists it.
Id current();

// The name the system is given for a thread named `name`: without the
// project's prefix, and cut to the 15 bytes Linux keeps.
inline std::string system_name(std::string_view name) {
    constexpr std::string_view prefix = "korvitane-";
    constexpr std::size_t kept = 15;
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    return std::string(name.substr(0, kept));
}

// Names the calling thread for the system's tools (system_name of `name`).
void name_current(std::string_view name);

// Waits, at most `limit`, until the system no longer lists the thread.
void wait_released(Id thread, Duration limit);

}  // namespace korvitane::net::os_thread
