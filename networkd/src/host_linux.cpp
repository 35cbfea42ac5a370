#include "networkd/src/host_linux.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/src/base/text.hpp"
#include "engine/src/l2/netlink.hpp"
#include "engine/src/os_error.hpp"
#include "networkd/src/rtnetlink_linux.hpp"

namespace korvitane::host {

namespace {

constexpr std::uint8_t IPV4_BITS = 32;
const asio::ip::address_v4 LINK_LOCAL_NETWORK = asio::ip::make_address_v4("169.254.0.0");
constexpr std::uint8_t LINK_LOCAL_PREFIX = 16;
const asio::ip::address_v4 LOOPBACK_NETWORK = asio::ip::make_address_v4("127.0.0.0");
constexpr std::uint8_t LOOPBACK_PREFIX = 8;
// Per network namespace; procfs answers for the reading thread's.
constexpr const char* EPHEMERAL_RANGE_FILE = "/proc/sys/net/ipv4/ip_local_port_range";

// The index is what the rtnetlink calls take; the name is kept for error messages.
struct TapLink {
    std::uint32_t index = 0;
    std::string name;
};

std::uint32_t mask_of(std::uint8_t prefix_len) {
    // Zero and 32 or more are split off because the shift is defined only for 0 to 31 bits; 16
    // gives 0xffff0000.
    return prefix_len == 0 ? 0 : prefix_len >= IPV4_BITS ? 0xffffffffu : ~0u << (IPV4_BITS - prefix_len);
}

bool within(asio::ip::address_v4 address, asio::ip::address_v4 network, std::uint8_t prefix_len) {
    return (address.to_uint() & mask_of(prefix_len)) == network.to_uint();
}

std::expected<TapLink, HostError> tap_link(std::string_view guid) {
    auto links = tap::dump_links();
    if (!links) return std::unexpected(HostError::resources(fmt::format("the links: {}", os_error_text(links.error()))));
    for (const tap::LinkRecord& link : *links) {
        if (link.is_tap() && link.alias && base::equal_ignoring_ascii_case(*link.alias, guid))
            return TapLink{link.index, link.name};
    }
    return std::unexpected(HostError::no_adapter(std::string(guid)));
}

// A link without an address gives an empty list, not an error; rank_first makes that distinction
// itself.
std::expected<std::vector<rtnl::Ipv4Address>, HostError> addresses_on(const TapLink& link) {
    auto all = rtnl::ipv4_addresses();
    if (!all) return std::unexpected(HostError::resources(fmt::format("the addresses: {}", os_error_text(all.error()))));
    std::vector<rtnl::Ipv4Address> on;
    for (const auto& entry : *all)
        if (entry.link == link.index) on.push_back(entry);
    return on;
}

HostError failed(std::string_view what, const TapLink& link, int error) {
    return HostError::command(fmt::format("{} on {} failed: {}", what, link.name, os_error_text(error)));
}

// The metric that puts this subnet's route on the TAP before every other
// route to the same subnet: RANKED_METRIC, or lower when another route
// already has that. Nothing can go before a route of metric 0.
std::expected<std::uint32_t, HostError> ranked_metric(const rtnl::Ipv4Address& ours,
                                                      const std::vector<rtnl::Ipv4Route>& routes) {
    const asio::ip::address_v4 subnet(ours.address.to_uint() & mask_of(ours.prefix_len));
    std::optional<std::uint32_t> lowest;
    for (const auto& route : routes) {
        // Routes on our own link are passed over. Otherwise a second ranking would take our own
        // metric 1 for a rival and go down to 0, and a third would fail.
        if (route.destination != subnet || route.prefix_len != ours.prefix_len || route.link == ours.link) continue;
        // For the first match value_or supplies the route's own metric, so it becomes the lowest
        // so far.
        lowest = std::min(lowest.value_or(route.metric), route.metric);
    }
    // With a rival at 100 the result is 1. With a rival at 1 it is 0, and a rival at 0 is the
    // error below.
    if (!lowest || *lowest > RANKED_METRIC) return RANKED_METRIC;
    if (*lowest == 0) {
        return std::unexpected(HostError::command(fmt::format(
            "another route to {}/{} has metric 0, which no route can go before", subnet.to_string(), ours.prefix_len)));
    }
    return *lowest - 1;
}

}  // namespace

std::vector<OtherNetwork> other_networks_of(std::span<const InterfaceAddress> addresses, std::string_view leave_out) {
    std::vector<OtherNetwork> networks;
    for (const InterfaceAddress& entry : addresses) {
        if (entry.link == leave_out) continue;
        if (within(entry.address, LINK_LOCAL_NETWORK, LINK_LOCAL_PREFIX)) continue;
        if (within(entry.address, LOOPBACK_NETWORK, LOOPBACK_PREFIX)) continue;
        networks.push_back(OtherNetwork{entry.link, entry.address, entry.prefix_len});
    }
    return networks;
}

std::vector<std::string> other_subnets_of(std::span<const InterfaceAddress> addresses, std::string_view leave_out) {
    return subnets_of(other_networks_of(addresses, leave_out));
}

namespace {

// The range without the ports of `cut`, as zero, one or two ranges.
std::vector<PortRange> without(PortRange range, PortRange cut) {
    if (cut.high < range.low || cut.low > range.high) return {range};
    std::vector<PortRange> left;
    if (cut.low > range.low) left.push_back({range.low, static_cast<std::uint16_t>(cut.low - 1)});
    if (cut.high < range.high) left.push_back({static_cast<std::uint16_t>(cut.high + 1), range.high});
    return left;
}

std::string ports_text(std::span<const PortRange> ranges) {
    std::vector<std::string> parts;
    for (const PortRange& range : ranges)
        parts.push_back(range.low == range.high ? fmt::format("{}", range.low)
                                                : fmt::format("{}-{}", range.low, range.high));
    return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

AttributedPorts attribute_ports(std::span<const PortRange> ports, PortRange ephemeral,
                                std::span<const std::uint16_t> spared) {
    AttributedPorts out;
    for (const PortRange& range : ports) {
        if (range.low > range.high) continue;
        if (ephemeral.low <= ephemeral.high && ephemeral.low <= range.high && ephemeral.high >= range.low)
            out.ephemeral.push_back({std::max(range.low, ephemeral.low), std::min(range.high, ephemeral.high)});
        std::vector<PortRange> pieces = ephemeral.low <= ephemeral.high ? without(range, ephemeral)
                                                                        : std::vector<PortRange>{range};
        for (std::uint16_t port : spared) {
            std::vector<PortRange> rest;
            for (const PortRange& piece : pieces) {
                if (port >= piece.low && port <= piece.high &&
                    std::find(out.spared.begin(), out.spared.end(), port) == out.spared.end())
                    out.spared.push_back(port);
                for (const PortRange& kept : without(piece, {port, port})) rest.push_back(kept);
            }
            pieces = std::move(rest);
        }
        out.blocked.insert(out.blocked.end(), pieces.begin(), pieces.end());
    }
    return out;
}

std::vector<std::string> left_open_notes(const AttributedPorts& ports, PortRange ephemeral) {
    std::vector<std::string> notes;
    if (!ports.ephemeral.empty()) {
        notes.push_back(fmt::format(
            "the block rules leave the game's ports {} open: they lie in this system's ephemeral range {}, from "
            "which any program's connections draw their ports",
            ports_text(ports.ephemeral), ports_text(std::span<const PortRange>(&ephemeral, 1))));
    }
    for (std::uint16_t port : ports.spared) {
        notes.push_back(fmt::format(
            "the block rules leave the game's port {} open: the service's own socket is bound to it", port));
    }
    return notes;
}

std::optional<PortRange> parse_port_range(std::string_view text) {
    std::uint32_t values[2] = {0, 0};
    std::size_t i = 0;
    for (std::uint32_t& value : values) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value <= 0xffff)
            value = value * 10 + static_cast<std::uint32_t>(text[i++] - '0');
        if (i == start || value > 0xffff) return std::nullopt;
    }
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    if (i != text.size() || values[0] > values[1]) return std::nullopt;
    return PortRange{static_cast<std::uint16_t>(values[0]), static_cast<std::uint16_t>(values[1])};
}

PortRange ephemeral_ports() {
    std::ifstream file(EPHEMERAL_RANGE_FILE);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return parse_port_range(text).value_or(DEFAULT_EPHEMERAL_PORTS);
}

LinuxHost::LinuxHost(std::shared_ptr<nft::Table> table, std::shared_ptr<AdapterSource> adapters)
    : table_(std::move(table)), adapters_(std::move(adapters)) {}

std::expected<std::vector<HostAdapter>, HostError> LinuxHost::list_adapters() {
    auto adapters = host_adapters(*adapters_);
    if (!adapters) return adapters;
    for (HostAdapter& adapter : *adapters) {
        // Address details are extra: an adapter whose link or addresses cannot be read stays in
        // the list without them. Of several addresses the first is reported.
        auto link = tap_link(adapter.guid);
        if (!link) continue;
        auto on = addresses_on(*link);
        if (!on || on->empty()) continue;
        adapter.address = on->front().address;
        adapter.prefix_len = on->front().prefix_len;
    }
    return adapters;
}

// As netsh's static address, the room's address is the only IPv4 address
// the TAP keeps; the link is brought up, since an address on a link that is
// down routes nothing.
std::expected<void, HostError> LinuxHost::set_address(std::string_view guid, asio::ip::address_v4 address,
                                                      std::uint8_t prefix_len) {
    auto link = tap_link(guid);
    if (!link) return std::unexpected(link.error());
    auto on = addresses_on(*link);
    if (!on) return std::unexpected(on.error());
    // The addresses were read before this first change, so a failed read leaves the link
    // untouched.
    if (auto up = rtnl::bring_up(link->index); !up) return std::unexpected(failed("bringing the link up", *link, up.error()));

    // Setting an address again with the same prefix keeps its present metric, so the rank given by
    // rank_first is not lost. A new address starts at the unranked metric.
    std::uint32_t metric = UNRANKED_METRIC;
    for (const auto& entry : *on)
        if (entry.address == address && entry.prefix_len == prefix_len) metric = entry.metric;
    const std::string wanted = fmt::format("{}/{}", address.to_string(), prefix_len);
    if (auto put = rtnl::put_address(link->index, address, prefix_len, metric); !put)
        return std::unexpected(failed(fmt::format("setting the address {}", wanted), *link, put.error()));
    // The earlier addresses go after the new one is in place, so a failure to set it leaves them
    // as they were.
    for (const auto& entry : *on) {
        if (entry.address == address) continue;
        // An address that vanished between the listing and this call is already in the wanted
        // state, so EADDRNOTAVAIL is not a failure.
        if (auto gone = rtnl::delete_address(link->index, entry.address); !gone && gone.error() != EADDRNOTAVAIL)
            return std::unexpected(
                failed(fmt::format("removing the earlier address {}", entry.address.to_string()), *link, gone.error()));
    }
    return {};
}

// An address that is not there is as good as cleared.
std::expected<void, HostError> LinuxHost::clear_address(std::string_view guid, asio::ip::address_v4 address) {
    auto link = tap_link(guid);
    if (!link) return std::unexpected(link.error());
    if (auto gone = rtnl::delete_address(link->index, address); !gone && gone.error() != EADDRNOTAVAIL)
        return std::unexpected(failed(fmt::format("removing the address {}", address.to_string()), *link, gone.error()));
    return {};
}

std::expected<void, HostError> LinuxHost::remove_adapter(std::string_view guid) {
    return std::unexpected(remove_adapter_refused(guid));
}

// The kernel keeps one prefix route per address, with the address's metric:
// changing the address's metric moves the route.
std::expected<void, HostError> LinuxHost::rank_first(std::string_view guid) {
    auto link = tap_link(guid);
    if (!link) return std::unexpected(link.error());
    auto on = addresses_on(*link);
    if (!on) return std::unexpected(on.error());
    // Without an address the kernel has made no subnet route, so there is nothing whose metric
    // could change.
    if (on->empty())
        return std::unexpected(HostError::command(fmt::format("{} has no IPv4 address, so no route to rank", link->name)));
    auto routes = rtnl::main_routes();
    if (!routes) return std::unexpected(HostError::resources(fmt::format("the routes: {}", os_error_text(routes.error()))));
    // Each address is ranked against the routes to its own subnet. A failure stops the loop, and
    // addresses ranked before it keep their new metric.
    for (const auto& entry : *on) {
        auto metric = ranked_metric(entry, *routes);
        if (!metric) return std::unexpected(metric.error());
        if (auto put = rtnl::put_address(link->index, entry.address, entry.prefix_len, *metric); !put)
            return std::unexpected(failed("setting the route metric", *link, put.error()));
    }
    return {};
}

void LinuxHost::unrank(std::string_view guid) {
    auto link = tap_link(guid);
    if (!link) return;
    auto on = addresses_on(*link);
    if (!on) return;
    // Puts back the metric that set_address gives a new address. Failures are dropped, as unrank
    // has no way to report them.
    for (const auto& entry : *on) (void)rtnl::put_address(link->index, entry.address, entry.prefix_len, UNRANKED_METRIC);
}

std::vector<OtherNetwork> LinuxHost::other_networks(std::string_view alias_to_leave_out) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask) continue;
        sockaddr_in address{}, mask{};
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
        addresses.push_back(InterfaceAddress{
            .link = entry->ifa_name ? entry->ifa_name : "",
            .address = asio::ip::address_v4(ntohl(address.sin_addr.s_addr)),
            .prefix_len = static_cast<std::uint8_t>(std::popcount(mask.sin_addr.s_addr)),
        });
    }
    ::freeifaddrs(list);
    return other_networks_of(addresses, alias_to_leave_out);
}

