// The round driver over time: handshake retries, keepalives, the silence
// limit, connection generations, and what each answer of the path does.
#include <gtest/gtest.h>

#include "engine/tests/support/engine_room.hpp"

namespace korvitane::test {
namespace {

using namespace std::chrono_literals;

// Every recorded datagram must decode, as the result is used without a check. That holds for links
// carrying only what an engine sent.
std::vector<wire::MessageType> types_sent(Link& link) {
    std::vector<wire::MessageType> types;
    for (const auto& d : link.sent) types.push_back(wire::decode_frame(d)->message_type);
    return types;
}

// Counts over everything since recording was switched on. Tests that want to see later handshakes
// only must set record after the pair is established.
std::size_t count_of(Link& link, wire::MessageType type) {
    const auto types = types_sent(link);
    return static_cast<std::size_t>(std::count(types.begin(), types.end(), type));
}

// Builds a keepalive without a HandPeer: the body is the bare routing block, and its sender,
// receiver, epoch and nonce repeat the header's. The caller chooses the nonce and has to keep it
// moving forward.
Bytes keepalive_from(const EngineRoom& room, std::uint64_t from, std::uint64_t to, std::uint64_t nonce) {
    const wire::RoutingBlock routing{room.settings().session_id, from, to, room.settings().epoch, nonce};
    Bytes body;
    wire::encode_routing(routing, body);
    return wire::encode_frame({.body = body, .session_id = routing.session_id, .sender = from, .receiver = to,
                               .nonce = nonce, .epoch = routing.epoch, .flags = 0,
                               .message_type = wire::MessageType::Keepalive});
}

// The first message leaves in the first round and the retries follow at 3, 6 and 9 s, which makes
// 4 in all. Nobody answers, so nothing else goes out and the sent counter must match the link.
TEST(HandshakeRetry, AnUnansweredInitiatorSendsAFreshFirstMessageEveryThreeSeconds) {
    EngineRoom room({1}, {}, {2});
    Link& link = room.network().link(1, 2);
    link.record = true;
    room.round();
    ASSERT_EQ(link.sent.size(), 1u);
    room.run(29, 100ms);  // 2.9 s: not yet
    EXPECT_EQ(link.sent.size(), 1u);
    room.run(1, 100ms);   // 3.0 s
    EXPECT_EQ(link.sent.size(), 2u);
    room.run(60, 100ms);  // 9.0 s
    ASSERT_EQ(link.sent.size(), 4u);
    EXPECT_EQ(room.engine(1).counters().sent, 4u);
    for (std::size_t i = 1; i < link.sent.size(); ++i) {
        EXPECT_EQ(link.sent[i].size(), wire::HEADER_LEN + session::FIRST_MESSAGE_LEN);
        // Sending the same bytes again would be taken for a copy of the earlier message. Each
        // retry therefore has to come from a newly started handshake.
        EXPECT_NE(link.sent[i], link.sent[i - 1]) << "a retry reuses the old ephemeral key";
    }
}

// The responder counts itself established once it has made its answer, even if the path did not
// take it. The two sides then disagree until the initiator's retry at 3 s makes the responder
// start over with a new answer.
TEST(HandshakeRetry, AResponderWhoseAnswerWasNotTakenIsEstablishedAndAnswersTheRetry) {
    EngineRoom room({1, 2});
    room.network().link(2, 1).refuse_next.push_back(PathError::not_ready("warming up"));
    room.run(3, 1ms);
    EXPECT_TRUE(room.engine(2).is_peer_established(1));
    EXPECT_FALSE(room.engine(1).is_peer_established(2));
    EXPECT_EQ(room.engine(2).counters().queue_deferred, 1u);
    EXPECT_EQ(room.engine(2).counters().sent, 0u);  // the answer was discarded, not kept
    // Together with the first 3 ms this comes to 2.903 s, just short of the retry, so the
    // initiator must still be waiting.
    room.run(29, 100ms);
    EXPECT_FALSE(room.engine(1).is_peer_established(2));
    // Retry at 3 s, the responder starts over and answers, the initiator reads it.
    room.run(3, 100ms);
    EXPECT_TRUE(room.engine(1).is_peer_established(2));
    EXPECT_TRUE(room.engine(2).is_peer_established(1));
    // Both sides reporting a session is not proof that it is the same one, as the first half of
    // this test shows. A frame that arrives intact is.
    room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), 60, 9));
    room.run(2, 1ms);
    const auto injected = room.device(2).take_injected();
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(intact_tag(injected[0]), 9u);
}

