/*
 * Exercises the checksum function and the repair of Ethernet frames on packets built in memory. A
 * Shape describes a packet, build turns it into bytes with a wrong header checksum, and the repair
 * runs on the result. Small verifiers then sum the packet as a receiver would, without calling the
 * code under test, so an error in the repair cannot hide in its own check. The tests cover which
 * frames are left alone, what is repaired and reported, and the special role of a zero checksum.
 */
#include "engine/src/l2/l2.hpp"

#include "engine/src/common.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <string>
#include <vector>

namespace l2 = korvitane::l2;
using korvitane::Bytes;
using l2::ChecksumRepair;

namespace {

// How a test packet is built; the defaults give an untagged IPv4 UDP packet.
struct Shape {
    std::uint16_t ethertype = 0x0800;
    bool tagged = false;
    std::uint8_t version = 4;
    std::uint8_t ihl_words = 5;
    // Header length in 32-bit words. Values below 5 go into the header as given, though build
    // still lays out 20 header bytes.
    std::uint8_t protocol = 17;
    std::size_t transport_len = 28;  // P: transport header and payload
    std::uint16_t fragment = 0;      // flags and offset word
    std::size_t padding = 0;         // bytes after the packet
    std::optional<std::uint16_t> total = {};  // in place of the true total length
};

// The Ethernet header takes 14 bytes, and a tag adds 4.
std::size_t ip_offset(const Shape& s) { return s.tagged ? 18 : 14; }

// Lays out the Ethernet header, the optional tag, the IPv4 header, the transport bytes and the
// padding, in that order. The length fields leave the padding out, as on a real link. The
// transport checksum is just filler from the byte pattern, so a test that needs a right one has to
// run the repair first.
Bytes build(const Shape& s) {
    Bytes f;
    for (int i = 0; i < 12; ++i) f.push_back(static_cast<std::uint8_t>(0x10 + i));
    if (s.tagged) f.insert(f.end(), {0x81, 0x00, 0x00, 0x05});
    f.push_back(static_cast<std::uint8_t>(s.ethertype >> 8));
    f.push_back(static_cast<std::uint8_t>(s.ethertype));
    const std::size_t ihl = s.ihl_words * 4u;
    // For the default shape this is 20 + 28 = 48. A test can put another value in the field
    // without changing the bytes that follow.
    const std::size_t total = s.total.value_or(static_cast<std::uint16_t>(ihl + s.transport_len));
    // At least 20 bytes, so the fixed fields written below fit even when the stated header length
    // is smaller.
    Bytes ip(std::max<std::size_t>(ihl, 20), 0);
    ip[0] = static_cast<std::uint8_t>((s.version << 4) | s.ihl_words);
    ip[2] = static_cast<std::uint8_t>(total >> 8);
    ip[3] = static_cast<std::uint8_t>(total);
    ip[4] = 0x12, ip[5] = 0x34;
    ip[6] = static_cast<std::uint8_t>(s.fragment >> 8);
    ip[7] = static_cast<std::uint8_t>(s.fragment);
    ip[8] = 64;
    ip[9] = s.protocol;
    ip[10] = 0xDE, ip[11] = 0xAD;  // wrong on purpose
    const std::uint8_t addrs[] = {10, 0, 0, 1, 192, 168, 77, 200};
    std::copy(std::begin(addrs), std::end(addrs), ip.begin() + 12);
    // Filled with nonzero bytes, so a header sum that stopped after 20 bytes would come out wrong.
    for (std::size_t i = 20; i < ip.size(); ++i) ip[i] = static_cast<std::uint8_t>(0xA0 + i);  // options
    f.insert(f.end(), ip.begin(), ip.end());
    for (std::size_t i = 0; i < s.transport_len; ++i) f.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    // A UDP header carries its own length, so it is overwritten with the true one. A transport
    // part below 8 bytes has no complete UDP header and keeps the pattern.
    if (s.protocol == 17 && s.transport_len >= 8) {
        const std::size_t t = f.size() - s.transport_len;
        f[t + 4] = static_cast<std::uint8_t>(s.transport_len >> 8);
        f[t + 5] = static_cast<std::uint8_t>(s.transport_len);
    }
    f.insert(f.end(), s.padding, 0xEE);
    return f;
}

// Receive-side checks, independent of how the sender computed the sums: a
// right checksum makes the one's-complement sum over its span 0xFFFF.
std::uint32_t add_words(const std::uint8_t* p, std::size_t n, std::uint32_t acc) {
    // Carries gather in the upper half of the accumulator. Even 65535 bytes give at most 32768
    // words of 0xFFFF, which stays below 2^32.
    for (std::size_t i = 0; i + 1 < n; i += 2) acc += (p[i] << 8) | p[i + 1];
    if (n % 2) acc += p[n - 1] << 8;
    return acc;
}
// Adds the carries back in until none is left, as one pass can make a new one: 0x1FFFF becomes
// 0x10000, then 1.
std::uint16_t folded(std::uint32_t s) {
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<std::uint16_t>(s);
}
bool header_verifies(const Bytes& f, std::size_t o) {
    const std::size_t ihl = (f[o] & 0x0F) * 4u;
    return folded(add_words(&f[o], ihl, 0)) == 0xFFFF;
}
// The span comes from the packet's total length, not from the frame's size, so padding is left
// out. The pseudo header adds the 8 address bytes, the protocol and the transport length. Both
// lengths have to be sound, or the sum would run past the frame.
bool transport_verifies(const Bytes& f, std::size_t o) {
    const std::size_t ihl = (f[o] & 0x0F) * 4u;
    const std::size_t total = (f[o + 2] << 8) | f[o + 3];
    const std::uint32_t pseudo = add_words(&f[o + 12], 8, 0) + f[o + 9] + static_cast<std::uint32_t>(total - ihl);
    return folded(add_words(&f[o + ihl], total - ihl, pseudo)) == 0xFFFF;
}
// The default shape gives 14 + 20 + 6 = 40, a tagged TCP packet 18 + 20 + 16 = 54.
std::size_t transport_checksum_at(const Shape& s) {
    return ip_offset(s) + s.ihl_words * 4u + (s.protocol == 6 ? 16 : 6);
}
std::uint16_t read16(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>((f[at] << 8) | f[at + 1]); }

}  // namespace

