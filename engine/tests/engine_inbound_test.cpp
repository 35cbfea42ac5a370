// Every way a frame can be refused, each raising its own counter and only
// that one, and the handshake and authentication rules of arriving frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/tests/support/engine_room.hpp"

namespace korvitane::test {
namespace {

using namespace std::chrono_literals;
using Counter = std::uint64_t EngineCounters::*;

// The counters that say a frame went nowhere.
const std::vector<std::pair<const char*, Counter>> DROP_COUNTERS{
    {"dropped_no_session", &EngineCounters::dropped_no_session},
    {"dropped_unknown_destination", &EngineCounters::dropped_unknown_destination},
    {"dropped_foreign_mac", &EngineCounters::dropped_foreign_mac},
    {"dropped_replay", &EngineCounters::dropped_replay},
    {"dropped_decrypt_failed", &EngineCounters::dropped_decrypt_failed},
    {"dropped_malformed", &EngineCounters::dropped_malformed},
    {"dropped_limit", &EngineCounters::dropped_limit},
    {"dropped_expired", &EngineCounters::dropped_expired},
    {"dropped_path", &EngineCounters::dropped_path},
    {"dropped_policy", &EngineCounters::dropped_policy},
    {"dropped_spoofed", &EngineCounters::dropped_spoofed},
    {"device_errors", &EngineCounters::device_errors},
};

// Engine 1 and the test playing member 2 (established); member 3 is in the
// room but never answers.
struct Stage {
    explicit Stage(RoomSettings settings = {})
        : room({1}, settings, {2, 3}), peer(room.identity(2), room.identity(1), room.settings()) {}
    // An honest data frame from member 2 to engine 1 carrying a frame for engine 1.
    Bytes honest(std::size_t length = 60, std::uint64_t tag = 1) {
        return peer.data_frame(tagged_frame(room.mac(1), room.mac(2), length, tag));
    }
    // from is the member the path reports, and it is separate from the sender written in the
    // header. That is how not_established works below: an honest frame of member 2 handed over as
    // coming from member 3 finds no session there. The datagram waits in the network until a round
    // of the room runs.
    void arrive(Bytes datagram, std::uint64_t from = 2) { room.network().deliver(1, from, std::move(datagram)); }
    void capture(std::size_t length, std::uint64_t tag = 1) {
        room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), length, tag));
    }
    Engine& engine() { return room.engine(1); }

    // Has to stay above peer. Members are built in declaration order, and peer's initialiser takes
    // both identities and the settings from room.
    EngineRoom room;
    HandPeer peer;
};

// Rewrites plain header fields of a sealed frame and leaves the sealed body as it was. A changed
// session or receiver then counts as malformed, and a changed nonce as a failed decryption,
// because the body was sealed under the old one. The datagram given must decode.
Bytes with_header(ByteView datagram, const std::function<void(wire::FrameHeader&)>& change) {
    auto header = wire::decode_frame(datagram);
    expect_invariant(header.has_value(), "the test starts from a valid frame");
    change(*header);
    return wire::encode_frame(*header);
}

// Puts metadata in front of a piece of filler. The piece length is given apart from the metadata,
// so a case can claim a total of 1000 bytes and send something else. The metadata reads frame id,
// index, count, total.
Bytes fragment_payload(wire::FragmentMeta meta, std::size_t piece) {
    Bytes payload;
    wire::encode_fragment_meta(meta, payload);
    payload.resize(payload.size() + piece, 0xab);
    return payload;
}

// One row of the drop table. by is how far counter must rise, and act runs on an established
// stage. act may run rounds of its own, but need not run the last one: the test adds a round after
// it.
struct Fault {
    const char* name;
    Counter counter;
    std::uint64_t by;
    std::function<void(Stage&)> act;
    RoomSettings settings = {};
    std::uint64_t injected = 0;  // honest frames the case lets through on the way
};

class DropTable : public ::testing::TestWithParam<Fault> {};

// The counters are read after the handshake, so what establishing did to them does not matter.
// Each row then checks the whole list: the counter equal to the row's own must have risen by its
// amount and the others must stand still, so a frame counted in two places fails as surely as one
// not counted.
TEST_P(DropTable, RaisesItsOwnCounterAndNoOther) {
    const Fault& fault = GetParam();
    Stage stage(fault.settings);
    ASSERT_TRUE(establish_with(stage.room, 1, stage.peer));
    const auto before = stage.engine().counters();
    fault.act(stage);
    stage.room.run(1, 1ms);
    const auto after = stage.engine().counters();
    for (const auto& [name, counter] : DROP_COUNTERS) {
        const std::uint64_t expected = before.*counter + (counter == fault.counter ? fault.by : 0);
        EXPECT_EQ(after.*counter, expected) << name;
    }
    EXPECT_EQ(after.injected, before.injected + fault.injected);
}

