// IPv4 addresses as text: exactly four decimal parts of 0-255, no leading
// zeros, nothing around them. The system's own parsers differ here (Windows
// takes "10.0.0" as 10.0.0.0), so what counts as an address is decided here.
#pragma once

#include <optional>
#include <string_view>

#include <asio/ip/address_v4.hpp>

namespace korvitane {

std::optional<asio::ip::address_v4> parse_ipv4_text(std::string_view text);

}  // namespace korvitane