TEST(Keepalives, EveryTwoSecondsWithNoncesThatNeverRestart) {
    EngineRoom room({1, 2});
    Link& link = room.network().link(1, 2);
    ASSERT_TRUE(room.establish());
    link.record = true;
    // Collects the nonces of all keepalives recorded so far, so later calls return longer lists.
    // On the way it checks that the routing block in the body carries the same nonce as the
    // header.
    auto keepalive_nonces = [&] {
        std::vector<std::uint64_t> nonces;
        for (const auto& d : link.sent) {
            auto h = wire::decode_frame(d);
            if (h->message_type == wire::MessageType::Keepalive) {
                nonces.push_back(h->nonce);
                EXPECT_EQ(wire::decode_routing(h->body)->nonce, h->nonce);
            }
        }
        return nonces;
    };
    // Rounds 10 ms apart: a keepalive leaves in the round that queues it.
    room.run(199, 10ms);  // 1.99 s
    EXPECT_TRUE(keepalive_nonces().empty());
    room.run(1, 10ms);    // queued and sent at 2.0 s
    EXPECT_EQ(keepalive_nonces(), (std::vector<std::uint64_t>{0}));
    // 2.0 s plus 4.11 s gives 6.11 s, which covers the keepalives due at 2, 4 and 6 s and
    // therefore nonces 0, 1 and 2.
    room.run(411, 10ms);  // 6.11 s
    EXPECT_EQ(keepalive_nonces(), (std::vector<std::uint64_t>{0, 1, 2}));
    // A new connection restarts the session but not the keepalive nonces.
    link.generation = 1;
    // This round lets the engine record generation 1. Without a recorded value the bump that
    // follows would count as a first value and restart nothing.
    room.round();
    link.bump_generation();
    ASSERT_TRUE(room.establish());
    // Three seconds are longer than one interval, so at least one keepalive follows the restart. A
    // nonce that began again would put 0 at index 3 and fail the loop below.
    room.run(300, 10ms);
    const auto nonces = keepalive_nonces();
    ASSERT_GE(nonces.size(), 4u);
    for (std::size_t i = 0; i < nonces.size(); ++i) EXPECT_EQ(nonces[i], i);
}

// Rounds slower than the 30 ms queue age (a busy machine, a slow disk under
// the log) must not age keepalives out: an idle pair stays up on them alone.
TEST(Keepalives, RoundsSlowerThanTheQueueAgeLoseNoneAndRekeyNothing) {
    EngineRoom room({1, 2});
    ASSERT_TRUE(room.establish());
    Link& to_2 = room.network().link(1, 2);
    Link& to_1 = room.network().link(2, 1);
    to_2.record = to_1.record = true;
    // With 50 ms between rounds, a frame left for the next round would already be older than 30
    // ms. 400 rounds make 20 s, so 10 keepalives are due each way, and losing them would run into
    // the 8 s silence limit and show up as a rekey.
    room.run(400, 50ms);  // 20 s
    EXPECT_EQ(count_of(to_2, wire::MessageType::Keepalive), 10u);
    EXPECT_EQ(count_of(to_1, wire::MessageType::Keepalive), 10u);
    for (std::uint64_t id : {1u, 2u}) {
        EXPECT_EQ(room.engine(id).counters().dropped_expired, 0u) << id;
        EXPECT_EQ(room.engine(id).counters().rekeys, 0u) << id;
        EXPECT_TRUE(room.engine(id).is_ready()) << id;
    }
    EXPECT_EQ(count_of(to_2, wire::MessageType::Handshake) + count_of(to_1, wire::MessageType::Handshake), 0u);
}

