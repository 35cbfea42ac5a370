// The list command: what the engine would find and use on this machine, with
// nothing changed: the TAP adapters, every registered network adapter, the
// game profiles with the size of their rule sets, and a read-only check of one
// profile's firewall rules.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/l2/adapters.hpp"
#include "engine/src/policy.hpp"
#include "netcheck/src/commands.hpp"

namespace korvitane {

// One entry of the network adapter class key, TAP or not.
struct NetworkAdapter {
    std::string guid;         // NetCfgInstanceId
    std::string description;  // DriverDesc, empty when the key has none

    bool operator==(const NetworkAdapter&) const = default;
};

namespace tap {

// Every subkey of the class key that has a NetCfgInstanceId, in enumeration
// order; an empty list is no error.
std::expected<std::vector<NetworkAdapter>, TapError> list_all_adapters(AdapterStore& class_key);
// The MAC Windows reports for the adapter's interface.
std::optional<MacAddress> interface_mac(InterfaceTable& interfaces, std::string_view guid);

}  // namespace tap

namespace netcheck {

inline constexpr std::string_view LIST_PROFILES[] = {"stronghold_crusader", "generals_zh", "counter_strike_1_6",
                                                     "warcraft_3"};
inline constexpr std::string_view SAMPLE_INSTALL_ROOT = "C:\\Games\\";
inline constexpr std::string_view FIREWALL_PROFILE = "stronghold_crusader";
inline constexpr std::string_view FIREWALL_GAME_DIR = "D:\\game\\Stronghold Crusader";
inline constexpr std::size_t LISTED_ERRORS = 3;
inline constexpr std::size_t PROFILE_NAME_COLUMN = 38;

// The two adapter sources, read once for a command.
struct AdapterTables {
    tap::AdapterStore& class_key;
    tap::InterfaceTable& interfaces;
};

// Hands this machine's adapter tables to `use`; a failure to read them shows
// as the class key failing to open and an empty interface list.
void with_system_tables(const std::function<void(AdapterTables&)>& use);

// The four sections; nothing met here ends the listing early.
void print_list(std::ostream& out, AdapterTables& tables, FirewallBackend& firewall);

// "  <display name padded to 38> N executables, N helpers -> N rules"
std::string profile_line(const GameProfile& profile, std::size_t rule_count);

}  // namespace netcheck

}  // namespace korvitane