// The first case adds up to 0x2DDF0; folding the carry gives 0xDDF2, whose complement is 0x220D.
TEST(InternetChecksum, KnownValues) {
    // The worked example of RFC 1071 section 3 and a captured IPv4 header.
    EXPECT_EQ(l2::internet_checksum(Bytes{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}), 0x220D);
    // The checksum field, bytes 10 and 11, is zero here, as it must be while the checksum is
    // computed.
    Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                    0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    EXPECT_EQ(l2::internet_checksum(header), 0xB861);
    // An odd last byte counts as the high byte of a word.
    EXPECT_EQ(l2::internet_checksum(Bytes{0x12}), static_cast<std::uint16_t>(~0x1200));
    EXPECT_EQ(l2::internet_checksum(Bytes{}), 0xFFFF);
}

// Each frame fails one of the conditions for being read as IPv4. As build puts a wrong header
// checksum in, a repair that looked into such a frame anyway would show up as a changed byte.
TEST(RepairChecksums, FramesNotLookedIntoStayUntouched) {
    struct Case {
        std::string name;
        Bytes frame;
    };
    Shape v6;
    v6.version = 6;
    Shape short_ihl;
    short_ihl.ihl_words = 4;
    Shape total_too_big;
    // One more than the 48 bytes that the packet really has.
    total_too_big.total = 20 + 28 + 1;
    Shape total_below_ihl;
    total_below_ihl.total = 19;
    Shape qinq;
    qinq.ethertype = 0x88A8;
    Shape header_cut;  // IHL 60 in a frame that ends after 40 header bytes
    header_cut.ihl_words = 15;
    header_cut.transport_len = 0;
    Bytes cut = build(header_cut);
    cut.resize(14 + 40);
    Shape tagged;
    tagged.tagged = true;
    Bytes tagged37 = build(tagged);
    // A tagged frame needs 18 + 20 = 38 bytes for the smallest IPv4 header; this is one fewer.
    tagged37.resize(37);

    Bytes short33 = build(Shape{});
    // One byte short of the 14 + 20 that an untagged frame needs.
    short33.resize(33);

    const std::vector<Case> cases = {
        {"33 bytes", short33},
        {"ARP", build(Shape{.ethertype = 0x0806})},
        {"IPv6", build(Shape{.ethertype = 0x86DD})},
        {"EtherType IPv4 with version 6", build(v6)},
        {"IHL below 20", build(short_ihl)},
        {"header longer than the frame", cut},
        {"total length beyond the frame", build(total_too_big)},
        {"total length below IHL", build(total_below_ihl)},
        {"an 802.1ad outer tag", build(qinq)},
        {"37 bytes with a tag", tagged37},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = c.frame;
        EXPECT_EQ(l2::repair_checksums(f), ChecksumRepair::None);
        EXPECT_EQ(f, c.frame);
    }
}

