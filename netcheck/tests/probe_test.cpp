/*
 * Checks probe and echo frames byte by byte, then drives a MemoryDevice directly, with no network.
 * Frames given to inject() are parsed into ProbeArrived and EchoArrived events in the shared
 * ProbeState, and frames queued in that state come back out through take_frame(). The tests touch
 * the state's fields only while holding its mutex.
 */
#include "netcheck/src/probe.hpp"

#include <gtest/gtest.h>

namespace korvitane::netcheck {
namespace {

// A first byte of 0x02 marks a locally administered unicast address. The two differ only in the
// last byte.
constexpr MacAddress SELF{0x02, 'K', 'V', 'N', 'C', 0x01};
constexpr MacAddress OTHER{0x02, 'K', 'V', 'N', 'C', 0x02};

TEST(ProbeFrames, SizesAndFillerFollowTheSequence) {
    struct Case {
        std::uint64_t sequence;
        std::size_t frame_len;
    };
    // Sequences 10 and 20 get the large frame while their neighbours 9 and 21 stay small. The
    // sizes include the 14-byte Ethernet header, so the payloads are 1400 and 32 bytes.
    for (const Case c : {Case{1, 46}, Case{7, 46}, Case{9, 46}, Case{10, 1414}, Case{20, 1414}, Case{21, 46}}) {
        SCOPED_TRACE(c.sequence);
        const Bytes frame = ethernet_frame(BROADCAST_MAC, SELF, probe_payload(c.sequence));
        // Must be fatal: the checks below index into the frame without testing its length.
        ASSERT_EQ(frame.size(), c.frame_len);
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), Bytes(BROADCAST_MAC.begin(), BROADCAST_MAC.end()));
        EXPECT_EQ(Bytes(frame.begin() + 6, frame.begin() + 12), Bytes(SELF.begin(), SELF.end()));
        EXPECT_EQ(frame[12], 0x88);
        EXPECT_EQ(frame[13], 0xB5);
        EXPECT_EQ(Bytes(frame.begin() + 14, frame.begin() + 18), (Bytes{'K', 'V', 'N', 'C'}));
        EXPECT_EQ(frame[18], 1);
        std::uint64_t sequence = 0;
        // The sequence is eight bytes, most significant first, at payload offsets 5 to 12.
        for (int i = 19; i < 27; ++i) sequence = (sequence << 8) | frame[i];
        EXPECT_EQ(sequence, c.sequence);
        // Filler starts right after the sequence, and i counts from the start of the payload. For
        // sequence 1 the first filler byte is (31 * 13 + 1) % 256 = 148.
        for (std::size_t i = 13; i < frame.size() - 14; ++i)
            ASSERT_EQ(frame[14 + i], static_cast<std::uint8_t>((31 * i + c.sequence) % 256)) << i;
    }
}

TEST(ProbeFrames, EchoChangesOnlyTheTypeByte) {
    const Bytes probe = probe_payload(10);
    Bytes echo = echo_payload(probe);
    EXPECT_EQ(echo[4], 2);
    echo[4] = 1;
    EXPECT_EQ(echo, probe);
}

struct DeviceFixture : ::testing::Test {
    std::shared_ptr<ProbeState> state = std::make_shared<ProbeState>(SELF);
    MemoryDevice device{state, SELF};

    // Takes the events out and leaves the list empty, so a second call returns only what arrived
    // in between.
    std::vector<ProbeEvent> events() {
        std::lock_guard lock(state->mutex);
        return std::exchange(state->events, {});
    }
};

TEST_F(DeviceFixture, ProbesAreRecordedWithTheirSender) {
    // The smallest recognised frame: header, magic, type and sequence only.
    Bytes bare = ethernet_frame(BROADCAST_MAC, OTHER, probe_payload(3));
    bare.resize(27);
    // Another ethertype is not looked at.
    Bytes other_type = ethernet_frame(BROADCAST_MAC, OTHER, probe_payload(4));
    // 0x0800 replaces 0x88B5, yet the frame is still recorded: recognition rests on the magic and
    // the type byte.
    other_type[12] = 0x08;
    other_type[13] = 0x00;
    ASSERT_TRUE(device.inject(bare));
    ASSERT_TRUE(device.inject(other_type));
    auto seen = events();
    ASSERT_EQ(seen.size(), 2u);
    const auto& first = std::get<ProbeArrived>(seen[0]);
    EXPECT_EQ(first.sender, OTHER);
    EXPECT_EQ(first.payload, Bytes(bare.begin() + 14, bare.end()));
    EXPECT_EQ(std::get<ProbeArrived>(seen[1]).payload.size(), 32u);
}

TEST_F(DeviceFixture, FramesThatAreNotOursAreIgnored) {
    Bytes short_frame = ethernet_frame(BROADCAST_MAC, OTHER, probe_payload(3));
    // One byte less than the 27 that header, magic, type and sequence need, so the sequence is cut
    // off.
    short_frame.resize(26);
    Bytes wrong_magic = ethernet_frame(BROADCAST_MAC, OTHER, probe_payload(3));
    wrong_magic[17] = 'X';
    Bytes unknown_type = ethernet_frame(BROADCAST_MAC, OTHER, probe_payload(3));
    unknown_type[18] = 3;
    // inject() answers true for ignored frames too, even an empty one, so only the event list
    // tells whether a frame was recognised.
    for (const Bytes& frame : {short_frame, wrong_magic, unknown_type, Bytes{}}) EXPECT_TRUE(device.inject(frame));
    EXPECT_TRUE(events().empty());
}

TEST_F(DeviceFixture, EachSentProbeTakesOneEcho) {
    const Instant sent = Clock::now();
    {
        std::lock_guard lock(state->mutex);
        // Stands in for sending probe 5. An echo counts only if its sequence has an entry here.
        state->sent_at[5] = sent;
    }
    const Bytes echo = ethernet_frame(SELF, OTHER, echo_payload(probe_payload(5)));
    const Bytes never_sent = ethernet_frame(SELF, OTHER, echo_payload(probe_payload(6)));
    ASSERT_TRUE(device.inject(echo));
    ASSERT_TRUE(device.inject(echo));        // repeated: ignored
    ASSERT_TRUE(device.inject(never_sent));  // unknown: ignored
    auto seen = events();
    ASSERT_EQ(seen.size(), 1u);
    const auto& arrived = std::get<EchoArrived>(seen[0]);
    EXPECT_EQ(arrived.sequence, 5u);
    EXPECT_EQ(arrived.payload, probe_payload(5));  // type byte set back for comparison
    // The clock is read again after the echo was handled, so this difference is an upper bound for
    // the recorded round trip.
    EXPECT_LE(arrived.rtt, Clock::now() - sent);
}

TEST_F(DeviceFixture, FramesLeaveInTheOrderQueued) {
    EXPECT_EQ(device.take_frame(), std::nullopt);
    {
        std::lock_guard lock(state->mutex);
        state->outgoing.push_back(Bytes{1});
        state->outgoing.push_back(Bytes{2});
    }
    EXPECT_EQ(device.take_frame(), Bytes{1});
    EXPECT_EQ(device.take_frame(), Bytes{2});
    EXPECT_EQ(device.take_frame(), std::nullopt);
    EXPECT_EQ(device.mac(), SELF);
}

}  // namespace
}  // namespace korvitane::netcheck
