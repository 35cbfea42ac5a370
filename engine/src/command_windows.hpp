// Starting the system's programs on Windows: where netsh and PowerShell live
// and how long a run may take.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace korvitane::command {

// A program that has not ended by then is ended, and the run reported as a
// failed wait: netsh and PowerShell finish in seconds.
inline constexpr std::chrono::seconds RUN_TIME_LIMIT{120};
// The error number a run ended that way is reported with.
inline constexpr unsigned long TIMED_OUT_CODE = 258;  // WAIT_TIMEOUT

// netsh and powershell.exe under the system directory (GetSystemDirectoryW),
// never looked up in the search path; empty when the directory is unknown.
std::map<std::string, std::string> system_program_paths();

}  // namespace korvitane::command