TEST(Silence, EightSecondsWithoutAFrameRestartTheMemberAndEmptyItsState) {
    EngineRoom room({1}, {}, {2});
    HandPeer peer(room.identity(2), room.identity(1), room.settings());
    ASSERT_TRUE(establish_with(room, 1, peer));
    // Something held: a deferred frame and half a fragmented frame.
    room.network().deliver(1, 2, peer.seal(wire::MessageType::DataFragment, peer.honest_routing(peer.next_nonce()),
                                           [] {
                                               Bytes p;
                                               wire::encode_fragment_meta({3, 0, 2, 1000}, p);
                                               p.resize(p.size() + 894);
                                               return p;
                                           }()));
    room.run(1, 1ms);
    // The fragment was the last thing heard from the member, so the 8 s are measured from this
    // moment and not from the handshake.
    const Instant heard = *room.engine(1).peer(2)->last_heard;
    room.network().link(1, 2).refuse_all = PathError::not_ready("stalled");
    room.run(79, 100ms);  // 7.9 s of silence
    ASSERT_TRUE(room.engine(1).is_peer_established(2));
    room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), 60, 1));
    // Tops the silence up to exactly 8 s. If 7.9 s have passed the step is 100 ms, and any other
    // offset would be taken off it, so the test meets the limit itself and not a time beyond it.
    room.run(1, 100ms - (room.clock().now() - heard - 7900ms));  // exactly 8 s
    EXPECT_FALSE(room.engine(1).is_peer_established(2));
    EXPECT_EQ(room.engine(1).counters().rekeys, 1u);
    EXPECT_EQ(*room.engine(1).queued_bytes(2), 0u);
    EXPECT_EQ(room.engine(1).peer(2)->reassembly.buffered(), 0u);
    // Silence clears the timers as well, so the old time cannot trigger a second restart while the
    // member is still away. A new connection, tested further below, keeps them.
    EXPECT_EQ(room.engine(1).peer(2)->last_heard, std::nullopt);
    EXPECT_EQ(room.engine(1).peer(2)->keepalive_time, std::nullopt);
}

TEST(Silence, KeepalivesFromTheMemberKeepItsSessionAlive) {
    EngineRoom room({1}, {}, {2});
    HandPeer peer(room.identity(2), room.identity(1), room.settings());
    ASSERT_TRUE(establish_with(room, 1, peer));
    // Ten keepalives 2 s apart span 20 s, well over twice the silence limit, and nothing else
    // arrives from the member. Each one must therefore renew the time it was last heard.
    for (std::uint64_t n = 0; n < 10; ++n) {
        room.run(20, 100ms);
        room.network().deliver(1, 2, keepalive_from(room, 2, 1, n));
    }
    room.run(1, 1ms);
    EXPECT_TRUE(room.engine(1).is_peer_established(2));
    EXPECT_EQ(room.engine(1).counters().rekeys, 0u);
}

TEST(ConnectionGeneration, OnlyAChangeOfARecordedValueRestartsTheMember) {
    struct Case {
        const char* name;
        // The generation the path reports in each round, where nullopt means that it reports none.
        // In the fourth case 1 stays recorded through the empty rounds, so the 1 that follows is
        // no change and only the 2 restarts the member.
        std::vector<std::optional<std::uint64_t>> per_round;
        std::size_t restarts;
    };
    const Case cases[] = {
        {"never a value", {std::nullopt, std::nullopt, std::nullopt}, 0},
        {"a first value", {std::nullopt, 1, 1}, 0},
        {"one change", {1, 1, 2, 2}, 1},
        {"nothing in between keeps the record", {1, std::nullopt, 1, std::nullopt, 2}, 1},
        {"two changes", {1, 2, 3}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRoom room({1, 2});
        ASSERT_TRUE(room.establish());
        Link& link = room.network().link(1, 2);
        link.record = true;
        for (const auto& generation : c.per_round) {
            link.generation = generation;
            room.run(1, 1ms);
            // The session is brought up again before the next value, so two changes in a row give
            // two complete restarts rather than one interrupted handshake.
            EXPECT_TRUE(room.establish());
        }
        // Engine 1 initiates and sends one handshake frame per restart, so the number of such
        // frames is the number of restarts. These restarts do not count as rekeys.
        EXPECT_EQ(count_of(link, wire::MessageType::Handshake), c.restarts);
        EXPECT_EQ(room.engine(1).counters().rekeys, 0u);
    }
}

TEST(ConnectionGeneration, ANewConnectionKeepsTheTimersButDropsQueueAndReassembly) {
    EngineRoom room({1}, {}, {2});
    HandPeer peer(room.identity(2), room.identity(1), room.settings());
    ASSERT_TRUE(establish_with(room, 1, peer));
    Link& link = room.network().link(1, 2);
    link.generation = 7;
    link.refuse_all = PathError::not_ready("stalled");
    Bytes piece;
    wire::encode_fragment_meta({3, 0, 2, 1000}, piece);
    piece.resize(piece.size() + 894);
    room.network().deliver(1, 2, peer.seal(wire::MessageType::DataFragment, peer.honest_routing(peer.next_nonce()), piece));
    room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), 60, 1));
    room.run(1, 1ms);
    // Keeps the old values, because the pointer from peer(2) will show the new state after the
    // restart. The initialiser is positional and must follow any change to the fields of Peer. The
    // started handshake merely fills its place; only the queue and the two times are read later.
    const Peer before = [&] {
        const Peer* p = room.engine(1).peer(2);
        return Peer{p->config, engine::start_handshake(room.engine(1).config(), p->config).value(), p->queue, {}, {},
                    p->recorded_generation, 0, {}, {}, p->last_heard, p->keepalive_time, 0, 0, p->established, {}};
    }();
    ASSERT_GT(before.queue.queued_bytes(), 0u);
    link.generation = 8;
    room.run(1, 1ms);
    // Compared with the silence case, the session, queue and reassembly go in the same way, but
    // both timers survive and the new generation is recorded, so the next round sees no further
    // change.
    const Peer* after = room.engine(1).peer(2);
    EXPECT_FALSE(after->established);
    EXPECT_EQ(after->recorded_generation, 8u);
    EXPECT_EQ(after->last_heard, before.last_heard);
    EXPECT_EQ(after->keepalive_time, before.keepalive_time);
    EXPECT_EQ(after->queue.queued_bytes(), 0u);
    EXPECT_EQ(after->reassembly.buffered(), 0u);
}

