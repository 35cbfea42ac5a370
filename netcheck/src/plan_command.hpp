// The plan command: ready-made command lines for one machine of a two-machine
// game test, filled in from this machine's identity and TAP adapter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/src/device.hpp"
#include "netcheck/src/commands.hpp"
#include "netcheck/src/list_command.hpp"

namespace korvitane::netcheck {

// The relay's public machine and its pairing forwarder.
inline constexpr std::string_view DEFAULT_RELAY = "203.0.113.10:51820";
inline constexpr std::string_view DEFAULT_PLAN_GAME = "stronghold_crusader";
inline constexpr std::string_view DEFAULT_PLAN_GAME_DIR = "D:\\game\\Stronghold Crusader";
inline constexpr std::string_view DEFAULT_LOCAL_IP = "10.66.40.2";
inline constexpr std::string_view DEFAULT_PEER_IP = "10.66.40.3";
inline constexpr std::uint64_t HOST_MEMBER_ID = 4098;
inline constexpr std::uint64_t JOINER_MEMBER_ID = 4097;
inline constexpr std::string_view NO_TAP_MAC = "<this machine's TAP adapter address, see `list`>";

// The MAC of the first TAP adapter's Windows interface.
std::optional<MacAddress> first_tap_mac(AdapterTables& tables);

// The plan over the given adapter tables; the exit status.
int run_plan(Args args, Console& console, AdapterTables& tables);

}  // namespace korvitane::netcheck
