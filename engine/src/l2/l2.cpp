/*
 * Puts a refused frame into words and recomputes IPv4, TCP and UDP checksums in place. The repair
 * works inwards from the Ethernet header and writes nothing until the IPv4 lengths are known to
 * fit the frame. Header and transport sums share the same summing and folding, and comparing
 * stored with computed values decides what is reported.
 */
#include "engine/src/l2/l2.hpp"

#include <fmt/format.h>

namespace korvitane::l2 {

std::string L2FrameError::text() const {
    switch (kind) {
        case Kind::TooShort: return fmt::format("frame of {} bytes is shorter than an Ethernet header", length);
        case Kind::TooLong: return fmt::format("frame of {} bytes is longer than an Ethernet frame", length);
        case Kind::Refused: return fmt::format("device refused the frame: {}", reason);
    }
    return {};
}

}  // namespace korvitane::l2

namespace korvitane::l2 {

namespace {

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void write16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Unfolded sum of big-endian words; 32 bits hold the sum of any IPv4 packet.
std::uint32_t sum_words(const std::uint8_t* p, std::size_t n, std::uint32_t acc) {
    for (; n >= 2; p += 2, n -= 2) acc += read16(p);
    if (n == 1) acc += std::uint32_t{p[0]} << 8;
    return acc;
}

// Carries above the low 16 bits are added back in until none is left: 0x2FFFE gives 0xFFFE + 2 =
// 0x10000, then 0x0001.
std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// Both masks leave out the Don't Fragment bit, 0x4000, so a packet carrying only that flag still
// counts as whole.
constexpr std::uint16_t MORE_FRAGMENTS = 0x2000;
constexpr std::uint16_t FRAGMENT_OFFSET_MASK = 0x1FFF;

}  // namespace

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint16_t>(~fold(sum_words(bytes.data(), bytes.size(), 0)));
}

ChecksumRepair repair_checksums(std::span<std::uint8_t> frame) {
    const std::size_t len = frame.size();
    if (len < REPAIR_MIN_LEN) return ChecksumRepair::None;
    std::uint8_t* f = frame.data();

    std::size_t o = ETHERNET_HEADER_LEN;
    std::uint16_t ethertype = read16(f + 12);
    if (ethertype == ETHERTYPE_VLAN) {
        // The tag moves the real EtherType four bytes on. REPAIR_MIN_LEN is 34, so bytes 16 and 17
        // are there.
        ethertype = read16(f + 16);
        o = VLAN_TAGGED_HEADER_LEN;
    }
    if (ethertype != ETHERTYPE_IPV4 || len < o + IPV4_MIN_HEADER_LEN) return ChecksumRepair::None;

    std::uint8_t* ip = f + o;
    // The low nibble counts 32-bit words: 5 gives the minimum of 20 bytes.
    const std::size_t ihl = std::size_t{ip[0] & 0x0Fu} * 4;
    if ((ip[0] >> 4) != 4 || ihl < IPV4_MIN_HEADER_LEN || len < o + ihl) return ChecksumRepair::None;
    const std::size_t total = read16(ip + 2);
    if (total < ihl || len < o + total) return ChecksumRepair::None;  // bytes past total are padding

    const std::uint16_t stored_header = read16(ip + 10);
    // The field counts as zero in its own sum, so it is cleared before summing.
    write16(ip + 10, 0);
    const std::uint16_t header = internet_checksum({ip, ihl});
    write16(ip + 10, header);
    const bool header_repaired = header != stored_header;
    const ChecksumRepair header_result = header_repaired ? ChecksumRepair::Ipv4Header : ChecksumRepair::None;

    // A fragment's transport checksum covers the whole datagram, which is not here.
    const std::uint16_t fragment = read16(ip + 6);
    if ((fragment & MORE_FRAGMENTS) || (fragment & FRAGMENT_OFFSET_MASK)) return header_result;

    const std::uint8_t protocol = ip[9];
    const std::size_t payload = total - ihl;
    std::size_t checksum_at = 0;
    if (protocol == PROTOCOL_UDP && payload >= UDP_HEADER_LEN)
        checksum_at = UDP_CHECKSUM_AT;
    else if (protocol == PROTOCOL_TCP && payload >= TCP_MIN_HEADER_LEN)
        checksum_at = TCP_CHECKSUM_AT;
    else
        return header_result;

    std::uint8_t* transport = ip + ihl;
    const std::uint16_t stored = read16(transport + checksum_at);
    write16(transport + checksum_at, 0);
    std::uint32_t sum = sum_words(ip + 12, 8, 0);  // source and destination addresses
    sum += protocol;
    // Addresses, protocol and this length form the pseudo-header, summed ahead of the segment. The
    // total fits 16 bits and the header takes at least 20, so the length is at most 65515 and the
    // cast loses nothing.
    sum += static_cast<std::uint16_t>(payload);
    sum = sum_words(transport, payload, sum);
    const std::uint16_t folded = fold(sum);
    // 0 would mean "no checksum" to a UDP receiver; its equal in one's complement is sent instead.
    const std::uint16_t computed = folded == 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(~folded);
    write16(transport + checksum_at, computed);

    if (header_repaired) return ChecksumRepair::Ipv4Header;
    // A UDP checksum stored as 0 differs from computed, which is never 0, so filling it in is
    // reported as Udp.
    if (computed == stored) return ChecksumRepair::None;
    return protocol == PROTOCOL_UDP ? ChecksumRepair::Udp : ChecksumRepair::Tcp;
}

}  // namespace korvitane::l2