TEST(PathAnswers, AHandshakeFrameRefusedForGoodEndsTheRoundBeforeAnythingElse) {
    EngineRoom room({1}, {}, {2, 3});
    room.network().link(1, 2).refuse_next.push_back(PathError::failed("connection reset"));
    room.network().link(1, 3).record = true;
    room.network().deliver(1, 9, Bytes(60, 0));  // would count as received
    // The round is driven by hand because the error that pump returns is what is being tested.
    const Instant now = room.clock().advance(1ms);
    auto pumped = room.engine(1).pump(now, room.path(1));
    ASSERT_FALSE(pumped);
    EXPECT_EQ(pumped.error().kind, EngineError::Kind::Path);
    EXPECT_EQ(pumped.error().text(), "path error: path failed: connection reset");
    EXPECT_TRUE(room.network().link(1, 3).sent.empty());
    // Neither member 3's handshake, the tick of the path nor the waiting datagram was reached, so
    // handshakes come before all of these in a round. None of it is lost: the next round catches
    // up on all three.
    EXPECT_EQ(room.path(1).ticks(), 0u);
    EXPECT_EQ(room.engine(1).counters().received, 0u);
    // The next round goes on with the other members; the refused member's
    // handshake is tried again with a fresh session after the 3 s retry time
    // instead of waiting for an answer to a message that never left.
    room.run(1, 1ms);
    EXPECT_FALSE(room.last_pump_error(1));
    EXPECT_EQ(room.network().link(1, 2).accepted, 0u);
    EXPECT_EQ(room.network().link(1, 3).accepted, 1u);
    EXPECT_EQ(room.path(1).ticks(), 1u);
    EXPECT_EQ(room.engine(1).counters().received, 1u);
    room.run(28, 100ms);  // 2.9 s after the refusal
    EXPECT_EQ(room.network().link(1, 2).accepted, 0u);
    // 1 ms plus 30 rounds of 100 ms is 3.001 s after the refusal, just past the retry time.
    room.run(2, 100ms);
    EXPECT_EQ(room.network().link(1, 2).accepted, 1u);
}

// can_send decides whether a first message is made, not whether one already waiting is offered.
// The initiator keeps a deferred message for the next round, whereas a responder's answer that is
// not taken is discarded.
TEST(PathAnswers, AWaitingHandshakeMessageIsOfferedEvenWhenThePathSaysItCannotSend) {
    EngineRoom room({1}, {}, {2});
    Link& link = room.network().link(1, 2);
    link.can_send = false;
    room.run(3, 1ms);
    EXPECT_EQ(link.accepted + link.refused, 0u);  // no message is made while it cannot send
    link.can_send = true;
    link.refuse_next.push_back(PathError::no_path(2));
    room.run(1, 1ms);
    EXPECT_EQ(room.engine(1).counters().queue_deferred, 1u);
    link.can_send = false;
    room.run(1, 1ms);
    EXPECT_EQ(link.accepted, 1u);
    EXPECT_EQ(room.engine(1).counters().sent, 1u);
}