// A row for a fault found after decryption seals its wrong content with the peer's own session;
// the rows with an altered body, nonce, session or receiver change an honest frame after sealing.
const Fault FAULTS[] = {
    {"not_established", &EngineCounters::dropped_no_session, 1,
     [](Stage& s) { s.arrive(s.honest(), 3); }},
    {"no_established_member_for_a_capture", &EngineCounters::dropped_no_session, 1,
     [](Stage& s) {
         // The round in between lets the engine see generation 1 before the number changes. After
         // the change member 2 has no session until a new handshake, which nobody answers here, so
         // the capture has no established member to go to.
         Link& link = s.room.network().link(1, 2);
         link.generation = 1;
         s.room.run(1, 1ms);
         link.bump_generation();  // a new connection: member 2 starts over
         s.room.run(1, 1ms);
         s.capture(60);
     }},
    {"another_session", &EngineCounters::dropped_malformed, 1,
     [](Stage& s) { s.arrive(with_header(s.honest(), [](auto& h) { h.session_id ^= 1; })); }},
    {"another_receiver", &EngineCounters::dropped_malformed, 1,
     [](Stage& s) { s.arrive(with_header(s.honest(), [](auto& h) { h.receiver = 3; })); }},
    {"sender_not_a_member", &EngineCounters::dropped_malformed, 1,
     [](Stage& s) { s.arrive(s.honest(), 9); }},
    {"undecodable_datagram", &EngineCounters::dropped_malformed, 1,
     [](Stage& s) { s.arrive(Bytes(41, 0x4b)); }},
    {"sealed_routing_names_another_sender", &EngineCounters::dropped_malformed, 1,
     [](Stage& s) {
         // Sealed as member 3, with the header then set back to 2. The body decrypts, and the
         // sealed routing contradicts the header, so the frame counts as malformed and not as a
         // failed decryption.
         auto routing = s.peer.honest_routing(s.peer.next_nonce());
         routing.sender = 3;
         auto frame = s.peer.seal(wire::MessageType::Data, routing, tagged_frame(s.room.mac(1), s.room.mac(2), 60, 1));
         s.arrive(with_header(frame, [](auto& h) { h.sender = 2; }));
     }},
    {"sealed_routing_names_another_nonce", &EngineCounters::dropped_malformed, 1,
     [](Stage& s) {
         // The sealed routing names a nonce one past the frame's real one. Decryption still
         // succeeds, unlike in altered_header_nonce, where the header's nonce itself is moved and
         // the body no longer opens.
         auto routing = s.peer.honest_routing(s.peer.next_nonce() + 1);
         s.arrive(s.peer.seal(wire::MessageType::Data, routing, tagged_frame(s.room.mac(1), s.room.mac(2), 60, 1)));
     }},
    {"fragment_metadata_count_zero", &EngineCounters::dropped_malformed, 1,
     [](Stage& s) {
         s.arrive(s.peer.seal(wire::MessageType::DataFragment, s.peer.honest_routing(s.peer.next_nonce()),
                              fragment_payload({7, 0, 0, 1000}, 100)));
     }},
    {"reassembly_count_changes_under_way", &EngineCounters::dropped_malformed, 1,
     [](Stage& s) {
         // Both pieces belong to frame 7. The first sets its count to 2, and the second says 3,
         // which is the one fault counted.
         for (const wire::FragmentMeta& meta : {wire::FragmentMeta{7, 0, 2, 1000}, wire::FragmentMeta{7, 1, 3, 1000}})
             s.arrive(s.peer.seal(wire::MessageType::DataFragment, s.peer.honest_routing(s.peer.next_nonce()),
                                  fragment_payload(meta, 100)));
     }},
    {"reassembled_pieces_short_of_the_total", &EngineCounters::dropped_malformed, 1,
     [](Stage& s) {
         // Both pieces of frame 8 are there, but they make 894 + 13 = 907 bytes where the metadata
         // announces 1000.
         for (const wire::FragmentMeta& meta : {wire::FragmentMeta{8, 0, 2, 1000}, wire::FragmentMeta{8, 1, 2, 1000}})
             s.arrive(s.peer.seal(wire::MessageType::DataFragment, s.peer.honest_routing(s.peer.next_nonce()),
                                  fragment_payload(meta, meta.index == 0 ? fragment::PIECE_SIZE : 13)));
     }},
    {"delivered_frame_shorter_than_an_address", &EngineCounters::dropped_malformed, 1,
     [](Stage& s) { s.arrive(s.peer.data_frame(Bytes(5, 0x02))); }},
    {"foreign_unicast_destination", &EngineCounters::dropped_foreign_mac, 1,
     [](Stage& s) { s.arrive(s.peer.data_frame(tagged_frame(member_mac(0x66), s.room.mac(2), 60, 1))); }},
    {"replayed_frame", &EngineCounters::dropped_replay, 1,
     [](Stage& s) {
         // The same bytes are sent twice, since a second call of honest would seal a new frame.
         // The first copy has its own round and is delivered, which is the 1 in injected; the
         // second is the replay.
         const Bytes frame = s.honest();
         s.arrive(frame);
         s.room.run(1, 1ms);
         s.room.device(1).take_injected();
         s.arrive(frame);
     },
     {}, 1},
    {"altered_body", &EngineCounters::dropped_decrypt_failed, 1,
     [](Stage& s) {
         Bytes frame = s.honest();
         frame[wire::HEADER_LEN + 40] ^= 0x10;
         s.arrive(std::move(frame));
     }},
    {"altered_header_nonce", &EngineCounters::dropped_decrypt_failed, 1,
     [](Stage& s) { s.arrive(with_header(s.honest(), [](auto& h) { h.nonce += 1; })); }},
    {"unreadable_handshake_at_the_initiator", &EngineCounters::dropped_decrypt_failed, 1,
     [](Stage& s) {
         s.arrive(wire::encode_frame({.body = Bytes(48, 0x11), .session_id = s.room.settings().session_id,
                                      .sender = 2, .receiver = 1, .nonce = 0, .epoch = s.room.settings().epoch,
                                      .flags = 0, .message_type = wire::MessageType::Handshake}));
     }},
    {"pending_queue_over_budget", &EngineCounters::dropped_limit, 2,
     [](Stage& s) {
         // The stalled path keeps captures in the queue. Sealed, a 300-byte frame takes 394 bytes,
         // so two would need 788 and the budget of 700 holds one. Three captures therefore lose
         // two.
         s.room.network().link(1, 2).refuse_all = PathError::not_ready("stalled");
         for (std::uint64_t t = 1; t <= 3; ++t) s.capture(300, t);
     },
     RoomSettings{.pending_budget = 700}},
    {"reassembly_over_the_member_limit", &EngineCounters::dropped_limit, 1,
     [](Stage& s) {
         // 293 first pieces hold 261,942 bytes; the 294th takes the room of the
         // first, which is lost.
         for (std::uint32_t id = 1; id <= 294; ++id) {
             // Each piece has a new frame id and is the first of two, so none completes and each
             // one starts an entry of its own.
             s.arrive(s.peer.seal(wire::MessageType::DataFragment, s.peer.honest_routing(s.peer.next_nonce()),
                                  fragment_payload({id, 0, 2, 1500}, fragment::PIECE_SIZE)));
         }
     }},
    {"aged_out_while_the_path_is_not_ready", &EngineCounters::dropped_expired, 1,
     [](Stage& s) {
         // A path without a route defers the frame instead of losing it. The 30 rounds of 1 ms
         // outlast the time a queued frame may wait, so it goes as expired.
         s.room.network().link(1, 2).refuse_all = PathError::no_path(2);
         s.capture(60);
         s.room.run(30, 1ms);
     }},
    {"refused_by_the_path_for_good", &EngineCounters::dropped_expired, 1,
     [](Stage& s) {
         // failed drops the frame at once, and that counts as expired too. The next row differs:
         // there the path accepts the frame and loses it afterwards, which counts as dropped_path.
         s.room.network().link(1, 2).refuse_next.push_back(PathError::failed("reset"));
         s.capture(60);
     }},
    {"lost_by_the_path_after_it_took_it", &EngineCounters::dropped_path, 1,
     [](Stage& s) {
         s.room.network().link(1, 2).lose_next = 1;
         s.capture(60);
     }},
    {"policy_incomplete", &EngineCounters::dropped_policy, 1,
     [](Stage& s) {
         // One missing rule makes the policy incomplete, and an honest frame is then withheld from
         // the device. It counts under dropped_policy and not as injected.
         s.engine().set_policy(RuleCheck{.installed = {}, .missing = {"Korvitane g a.exe in udp"}, .errors = {}});
         s.arrive(s.honest());
     }},
    {"device_refused", &EngineCounters::device_errors, 1,
     [](Stage& s) {
         s.room.device(1).set_inject_filter([](ByteView) { return l2::L2FrameError::refused("not draining"); });
         s.arrive(s.honest());
     }},
};

