// Engines in one process exchanging Ethernet frames through Noise IK over the
// in-memory network: unicast, group frames, fragmented frames, three members,
// and the accounting of a long run over a lossy, duplicating, reordering path.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/tests/support/engine_room.hpp"

namespace korvitane::test {
namespace {

using namespace std::chrono_literals;

// Gives the tags in the order the device hands the frames over. An altered frame fails the test
// but not the loop, so the remaining frames are still checked; ASSERT would not compile here, as
// it needs a function returning void.
std::vector<std::uint64_t> intact_tags(DeviceControl& device) {
    std::vector<std::uint64_t> tags;
    for (const auto& frame : device.take_injected()) {
        auto tag = intact_tag(frame);
        EXPECT_TRUE(tag.has_value()) << "an injected frame of " << frame.size() << " bytes was altered";
        if (tag) tags.push_back(*tag);
    }
    return tags;
}

TEST(EngineExchange, TwoEnginesHandshakeAndCarryUnicastBothWays) {
    EngineRoom room({1, 2});
    ASSERT_TRUE(room.establish());
    EXPECT_TRUE(room.engine(1).is_peer_established(2));
    EXPECT_TRUE(room.engine(2).is_peer_established(1));

    room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), 60, 11));
    // 906 bytes is the longest frame that still travels whole, which is why both engines must end
    // with no fragments sent.
    room.device(2).feed(tagged_frame(room.mac(1), room.mac(2), 906, 22));
    room.run(2, 1ms);

    EXPECT_EQ(intact_tags(room.device(2)), (std::vector<std::uint64_t>{11}));
    EXPECT_EQ(intact_tags(room.device(1)), (std::vector<std::uint64_t>{22}));
    for (std::uint64_t id : {1, 2}) {
        const auto c = room.engine(id).counters();
        EXPECT_EQ(c.captured, 1u);
        EXPECT_EQ(c.injected, 1u);
        EXPECT_EQ(c.flooded, 0u);
        EXPECT_EQ(c.fragments_sent, 0u);
    }
}

