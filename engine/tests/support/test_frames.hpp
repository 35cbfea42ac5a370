// Ethernet frames for tests that carry their own identity: a 64-bit tag right
// after the header and a filling derived from it, so a receiver can tell
// which frame arrived and whether any byte changed on the way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/src/device.hpp"

namespace korvitane::test {

inline constexpr MacAddress BROADCAST_MAC{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// An IPv4 multicast group address (01:00:5e:...).
inline constexpr MacAddress MULTICAST_MAC{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
// An EtherType no checksum repair looks into (IEEE local experimental).
inline constexpr std::uint16_t TEST_ETHERTYPE = 0x88B5;
// Tagged frames are at least this long: header plus the tag.
inline constexpr std::size_t TAGGED_MIN_LEN = 22;

// A locally administered unicast address that ends in n.
MacAddress member_mac(std::uint8_t n);

// dst, src, TEST_ETHERTYPE, then the tag (when the length allows) and a
// filling that depends on the tag and the position. Any length, even below 14.
Bytes tagged_frame(MacAddress dst, MacAddress src, std::size_t length, std::uint64_t tag);
// The tag of a frame built by tagged_frame whose every byte is as built;
// nothing for a frame that is too short or was altered.
std::optional<std::uint64_t> intact_tag(ByteView frame);

// The destination address of a frame (its first 6 bytes; the frame must hold them).
MacAddress destination_of(ByteView frame);

using Ipv4Address = std::array<std::uint8_t, 4>;
inline constexpr std::uint16_t ARP_REQUEST = 1;
inline constexpr std::uint16_t ARP_REPLY = 2;

// An ARP message for IPv4 over Ethernet from `src`, with the sender and
// target addresses as given (42 bytes).
Bytes arp_frame(MacAddress dst, MacAddress src, std::uint16_t operation, MacAddress sender_mac,
                Ipv4Address sender_ip, MacAddress target_mac, Ipv4Address target_ip);
// An IPv4 packet of `length` bytes in all (at least 34) with a right header
// checksum and a protocol no checksum repair looks into.
Bytes ipv4_frame(MacAddress dst, MacAddress src, Ipv4Address source_ip, Ipv4Address destination_ip,
                 std::size_t length = 60);
// The same frame with an 802.1Q tag of this VLAN id after its addresses.
Bytes vlan_tagged(ByteView frame, std::uint16_t vlan_id);

}  // namespace korvitane::test
