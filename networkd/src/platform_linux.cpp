#include "networkd/src/host_linux.hpp"
#include "networkd/src/nft_linux.hpp"
#include "networkd/src/platform.hpp"

namespace korvitane::platform {

// The host and the firewall share the one table of ours.
HostParts system_host(std::shared_ptr<CommandRunner>) {
    auto table = std::make_shared<nft::Table>();
    return {std::make_shared<host::LinuxHost>(table), std::make_shared<nft::NftablesFirewall>(table)};
}

}  // namespace korvitane::platform
