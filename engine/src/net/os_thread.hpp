// The system's own view of a thread: its id, and whether it still lists a
// thread that has been joined.
#pragma once

#include <cstdint>

#include "engine/src/common.hpp"

namespace korvitane::net::os_thread {

using Id = std::uint64_t;

// The calling thread's id as the system lists it.
Id current();

// Waits, at most `limit`, until the system no longer lists the thread.
void wait_released(Id thread, Duration limit);

}  // namespace korvitane::net::os_thread
