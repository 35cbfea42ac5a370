// The IPv4 addresses and routes of the calling thread's network namespace,
// read and changed over rtnetlink: what the Linux host puts on the overlay's
// TAP link in place of netsh's address and metric commands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace korvitane::host::rtnl {

struct Ipv4Address {
    std::uint32_t link = 0;
    asio::ip::address_v4 address;
    std::uint8_t prefix_len = 0;
    // The metric of the prefix route the kernel keeps for the address.
    std::uint32_t metric = 0;
};

struct Ipv4Route {
    asio::ip::address_v4 destination;
    std::uint8_t prefix_len = 0;
    std::optional<std::uint32_t> link;  // none for a multipath route
    std::uint32_t metric = 0;
};

// Every error is an errno value.
std::expected<std::vector<Ipv4Address>, int> ipv4_addresses();
// The unicast routes of the main table.
std::expected<std::vector<Ipv4Route>, int> main_routes();
// Adds the address or, when the link has it already, sets its prefix route's
// metric; the subnet's broadcast address goes with it as Windows sets it.
std::expected<void, int> put_address(std::uint32_t link, asio::ip::address_v4 address, std::uint8_t prefix_len,
                                     std::uint32_t metric);
std::expected<void, int> delete_address(std::uint32_t link, asio::ip::address_v4 address);
std::expected<void, int> bring_up(std::uint32_t link);

}  // namespace korvitane::host::rtnl