// gtest accepts letters, digits and underscores in these names and needs them unique, which binds
// the name column of FAULTS.
INSTANTIATE_TEST_SUITE_P(Faults, DropTable, ::testing::ValuesIn(FAULTS),
                         [](const auto& info) { return std::string(info.param.name); });

// The last byte is part of the sealed body, so the header still decodes and the session matches,
// and decryption is what fails.
Bytes unauthentic(Stage& s) {
    Bytes frame = s.honest();
    frame.back() ^= 0x01;
    return frame;
}

// The engine under test takes the id in engine_id, which decides its role, and a hand peer plays
// the other end. The first row has four failures but never three running, because the good frame
// starts the count again. The responder's row shows no restart after three, since a new handshake
// has to come from the lower id.
TEST(InboundAuthentication, ThreeFailuresInARowRestartTheInitiatorOnly) {
    struct Case {
        const char* name;
        std::uint64_t engine_id, hand_id;  // the lower id initiates
        std::vector<bool> authentic;       // the frames that arrive, in order
        std::uint64_t rekeys;
        bool still_established;
    };
    const Case cases[] = {
        {"two failures then a good frame at the initiator", 1, 2, {false, false, true, false, false}, 0, true},
        {"three failures in a row at the initiator", 1, 2, {false, false, false}, 1, false},
        {"three failures in a row at the responder", 2, 1, {false, false, false}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRoom room({c.engine_id}, {}, {c.hand_id});
        HandPeer peer(room.identity(c.hand_id), room.identity(c.engine_id), room.settings());
        ASSERT_TRUE(establish_with(room, c.engine_id, peer));
        std::uint64_t tag = 0;
        for (bool good : c.authentic) {
            Bytes frame = peer.data_frame(tagged_frame(room.mac(c.engine_id), room.mac(c.hand_id), 60, ++tag));
            if (!good) frame.back() ^= 0x01;
            room.network().deliver(c.engine_id, c.hand_id, std::move(frame));
            // One round per frame makes the engine judge them in the order of the list.
            room.run(1, 1ms);
        }
        const auto counters = room.engine(c.engine_id).counters();
        // The failure that triggers the restart is counted like the others, so the sum does not
        // depend on the role.
        const auto failures = static_cast<std::uint64_t>(std::count(c.authentic.begin(), c.authentic.end(), false));
        EXPECT_EQ(counters.dropped_decrypt_failed, failures);
        EXPECT_EQ(counters.rekeys, c.rekeys);
        EXPECT_EQ(room.engine(c.engine_id).is_peer_established(c.hand_id), c.still_established);
    }
}

TEST(InboundAuthentication, ARestartAtTheInitiatorEmptiesTheQueueAndReassembly) {
    Stage s;
    ASSERT_TRUE(establish_with(s.room, 1, s.peer));
    // With the path stalled the capture stays queued, and the half frame sent below stays in
    // assembly. The ASSERTs after the round make sure that both are there; without them the zeros
    // at the end would prove nothing.
    s.room.network().link(1, 2).refuse_all = PathError::not_ready("stalled");
    s.capture(60);
    s.arrive(s.peer.seal(wire::MessageType::DataFragment, s.peer.honest_routing(s.peer.next_nonce()),
                         fragment_payload({5, 0, 2, 1500}, fragment::PIECE_SIZE)));
    s.room.run(1, 1ms);
    ASSERT_GT(*s.engine().queued_bytes(2), 0u);
    ASSERT_GT(s.engine().peer(2)->reassembly.buffered(), 0u);
    for (int i = 0; i < 3; ++i) s.arrive(unauthentic(s));
    s.room.run(1, 1ms);
    EXPECT_EQ(s.engine().counters().rekeys, 1u);
    EXPECT_EQ(*s.engine().queued_bytes(2), 0u);
    EXPECT_EQ(s.engine().peer(2)->reassembly.buffered(), 0u);
    // The bytes given up with the member's assembly must leave the engine-wide sum as well, since
    // that sum limits the other members.
    EXPECT_EQ(s.engine().counters().reassembly_bytes, 0u);
}

// The engine-wide budget binds across members, and what it has left already
// leaves out the member's own bytes, which are counted against it once more:
// with 31 members holding their full 262,144 bytes, 262,144 are left, and a
// 32nd member loses its oldest entry to each new piece once its own bytes
// twice plus the piece pass that, well before its own limit.
TEST(InboundReassembly, TheEngineWideBudgetBindsAcrossMembers) {
    // Ids 2 to 32 are the 31 full members and 33 is the last one. The whole budget is thus 32 x
    // 262,144 = 8,388,608 bytes, of which the full members leave 262,144.
    constexpr std::uint64_t FULL_MEMBERS = 31;
    constexpr std::uint64_t LAST = FULL_MEMBERS + 2;
    std::vector<std::uint64_t> hand_ids;
    for (std::uint64_t id = 2; id <= LAST; ++id) hand_ids.push_back(id);
    EngineRoom room({1}, {}, hand_ids);
    std::map<std::uint64_t, HandPeer> peers;
    for (std::uint64_t id : hand_ids) {
        peers.emplace(id, HandPeer(room.identity(id), room.identity(1), room.settings()));
        ASSERT_TRUE(establish_with(room, 1, peers.at(id), 40)) << id;
    }
    Engine& engine = room.engine(1);
    // Hands the datagram straight to the engine without a round of the room. The clock does not
    // move between pieces, so no entry ages out while thousands are added. Each piece is the first
    // of two and never completes. A failing ASSERT leaves this lambda only, not the test.
    const auto piece = [&](std::uint64_t from, std::uint32_t frame_id, std::size_t length) {
        HandPeer& peer = peers.at(from);
        const Bytes frame = peer.seal(wire::MessageType::DataFragment, peer.honest_routing(peer.next_nonce()),
                                      fragment_payload({frame_id, 0, 2, 1518}, length));
        ASSERT_TRUE(engine.receive_datagram(from, frame, room.clock().now()));
    };
    // 293 pieces of 894 bytes and one of 202: exactly the member limit.
    for (std::uint64_t id = 2; id < LAST; ++id) {
        for (std::uint32_t frame_id = 1; frame_id <= 293; ++frame_id) piece(id, frame_id, fragment::PIECE_SIZE);
        piece(id, 294, 202);
    }
    ASSERT_EQ(engine.counters().reassembly_bytes, FULL_MEMBERS * fragment::MEMBER_BYTE_LIMIT);
    ASSERT_EQ(engine.counters().dropped_limit, 0u);
    // 147 pieces (131,418 bytes) fit: 2 x 130,524 + 894 <= 262,144 < 2 x 131,418 + 894.
    std::uint32_t frame_id = 1;
    for (; frame_id <= 147; ++frame_id) piece(LAST, frame_id, fragment::PIECE_SIZE);
    EXPECT_EQ(engine.counters().dropped_limit, 0u);
    // frame_id is 148 here. The member holds 147 x 894 = 131,418 bytes, and twice that plus 894 is
    // 263,730, over the 262,144 left. Its oldest entry makes room, so one loss is counted and 147
    // pieces remain.
    piece(LAST, frame_id, fragment::PIECE_SIZE);
    EXPECT_EQ(engine.counters().dropped_limit, 1u);
    EXPECT_EQ(engine.peer(LAST)->reassembly.buffered(), 147u * fragment::PIECE_SIZE);
    // The other members' entries never give way to it.
    for (std::uint64_t id = 2; id < LAST; ++id)
        EXPECT_EQ(engine.peer(id)->reassembly.buffered(), fragment::MEMBER_BYTE_LIMIT) << id;
    EXPECT_EQ(engine.counters().reassembly_bytes,
              FULL_MEMBERS * fragment::MEMBER_BYTE_LIMIT + 147u * fragment::PIECE_SIZE);
}

TEST(InboundHeader, AFrameForAnotherSessionOrReceiverDoesNotCountAsHearingTheMember) {
    Stage s;
    ASSERT_TRUE(establish_with(s.room, 1, s.peer));
    // Taken before the two foreign frames. Their round moves the clock by 5 ms, so a wrong update
    // would show as a later time. The honest frame afterwards proves that the value does move when
    // it should.
    const auto heard = s.engine().peer(2)->last_heard;
    s.arrive(with_header(s.honest(), [](auto& h) { h.session_id += 1; }));
    s.arrive(with_header(s.honest(), [](auto& h) { h.receiver = 3; }));
    s.room.run(1, 5ms);
    EXPECT_EQ(s.engine().peer(2)->last_heard, heard);
    s.arrive(s.honest());
    s.room.run(1, 5ms);
    EXPECT_EQ(s.engine().peer(2)->last_heard, s.room.clock().now());
}

TEST(InboundHandshake, AnEstablishedResponderTakesANewFirstMessageAndAnswersNextRound) {
    // Engine 2 answers hand peer 1, which then starts over with a fresh session.
    EngineRoom room({2}, {}, {1});
    auto first = std::make_unique<HandPeer>(room.identity(1), room.identity(2), room.settings());
    ASSERT_TRUE(establish_with(room, 2, *first));
    HandPeer restarted(room.identity(1), room.identity(2), room.settings());
    auto message_1 = restarted.handshake_frame();
    ASSERT_TRUE(message_1);
    room.network().link(2, 1).record = true;
    room.network().deliver(2, 1, *message_1);
    // The pump reads it first (no longer established) and answers in the next round.
    const Instant t = room.clock().advance(1ms);
    room.engine(2).capture_local(t);
    ASSERT_TRUE(room.engine(2).pump(t, room.path(2)));
    EXPECT_FALSE(room.engine(2).is_peer_established(1));
    EXPECT_EQ(room.engine(2).counters().dropped_decrypt_failed, 0u);
    room.run(1, 1ms);
    EXPECT_TRUE(room.engine(2).is_peer_established(1));
    ASSERT_FALSE(room.network().link(2, 1).sent.empty());
    // Recording began after the first handshake, so the last datagram sent is the new message 2,
    // and reading it completes the session on the restarted side.
    EXPECT_TRUE(restarted.read_handshake_frame(room.network().link(2, 1).sent.back()));
    // The fresh pair carries frames; the old session is gone.
    room.network().deliver(2, 1, restarted.data_frame(tagged_frame(room.mac(2), room.mac(1), 60, 5)));
    room.network().deliver(2, 1, first->data_frame(tagged_frame(room.mac(2), room.mac(1), 60, 6)));
    room.run(1, 1ms);
    const auto injected = room.device(2).take_injected();
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(intact_tag(injected[0]), 5u);
    EXPECT_EQ(room.engine(2).counters().dropped_decrypt_failed, 1u);
}

std::size_t handshake_frames(const std::vector<Bytes>& datagrams) {
    return static_cast<std::size_t>(std::count_if(datagrams.begin(), datagrams.end(), [](const Bytes& d) {
        const auto header = wire::decode_frame(d);
        return header && header->message_type == wire::MessageType::Handshake;
    }));
}

// The internet duplicates datagrams: a copy of the message 1 that the
// responder's session came from, arriving at any point, is dropped as a
// replay. Neither side restarts, and both directions keep carrying frames.
TEST(InboundHandshake, ACopyOfTheFirstMessageIsDroppedAndCutsNothing) {
    // BesideTheOriginal lets the link double message 1 on the way, so both copies come while the
    // handshake is under way. The other two deliver a recorded copy by hand once both sides are
    // established, either before any data frame or after the first exchange.
    enum class When { BesideTheOriginal, BeforeTheFirstFrame, AfterTheFirstFrame };
    for (When when : {When::BesideTheOriginal, When::BeforeTheFirstFrame, When::AfterTheFirstFrame}) {
        SCOPED_TRACE(static_cast<int>(when));
        EngineRoom room({1, 2});  // 1 initiates, 2 answers
        Link& to_responder = room.network().link(1, 2);
        Link& to_initiator = room.network().link(2, 1);
        to_responder.record = to_initiator.record = true;
        if (when == When::BesideTheOriginal) to_responder.duplicate = 1.0;
        ASSERT_TRUE(room.establish());
        // Off again before the traffic starts: each doubled data frame would add to
        // dropped_replay, which has to be 1 in the end.
        to_responder.duplicate = 0.0;
        const Bytes message_1 = to_responder.sent.front();

        std::uint64_t tag = 1;
        std::vector<std::uint64_t> to_1, to_2;
        // Sends one frame each way per round under tags that never repeat and notes them by
        // receiver. The later comparison of whole lists then catches a lost, doubled or reordered
        // frame.
        const auto exchange = [&] {
            room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), 60, tag));
            to_2.push_back(tag++);
            room.device(2).feed(tagged_frame(room.mac(1), room.mac(2), 60, tag));
            to_1.push_back(tag++);
            room.run(1, 2ms);
        };
        if (when == When::AfterTheFirstFrame) exchange();
        if (when != When::BesideTheOriginal) room.network().deliver(2, 1, message_1);
        for (int i = 0; i < 20; ++i) exchange();
        room.run(2, 2ms);

        const auto tags = [](DeviceControl& device) {
            std::vector<std::uint64_t> out;
            // An altered frame turns into 0, a tag that is never sent because counting starts at
            // 1.
            for (const Bytes& frame : device.take_injected()) out.push_back(intact_tag(frame).value_or(0));
            return out;
        };
        EXPECT_EQ(tags(room.device(2)), to_2);
        EXPECT_EQ(tags(room.device(1)), to_1);
        EXPECT_EQ(room.engine(2).counters().dropped_replay, 1u);
        for (std::uint64_t id : {1u, 2u}) {
            EXPECT_EQ(room.engine(id).counters().dropped_decrypt_failed, 0u) << id;
            EXPECT_EQ(room.engine(id).counters().rekeys, 0u) << id;
            EXPECT_TRUE(room.engine(id).is_ready()) << id;
        }
        EXPECT_EQ(handshake_frames(to_initiator.sent), 1u);  // no second message 2
    }
}

