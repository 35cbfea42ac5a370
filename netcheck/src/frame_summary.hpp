// What crosses the adapter, without a packet capture: one Ethernet frame
// reduced to the fields a tester reads, its one-line text, and the small UDP
// frames the simulated game puts on the adapter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/common.hpp"
#include "engine/src/device.hpp"
#include "engine/src/l2/l2.hpp"

namespace korvitane::netcheck {

using l2::ETHERNET_HEADER_LEN;
using l2::ETHERTYPE_IPV4;
using l2::IPV4_MIN_HEADER_LEN;
using l2::UDP_HEADER_LEN;
inline constexpr std::size_t ARP_FRAME_MIN_LEN = 42;
inline constexpr std::uint16_t ETHERTYPE_ARP = 0x0806;
inline constexpr std::uint16_t ETHERTYPE_IPV6 = 0x86DD;
inline constexpr std::uint8_t IP_PROTO_ICMP = 1;
inline constexpr std::uint8_t IP_PROTO_TCP = l2::PROTOCOL_TCP;
inline constexpr std::uint8_t IP_PROTO_UDP = l2::PROTOCOL_UDP;
inline constexpr std::uint8_t BUILT_TTL = 64;
inline constexpr MacAddress ETHERNET_BROADCAST_MAC{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

using Ipv4 = std::array<std::uint8_t, 4>;

enum class FrameKind { Arp, Ipv4, Ipv6, Other };
enum class ArpOperation { Request, Reply, Other };

struct Ipv4Part {
    Ipv4 source{};
    Ipv4 destination{};
    std::uint8_t protocol = 0;
    bool fragment = false;  // a non-zero fragment offset
    std::optional<std::uint16_t> source_port;
    std::optional<std::uint16_t> destination_port;
};

struct ArpPart {
    ArpOperation operation = ArpOperation::Other;
    Ipv4 sender{};
    Ipv4 target{};
};

struct FrameSummary {
    std::uint64_t length = 0;
    MacAddress destination{};
    MacAddress source{};
    std::uint16_t ethertype = 0;
    bool broadcast = false;
    bool multicast = false;
    FrameKind kind = FrameKind::Other;
    std::optional<Ipv4Part> ipv4;
    std::optional<ArpPart> arp;

    // Nothing for a frame shorter than an Ethernet header.
    static std::optional<FrameSummary> parse(ByteView frame);
    std::string text() const;
};

// "arp", "ipv4", "ipv6", "other"
std::string_view kind_text(FrameKind kind);
std::string ipv4_text(const Ipv4& address);

// Ethernet, a 20-byte IPv4 header with its checksum, UDP without a checksum.
Bytes build_udp_frame(const MacAddress& destination_mac, const MacAddress& source_mac, const Ipv4& source,
                      const Ipv4& destination, std::uint16_t source_port, std::uint16_t destination_port,
                      ByteView payload);

// Both halves big-endian, high half first.
std::array<std::uint8_t, 16> be_bytes_128(std::uint64_t high, std::uint64_t low);

}  // namespace korvitane::netcheck