// When both checksums are wrong, both are repaired but the result names the IPv4 header. A
// transport result therefore means that the header was right.
TEST(RepairChecksums, RepairsWhatIsWrongAndReportsIt) {
    struct Case {
        std::string name;
        Shape shape;
        bool spoil_header;     // after a first repair made both right
        bool spoil_transport;  // after a first repair made both right
        ChecksumRepair result;
    };
    const Case cases[] = {
        {"UDP, both wrong", {}, true, true, ChecksumRepair::Ipv4Header},
        {"UDP, header wrong", {}, true, false, ChecksumRepair::Ipv4Header},
        {"UDP, UDP wrong", {}, false, true, ChecksumRepair::Udp},
        {"UDP, both right", {}, false, false, ChecksumRepair::None},
        {"TCP, TCP wrong", {.protocol = 6, .transport_len = 40}, false, true, ChecksumRepair::Tcp},
        {"TCP, both wrong", {.protocol = 6, .transport_len = 40}, true, true, ChecksumRepair::Ipv4Header},
        {"TCP with an odd payload", {.protocol = 6, .transport_len = 41}, false, true, ChecksumRepair::Tcp},
        {"UDP with an odd payload", {.transport_len = 9}, false, true, ChecksumRepair::Udp},
        {"UDP header alone", {.transport_len = 8}, false, true, ChecksumRepair::Udp},
        {"tagged UDP", {.tagged = true}, true, true, ChecksumRepair::Ipv4Header},
        {"tagged TCP", {.tagged = true, .protocol = 6, .transport_len = 20}, false, true, ChecksumRepair::Tcp},
        {"header with options", {.ihl_words = 6}, false, true, ChecksumRepair::Udp},
        {"header of 60 bytes", {.ihl_words = 15, .protocol = 6, .transport_len = 32}, true, false,
         ChecksumRepair::Ipv4Header},
        {"padding after the packet", {.padding = 18}, false, true, ChecksumRepair::Udp},
        {"full-size TCP frame", {.protocol = 6, .transport_len = 1480}, false, true, ChecksumRepair::Tcp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = build(c.shape);
        const std::size_t o = ip_offset(c.shape);
        const std::size_t at = transport_checksum_at(c.shape);
        // Turns the built frame into a known good one. The independent verifiers confirm it before
        // it becomes the reference, and the chosen checksums are spoilt after that.
        l2::repair_checksums(f);
        ASSERT_TRUE(header_verifies(f, o));
        ASSERT_TRUE(transport_verifies(f, o));
        const Bytes right = f;
        // Each flip changes one bit of a checksum field and leaves the data alone, so the
        // reference holds the exact bytes that the repair must bring back.
        if (c.spoil_header) f[o + 10] ^= 0x40;
        if (c.spoil_transport) f[at + 1] ^= 0x01;

        EXPECT_EQ(l2::repair_checksums(f), c.result);
        EXPECT_EQ(f, right) << "both checksums rewritten to their right values, nothing else changed";
        // A second pass finds nothing to do and changes nothing.
        EXPECT_EQ(l2::repair_checksums(f), ChecksumRepair::None);
        EXPECT_EQ(f, right);
    }
}

// The same packet with and without 20 trailing bytes must get the same checksums. Had the padding
// been summed, the transport checksums would differ.
TEST(RepairChecksums, PaddingIsNeitherSummedNorChanged) {
    Bytes plain = build(Shape{});
    Bytes padded = build(Shape{.padding = 20});
    l2::repair_checksums(plain);
    l2::repair_checksums(padded);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), padded.begin()));
    EXPECT_EQ(Bytes(padded.begin() + plain.size(), padded.end()), Bytes(20, 0xEE));
}