// Everything but the body is what a real handshake frame to this member would carry, so the body
// is the one thing that can be refused.
Bytes handshake_to(const EngineRoom& room, std::uint64_t to, std::uint64_t named_sender, Bytes body) {
    return wire::encode_frame({.body = std::move(body), .session_id = room.settings().session_id,
                               .sender = named_sender, .receiver = to, .nonce = HANDSHAKE_NONCE,
                               .epoch = room.settings().epoch, .flags = 0,
                               .message_type = wire::MessageType::Handshake});
}

// A message 1 from member 1 as another static key would write it.
Bytes first_message_under(const EngineRoom& room, session::StaticKeypair keys) {
    // The forger knows member 2's identity, so member 2 can open the message; what gives it away
    // is the static key inside, which is not the one the room has for member 1.
    MemberIdentity claimed = room.identity(1);
    claimed.keys = std::move(keys);
    HandPeer forger(claimed, room.identity(2), room.settings());
    return *forger.handshake_frame();
}

// The header's sender is not authenticated, and a relay that does not check
// senders hands on whatever names a member. Only that member's own message 1
// may start its session over; anything else is counted and changes nothing.
TEST(InboundHandshake, AForgedHandshakeMessageChangesNoEstablishedSession) {
    struct Forgery {
        const char* name;
        std::uint64_t victim, named_sender;  // 1 initiates, 2 answers
        std::function<Bytes(const EngineRoom&)> frame;
    };
    const Forgery forgeries[] = {
        {"garbage of a first message's length", 2, 1,
         [](const EngineRoom& r) { return handshake_to(r, 2, 1, Bytes(session::FIRST_MESSAGE_LEN, 0x11)); }},
        {"a few bytes", 2, 1, [](const EngineRoom& r) { return handshake_to(r, 2, 1, Bytes(5, 0x22)); }},
        {"a stranger's well formed first message", 2, 1,
         [](const EngineRoom& r) { return first_message_under(r, make_identity(1).keys); }},
        {"member 3's well formed first message naming member 1", 2, 1,
         [](const EngineRoom& r) { return first_message_under(r, r.identity(3).keys); }},
        {"garbage at the initiator", 1, 2,
         [](const EngineRoom& r) { return handshake_to(r, 1, 2, Bytes(session::SECOND_MESSAGE_LEN, 0x33)); }},
    };
    for (const Forgery& f : forgeries) {
        SCOPED_TRACE(f.name);
        EngineRoom room({1, 2, 3});
        ASSERT_TRUE(room.establish());
        // Recording starts after the room is established, so the real message 2 is not in it, and
        // a single handshake frame found later would be an answer to the forgery.
        Link& answers = room.network().link(f.victim, f.named_sender);
        answers.record = true;
        const auto before = room.engine(f.victim).counters();
        room.network().deliver(f.victim, f.named_sender, f.frame(room));

        std::uint64_t tag = 0;
        std::vector<std::uint64_t> to_1, to_2;
        // Traffic in both directions follows the forgery at once. A session that had been reset,
        // even for a round, would lose frames and break the lists compared below.
        for (int i = 0; i < 10; ++i) {
            room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), 60, ++tag));
            to_2.push_back(tag);
            room.device(2).feed(tagged_frame(room.mac(1), room.mac(2), 60, ++tag));
            to_1.push_back(tag);
            room.run(1, 2ms);
        }
        room.run(2, 2ms);
        const auto tags = [](DeviceControl& device) {
            std::vector<std::uint64_t> out;
            for (const Bytes& frame : device.take_injected()) out.push_back(intact_tag(frame).value_or(0));
            return out;
        };
        EXPECT_EQ(tags(room.device(2)), to_2);
        EXPECT_EQ(tags(room.device(1)), to_1);
        const auto after = room.engine(f.victim).counters();
        // One failure, whatever the forgery was. At the initiator that stays below the three in a
        // row that would restart it.
        EXPECT_EQ(after.dropped_decrypt_failed, before.dropped_decrypt_failed + 1);
        for (std::uint64_t id : {1u, 2u, 3u}) {
            EXPECT_EQ(room.engine(id).counters().rekeys, 0u) << id;
            EXPECT_TRUE(room.engine(id).is_ready()) << id;
        }
        EXPECT_EQ(handshake_frames(answers.sent), 0u);  // nothing answered the forgery
    }
}