// A frame the path cannot take yet keeps the time it was first queued: a path
// that answers NoPath round after round must not keep it alive forever.
TEST(PathAnswers, FramesDeferredEveryRoundStillAgeOutAfterThirtyMilliseconds) {
    EngineRoom room({1, 2, 3});
    ASSERT_TRUE(room.establish());
    for (std::uint64_t to : {2, 3}) room.network().link(1, to).refuse_all = PathError::no_path(to);
    // A broadcast is queued once per established member, so these two frames become four queue
    // entries, two for each of members 2 and 3.
    room.device(1).feed(tagged_frame(BROADCAST_MAC, room.mac(1), 60, 1));
    room.device(1).feed(tagged_frame(BROADCAST_MAC, room.mac(1), 60, 2));
    const auto before = room.engine(1).counters();
    room.run(30, 1ms);  // queued in the first of these rounds, 29 ms old in the last
    auto c = room.engine(1).counters();
    // Two frames wait per member but only one deferral is counted per round, so the first frame
    // that is put off ends the attempt for that member.
    EXPECT_EQ(c.queue_deferred - before.queue_deferred, 2u * 30);  // one per member and round
    EXPECT_EQ(*room.engine(1).queued_bytes(2), 2u * 154);
    EXPECT_EQ(c.dropped_expired, before.dropped_expired);
    // The frames are now 30 ms old and all four expire. The deferral count stays at 60, which
    // shows that they are aged out before the path is asked again.
    room.run(1, 1ms);
    c = room.engine(1).counters();
    EXPECT_EQ(*room.engine(1).queued_bytes(2), 0u);
    EXPECT_EQ(*room.engine(1).queued_bytes(3), 0u);
    EXPECT_EQ(c.dropped_expired - before.dropped_expired, 4u);
    EXPECT_EQ(c.queue_deferred - before.queue_deferred, 2u * 30);
}

// A final refusal costs only the frame it was given for. The second frame uses the same session
// and the same link and must arrive intact, while the first is counted under dropped_expired.
TEST(PathAnswers, AFrameRefusedForGoodIsDroppedAndTheNextOneStillLeaves) {
    EngineRoom room({1, 2});
    ASSERT_TRUE(room.establish());
    room.network().link(1, 2).refuse_next.push_back(PathError::failed("oversized"));
    room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), 60, 1));
    room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), 60, 2));
    room.run(2, 1ms);
    const auto injected = room.device(2).take_injected();
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(intact_tag(injected[0]), 2u);
    EXPECT_EQ(room.engine(1).counters().dropped_expired, 1u);
}

// A path that is only full for the large frames it holds back still takes
// the small ones queued behind them (a game's ticks beside a transfer); one
// that is not ready takes nothing, and the flush stops at its first refusal.
TEST(PathAnswers, SmallFramesPassLargeOnesOnlyAPathThatIsFullHoldsBack) {
    struct Case {
        const char* name;
        PathError refusal;
        std::vector<std::uint64_t> first;  // tags injected while large frames are refused
        std::vector<std::uint64_t> then;   // once the path takes them all
    };
    const Case cases[] = {
        {"full", PathError::busy("the send queue to peer 2 is full"), {2, 4}, {1, 3}},
        {"not ready", PathError::not_ready("no QUIC connection to peer 2 yet"), {}, {1, 2, 3, 4}},
    };
    const std::size_t large = SMALL_FRAME_SIZE;  // sealed, 94 bytes more than the limit
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRoom room({1, 2});
        ASSERT_TRUE(room.establish());
        Link& link = room.network().link(1, 2);
        link.refuse_longer = {SMALL_FRAME_SIZE, c.refusal};
        const auto before = room.engine(1).counters();
        room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), large, 1));
        room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), 60, 2));
        room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), large, 3));
        room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), SMALL_FRAME_SIZE - 94, 4));
        room.run(1, 1ms);
        EXPECT_EQ(room.engine(1).counters().queue_deferred - before.queue_deferred, 1u);
        auto injected_tags = [&] {
            std::vector<std::uint64_t> tags;
            for (const Bytes& frame : room.device(2).take_injected()) tags.push_back(intact_tag(frame).value_or(0));
            return tags;
        };
        room.run(1, 1ms);
        EXPECT_EQ(injected_tags(), c.first);

        link.refuse_longer.reset();
        room.run(2, 1ms);
        EXPECT_EQ(injected_tags(), c.then);
        const auto after = room.engine(1).counters();
        EXPECT_EQ(after.sent - before.sent, 4u);
        EXPECT_EQ(after.dropped_expired, before.dropped_expired);
    }
}