TEST(EngineExchange, FramesFrom907To1518BytesTravelInTwoFragmentsAndArriveWhole) {
    EngineRoom room({1, 2});
    ASSERT_TRUE(room.establish());
    room.network().link(1, 2).record = true;
    const std::vector<std::size_t> lengths{906, 907, 1000, 1200, 1400, 1517, 1518};
    std::uint64_t tag = 0;
    for (auto length : lengths) room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), length, ++tag));
    room.run(2, 1ms);

    EXPECT_EQ(intact_tags(room.device(2)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
    std::vector<std::size_t> datagram_sizes;
    for (const auto& d : room.network().link(1, 2).sent) datagram_sizes.push_back(d.size());
    // 906 whole (+94), the others as two halves, the first taking an odd
    // byte (each +106): datagrams of one size for the socket to send as a run.
    EXPECT_EQ(datagram_sizes, (std::vector<std::size_t>{1000, 560, 559, 606, 606, 706, 706, 806, 806, 865, 864,
                                                        865, 865}));
    EXPECT_EQ(room.engine(1).counters().fragments_sent, 12u);
    EXPECT_EQ(room.engine(2).counters().fragments_received, 12u);
    room.engine(2).expire(room.clock().now());
    EXPECT_EQ(room.engine(2).counters().reassembly_bytes, 0u);
}

// The 1300-byte multicast frame goes to members 3 and 9 in two fragments each, which makes four,
// and the 1300-byte unicast frame to member 3 adds two. The 80-byte frames travel whole and add
// none.
TEST(EngineExchange, GroupFramesReachEveryMemberAndUnicastOnlyItsOwner) {
    EngineRoom room({3, 5, 9});
    ASSERT_TRUE(room.establish());
    room.device(5).feed(tagged_frame(BROADCAST_MAC, room.mac(5), 80, 1));
    room.device(5).feed(tagged_frame(MULTICAST_MAC, room.mac(5), 1300, 2));
    room.device(5).feed(tagged_frame(room.mac(9), room.mac(5), 80, 3));
    room.device(5).feed(tagged_frame(room.mac(3), room.mac(5), 1300, 4));
    room.run(2, 1ms);

    EXPECT_EQ(intact_tags(room.device(3)), (std::vector<std::uint64_t>{1, 2, 4}));
    EXPECT_EQ(intact_tags(room.device(9)), (std::vector<std::uint64_t>{1, 2, 3}));
    // The sender must not get its own group frames back.
    EXPECT_TRUE(room.device(5).take_injected().empty());
    const auto c = room.engine(5).counters();
    EXPECT_EQ(c.captured, 4u);
    // Each group frame is sealed once per member: 1 + 1 + 2 + 2 fragments.
    EXPECT_EQ(c.fragments_sent, 6u);
    EXPECT_EQ(c.flooded, 0u);
}

TEST(EngineExchange, OfThreeMembersTheLowerIdOfEachPairSendsTheFirstMessage) {
    // The ids are given out of order, so a result that followed the order of construction instead
    // of the ids would fail.
    EngineRoom room({4, 7, 2});
    // Recording has to be on before establish(), because the first datagram of each direction is
    // what the test looks at.
    for (auto [from, to] : {std::pair{2, 4}, {2, 7}, {4, 7}, {4, 2}, {7, 2}, {7, 4}}) {
        room.network().link(from, to).record = true;
    }
    ASSERT_TRUE(room.establish());
    // A silent link gives no value, so the ASSERT_EQ below fails cleanly instead of reading the
    // front of an empty list.
    auto first_type = [&](std::uint64_t from, std::uint64_t to) -> std::optional<wire::MessageType> {
        const auto& sent = room.network().link(from, to).sent;
        if (sent.empty()) return std::nullopt;
        auto header = wire::decode_frame(sent.front());
        EXPECT_TRUE(header.has_value());
        return header->message_type;
    };
    // Has no check for an empty list and relies on the assertions on first_type having passed for
    // the same link.
    auto first_length = [&](std::uint64_t from, std::uint64_t to) {
        return room.network().link(from, to).sent.front().size();
    };
    for (auto [low, high] : {std::pair{2, 4}, {2, 7}, {4, 7}}) {
        SCOPED_TRACE(testing::Message() << low << " and " << high);
        ASSERT_EQ(first_type(low, high), wire::MessageType::Handshake);
        ASSERT_EQ(first_type(high, low), wire::MessageType::Handshake);
        // Both first datagrams have the type Handshake, so only their lengths show which side
        // opened and which one answered.
        EXPECT_EQ(first_length(low, high), wire::HEADER_LEN + session::FIRST_MESSAGE_LEN);
        EXPECT_EQ(first_length(high, low), wire::HEADER_LEN + session::SECOND_MESSAGE_LEN);
    }
}

// Loss (reported by the path), duplication, reordering and refused sends over
// thousands of frames: each captured frame arrives once and intact or is
// counted where it was lost; duplicates are refused as replays.
TEST(EngineExchange, LongLossyRunAccountsForEveryCapturedFrame) {
    // This seed and the one of `pick` are fixed, so that the faults drawn from them repeat from
    // run to run.
    EngineRoom room({1, 2}, RoomSettings{.network_seed = 7});
    ASSERT_TRUE(room.establish());
    // The faults are switched on only after the handshake, which is thus not exposed to them.
    room.network().for_each_link([](Link& l) {
        l.loss = 0.05;
        l.duplicate = 0.05;
        l.reorder = 0.10;
    });
    // Refusals now and then (Failed drops a frame) and outages of 35 ms in
    // which NotReady defers frames until they age out.
    std::mt19937_64 pick(3);
    // No length exceeds 906, so each frame is one datagram and a lost datagram is exactly one lost
    // frame. The sums at the end depend on that.
    const std::vector<std::size_t> lengths{TAGGED_MIN_LEN, 60, 300, 906};
    std::map<std::uint64_t, std::set<std::uint64_t>> sent_tags;  // by receiving member
    std::uint64_t tag = 0;
    // 1 ms rounds, staying under the 2 s keepalive interval, so that every
    // datagram lost or refused is a captured frame.
    const std::size_t rounds = 1800;
    for (std::size_t r = 0; r < rounds; ++r) {
        for (std::uint64_t from : {1, 2}) {
            const std::uint64_t to = from == 1 ? 2 : 1;
            Link& link = room.network().link(from, to);
            for (int k = 0; k < 2; ++k) {
                // The counter is shared by both directions, so no tag repeats. Each round adds two
                // frames per direction, 3600 for each receiver over the 1800 rounds.
                ++tag;
                room.device(from).feed(tagged_frame(room.mac(to), room.mac(from), lengths[tag % lengths.size()], tag));
                sent_tags[to].insert(tag);
            }
            // Hits about one round in twenty for each direction.
            if (pick() % 20 == 0) link.refuse_next.push_back(PathError::failed("flap"));
            // For sender 1 the outage runs from round 150 to 185 of every 300, for sender 2 from
            // 200 to 235, so the two never overlap. The last one ends at round 1735, before the
            // loop does, which is why the cleanup below need not reset refuse_all.
            if (r % 300 == 100 + 50 * from) link.refuse_all = PathError::not_ready("outage");
            if (r % 300 == 135 + 50 * from) link.refuse_all.reset();
        }
        room.run(1, 1ms);
    }
    // The faults are removed before draining, so that the frames still queued are not exposed to
    // new ones.
    room.network().for_each_link([](Link& l) {
        l.loss = l.duplicate = l.reorder = 0.0;
        l.refuse_next.clear();
    });
    room.network().release_held();
    room.run(40, 1ms);  // drain queues and inboxes
    // The sums below hold only when nothing is under way, since a datagram in flight is neither
    // injected nor counted as dropped.
    ASSERT_EQ(room.network().in_flight(), 0u);

    for (std::uint64_t to : {1, 2}) {
        const std::uint64_t from = to == 1 ? 2 : 1;
        SCOPED_TRACE(testing::Message() << "frames to " << to);
        const auto tags = intact_tags(room.device(to));
        const std::set<std::uint64_t> unique(tags.begin(), tags.end());
        // A set drops repeated tags, so equal sizes mean that no frame was injected twice.
        EXPECT_EQ(unique.size(), tags.size()) << "a frame was injected twice";
        for (auto t : unique) EXPECT_TRUE(sent_tags[to].contains(t));

        const auto sender = room.engine(from).counters();
        const auto receiver = room.engine(to).counters();
        EXPECT_EQ(sender.captured, sent_tags[to].size());
        // Each captured frame must end in exactly one place: injected at the receiver, dropped by
        // the path, or expired while it waited at the sender.
        EXPECT_EQ(sender.captured, receiver.injected + sender.dropped_path + sender.dropped_expired);
        EXPECT_EQ(receiver.dropped_replay, room.network().link(from, to).duplicated);
        EXPECT_EQ(sender.dropped_path, room.network().link(from, to).lost);
        // Shows that the run did meet path drops, expiry and replays; with all three at zero, the
        // sums above would prove little.
        EXPECT_GT(sender.dropped_path, 0u);
        EXPECT_GT(sender.dropped_expired, 0u);
        EXPECT_GT(receiver.dropped_replay, 0u);
        // Faults on the path must not surface as damaged, undecryptable or over-limit frames.
        EXPECT_EQ(receiver.dropped_decrypt_failed + receiver.dropped_malformed + receiver.dropped_limit, 0u);
    }
}

}  // namespace
}  // namespace korvitane::test
