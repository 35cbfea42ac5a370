// posix_spawn's attributes and file actions, for the Linux runner and the
// Linux service manager stand-in.
#pragma once

#include <spawn.h>

namespace korvitane::command {

// Spawn attributes and file actions, released on every path; shared by every
// place that starts a program.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace korvitane::command
