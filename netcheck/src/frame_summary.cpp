/*
 * Reads a raw Ethernet frame at fixed byte offsets into a summary, prints that summary as one
 * line, and builds UDP frames in the same layout. Parsing goes by the ethertype: IPv4 and ARP
 * frames go on to their own readers, which return nothing when the frame is too short for them.
 * The kind is set even then, so the text falls back to the bare ethertype. The small byte readers
 * do no bounds checks and rely on the length tests made before them.
 */
#include "netcheck/src/frame_summary.hpp"

#include <fmt/format.h>

namespace korvitane::netcheck {

namespace {

// Big-endian, as network headers are. The caller must already know that at + 1 is inside the
// frame.
std::uint16_t be16(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

Ipv4 ipv4_at(ByteView b, std::size_t at) { return {b[at], b[at + 1], b[at + 2], b[at + 3]}; }

MacAddress mac_at(ByteView b, std::size_t at) {
    MacAddress m{};
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = b[at + i];
    return m;
}

// Offsets count from the start of the frame: the IP header begins at 14, so its protocol byte is
// at 23 and its addresses are at 26 and 30. The first test needs 14 + 20 = 34 bytes, which covers
// all these reads.
std::optional<Ipv4Part> read_ipv4(ByteView f) {
    if (f.size() < 34 || (f[14] >> 4) != 4) return std::nullopt;
    // The low four bits count 4-byte words: 0x45 gives 5 * 4 = 20 bytes, and 0x46 gives 24, with
    // the ports then at 38 and not at 34.
    const std::size_t header_len = static_cast<std::size_t>(f[14] & 0x0f) * 4;
    if (header_len < IPV4_MIN_HEADER_LEN || f.size() < ETHERNET_HEADER_LEN + header_len) return std::nullopt;
    Ipv4Part part;
    part.source = ipv4_at(f, 26);
    part.destination = ipv4_at(f, 30);
    part.protocol = f[23];
    // The mask drops the flag bits and keeps the 13-bit offset. A first fragment (0x20 0x00) has
    // offset 0 and still shows its ports; a later one (0x00 0xb9) does not begin with a transport
    // header, so its ports are left unset.
    part.fragment = (f[20] & 0x1f) != 0 || f[21] != 0;
    const std::size_t ports_at = ETHERNET_HEADER_LEN + header_len;
    const bool has_ports = part.protocol == IP_PROTO_TCP || part.protocol == IP_PROTO_UDP;
    if (has_ports && !part.fragment && f.size() >= ports_at + 4) {
        part.source_port = be16(f, ports_at);
        part.destination_port = be16(f, ports_at + 2);
    }
    return part;
}

// Reads the Ethernet and IPv4 form of ARP, whose 28 bytes after the Ethernet header make the
// 42-byte minimum.
std::optional<ArpPart> read_arp(ByteView f) {
    if (f.size() < ARP_FRAME_MIN_LEN) return std::nullopt;
    ArpPart part;
    const std::uint16_t op = be16(f, 20);
    part.operation = op == 1 ? ArpOperation::Request : op == 2 ? ArpOperation::Reply : ArpOperation::Other;
    part.sender = ipv4_at(f, 28);
    part.target = ipv4_at(f, 38);
    return part;
}

std::string_view protocol_text(std::uint8_t protocol) {
    switch (protocol) {
        case IP_PROTO_ICMP: return "icmp";
        case IP_PROTO_UDP: return "udp";
        case IP_PROTO_TCP: return "tcp";
        default: return "ip";
    }
}

std::string_view arp_text(ArpOperation op) {
    switch (op) {
        case ArpOperation::Request: return "arp request";
        case ArpOperation::Reply: return "arp reply";
        case ArpOperation::Other: break;
    }
    return "arp";
}

void push_be16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

}  // namespace

std::string_view kind_text(FrameKind kind) {
    switch (kind) {
        case FrameKind::Arp: return "arp";
        case FrameKind::Ipv4: return "ipv4";
        case FrameKind::Ipv6: return "ipv6";
        case FrameKind::Other: break;
    }
    return "other";
}

std::string ipv4_text(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

// A frame with a known ethertype but a short or malformed body still yields a summary, with `ipv4`
// or `arp` left empty.
std::optional<FrameSummary> FrameSummary::parse(ByteView f) {
    if (f.size() < ETHERNET_HEADER_LEN) return std::nullopt;
    FrameSummary s;
    s.length = f.size();
    s.destination = mac_at(f, 0);
    s.source = mac_at(f, 6);
    s.ethertype = be16(f, 12);
    s.broadcast = s.destination == ETHERNET_BROADCAST_MAC;
    // The lowest bit of the first byte marks a group address. Broadcast has it too, so both flags
    // are then set and text() must test broadcast first.
    s.multicast = (s.destination[0] & 1) != 0;
    switch (s.ethertype) {
        case ETHERTYPE_IPV4:
            s.kind = FrameKind::Ipv4;
            s.ipv4 = read_ipv4(f);
            break;
        case ETHERTYPE_ARP:
            s.kind = FrameKind::Arp;
            s.arp = read_arp(f);
            break;
        case ETHERTYPE_IPV6: s.kind = FrameKind::Ipv6; break;
        default: s.kind = FrameKind::Other; break;
    }
    return s;
}

std::string FrameSummary::text() const {
    const std::string_view cast = broadcast ? "broadcast" : multicast ? "multicast" : "unicast";
    if (arp) {
        return fmt::format("{} {} {} asks about {} ({} bytes)", arp_text(arp->operation), cast,
                           ipv4_text(arp->sender), ipv4_text(arp->target), length);
    }
    // Also taken by IPv4 frames that read_ipv4 turned down, so a truncated one prints as ethertype
    // 0x0800.
    if (!ipv4) return fmt::format("ethertype 0x{:04x} {} ({} bytes)", ethertype, cast, length);
    std::string ports;
    if (ipv4->source_port && ipv4->destination_port) {
        ports = fmt::format(" {}>{}", *ipv4->source_port, *ipv4->destination_port);
    }
    return fmt::format("{} {}{} {}>{}{} ({} bytes)", protocol_text(ipv4->protocol), cast,
                       ipv4->fragment ? " fragment" : "", ipv4_text(ipv4->source), ipv4_text(ipv4->destination),
                       ports, length);
}

// Appends the headers in wire order. The payload may be at most 65507 bytes, so that the 28 bytes
// of IP and UDP header still fit the 16-bit total length.
Bytes build_udp_frame(const MacAddress& destination_mac, const MacAddress& source_mac, const Ipv4& source,
                      const Ipv4& destination, std::uint16_t source_port, std::uint16_t destination_port,
                      ByteView payload) {
    Bytes f;
    f.reserve(ETHERNET_HEADER_LEN + IPV4_MIN_HEADER_LEN + UDP_HEADER_LEN + payload.size());
    f.insert(f.end(), destination_mac.begin(), destination_mac.end());
    f.insert(f.end(), source_mac.begin(), source_mac.end());
    push_be16(f, ETHERTYPE_IPV4);

    const std::size_t ip_at = f.size();
    // Version 4 and a header of five 4-byte words, the 20 bytes that the checksum loop covers.
    f.push_back(0x45);
    f.push_back(0);
    push_be16(f, static_cast<std::uint16_t>(payload.size() + IPV4_MIN_HEADER_LEN + UDP_HEADER_LEN));
    push_be16(f, 0);  // identification
    push_be16(f, 0);  // flags and fragment offset
    f.push_back(BUILT_TTL);
    f.push_back(IP_PROTO_UDP);
    push_be16(f, 0);  // checksum, filled below
    f.insert(f.end(), source.begin(), source.end());
    f.insert(f.end(), destination.begin(), destination.end());
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < IPV4_MIN_HEADER_LEN; i += 2) sum += be16(f, ip_at + i);
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    const auto checksum = static_cast<std::uint16_t>(~sum & 0xffff);
    f[ip_at + 10] = static_cast<std::uint8_t>(checksum >> 8);
    f[ip_at + 11] = static_cast<std::uint8_t>(checksum & 0xff);

    push_be16(f, source_port);
    push_be16(f, destination_port);
    push_be16(f, static_cast<std::uint16_t>(payload.size() + UDP_HEADER_LEN));
    push_be16(f, 0);  // no UDP checksum
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The shift runs from 56 down to 0, so the top byte of each half comes first: high = 1 sets byte
// 7, and low = 0x0102 sets bytes 14 and 15.
std::array<std::uint8_t, 16> be_bytes_128(std::uint64_t high, std::uint64_t low) {
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 8; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
        out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
    }
    return out;
}

}  // namespace korvitane::netcheck