// A forgery leaves nothing behind that stops the member's own restart.
TEST(InboundHandshake, AfterAForgeryTheMembersRealRestartStillStartsOver) {
    EngineRoom room({2}, {}, {1, 3});
    HandPeer first(room.identity(1), room.identity(2), room.settings());
    ASSERT_TRUE(establish_with(room, 2, first));
    Link& link = room.network().link(2, 1);
    link.record = true;
    // The forgery and a data frame of the old session go into the same round, in this order. If
    // the forgery had replaced the session, tag 1 would be missing at the end.
    room.network().deliver(2, 1, first_message_under(room, room.identity(3).keys));
    room.network().deliver(2, 1, first.data_frame(tagged_frame(room.mac(2), room.mac(1), 60, 1)));
    room.run(1, 1ms);
    EXPECT_TRUE(room.engine(2).is_peer_established(1));

    HandPeer restarted(room.identity(1), room.identity(2), room.settings());
    room.network().deliver(2, 1, *restarted.handshake_frame());
    // Two rounds, as the responder reads message 1 in one and answers in the next.
    room.run(2, 1ms);
    ASSERT_TRUE(room.engine(2).is_peer_established(1));
    // One answer for two first messages: the forged one got none.
    ASSERT_EQ(handshake_frames(link.sent), 1u);
    ASSERT_TRUE(restarted.read_handshake_frame(link.sent.back()));
    room.network().deliver(2, 1, restarted.data_frame(tagged_frame(room.mac(2), room.mac(1), 60, 2)));
    room.run(1, 1ms);
    std::vector<std::uint64_t> got;
    for (const Bytes& frame : room.device(2).take_injected()) got.push_back(intact_tag(frame).value_or(0));
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2}));
}

