// The host operations on Linux's own facilities: the overlay address and
// the metric of its subnet's route over rtnetlink on the TAP link whose
// alias is the adapter's GUID, the other subnets from getifaddrs, the block
// rules in our nftables table beside the game rules. Linux has no bind
// order; the route metric is all the ranking there is.
#pragma once

#include <cstdint>
#include <memory>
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

// The subnets of these addresses, each once, in the order first seen, but
// for the overlay's link, link-local and loopback addresses: the same as the
// PowerShell listing leaves out.
std::vector<std::string> other_subnets_of(std::span<const InterfaceAddress> addresses, std::string_view leave_out);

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
    std::vector<std::string> other_subnets(std::string_view alias_to_leave_out) override;
    std::vector<std::string> block_elsewhere(const BlockScope& scope, const std::vector<std::string>& subnets) override;
    void remove_block_rules(const std::vector<std::string>& names) override;

private:
    std::shared_ptr<nft::Table> table_;
    std::shared_ptr<AdapterSource> adapters_;
};

}  // namespace korvitane::host
