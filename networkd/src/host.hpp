// What the service changes on the machine outside the TAP device and the
// game's own firewall rules: the overlay address, the adapter's rank, the
// machine's other subnets and the rules that block the game there. Each
// system's host lives in a file of its own (windows_host.hpp, host_linux.hpp);
// what both share is here.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "engine/src/command.hpp"
#include "engine/src/device.hpp"
#include "engine/src/l2/adapters.hpp"
#include "engine/src/policy.hpp"

namespace korvitane::host {

inline constexpr std::string_view BLOCK_RULE_PREFIX = "Korvitane Block ";
inline constexpr std::uint32_t RANKED_METRIC = 1;
inline constexpr std::uint32_t UNRANKED_METRIC = 25;
inline constexpr std::uint8_t IPV4_BITS = 32;

struct HostError {
    enum class Kind { NoAdapter, Command, Resources, Refused, State, UnsupportedPlatform };
    Kind kind;
    std::string detail;

    static HostError no_adapter(std::string guid) { return {Kind::NoAdapter, std::move(guid)}; }
    static HostError command(std::string text) { return {Kind::Command, std::move(text)}; }
    static HostError resources(std::string text) { return {Kind::Resources, std::move(text)}; }
    static HostError refused(std::string text) { return {Kind::Refused, std::move(text)}; }
    static HostError state(std::string text) { return {Kind::State, std::move(text)}; }
    static HostError unsupported() { return {Kind::UnsupportedPlatform, {}}; }

    std::string text() const;
    bool operator==(const HostError&) const = default;
};

struct HostAdapter {
    std::string guid;
    std::string description;
    std::string alias;  // empty when no Windows interface carries the GUID
    std::optional<std::uint8_t> prefix_len;
    std::optional<MacAddress> mac;
    std::optional<asio::ip::address_v4> address;

    // The interface's alias and MAC when this machine has one for the GUID,
    // else an empty alias and the adapter's own MAC.
    static HostAdapter from_tap(const TapAdapter& tap);
    static HostAdapter from_tap(const TapAdapter& tap, const std::optional<WindowsInterface>& found);

    bool operator==(const HostAdapter&) const = default;
};

// One IPv4 address that an adapter other than the room's carries.
struct OtherNetwork {
    std::string adapter;  // the adapter's name as the system shows it
    asio::ip::address_v4 address;
    std::uint8_t prefix_len = 0;

    // "192.168.1.0/24"
    std::string subnet() const;
    bool operator==(const OtherNetwork&) const = default;
};

// Each network's subnet once, in the order first seen.
std::vector<std::string> subnets_of(std::span<const OtherNetwork> networks);

// What block rules keep off the machine's other subnets: the game's
// programs where the firewall matches programs, its ports and the overlay's
// own link where it cannot.
struct BlockScope {
    std::vector<std::string> programs;
    std::vector<PortRange> ports;
    std::string overlay_alias;
    // Ports of the service's own sockets. Where the rules match ports, these
    // stay open: the room's own traffic must never be caught.
    std::vector<std::uint16_t> spared_ports{};
};

struct BlockRules {
    std::vector<std::string> names;
    // What the rules leave open on purpose, and why.
    std::vector<std::string> notes;
};

class Host {
public:
    virtual ~Host() = default;
    virtual std::expected<std::vector<HostAdapter>, HostError> list_adapters() = 0;
    virtual std::expected<void, HostError> set_address(std::string_view guid, asio::ip::address_v4 address,
                                                       std::uint8_t prefix_len) = 0;
    virtual std::expected<void, HostError> clear_address(std::string_view guid, asio::ip::address_v4 address) = 0;
    virtual std::expected<void, HostError> remove_adapter(std::string_view guid) = 0;
    virtual std::expected<void, HostError> rank_first(std::string_view guid) = 0;
    virtual void unrank(std::string_view guid) = 0;
    // Every IPv4 address of the other adapters, link-local and loopback
    // addresses left out; none when the system cannot tell.
    virtual std::vector<OtherNetwork> other_networks(std::string_view alias_to_leave_out) = 0;
    virtual BlockRules block_elsewhere(const BlockScope& scope, const std::vector<std::string>& subnets) = 0;
    // The names whose rules are confirmed gone are `installed`; the others
    // have an error each and stay the service's to remove.
    virtual RuleCheck remove_block_rules(const std::vector<std::string>& names) = 0;
};

// Where the TAP adapters and their Windows interfaces come from; this
// machine's unless a test hands in its own.
class AdapterSource {
public:
    virtual ~AdapterSource() = default;
    virtual std::expected<std::vector<TapAdapter>, TapError> list_adapters() = 0;
    virtual std::optional<WindowsInterface> windows_interface(std::string_view guid) = 0;
};

std::shared_ptr<AdapterSource> system_adapters();

// The source's TAP adapters with their interfaces; none when there is no TAP.
std::expected<std::vector<HostAdapter>, HostError> host_adapters(AdapterSource& source);

// The names of block rules (`installed`) and an error for each other name:
// what a block-rule removal may pass on.
RuleCheck refuse_foreign_block_rules(const std::vector<std::string>& names);

// Removing a TAP adapter is never the service's job, on any system.
HostError remove_adapter_refused(std::string_view guid);

// 0 -> 0.0.0.0; above 32 -> 255.255.255.255.
std::string prefix_mask(std::uint8_t prefix_len);

std::string last_path_component(std::string_view path);
// The outbound name, then the inbound one.
std::string block_rule_name(std::string_view subnet, std::string_view program, bool inbound);

}  // namespace korvitane::host
