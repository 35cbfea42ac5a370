// The advice the tool gives in the words of the system it runs on: its
// firewall, and how a TAP adapter is made, brought up and given an address.
// One file per system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/device.hpp"
#include "engine/src/l2/adapters.hpp"
#include "netcheck/src/frame_summary.hpp"

namespace korvitane::netcheck::advice {

// What a listener nobody reached prints; `program` is the running program's full path.
std::string firewall(std::uint16_t port, const std::optional<std::string>& program);
// The command that puts the overlay address on the interface, as one
// indented line with its newline.
std::string set_address(std::string_view interface_name, const Ipv4& address, std::uint8_t prefix);
// Why an adapter that is down has no address, and what to do, as one sentence.
std::string adapter_down(const TapAdapter& adapter);
// The error text for a machine with no TAP adapter at all.
std::string no_adapter(const TapError& error);

}  // namespace korvitane::netcheck::advice