TEST(RepairChecksums, OnlyTheHeaderOfFragmentsAndOtherProtocols) {
    struct Case {
        std::string name;
        Shape shape;
    };
    // The word 0x2000 is the more-fragments flag with offset 0. The word 0x0019 is an offset of 25
    // units of 8 bytes, which is 200, just behind the 200 bytes of the first fragment. The last
    // two shapes end one byte before a full header: 7 of 8 for UDP and 19 of 20 for TCP.
    const Case cases[] = {
        {"first fragment of a UDP datagram", {.transport_len = 200, .fragment = 0x2000}},
        {"later fragment", {.transport_len = 200, .fragment = 0x0019}},
        {"last fragment", {.protocol = 6, .transport_len = 200, .fragment = 0x0019}},
        {"ICMP", {.protocol = 1, .transport_len = 64}},
        {"UDP shorter than its header", {.transport_len = 7}},
        {"TCP shorter than its header", {.protocol = 6, .transport_len = 19}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = build(c.shape);
        const std::size_t o = ip_offset(c.shape);
        const Bytes before = f;
        EXPECT_EQ(l2::repair_checksums(f), ChecksumRepair::Ipv4Header);
        EXPECT_TRUE(header_verifies(f, o));
        // The header is 20 bytes in all of these shapes, so the comparison starts at the first
        // transport byte.
        EXPECT_TRUE(std::equal(f.begin() + o + 20, f.end(), before.begin() + o + 20)) << "transport untouched";
        EXPECT_EQ(l2::repair_checksums(f), ChecksumRepair::None);
    }
}

// In UDP over IPv4 a checksum field of 0 means that the sender computed none. The repair treats it
// as wrong and fills in a real one.
TEST(RepairChecksums, UdpWithoutChecksumGetsOne) {
    Bytes f = build(Shape{});
    l2::repair_checksums(f);
    f[14 + 20 + 6] = 0;
    f[14 + 20 + 7] = 0;
    EXPECT_EQ(l2::repair_checksums(f), ChecksumRepair::Udp);
    EXPECT_NE(read16(f, 14 + 20 + 6), 0);
    EXPECT_TRUE(transport_verifies(f, 14));
}

// Whatever the payload, a UDP checksum is never sent as 0, which would mean
// "none": the one payload word that makes the sum 0xFFFF must give 0xFFFF.
TEST(RepairChecksums, TransportChecksumIsNeverZero) {
    for (std::uint8_t protocol : {std::uint8_t{17}, std::uint8_t{6}}) {
        SCOPED_TRACE(int{protocol});
        // 22 bytes hold a full TCP header and one 16-bit word; for UDP that word is simply the end
        // of the payload.
        const Shape shape{.protocol = protocol, .transport_len = 22};
        Bytes f = build(shape);
        const std::size_t word = 14 + 20 + 20;  // the last two transport bytes
        const std::size_t at = transport_checksum_at(shape);
        int all_ones = 0;
        // With all other data fixed, trying every value of one word takes the sum through every
        // possible remainder, including the one whose complement is 0. The frame is reused, so
        // each round also replaces the checksum left by the round before.
        for (std::uint32_t w = 0; w <= 0xFFFF; ++w) {
            f[word] = static_cast<std::uint8_t>(w >> 8);
            f[word + 1] = static_cast<std::uint8_t>(w);
            l2::repair_checksums(f);
            const std::uint16_t stored = read16(f, at);
            ASSERT_NE(stored, 0) << "payload word " << w;
            // 0xFFFF stands in for 0. Both count as zero in one's-complement arithmetic, so the
            // packet still verifies.
            if (stored == 0xFFFF) {
                ++all_ones;
                ASSERT_TRUE(transport_verifies(f, 14));
            }
        }
        // Without this check the loop could pass without having met the case it is for.
        EXPECT_GE(all_ones, 1) << "the sum that would give 0 was reached";
    }
}
