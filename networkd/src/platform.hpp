// The host operations and the firewall backend of the system the program
// runs on; the service and the check tool take theirs from here.
#pragma once

#include <memory>

#include "engine/src/command.hpp"
#include "engine/src/policy.hpp"
#include "networkd/src/host.hpp"

namespace korvitane::platform {

struct HostParts {
    std::shared_ptr<host::Host> host;
    std::shared_ptr<FirewallBackend> firewall;
};

// The runner starts the system programs of the Windows parts.
HostParts system_host(std::shared_ptr<CommandRunner> runner);

}  // namespace korvitane::platform