// Starting over on a new first message drops what was queued for the old
// session but keeps the pieces under assembly and the timers: a frame cut
// across the restart still arrives whole.
TEST(InboundHandshake, ANewFirstMessageClearsTheQueueButKeepsReassemblyAndTimers) {
    EngineRoom room({2}, {}, {1});
    HandPeer first(room.identity(1), room.identity(2), room.settings());
    ASSERT_TRUE(establish_with(room, 2, first));
    Link& link = room.network().link(2, 1);
    link.record = true;
    const Bytes cut = tagged_frame(room.mac(2), room.mac(1), 907, 7);
    // Cuts the 907 bytes into 894 and 13. The session that seals a piece is a parameter, while
    // frame id 9 stays the same, so that the two parts can travel under different sessions.
    const auto piece_frame = [&](HandPeer& from, std::uint16_t index) {
        const std::size_t begin = index * fragment::PIECE_SIZE;
        const std::size_t end = std::min(begin + fragment::PIECE_SIZE, cut.size());
        Bytes payload;
        wire::encode_fragment_meta({9, index, 2, static_cast<std::uint32_t>(cut.size())}, payload);
        payload.insert(payload.end(), cut.begin() + static_cast<std::ptrdiff_t>(begin),
                       cut.begin() + static_cast<std::ptrdiff_t>(end));
        return from.seal(wire::MessageType::DataFragment, from.honest_routing(from.next_nonce()), payload);
    };
    room.network().deliver(2, 1, piece_frame(first, 0));
    // Keeps the captured frame in the queue, so that there is something for the restart to drop.
    link.refuse_all = PathError::not_ready("stalled");
    room.device(2).feed(tagged_frame(room.mac(1), room.mac(2), 60, 1));
    room.run(1, 1ms);
    ASSERT_GT(*room.engine(2).queued_bytes(1), 0u);
    ASSERT_EQ(room.engine(2).peer(1)->reassembly.buffered(), fragment::PIECE_SIZE);
    const auto keepalive_time = room.engine(2).peer(1)->keepalive_time;
    ASSERT_TRUE(keepalive_time);

    HandPeer restarted(room.identity(1), room.identity(2), room.settings());
    room.network().deliver(2, 1, *restarted.handshake_frame());
    const Instant t = room.clock().advance(1ms);
    // Reads message 1 without completing the answer, so the state below is the one between the
    // sessions. The queue is empty, the first piece and the keepalive time are kept, and message 1
    // counts as hearing the member.
    ASSERT_TRUE(room.engine(2).pump(t, room.path(2)));
    const Peer& member = *room.engine(2).peer(1);
    EXPECT_FALSE(member.established);
    EXPECT_EQ(member.queue.queued_bytes(), 0u);
    EXPECT_EQ(member.reassembly.buffered(), fragment::PIECE_SIZE);
    EXPECT_EQ(member.keepalive_time, keepalive_time);
    EXPECT_EQ(member.last_heard, t);

    link.refuse_all.reset();
    room.run(1, 1ms);
    ASSERT_TRUE(room.engine(2).is_peer_established(1));
    ASSERT_TRUE(restarted.read_handshake_frame(link.sent.back()));
    // The second part, sealed by the new session, completes the frame begun under the old one.
    room.network().deliver(2, 1, piece_frame(restarted, 1));
    room.run(1, 1ms);
    const auto injected = room.device(2).take_injected();
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(intact_tag(injected[0]), 7u);
}

// Member 2 of three engines sends what a hostile or broken stack would; each
// frame reaches members 1 and 3 only from member 2's own addresses.
struct SourceCase {
    const char* name;
    std::function<Bytes(const EngineRoom&)> frame;  // as member 2's stack hands it to its adapter
    Counter refused_by;                              // nullptr: delivered
};

constexpr Ipv4Bytes UNSPECIFIED{0, 0, 0, 0};
constexpr Ipv4Bytes LIMITED_BROADCAST{255, 255, 255, 255};
constexpr Ipv4Bytes MDNS_GROUP{224, 0, 0, 251};
constexpr std::uint16_t ETHERTYPE_IPV6 = 0x86DD;
// A null member pointer equals none of DROP_COUNTERS, so a delivered row expects each of them to
// stand still.
constexpr Counter DELIVERED = nullptr;

Ipv4Bytes ip(const EngineRoom& r, std::uint64_t id) { return r.identity(id).ip; }

