// Reading acknowledged ranges from decrypted 1-RTT payloads, and the full
// number of a sent packet from its low bytes.
#include "engine/src/net/ack_frames.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvitane::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(AckFrames, RangesOfEveryAckAmongOtherFramesAndNothingFromMalformedOnes) {
    struct Case {
        const char* name;
        Bytes payload;
        std::vector<PacketRange> ranges;
        bool whole;
    };
    const Case cases[] = {
        {"one range", {0x02, 0x0a, 0x00, 0x00, 0x03}, {{7, 10}}, true},
        // largest 100 (two-byte varint), two more ranges: gap 1 len 2, gap 0 len 0.
        {"three ranges",
         {0x02, 0x40, 0x64, 0x05, 0x02, 0x04, 0x01, 0x02, 0x00, 0x00},
         {{96, 100}, {91, 93}, {89, 89}},
         true},
        {"ECN counts follow", {0x03, 0x05, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x01}, {{5, 5}}, true},
        // Padding, ping, a datagram with a length, a stream frame with offset
        // and length, then the acknowledgement, then a datagram to the end.
        {"after other frames",
         {0x00, 0x01, 0x31, 0x02, 0xaa, 0xbb, 0x0e, 0x04, 0x10, 0x01, 0xcc, 0x02, 0x09, 0x00, 0x00, 0x02, 0x30, 0xdd},
         {{7, 9}},
         true},
        {"new connection id and path data",
         {0x18, 0x01, 0x00, 0x02, 0xa1, 0xa2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          0x1a, 1, 2, 3, 4, 5, 6, 7, 8, 0x02, 0x03, 0x00, 0x00, 0x00},
         {{3, 3}},
         true},
        {"a datagram to the end hides nothing after it", {0x30, 0x02, 0x02, 0x00, 0x00}, {}, true},
        {"first range past zero", {0x02, 0x02, 0x00, 0x00, 0x03}, {}, false},
        {"gap past zero", {0x02, 0x05, 0x00, 0x01, 0x01, 0x03, 0x00}, {}, false},
        {"cut short", {0x02, 0x40}, {}, false},
        {"count larger than the ranges given", {0x02, 0x09, 0x00, 0x02, 0x00, 0x00, 0x00}, {}, false},
        {"unknown frame stops the walk, earlier ranges stand", {0x02, 0x04, 0x00, 0x00, 0x00, 0x21, 0x02, 0x09, 0x00, 0x00, 0x00}, {{4, 4}}, false},
        {"empty", {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PacketRange> ranges;
        EXPECT_EQ(append_acked_ranges(c.payload, ranges), c.whole);
        EXPECT_EQ(ranges, c.ranges);
    }
}

TEST(AckFrames, FullPacketNumberFromItsLowBytes) {
    struct Case {
        std::uint64_t previous, truncated;
        std::size_t length;
        std::uint64_t full;
    };
    const Case cases[] = {
        {UINT64_MAX, 0, 1, 0},              // the first packet
        {0xa82f30ea, 0x9b32, 2, 0xa82f9b32},  // the example of the QUIC transport's appendix
        {0xff, 0x00, 1, 0x100},             // the low byte wraps
        {0x1fe, 0xff, 1, 0x1ff},
        {0x12345, 0x2346, 2, 0x12346},
        {0xfffffe, 0xffffff, 3, 0xffffff},
        {0xffffffff, 0x00000000, 4, 0x100000000},
    };
    for (const Case& c : cases) EXPECT_EQ(full_packet_number(c.previous, c.truncated, c.length), c.full) << c.previous;
}

}  // namespace
}  // namespace korvitane::net
