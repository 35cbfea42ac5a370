/*
 * Builds Ethernet test frames byte by byte and checks tagged ones on arrival. tagged_frame derives
 * its content from the addresses, length and tag alone, which lets intact_tag read the tag back,
 * rebuild the frame and compare. The ARP and IPv4 builders share one header helper and append
 * their fields in wire order, so the order of the pushes is the layout.
 */
#include "engine/tests/support/test_frames.hpp"

#include <algorithm>

#include "engine/src/l2/l2.hpp"

namespace korvitane::test {

namespace {

// The tag follows two 6-byte addresses and the 2-byte EtherType; its 8 bytes end at
// TAGGED_MIN_LEN, 14 + 8 = 22.
constexpr std::size_t TAG_OFFSET = 14;

// Must depend on nothing but its arguments, since intact_tag regenerates the same bytes. The
// unsigned arithmetic wraps, and bits 24 to 31 of the sum become the byte.
std::uint8_t filling(std::uint64_t tag, std::size_t position) {
    return static_cast<std::uint8_t>((tag * 0x9E3779B97F4A7C15ULL + position * 31) >> 24);
}

}  // namespace

MacAddress member_mac(std::uint8_t n) { return {0x02, 0x00, 0x00, 0x00, 0x00, n}; }

Bytes tagged_frame(MacAddress dst, MacAddress src, std::size_t length, std::uint64_t tag) {
    Bytes frame(length);
    // Choosing each byte by position lets a short length cut the frame anywhere: length 10 gives
    // the whole destination and 4 source bytes. The EtherType goes high byte first, the tag low
    // byte first, so tag 0x0102 starts 02 01.
    for (std::size_t i = 0; i < length; ++i) {
        if (i < 6) frame[i] = dst[i];
        else if (i < 12) frame[i] = src[i - 6];
        else if (i == 12) frame[i] = TEST_ETHERTYPE >> 8;
        else if (i == 13) frame[i] = TEST_ETHERTYPE & 0xff;
        else if (i < TAGGED_MIN_LEN) frame[i] = static_cast<std::uint8_t>(tag >> (8 * (i - TAG_OFFSET)));
        else frame[i] = filling(tag, i);
    }
    return frame;
}

std::optional<std::uint64_t> intact_tag(ByteView frame) {
    if (frame.size() < TAGGED_MIN_LEN) return std::nullopt;
    std::uint64_t tag = 0;
    for (std::size_t i = 0; i < 8; ++i) tag |= std::uint64_t{frame[TAG_OFFSET + i]} << (8 * i);
    MacAddress dst, src;
    std::copy_n(frame.begin(), 6, dst.begin());
    std::copy_n(frame.begin() + 6, 6, src.begin());
    // The addresses come from the frame itself, so the comparison tests the EtherType and the
    // filling against the tag. Passing the frame's own size keeps both ranges equally long, as
    // std::equal needs here.
    const Bytes expected = tagged_frame(dst, src, frame.size(), tag);
    if (!std::equal(frame.begin(), frame.end(), expected.begin())) return std::nullopt;
    return tag;
}

MacAddress destination_of(ByteView frame) {
    expect_invariant(frame.size() >= 6, "a frame holds its destination address");
    MacAddress dst;
    std::copy_n(frame.begin(), 6, dst.begin());
    return dst;
}

namespace {

constexpr std::uint16_t ETHERTYPE_ARP = 0x0806;
constexpr std::uint8_t EXPERIMENTAL_PROTOCOL = 253;

// Appends in network byte order: 0x0806 becomes 08, then 06.
void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

Bytes ethernet_header(MacAddress dst, MacAddress src, std::uint16_t ethertype) {
    Bytes frame(dst.begin(), dst.end());
    frame.insert(frame.end(), src.begin(), src.end());
    put16(frame, ethertype);
    return frame;
}

}  // namespace

Bytes arp_frame(MacAddress dst, MacAddress src, std::uint16_t operation, MacAddress sender_mac,
                Ipv4Address sender_ip, MacAddress target_mac, Ipv4Address target_ip) {
    Bytes frame = ethernet_header(dst, src, ETHERTYPE_ARP);
    put16(frame, 1);  // Ethernet
    put16(frame, l2::ETHERTYPE_IPV4);
    // The lengths of a hardware address (6, a MAC) and a protocol address (4, IPv4).
    frame.push_back(6);
    frame.push_back(4);
    put16(frame, operation);
    frame.insert(frame.end(), sender_mac.begin(), sender_mac.end());
    frame.insert(frame.end(), sender_ip.begin(), sender_ip.end());
    frame.insert(frame.end(), target_mac.begin(), target_mac.end());
    frame.insert(frame.end(), target_ip.begin(), target_ip.end());
    return frame;
}

Bytes ipv4_frame(MacAddress dst, MacAddress src, Ipv4Address source_ip, Ipv4Address destination_ip,
                 std::size_t length) {
    expect_invariant(length >= l2::REPAIR_MIN_LEN, "an IPv4 frame holds its header");
    Bytes frame = ethernet_header(dst, src, l2::ETHERTYPE_IPV4);
    // The IPv4 total length leaves out the Ethernet header: a 60-byte frame says 46. The field has
    // 16 bits, so length must not exceed 65549.
    const auto total = static_cast<std::uint16_t>(length - l2::ETHERNET_HEADER_LEN);
    frame.push_back(0x45);  // version 4, 20-byte header
    frame.push_back(0);
    put16(frame, total);
    put16(frame, 0);
    put16(frame, 0);
    frame.push_back(64);
    frame.push_back(EXPERIMENTAL_PROTOCOL);
    put16(frame, 0);
    frame.insert(frame.end(), source_ip.begin(), source_ip.end());
    frame.insert(frame.end(), destination_ip.begin(), destination_ip.end());
    // Summed while the checksum field still holds zero, then written into bytes 10 and 11 of the
    // IP header. Changing a header field after this point would make it stale.
    const std::uint16_t checksum = l2::internet_checksum(
        std::span(frame).subspan(l2::ETHERNET_HEADER_LEN, l2::IPV4_MIN_HEADER_LEN));
    frame[l2::ETHERNET_HEADER_LEN + 10] = static_cast<std::uint8_t>(checksum >> 8);
    frame[l2::ETHERNET_HEADER_LEN + 11] = static_cast<std::uint8_t>(checksum);
    for (std::size_t i = frame.size(); i < length; ++i) frame.push_back(filling(source_ip[3], i));
    return frame;
}

Bytes vlan_tagged(ByteView frame, std::uint16_t vlan_id) {
    // Needs at least 12 bytes of input. The old EtherType moves behind the tag, so a 60-byte frame
    // becomes 64. vlan_id fills the whole 16-bit field; values up to 4095 leave its top four bits
    // zero.
    Bytes tagged(frame.begin(), frame.begin() + 12);
    put16(tagged, l2::ETHERTYPE_VLAN);
    put16(tagged, vlan_id);
    tagged.insert(tagged.end(), frame.begin() + 12, frame.end());
    return tagged;
}

}  // namespace korvitane::test