// A multicast frame of the IPv6 EtherType; its payload is a tagged frame's filling.
Bytes ipv6_frame(MacAddress src, std::uint64_t tag) {
    Bytes f = tagged_frame(MULTICAST_MAC, src, 80, tag);
    // Bytes 12 and 13 hold the EtherType, high byte first.
    f[12] = ETHERTYPE_IPV6 >> 8;
    f[13] = ETHERTYPE_IPV6 & 0xff;
    return f;
}

const SourceCase SOURCE_CASES[] = {
    // The reported attack: "member 3's address is at member 2's MAC".
    {"arp_reply_claiming_another_members_address",
     [](const EngineRoom& r) {
         // The Ethernet source and the ARP sender MAC are member 2's own; the ARP sender address
         // alone is false, so comparing MACs would not find it.
         return arp_frame(r.mac(1), r.mac(2), ARP_REPLY, r.mac(2), ip(r, 3), r.mac(1), ip(r, 1));
     },
     &EngineCounters::dropped_spoofed},
    {"gratuitous_arp_for_another_members_address",
     [](const EngineRoom& r) {
         return arp_frame(BROADCAST_MAC, r.mac(2), ARP_REQUEST, r.mac(2), ip(r, 3), {}, ip(r, 3));
     },
     &EngineCounters::dropped_spoofed},
    {"arp_naming_another_members_mac",
     [](const EngineRoom& r) {
         // Here the address is member 2's own and the MAC inside the ARP body is false.
         return arp_frame(r.mac(1), r.mac(2), ARP_REPLY, r.mac(3), ip(r, 2), r.mac(1), ip(r, 1));
     },
     &EngineCounters::dropped_spoofed},
    {"priority_tagged_arp_claiming_another_members_address",
     [](const EngineRoom& r) {
         // The tag moves the ARP body 4 bytes further on, so the check has to look behind the tag
         // to find the addresses.
         return vlan_tagged(arp_frame(r.mac(1), r.mac(2), ARP_REPLY, r.mac(2), ip(r, 3), r.mac(1), ip(r, 1)), 0);
     },
     &EngineCounters::dropped_spoofed},
    {"ipv4_with_another_members_source",
     [](const EngineRoom& r) { return ipv4_frame(r.mac(1), r.mac(2), ip(r, 3), ip(r, 1)); },
     &EngineCounters::dropped_spoofed},
    {"ipv4_broadcast_with_a_made_up_source",
     [](const EngineRoom& r) { return ipv4_frame(BROADCAST_MAC, r.mac(2), {10, 77, 0, 99}, LIMITED_BROADCAST); },
     &EngineCounters::dropped_spoofed},
    {"fragmented_ipv4_with_another_members_source",
     [](const EngineRoom& r) { return ipv4_frame(r.mac(1), r.mac(2), ip(r, 3), ip(r, 1), 1400); },
     &EngineCounters::dropped_spoofed},
    {"unicast_from_another_mac", [](const EngineRoom& r) { return tagged_frame(r.mac(1), r.mac(3), 60, 1); },
     &EngineCounters::dropped_spoofed},
    {"broadcast_from_another_mac", [](const EngineRoom& r) { return tagged_frame(BROADCAST_MAC, r.mac(3), 60, 2); },
     &EngineCounters::dropped_spoofed},
    {"ipv6_from_another_mac", [](const EngineRoom& r) { return ipv6_frame(r.mac(3), 3); },
     &EngineCounters::dropped_spoofed},
    {"arp_too_short_for_its_addresses",
     [](const EngineRoom& r) {
         Bytes f = arp_frame(BROADCAST_MAC, r.mac(2), ARP_REQUEST, r.mac(2), ip(r, 2), {}, ip(r, 1));
         // 30 bytes are the 14 of the Ethernet header and 16 of the 28 of ARP, which end two bytes
         // into the sender's IPv4 address.
         f.resize(30);
         return f;
     },
     &EngineCounters::dropped_malformed},
    {"arp_of_another_address_length",
     [](const EngineRoom& r) {
         Bytes f = arp_frame(BROADCAST_MAC, r.mac(2), ARP_REQUEST, r.mac(2), ip(r, 2), {}, ip(r, 1));
         // Byte 5 of the ARP body is the length of the protocol addresses, 4 for IPv4. With 16 the
         // fields after it would lie elsewhere.
         f[l2::ETHERNET_HEADER_LEN + 5] = 16;
         return f;
     },
     &EngineCounters::dropped_malformed},
    {"ipv4_header_cut_short",
     [](const EngineRoom& r) {
         Bytes f = ipv4_frame(r.mac(1), r.mac(2), ip(r, 2), ip(r, 1));
         // 10 bytes of an IPv4 header end before the source address, which begins at offset 12, so
         // there is nothing to compare.
         f.resize(l2::ETHERNET_HEADER_LEN + 10);
         return f;
     },
     &EngineCounters::dropped_malformed},
    // What honest stacks send, discovery above all.
    {"arp_request", [](const EngineRoom& r) {
         return arp_frame(BROADCAST_MAC, r.mac(2), ARP_REQUEST, r.mac(2), ip(r, 2), {}, ip(r, 1));
     },
     DELIVERED},
    {"arp_reply", [](const EngineRoom& r) {
         return arp_frame(r.mac(1), r.mac(2), ARP_REPLY, r.mac(2), ip(r, 2), r.mac(1), ip(r, 1));
     },
     DELIVERED},
    {"arp_probe_from_the_unspecified_address", [](const EngineRoom& r) {
         return arp_frame(BROADCAST_MAC, r.mac(2), ARP_REQUEST, r.mac(2), UNSPECIFIED, {}, ip(r, 2));
     },
     DELIVERED},
    {"tagged_arp_request", [](const EngineRoom& r) {
         return vlan_tagged(arp_frame(BROADCAST_MAC, r.mac(2), ARP_REQUEST, r.mac(2), ip(r, 2), {}, ip(r, 1)), 0);
     },
     DELIVERED},
    {"game_discovery_broadcast",
     [](const EngineRoom& r) { return ipv4_frame(BROADCAST_MAC, r.mac(2), ip(r, 2), LIMITED_BROADCAST, 120); },
     DELIVERED},
    {"multicast_discovery",
     [](const EngineRoom& r) { return ipv4_frame(MULTICAST_MAC, r.mac(2), ip(r, 2), MDNS_GROUP, 90); },
     DELIVERED},
    {"dhcp_style_request_from_the_unspecified_address",
     [](const EngineRoom& r) { return ipv4_frame(BROADCAST_MAC, r.mac(2), UNSPECIFIED, LIMITED_BROADCAST, 300); },
     DELIVERED},
    {"fragmented_ipv4_unicast",
     [](const EngineRoom& r) { return ipv4_frame(r.mac(1), r.mac(2), ip(r, 2), ip(r, 1), 1400); }, DELIVERED},
    // No address the room gives is in IPv6 or other EtherTypes: only the MAC is checked.
    {"ipv6_from_the_members_mac", [](const EngineRoom& r) { return ipv6_frame(r.mac(2), 5); }, DELIVERED},
    {"other_ethertype_from_the_members_mac",
     [](const EngineRoom& r) { return tagged_frame(BROADCAST_MAC, r.mac(2), 60, 4); }, DELIVERED},
};