// What a member's loop may sleep until: the engine names the instant its
// next timed work is due, or `now` while work waits for the path.
TEST(NextDeadline, NamesEachMembersNextTimedWorkOrNowWhileWorkWaitsForThePath) {
    {
        EngineRoom room({1}, {}, {2});  // an initiator nobody answers
        Link& link = room.network().link(1, 2);
        link.can_send = false;
        room.round();
        EXPECT_EQ(room.engine(1).next_deadline(room.clock().now()), room.clock().now());
        link.can_send = true;
        room.round();
        const Instant sent = room.clock().now();
        room.clock().advance(1s);
        EXPECT_EQ(room.engine(1).next_deadline(room.clock().now()), sent + HANDSHAKE_RETRY);
    }
    {
        EngineRoom room({2}, {}, {1});  // a responder waits for message 1
        room.round();
        EXPECT_EQ(room.engine(2).next_deadline(room.clock().now()), std::nullopt);
    }
    EngineRoom room({1, 2});
    ASSERT_TRUE(room.establish());
    const Instant up = room.clock().now();
    room.clock().advance(500ms);
    const Instant now = room.clock().now();
    for (std::uint64_t id : {1u, 2u}) {
        const auto due = room.engine(id).next_deadline(now);
        ASSERT_TRUE(due) << id;
        EXPECT_GT(*due, now) << id;
        EXPECT_LE(*due, up + KEEPALIVE_INTERVAL) << id;
    }
    // The second piece of a cut frame is lost: the first waits in reassembly
    // until its time limit, long before the next keepalive.
    Link& to_2 = room.network().link(1, 2);
    std::size_t seen = 0;
    to_2.tamper = [&](Bytes& datagram) {
        if (++seen == 2) datagram.back() ^= 0xff;
    };
    room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), 1200, 3));
    room.round();
    EXPECT_EQ(room.engine(2).next_deadline(now), now + fragment::REASSEMBLY_TIME_LIMIT);
    // A frame the path defers is offered again in the next round.
    to_2.tamper = nullptr;
    to_2.refuse_all = PathError::not_ready("warming up");
    room.device(1).feed(tagged_frame(room.mac(2), room.mac(1), 64, 4));
    room.round();
    EXPECT_EQ(room.engine(1).next_deadline(now), now);
}

// A loop that comes round only at the deadlines the engines name keeps an
// idle pair up on its keepalives, each on time, in a few rounds a second.
TEST(NextDeadline, RoundsOnlyAtTheNamedDeadlinesKeepAnIdlePairUpWithKeepalivesOnTime) {
    EngineRoom room({1, 2});
    ASSERT_TRUE(room.establish());
    Link& to_2 = room.network().link(1, 2);
    Link& to_1 = room.network().link(2, 1);
    to_2.record = to_1.record = true;
    const Instant start = room.clock().now();
    std::size_t rounds = 0;
    std::vector<Duration> keepalives_at;
    while (room.clock().now() - start < 20s && rounds < 1000) {
        const Instant now = room.clock().now();
        std::optional<Instant> due;
        for (std::uint64_t id : {1u, 2u}) {
            const auto at = room.engine(id).next_deadline(now);
            if (at && (!due || *at < *due)) due = at;
        }
        ASSERT_TRUE(due);
        ASSERT_GT(*due, now) << "a deadline due already would spin the loop";
        room.clock().advance(*due - now);
        const std::size_t before = count_of(to_2, wire::MessageType::Keepalive);
        room.round();
        ++rounds;
        if (count_of(to_2, wire::MessageType::Keepalive) > before) keepalives_at.push_back(room.clock().now() - start);
    }
    EXPECT_LE(rounds, 25u);
    ASSERT_EQ(keepalives_at.size(), 10u);
    for (std::size_t i = 0; i < keepalives_at.size(); ++i)
        EXPECT_EQ(keepalives_at[i], static_cast<int>(i + 1) * KEEPALIVE_INTERVAL) << i;
    EXPECT_EQ(count_of(to_1, wire::MessageType::Keepalive), 10u);
    for (std::uint64_t id : {1u, 2u}) {
        EXPECT_EQ(room.engine(id).counters().rekeys, 0u) << id;
        EXPECT_TRUE(room.engine(id).is_ready()) << id;
    }
}

}  // namespace
}  // namespace korvitane::test
