// Building an engine, what it reports between rounds, and how a captured
// frame finds its members.
#include <gtest/gtest.h>

#include "engine/tests/support/engine_room.hpp"

namespace korvitane::test {
namespace {

using namespace std::chrono_literals;

// Builds engines over in-memory devices and networks and checks their creation, readiness,
// counters and choice of members for a captured frame. A test feeds frames through the device
// control, capture_local takes them into the engine, and the bytes queued per member show where
// each frame went. Tests that need sealed traffic must first run rounds until the handshakes are
// done, because only established members get frames. The control is kept beside the engine, since
// the engine owns the device itself and may already have dropped it when creation fails.
struct Built {
    std::expected<Engine, EngineError> engine;
    std::shared_ptr<DeviceControl> device;
};

// The control has to be taken before the move, which leaves the local device pointer empty.
Built build(const MemberIdentity& self, const std::vector<PeerConfig>& peers) {
    auto device = std::make_unique<MemoryDevice>(self.mac);
    auto control = device->control();
    return {Engine::create(engine_config(self, RoomSettings{}), std::move(device), peers), control};
}

TEST(EngineBuild, AMemberKeyThatCannotBeUsedRefusesTheEngineAndDropsTheDevice) {
    const auto self = make_identity(1);
    const auto good = make_identity(2);
    noise::PublicKey one{};
    one[0] = 1;
    // Points of small order on Curve25519: every agreement with them is worthless.
    const noise::PublicKey order_eight{0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                                       0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                                       0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
    // Each key gets a new device and a new create call, so a refusal seen for one key cannot carry
    // over to the next.
    for (const auto& key : {noise::PublicKey{}, one, order_eight}) {
        auto bad = peer_config(make_identity(3));
        bad.noise_public_key = key;
        // The bad member comes last: the good one before it must not save the engine.
        auto built = build(self, {peer_config(good), bad});
        ASSERT_FALSE(built.engine.has_value());
        EXPECT_EQ(built.engine.error().kind, EngineError::Kind::Session);
        EXPECT_EQ(built.engine.error().session.kind, session::NoiseSessionError::Kind::KeyRejected);
        EXPECT_TRUE(built.engine.error().text().starts_with("session error: key rejected: "));
        // The control outlives the device, which is how the test can see that a refused creation
        // released it.
        EXPECT_TRUE(built.device->device_dropped());
    }
}

TEST(EngineBuild, ALaterRecordWithTheSameIdReplacesTheEarlierOne) {
    const auto self = make_identity(1);
    auto first = peer_config(make_identity(2));
    auto second = peer_config(make_identity(2));
    // A different MAC tells the two records for id 2 apart, so the lookup below shows which one
    // was kept.
    second.virtual_mac = member_mac(0x42);
    auto built = build(self, {first, second});
    ASSERT_TRUE(built.engine.has_value());
    EXPECT_EQ(built.engine->peer_mac(2), member_mac(0x42));
    EXPECT_EQ(built.engine->peer(2)->config.noise_public_key, second.noise_public_key);
    EXPECT_EQ(built.engine->queued_bytes(2), 0u);
    // A known member with nothing queued gives 0 and an unknown one gives nullopt; callers must
    // not treat the two alike.
    EXPECT_EQ(built.engine->queued_bytes(3), std::nullopt);
    EXPECT_FALSE(built.engine->is_peer_established(3));
    EXPECT_FALSE(built.device->device_dropped());
}

TEST(EngineBuild, WithoutMembersNothingIsReadyAndEveryFrameIsDropped) {
    auto built = build(make_identity(1), {});
    ASSERT_TRUE(built.engine.has_value());
    Engine& engine = *built.engine;
    EXPECT_FALSE(engine.is_ready());
    built.device->feed(tagged_frame(BROADCAST_MAC, member_mac(1), 60, 1));
    ManualClock clock;
    // The result counts frames taken from the device, including those then dropped, so it is 1
    // although no member could get the frame.
    EXPECT_EQ(engine.capture_local(clock.now()), 1u);
    MemoryNetwork net;
    // Bytes that do not form a valid frame do not make pump fail; they count once as received and
    // once as malformed.
    net.deliver(1, 2, Bytes(60, 0));
    ASSERT_TRUE(engine.pump(clock.now(), net.path(1)));
    const auto c = engine.counters();
    EXPECT_EQ(c.captured, 1u);
    EXPECT_EQ(c.dropped_no_session, 1u);
    EXPECT_EQ(c.received, 1u);
    EXPECT_EQ(c.dropped_malformed, 1u);
}

TEST(EngineCapture, ARoundTakesAtMostABatchAndLeavesTheRestInTheDevice) {
    auto built = build(make_identity(1), {});
    ASSERT_TRUE(built.engine.has_value());
    Engine& engine = *built.engine;
    // With 44 frames more than a batch, the first call takes a full batch, the second takes 44 and
    // the third finds nothing.
    constexpr std::size_t FED = CAPTURE_BATCH + 44;
    for (std::size_t n = 0; n < FED; ++n) built.device->feed(tagged_frame(BROADCAST_MAC, member_mac(1), 60, n));
    ManualClock clock;
    EXPECT_EQ(engine.capture_local(clock.now()), CAPTURE_BATCH);
    EXPECT_EQ(engine.counters().captured, CAPTURE_BATCH) << "what is left is not touched";
    EXPECT_EQ(engine.capture_local(clock.now()), FED - CAPTURE_BATCH);
    EXPECT_EQ(engine.capture_local(clock.now()), 0u);
    EXPECT_EQ(engine.counters().captured, FED);
}

TEST(EngineErrorText, EachVariantRendersItsText) {
    EXPECT_EQ(EngineError::unknown_peer(77).text(), "unknown peer 77");
    EXPECT_EQ(EngineError::session_failed(session::NoiseSessionError::still_handshaking()).text(),
              "session error: session is still handshaking");
    EXPECT_EQ(EngineError::path_failed(PathError::failed("closed")).text(), "path error: path failed: closed");
}

TEST(EngineCountersReport, EighteenKeysInReportOrderWithTheirOwnValues) {
    EngineCounters c;
    std::uint64_t v = 0;
    for (auto* field : {&c.captured, &c.sent, &c.received, &c.injected, &c.fragments_sent, &c.fragments_received,
                        &c.dropped_no_session, &c.dropped_unknown_destination, &c.flooded, &c.dropped_foreign_mac,
                        &c.dropped_replay, &c.dropped_decrypt_failed, &c.dropped_malformed, &c.dropped_limit,
                        &c.dropped_expired, &c.queue_deferred, &c.dropped_path, &c.repaired, &c.rekeys,
                        &c.device_errors, &c.dropped_policy, &c.dropped_spoofed, &c.reassembly_bytes}) {
        *field = ++v * 100;
    }
    const std::vector<std::pair<std::string_view, std::uint64_t>> expected{
        {"captured", 100},           {"sent", 200},
        {"received", 300},           {"injected", 400},
        {"fragments_sent", 500},     {"fragments_received", 600},
        {"dropped_no_session", 700}, {"dropped_unknown_destination", 800},
        {"dropped_foreign_mac", 1000}, {"dropped_replay", 1100},
        {"dropped_decrypt_failed", 1200}, {"dropped_malformed", 1300},
        {"dropped_limit", 1400},     {"dropped_expired", 1500},
        {"queue_deferred", 1600},    {"dropped_path", 1700},
        {"dropped_policy", 2100},    {"dropped_spoofed", 2200},
    };
    std::vector<std::pair<std::string_view, std::uint64_t>> got;
    for (const auto& r : c.reported()) got.emplace_back(r.key, r.value);
    EXPECT_EQ(got, expected);
}

// Members 1, 2 and 4 have engines; member 3 never answers, so engine 1 has
// two established members (2, 4) and one that is not (3).
class CaptureTargets : public ::testing::Test {
protected:
    CaptureTargets() : room({1, 2, 4}, {}, {3}) {}
    void SetUp() override {
        room.run(3, 1ms);
        ASSERT_TRUE(room.engine(1).is_peer_established(2));
        ASSERT_TRUE(room.engine(1).is_peer_established(4));
        ASSERT_FALSE(room.engine(1).is_peer_established(3));
        // Taken after the handshakes, so that grown counts only what the test itself causes.
        before = room.engine(1).counters();
    }
    // Captures one frame at engine 1 without flushing; the bytes it queued per member.
    std::map<std::uint64_t, std::uint64_t> capture(Bytes frame) {
        auto queued = [&] {
            std::map<std::uint64_t, std::uint64_t> q;
            // queued_bytes is dereferenced unchecked, which holds because 2, 3 and 4 are all
            // configured members of engine 1.
            for (std::uint64_t m : {2, 3, 4}) q[m] = *room.engine(1).queued_bytes(m);
            return q;
        };
        const auto start = queued();
        room.device(1).feed(std::move(frame));
        // Only capture_local runs here; a full round could send the queue and the difference would
        // no longer show what this frame added.
        room.engine(1).capture_local(room.clock().now());
        auto end = queued();
        // Earlier captures in the same test are still queued, so the starting level is subtracted:
        // a second 194-byte frame reads as 194, not 388.
        for (auto& [m, bytes] : end) bytes -= start.at(m);
        return end;
    }
    // Growth since SetUp, summed over all captures of the test so far. Only the six counters
    // copied here are compared; the others stay at their defaults on both sides, so expecting
    // another one needs its own line here.
    EngineCounters grown() {
        const auto now = room.engine(1).counters();
        EngineCounters d;
        d.captured = now.captured - before.captured;
        d.flooded = now.flooded - before.flooded;
        d.dropped_no_session = now.dropped_no_session - before.dropped_no_session;
        d.dropped_malformed = now.dropped_malformed - before.dropped_malformed;
        d.dropped_policy = now.dropped_policy - before.dropped_policy;
        d.fragments_sent = now.fragments_sent - before.fragments_sent;
        return d;
    }
    EngineRoom room;
    EngineCounters before;
};

TEST_F(CaptureTargets, AGroupFrameIsSealedOncePerEstablishedMember) {
    const auto queued = capture(tagged_frame(BROADCAST_MAC, room.mac(1), 100, 1));
    // Each copy is the 100-byte frame plus 94 bytes added by sealing and framing. Member 3 is
    // passed over without a drop or a flood being counted, since the group frame still reached
    // somebody.
    EXPECT_EQ(queued, (std::map<std::uint64_t, std::uint64_t>{{2, 194}, {3, 0}, {4, 194}}));
    EXPECT_EQ(grown(), (EngineCounters{.captured = 1}));
}

TEST_F(CaptureTargets, UnicastGoesToItsMemberAloneOrIsFloodedWhenThatMemberIsNotEstablished) {
    EXPECT_EQ(capture(tagged_frame(room.mac(4), room.mac(1), 100, 1)),
              (std::map<std::uint64_t, std::uint64_t>{{2, 0}, {3, 0}, {4, 194}}));
    EXPECT_EQ(grown(), (EngineCounters{.captured = 1}));
    // The address belongs to member 3, which has no session, so the frame goes to both established
    // members and counts as one flood, however many copies are made.
    EXPECT_EQ(capture(tagged_frame(room.mac(3), room.mac(1), 100, 2)),
              (std::map<std::uint64_t, std::uint64_t>{{2, 194}, {3, 0}, {4, 194}}));
    EXPECT_EQ(grown(), (EngineCounters{.captured = 2, .flooded = 1}));
}

TEST_F(CaptureTargets, A1400ByteFrameQueuesFragmentFramesOf1000And612Bytes) {
    // The two pieces add 1612 - 1400 = 212 bytes, against 94 for a frame that travels whole.
    // Captured still grows by one, while fragments_sent counts the pieces.
    EXPECT_EQ(capture(tagged_frame(room.mac(2), room.mac(1), 1400, 1)),
              (std::map<std::uint64_t, std::uint64_t>{{2, 1612}, {3, 0}, {4, 0}}));
    EXPECT_EQ(grown(), (EngineCounters{.captured = 1, .fragments_sent = 2}));
}

TEST_F(CaptureTargets, FramesOutsideEthernetLengthsAreMalformedAndNotCaptured) {
    // These lie just outside the limits, apart from the empty frame: 13 is one byte short of an
    // Ethernet header and 1519 one byte over the longest frame accepted.
    for (std::size_t length : {0, 13, 1519}) capture(tagged_frame(room.mac(2), room.mac(1), length, 1));
    // Both limits are themselves allowed. The 1518-byte frame is cut in two, which accounts for
    // the fragments_sent of 2 below.
    for (std::size_t length : {14, 1518}) capture(tagged_frame(room.mac(2), room.mac(1), length, 1));
    EXPECT_EQ(grown(), (EngineCounters{.captured = 2, .fragments_sent = 2, .dropped_malformed = 3}));
}

TEST_F(CaptureTargets, AnIncompletePolicyStopsEveryFrameUntilAcompleteOneReplacesIt) {
    room.engine(1).set_policy(RuleCheck{.installed = {"a"}, .missing = {"Korvitane x y in udp"}, .errors = {}});
    EXPECT_FALSE(room.engine(1).is_ready());
    capture(tagged_frame(BROADCAST_MAC, room.mac(1), 100, 1));
    // Five bytes would be malformed, yet the frame counts under dropped_policy: the policy is
    // checked before the length.
    capture(tagged_frame(room.mac(2), room.mac(1), 5, 2));
    EXPECT_EQ(grown(), (EngineCounters{.dropped_policy = 2}));
    // Errors alone block as well, even with no rule listed as missing.
    room.engine(1).set_policy(RuleCheck{.installed = {}, .missing = {}, .errors = {"netsh: access denied"}});
    capture(tagged_frame(BROADCAST_MAC, room.mac(1), 100, 3));
    EXPECT_EQ(grown(), (EngineCounters{.dropped_policy = 3}));
    // The new result replaces the old one entirely; capture resumes at once, and the three frames
    // dropped before stay dropped.
    room.engine(1).set_policy(RuleCheck{.installed = {"a"}, .missing = {}, .errors = {}});
    capture(tagged_frame(BROADCAST_MAC, room.mac(1), 100, 4));
    EXPECT_EQ(grown(), (EngineCounters{.captured = 1, .dropped_policy = 3}));
}

TEST_F(CaptureTargets, AChangedPeerMacPicksThatMemberAndTheOldAddressFloods) {
    EXPECT_EQ(room.engine(1).peer_mac(9), std::nullopt);
    // An unknown id is refused and not added as a member.
    EXPECT_FALSE(room.engine(1).set_peer_mac(9, member_mac(0x99)));
    ASSERT_TRUE(room.engine(1).set_peer_mac(2, member_mac(0x99)));
    EXPECT_EQ(room.engine(1).peer_mac(2), member_mac(0x99));
    EXPECT_EQ(capture(tagged_frame(member_mac(0x99), room.mac(1), 100, 1)),
              (std::map<std::uint64_t, std::uint64_t>{{2, 194}, {3, 0}, {4, 0}}));
    // room.mac(2) is still the original address. It now matches no member, so the frame is flooded
    // to 2 and 4 instead of going to 2 alone.
    EXPECT_EQ(capture(tagged_frame(room.mac(2), room.mac(1), 100, 2)),
              (std::map<std::uint64_t, std::uint64_t>{{2, 194}, {3, 0}, {4, 194}}));
    EXPECT_EQ(grown(), (EngineCounters{.captured = 2, .flooded = 1}));
}

TEST(EngineReadiness, ReadyOnceEveryMemberIsEstablishedAndNoPolicyBlocks) {
    EngineRoom room({1, 2}, {}, {3});
    room.run(3, 1ms);
    EXPECT_TRUE(room.engine(2).is_peer_established(1));
    EXPECT_FALSE(room.engine(2).is_ready());  // member 3 never answered
    // Two members without a silent third let the handshake and the policy be tested one at a time.
    EngineRoom pair({1, 2});
    EXPECT_FALSE(pair.engine(1).is_ready());
    ASSERT_TRUE(pair.establish());
    pair.engine(1).set_policy(RuleCheck{.installed = {}, .missing = {"r"}, .errors = {}});
    EXPECT_FALSE(pair.engine(1).is_ready());
    // An empty result counts as complete: nothing missing and no errors is enough, even with no
    // rule installed.
    pair.engine(1).set_policy(RuleCheck{});
    EXPECT_TRUE(pair.engine(1).is_ready());
}

TEST(EngineCapture, NoEstablishedMemberCountsNoSession) {
    EngineRoom room({1}, {}, {2, 3});
    room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), 60, 1));
    room.device(1).feed(tagged_frame(BROADCAST_MAC, room.mac(1), 60, 2));
    room.round();
    const auto c = room.engine(1).counters();
    EXPECT_EQ(c.captured, 2u);
    // Unicast and group frames end the same way here, one drop each; with nobody to send to, the
    // unicast is not counted as flooded.
    EXPECT_EQ(c.dropped_no_session, 2u);
    EXPECT_EQ(c.flooded, 0u);
}