class SourceTable : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceTable, OnlyTheMembersOwnAddressesAreDelivered) {
    const SourceCase& c = GetParam();
    EngineRoom room({1, 2, 3});
    ASSERT_TRUE(room.establish());
    const Bytes frame = c.frame(room);
    Bytes expected = frame;
    l2::repair_checksums(expected);  // what the sending engine's capture makes of it
    // The unicast rows are all addressed to member 1, and group frames go to members 1 and 3. Each
    // receiver makes the check itself, so the counters are compared for each.
    const std::vector<std::uint64_t> receivers =
        engine::is_group_address(frame) ? std::vector<std::uint64_t>{1, 3} : std::vector<std::uint64_t>{1};
    std::map<std::uint64_t, EngineCounters> before;
    for (std::uint64_t id : receivers) before[id] = room.engine(id).counters();
    room.device(2).feed(frame);
    room.run(2, 1ms);
    for (std::uint64_t id : receivers) {
        SCOPED_TRACE(id);
        const auto injected = room.device(id).take_injected();
        const auto after = room.engine(id).counters();
        for (const auto& [name, counter] : DROP_COUNTERS) {
            EXPECT_EQ(after.*counter, before[id].*counter + (counter == c.refused_by ? 1 : 0)) << name;
        }
        // Comparing with a list of one frame checks number and bytes together, for the fragmented
        // rows after assembly as well.
        if (c.refused_by == DELIVERED) EXPECT_EQ(injected, std::vector<Bytes>{expected});
        else EXPECT_TRUE(injected.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, SourceTable, ::testing::ValuesIn(SOURCE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Member 2 keeps talking while its spoofed replies are dropped: its own
// frames and the other members' still arrive.
TEST(InboundSources, ASpooferIsDroppedWhileEveryonesOwnTrafficFlows) {
    EngineRoom room({1, 2, 3});
    ASSERT_TRUE(room.establish());
    for (std::uint64_t round = 0; round < 5; ++round) {
        room.device(2).feed(arp_frame(room.mac(1), room.mac(2), ARP_REPLY, room.mac(2), ip(room, 3), room.mac(1),
                                      ip(room, 1)));
        room.device(2).feed(ipv4_frame(room.mac(1), room.mac(2), ip(room, 2), ip(room, 1)));
        room.device(3).feed(ipv4_frame(room.mac(1), room.mac(3), ip(room, 3), ip(room, 1)));
        room.run(1, 2ms);
    }
    room.run(2, 2ms);
    std::map<std::uint64_t, int> from;
    // Byte 11 is the last of the source MAC, which is the member's id here.
    for (const Bytes& f : room.device(1).take_injected()) ++from[f[11]];
    EXPECT_EQ(from, (std::map<std::uint64_t, int>{{2, 5}, {3, 5}}));
    EXPECT_EQ(room.engine(1).counters().dropped_spoofed, 5u);
}

// The check tool's adapter run learns its peer's addresses from what arrives,
// so it turns the checks off and takes frames from any source.
TEST(InboundSources, AnEngineThatDoesNotCheckSourcesDeliversAnySource) {
    EngineRoom room({1, 2}, RoomSettings{.checks_sources = false});
    ASSERT_TRUE(room.establish());
    // Neither the MAC nor the address belongs to a member. ARP has no checksum to repair, so the
    // frame is expected exactly as it was fed.
    const Bytes spoofed = arp_frame(room.mac(1), member_mac(0x66), ARP_REPLY, member_mac(0x66), {10, 77, 0, 99},
                                    room.mac(1), ip(room, 1));
    room.device(2).feed(spoofed);
    room.run(2, 1ms);
    EXPECT_EQ(room.device(1).take_injected(), std::vector<Bytes>{spoofed});
    EXPECT_EQ(room.engine(1).counters().dropped_spoofed, 0u);
}

TEST(InboundDelivery, AddressesAndDeviceRefusals) {
    Stage s;
    ASSERT_TRUE(establish_with(s.room, 1, s.peer));
    s.room.device(1).set_inject_filter([](ByteView f) -> std::optional<l2::L2FrameError> {
        if (f.size() < l2::ETHERNET_HEADER_LEN) return l2::L2FrameError::too_short(f.size());
        return std::nullopt;
    });
    // Ten bytes hold a whole destination, read as broadcast, but no whole Ethernet header. The
    // engine passes the frame on and the device refuses it, whereas the 5 bytes in the drop table
    // hold no address and count as malformed.
    Bytes ten(10, 0xff);
    s.arrive(s.peer.data_frame(ten));
    s.arrive(s.peer.data_frame(tagged_frame(BROADCAST_MAC, s.room.mac(2), 60, 1)));
    s.arrive(s.peer.data_frame(tagged_frame(MULTICAST_MAC, s.room.mac(2), 60, 2)));
    s.arrive(s.peer.data_frame(tagged_frame(s.room.mac(1), s.room.mac(2), 60, 3)));
    s.room.run(1, 1ms);
    const auto c = s.engine().counters();
    EXPECT_EQ(c.injected, 3u);
    EXPECT_EQ(c.device_errors, 1u);
    EXPECT_EQ(s.engine().last_device_error(), "frame of 10 bytes is shorter than an Ethernet header");
    // A new refusal replaces the text of the earlier one while the count goes on.
    s.room.device(1).set_inject_filter([](ByteView) { return l2::L2FrameError::refused("the writer thread has stopped"); });
    s.arrive(s.honest());
    s.room.run(1, 1ms);
    EXPECT_EQ(s.engine().last_device_error(), "device refused the frame: the writer thread has stopped");
    EXPECT_EQ(s.engine().counters().device_errors, 2u);
}

}  // namespace
}  // namespace korvitane::test
