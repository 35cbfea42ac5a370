// Where the service finds netsh and powershell.exe on Windows: under the
// system directory, never in the search path.
#include "engine/src/command_windows.hpp"
#include "networkd/src/run.hpp"

namespace korvitane::console {

std::map<std::string, std::string> program_paths() { return command::system_program_paths(); }

}  // namespace korvitane::console
