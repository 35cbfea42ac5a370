/*
 * Builds raw Ethernet frames byte by byte and checks how the parser sums them up, as fields and as
 * one line of text. The small builders stack: the IPv4 and ARP ones start from the Ethernet one
 * and fill in just the bytes the cases depend on, leaving the rest zero. A separate test goes the
 * other way, taking a frame from the production builder, checking its lengths and checksum by hand
 * and then parsing it back. Offsets count from the start of the Ethernet header, so the IPv4
 * header begins at byte 14.
 */
#include "netcheck/src/frame_summary.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvitane::netcheck {
namespace {

const MacAddress kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// The lowest bit of the first byte decides between unicast and multicast: it is clear in 0x02 and
// set in 0x01 and 0xff.
const MacAddress kA{0x02, 0x4b, 0x56, 0x00, 0x0b, 0x02};
const MacAddress kB{0x02, 0x4b, 0x56, 0x00, 0x0b, 0x03};
const MacAddress kGroup{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};

// The length must be at least 14, since the two addresses and the type are written without a
// check. The source is kA in every frame made here.
Bytes ether(const MacAddress& dst, std::uint16_t type, std::size_t length) {
    Bytes f(length, 0);
    for (std::size_t i = 0; i < 6; ++i) {
        f[i] = dst[i];
        f[6 + i] = kA[i];
    }
    // Network byte order, high byte first: 0x0806 is stored as 08 then 06.
    f[12] = static_cast<std::uint8_t>(type >> 8);
    f[13] = static_cast<std::uint8_t>(type & 0xff);
    return f;
}

// An IPv4 frame with header length `ihl` words and ports right after it.
Bytes ipv4(const MacAddress& dst, std::uint8_t protocol, std::size_t ihl, std::uint8_t frag_hi, std::uint8_t frag_lo,
           std::size_t length) {
    Bytes f = ether(dst, 0x0800, length);
    // Version 4 sits in the high half and the header length in 32-bit words in the low half, so 5
    // gives 0x45, a header of 20 bytes.
    f[14] = static_cast<std::uint8_t>(0x40 | ihl);
    // Flags and fragment offset share these two bytes. 0x20 0x00 means more fragments follow at
    // offset 0, the first piece; 0x00 0xb9 is offset 185 in units of 8, byte 1480, a later piece
    // that carries no ports.
    f[20] = frag_hi;
    f[21] = frag_lo;
    f[23] = protocol;
    const std::uint8_t src[4] = {10, 66, 40, 2}, dst_ip[4] = {10, 66, 40, 3};
    for (int i = 0; i < 4; ++i) {
        f[26 + i] = src[i];
        f[30 + i] = dst_ip[i];
    }
    // Options push the ports back: 5 words put them at byte 34, 6 words at 38. With 15 words they
    // would start at 74, past a 60-byte frame, so the check below leaves them out.
    const std::size_t ports = 14 + ihl * 4;
    if (length >= ports + 4) {
        f[ports] = 0xe3;  // 58149
        f[ports + 1] = 0x25;
        f[ports + 2] = 0xba;  // 47624
        f[ports + 3] = 0x08;
    }
    return f;
}

Bytes arp(std::size_t length, std::uint8_t op) {
    Bytes f = ether(kBroadcast, 0x0806, length);
    // An ARP frame needs 14 + 28 = 42 bytes. A shorter one keeps its type but gets no body, which
    // is what the 41-byte case needs.
    if (length >= 42) {
        f[21] = op;
        const std::uint8_t s[4] = {10, 66, 40, 2}, t[4] = {10, 66, 40, 3};
        for (int i = 0; i < 4; ++i) {
            f[28 + i] = s[i];
            f[38 + i] = t[i];
        }
    }
    return f;
}

TEST(FrameSummary, TextsOfEachKind) {
    struct Case {
        const char* name;
        Bytes frame;
        std::string text;
    };
    // Frames whose IPv4 or ARP part cannot be read fall back to the bare ethertype text. Four
    // header words make 16 bytes, under the minimum of 20; fifteen make 60, too many after the 14
    // Ethernet bytes of a 60-byte frame. At 36 bytes the IPv4 header fits, ending at 34, but the
    // four port bytes do not, so the addresses are shown without ports.
    const Case cases[] = {
        {"bare ipv4 header", ether(kB, 0x0800, 14), "ethertype 0x0800 unicast (14 bytes)"},
        {"udp broadcast", ipv4(kBroadcast, 17, 5, 0, 0, 60), "udp broadcast 10.66.40.2>10.66.40.3 58149>47624 (60 bytes)"},
        {"ports after an option word", ipv4(kB, 6, 6, 0, 0, 60), "tcp unicast 10.66.40.2>10.66.40.3 58149>47624 (60 bytes)"},
        {"later fragment has no ports", ipv4(kB, 17, 5, 0x00, 0xb9, 60),
         "udp unicast fragment 10.66.40.2>10.66.40.3 (60 bytes)"},
        {"first fragment keeps its ports", ipv4(kB, 17, 5, 0x20, 0x00, 60),
         "udp unicast 10.66.40.2>10.66.40.3 58149>47624 (60 bytes)"},
        {"icmp multicast", ipv4(kGroup, 1, 5, 0, 0, 60), "icmp multicast 10.66.40.2>10.66.40.3 (60 bytes)"},
        {"other protocol", ipv4(kB, 47, 5, 0, 0, 60), "ip unicast 10.66.40.2>10.66.40.3 (60 bytes)"},
        {"udp too short for ports", ipv4(kB, 17, 5, 0, 0, 36), "udp unicast 10.66.40.2>10.66.40.3 (36 bytes)"},
        {"header length below 20", ipv4(kB, 17, 4, 0, 0, 60), "ethertype 0x0800 unicast (60 bytes)"},
        {"header past the frame", ipv4(kB, 17, 15, 0, 0, 60), "ethertype 0x0800 unicast (60 bytes)"},
        {"arp request", arp(60, 1), "arp request broadcast 10.66.40.2 asks about 10.66.40.3 (60 bytes)"},
        {"arp reply", arp(42, 2), "arp reply broadcast 10.66.40.2 asks about 10.66.40.3 (42 bytes)"},
        {"arp other", arp(42, 9), "arp broadcast 10.66.40.2 asks about 10.66.40.3 (42 bytes)"},
        {"arp too short", arp(41, 1), "ethertype 0x0806 broadcast (41 bytes)"},
        {"vlan tag", ether(kB, 0x8100, 64), "ethertype 0x8100 unicast (64 bytes)"},
        {"ipv6", ether(kGroup, 0x86dd, 64), "ethertype 0x86dd multicast (64 bytes)"},
    };
    for (const auto& c : cases) {
        const auto s = FrameSummary::parse(c.frame);
        ASSERT_TRUE(s.has_value()) << c.name;
        EXPECT_EQ(s->text(), c.text) << c.name;
    }
}

TEST(FrameSummary, FieldsAndUnreadableFrames) {
    // One byte short of an Ethernet header, the point below which there is no summary at all.
    EXPECT_FALSE(FrameSummary::parse(Bytes(13, 0xff)).has_value());
    const auto vlan = FrameSummary::parse(ether(kB, 0x8100, 64));
    EXPECT_EQ(vlan->kind, FrameKind::Other);
    const auto bare = FrameSummary::parse(ether(kBroadcast, 0x0800, 14));
    // The kind follows the ethertype even when no IPv4 header is there to read, so code must test
    // the ipv4 field before using it.
    EXPECT_EQ(bare->kind, FrameKind::Ipv4);
    EXPECT_FALSE(bare->ipv4.has_value());
    EXPECT_TRUE(bare->broadcast);
    // A broadcast address has the group bit set and so counts as multicast as well; the text must
    // therefore look at broadcast first.
    EXPECT_TRUE(bare->multicast);
    EXPECT_EQ(bare->source, kA);
}

TEST(FrameSummary, BuiltUdpFrameReadsBackWithAValidChecksum) {
    const Bytes payload(20, 'x');
    const Bytes f = build_udp_frame(kBroadcast, kA, {10, 66, 40, 2}, {255, 255, 255, 255}, 58149, 47624, payload);
    // 14 Ethernet + 20 IPv4 + 8 UDP + 20 payload bytes. The IPv4 length below leaves out the first
    // 14, and the UDP length also leaves out the IPv4 header.
    ASSERT_EQ(f.size(), 62u);
    EXPECT_EQ((f[16] << 8) | f[17], 48);  // IPv4 total length
    EXPECT_EQ((f[38] << 8) | f[39], 28);  // UDP length
    EXPECT_EQ(f[22], 64);
    // Adds the ten 16-bit words of the IPv4 header, its stored checksum included, and folds the
    // carries back in. A correct checksum brings the total to 0xffff.
    std::uint32_t sum = 0;
    for (std::size_t i = 14; i < 34; i += 2) sum += static_cast<std::uint32_t>((f[i] << 8) | f[i + 1]);
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu);
    EXPECT_EQ(Bytes(f.begin() + 42, f.end()), payload);
    EXPECT_EQ(FrameSummary::parse(f)->text(), "udp broadcast 10.66.40.2>255.255.255.255 58149>47624 (62 bytes)");
}

TEST(FrameSummary, BigEndian128) {
    const auto b = be_bytes_128(0x0102030405060708ull, 0x090a0b0c0d0e0f10ull);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(b[i], i + 1);
}

}  // namespace
}  // namespace korvitane::netcheck