// Linux matches no program, so each program's rules are alike but for their
// names; the names stay those the Windows rules carry, one pair per program.
// Without a port that only the game can hold there is nothing to block.
BlockRules LinuxHost::block_elsewhere(const BlockScope& scope, const std::vector<std::string>& subnets) {
    const PortRange ephemeral = ephemeral_ports();
    const AttributedPorts ports = attribute_ports(scope.ports, ephemeral, scope.spared_ports);
    BlockRules rules{.names = {}, .notes = left_open_notes(ports, ephemeral)};
    if (ports.blocked.empty()) return rules;
    for (const std::string& subnet : subnets) {
        std::error_code ec;
        const auto network = asio::ip::make_network_v4(subnet, ec);
        if (ec) continue;
        for (const std::string& program : scope.programs) {
            for (bool inbound : {false, true}) {
                std::string name = block_rule_name(subnet, program, inbound);
                if (nft::comment_refusal(name)) continue;
                if (table_->replace(nft::block_rule_plan(name, inbound, network, ports.blocked, scope.overlay_alias)))
                    rules.names.push_back(std::move(name));
            }
        }
    }
    return rules;
}

// As the PowerShell removal, each name takes every rule whose name begins
// with it, and only names with the block prefix are taken.
RuleCheck LinuxHost::remove_block_rules(const std::vector<std::string>& names) {
    RuleCheck removal = refuse_foreign_block_rules(names);
    if (removal.installed.empty()) return removal;
    const std::vector<std::string>& ours = removal.installed;
    auto removed = table_->remove_where([&](std::string_view comment) {
        return std::any_of(ours.begin(), ours.end(), [&](const std::string& name) { return comment.starts_with(name); });
    });
    if (!removed) {
        for (const std::string& name : ours) removal.errors.push_back(fmt::format("{}: {}", name, removed.error()));
        removal.installed.clear();
    }
    table_->drop_if_empty();
    return removal;
}

}  // namespace korvitane::host
