// A small user-space NAT between a program on the inside and one far
// address, to watch how the overlay copes with a cone NAT (one public port per
// inside address, open to anybody once used) and a symmetric one (inbound
// datagrams only from sources the mapping has spoken to).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "netcheck/src/commands.hpp"

namespace korvitane::netcheck {

inline constexpr std::chrono::milliseconds NAT_RECEIVE_WAIT{200};
inline constexpr std::size_t NAT_DATAGRAM_BUFFER = 65535;
// Offsets from the inside's port of the first public port and the first
// inside socket.
inline constexpr std::uint16_t NAT_PUBLIC_PORT_OFFSET = 1;
inline constexpr std::uint16_t NAT_INSIDE_PORT_OFFSET = 30;
inline constexpr std::uint32_t NAT_LAST_PORT = 65535;
// Inbound deliveries that get a line of their own; replies get one every ten.
inline constexpr std::uint64_t NAT_INBOUND_LINES = 8;
inline constexpr std::uint64_t NAT_REPLY_LINE_EVERY = 10;

}  // namespace korvitane::netcheck
