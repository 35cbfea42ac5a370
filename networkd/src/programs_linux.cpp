// Where the service finds netsh and powershell.exe on Linux: the stand-ins
// installed in the program directory.
#include <fmt/format.h>

#include "networkd/src/run.hpp"
#include "networkd/src/windows_host.hpp"

namespace korvitane::console {

std::map<std::string, std::string> program_paths() {
    const std::string directory(PROGRAM_DIRECTORY);
    return {{std::string(host::NETSH), fmt::format("{}/{}", directory, host::NETSH)},
            {std::string(host::POWERSHELL), fmt::format("{}/{}", directory, host::POWERSHELL)}};
}

}  // namespace korvitane::console
