// The `tap` command's view of this machine: its TAP adapters, the service's
// host operations and firewall, the identity the arguments name.
#pragma once

#include <memory>

#include "engine/src/command.hpp"
#include "networkd/src/platform.hpp"
#include "netcheck/src/tap_provision.hpp"

namespace korvitane::netcheck {

// Implements the TapMachine interface with the real system, so that the tap run itself can stay
// unaware of where its devices and host operations come from. It owns the command runner and the
// host parts built on it, and lends both out by reference; a caller must not keep those references
// beyond the object's life.
class SystemTapMachine : public TapMachine {
public:
    SystemTapMachine();

    std::expected<std::vector<TapAdapter>, TapError> list_adapters() override;
    std::optional<WindowsInterface> windows_interface(std::string_view guid) override;
    std::expected<std::unique_ptr<Device>, TapError> open_tap(std::string_view guid, const MacAddress& mac) override;
    std::unique_ptr<Device> open_segment(const MacAddress& mac) override;
    CommandRunner& runner() override { return *runner_; }
    std::expected<void, std::string> set_address(std::string_view guid, std::string_view alias, const Ipv4& address,
                                                 std::uint8_t prefix) override;
    FirewallBackend& firewall() override { return *parts_.firewall; }
    std::expected<Identity, std::string> load_identity(Args args) override;
    std::string address_advice(std::string_view alias, const Ipv4& address, std::uint8_t prefix) override;
    std::string adapter_down_advice(const TapAdapter& adapter) override;
    std::string no_adapter_advice(const TapError& error) override;

private:
    // Must stay declared before parts_: members are initialised in declaration order, and the
    // constructor builds parts_ from this runner.
    std::shared_ptr<CommandRunner> runner_;
    platform::HostParts parts_;
};

}  // namespace korvitane::netcheck
