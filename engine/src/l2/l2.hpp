// Ethernet frames as such: the refusal a device gives for a frame it will not
// take, and the IPv4/TCP/UDP checksum repair applied to captured frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace korvitane::l2 {

inline constexpr std::size_t ETHERNET_HEADER_LEN = 14;
inline constexpr std::size_t VLAN_TAGGED_HEADER_LEN = 18;  // one 802.1Q tag
inline constexpr std::uint16_t ETHERTYPE_VLAN = 0x8100;
inline constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
inline constexpr std::size_t IPV4_MIN_HEADER_LEN = 20;
inline constexpr std::uint8_t PROTOCOL_TCP = 6;
inline constexpr std::uint8_t PROTOCOL_UDP = 17;
inline constexpr std::size_t UDP_HEADER_LEN = 8;
inline constexpr std::size_t TCP_MIN_HEADER_LEN = 20;
inline constexpr std::size_t UDP_CHECKSUM_AT = 6;
inline constexpr std::size_t TCP_CHECKSUM_AT = 16;
// Shortest frame that can hold an Ethernet header and an IPv4 header.
inline constexpr std::size_t REPAIR_MIN_LEN = ETHERNET_HEADER_LEN + IPV4_MIN_HEADER_LEN;

// What l2::repair_checksums had to change.
enum class ChecksumRepair : std::uint8_t {
    None = 0,        // nothing, or not a frame that is looked into
    Ipv4Header = 1,  // the header checksum was wrong (whatever the transport's was)
    Tcp = 2,         // the header was right, the TCP checksum wrong
    Udp = 3,         // the header was right, the UDP checksum wrong
};

// Rewrites in place the IPv4 header checksum and the TCP or UDP checksum of an
// IPv4 packet in an Ethernet frame (untagged or with one 802.1Q tag), so that
// frames leave this machine with right checksums whatever offload left them
// with. Frames it does not recognise stay untouched; it never allocates.
ChecksumRepair repair_checksums(std::span<std::uint8_t> frame);

// The Internet checksum: complement of the one's-complement sum of the
// big-endian 16-bit words, an odd last byte taken as a word's high byte.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

// Why a device did not take a frame handed to device::inject.
struct L2FrameError {
    enum class Kind { TooShort, TooLong, Refused };
    Kind kind;
    std::size_t length = 0;  // TooShort, TooLong
    std::string reason;      // Refused

    static L2FrameError too_short(std::size_t len) { return {Kind::TooShort, len, {}}; }
    static L2FrameError too_long(std::size_t len) { return {Kind::TooLong, len, {}}; }
    static L2FrameError refused(std::string why) { return {Kind::Refused, 0, std::move(why)}; }

    std::string text() const;
};

}  // namespace korvitane::l2
