// The host operations on Linux's own facilities: the overlay address and
// the metric of its subnet's route over rtnetlink on the TAP link whose
// alias is the adapter's GUID, the other subnets from getifaddrs, the block
// rules in our nftables table beside the game rules. Linux has no bind
// order; the route metric is all the ranking there is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "networkd/src/host.hpp"
#include "networkd/src/nft_linux.hpp"

namespace korvitane::host {

struct InterfaceAddress {
    std::string link;
    asio::ip::address_v4 address;
    std::uint8_t prefix_len = 0;
};

// These addresses but those of the overlay's link, link-local and loopback
// addresses: the same as the PowerShell listing leaves out.
std::vector<OtherNetwork> other_networks_of(std::span<const InterfaceAddress> addresses, std::string_view leave_out);
// Their subnets, each once, in the order first seen.
std::vector<std::string> other_subnets_of(std::span<const InterfaceAddress> addresses, std::string_view leave_out);

// Linux cannot tell which program a packet belongs to, only its local port.
// A port is the game's only when no other program can come by it: not in
// the range the system draws connections' ports from, and not one of the
// service's own sockets.
struct AttributedPorts {
    std::vector<PortRange> blocked;
    std::vector<PortRange> ephemeral;   // left open: any program's connection may draw them
    std::vector<std::uint16_t> spared;  // left open: the service's own sockets bind them
};
AttributedPorts attribute_ports(std::span<const PortRange> ports, PortRange ephemeral,
                                std::span<const std::uint16_t> spared);
// What the block rules leave open and why, one text per reason.
std::vector<std::string> left_open_notes(const AttributedPorts& ports, PortRange ephemeral);

// "32768\t60999\n", as the system shows its ephemeral range.
std::optional<PortRange> parse_port_range(std::string_view text);
// The calling thread's network namespace's ephemeral range; the kernel's
// default when it cannot be read.
PortRange ephemeral_ports();
inline constexpr PortRange DEFAULT_EPHEMERAL_PORTS{32768, 60999};

class LinuxHost final : public Host {
public:
    explicit LinuxHost(std::shared_ptr<nft::Table> table, std::shared_ptr<AdapterSource> adapters = system_adapters());

    std::expected<std::vector<HostAdapter>, HostError> list_adapters() override;
    std::expected<void, HostError> set_address(std::string_view guid, asio::ip::address_v4 address,
                                               std::uint8_t prefix_len) override;
    std::expected<void, HostError> clear_address(std::string_view guid, asio::ip::address_v4 address) override;
    std::expected<void, HostError> remove_adapter(std::string_view guid) override;
    std::expected<void, HostError> rank_first(std::string_view guid) override;
    void unrank(std::string_view guid) override;
    std::vector<OtherNetwork> other_networks(std::string_view alias_to_leave_out) override;
    BlockRules block_elsewhere(const BlockScope& scope, const std::vector<std::string>& subnets) override;
    RuleCheck remove_block_rules(const std::vector<std::string>& names) override;

private:
    std::shared_ptr<nft::Table> table_;
    std::shared_ptr<AdapterSource> adapters_;
};

}  // namespace korvitane::host