// Each cut frame takes a fresh id for each member it goes to, so two frames to
// two members use four ids in a row, in frame and then member order.
TEST(EngineCapture, EachFragmentedFrameTakesTheNextIdForEachMember) {
    // Members 2 and 3 have no engine; a HandPeer plays each of them, so the test can open the
    // sealed frames and read the fragment ids itself.
    EngineRoom room({1}, {}, {2, 3});
    std::map<std::uint64_t, HandPeer> peers;
    for (std::uint64_t id : {2, 3}) {
        peers.emplace(id, HandPeer(room.identity(id), room.identity(1), room.settings()));
        ASSERT_TRUE(establish_with(room, 1, peers.at(id)));
    }
    // At 1000 bytes the frame no longer fits whole once the overhead is added, so each copy is cut
    // into two pieces.
    for (std::uint64_t tag : {1, 2}) room.device(1).feed(tagged_frame(BROADCAST_MAC, room.mac(1), 1000, tag));
    room.round();
    std::map<std::uint64_t, std::vector<wire::FragmentMeta>> metas;
    for (auto& [id, peer] : peers) {
        while (auto got = room.path(id).recv()) {
            auto header = wire::decode_frame(got->second);
            ASSERT_TRUE(header);
            // Other message types may be waiting on the path too, and only fragments carry the
            // metadata compared here.
            if (header->message_type != wire::MessageType::DataFragment) continue;
            auto plaintext = peer.open(got->second);
            ASSERT_TRUE(plaintext);
            // The decrypted bytes begin with the routing part, so the fragment metadata is read
            // from ROUTING_LEN onwards.
            auto meta = wire::decode_fragment_meta(ByteView(*plaintext).subspan(wire::ROUTING_LEN));
            ASSERT_TRUE(meta);
            metas[id].push_back(*meta);
        }
    }
    // Both pieces of a frame carry the same id and the full length of 1000; they differ only in
    // their index, 0 and 1 of 2.
    const auto pieces = [](std::uint32_t frame_id) {
        return std::vector<wire::FragmentMeta>{{frame_id, 0, 2, 1000}, {frame_id, 1, 2, 1000}};
    };
    // Frame 1 takes id 1 for member 2 and id 2 for member 3, frame 2 takes ids 3 and 4. Member 2
    // therefore sees 1 and 3, member 3 sees 2 and 4.
    auto expected_2 = pieces(1), expected_3 = pieces(2);
    for (const auto& m : pieces(3)) expected_2.push_back(m);
    for (const auto& m : pieces(4)) expected_3.push_back(m);
    EXPECT_EQ(metas[2], expected_2);
    EXPECT_EQ(metas[3], expected_3);
}

