#include "networkd/src/platform.hpp"

#include "networkd/src/windows_host.hpp"

namespace korvitane::platform {

HostParts system_host(std::shared_ptr<CommandRunner> runner) {
    return {std::make_shared<host::WindowsHost>(runner), std::make_shared<NetshFirewall>(runner)};
}

}  // namespace korvitane::platform