TEST(EngineCapture, ACapturedFrameWithAWrongIpv4ChecksumLeavesRepaired) {
    EngineRoom room({1, 2});
    ASSERT_TRUE(room.establish());
    Bytes frame = tagged_frame(room.mac(2), room.mac(1), 60, 1);
    frame[12] = 0x08;  // IPv4
    frame[13] = 0x00;
    // A 20-byte header with total length 46, which is 60 minus the 14 Ethernet bytes. The checksum
    // field holds 0xbeef, while the other words add up to 0x9ac8 and so call for 0x6537. Protocol
    // 0xfd is neither TCP nor UDP, which leaves the header checksum as the one under test.
    const std::uint8_t header[20] = {0x45, 0, 0, 46, 0, 0, 0, 0, 64, 0xfd, 0xbe, 0xef, 10, 77, 0, 1, 10, 77, 0, 2};
    std::copy(std::begin(header), std::end(header), frame.begin() + 14);
    room.device(1).feed(frame);
    room.run(2, 1ms);
    EXPECT_EQ(room.engine(1).counters().repaired, 1u);
    const auto injected = room.device(2).take_injected();
    ASSERT_EQ(injected.size(), 1u);
    // Summed over a header that includes its own correct checksum, the result is 0.
    EXPECT_EQ(l2::internet_checksum(ByteView(injected[0]).subspan(14, 20)), 0u);
    // The repair happened at the capturing side, so the receiver found nothing left to mend.
    EXPECT_EQ(room.engine(2).counters().repaired, 0u);
}

}  // namespace
}  // namespace korvitane::test
