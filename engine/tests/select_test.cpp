// The selector's dispatch, probes, round-trip samples, losses and the
// dead-path rule, over in-memory paths on a hand-moved clock.
#include <algorithm>

#include <gtest/gtest.h>

#include "engine/src/path/select.hpp"
#include "engine/tests/support/borrowed_path.hpp"
#include "engine/tests/support/manual_clock.hpp"
#include "engine/tests/support/memory_network.hpp"

namespace korvitane::select {
namespace {

using namespace std::chrono_literals;
using test::Link;
using test::ManualClock;
using test::MemoryNetwork;
using test::MemoryPath;
using Borrowed = test::BorrowedPath;

constexpr std::uint64_t ME = 1;
constexpr std::uint64_t PEER = 2;
const std::string RELAY_NAME = "relay:192.0.2.1:443";

Bytes word(const std::array<std::uint8_t, PROBE_WORD_LEN>& w) { return Bytes(w.begin(), w.end()); }
Bytes with_sequence(const std::array<std::uint8_t, PROBE_WORD_LEN>& w, std::uint64_t sequence) {
    Bytes b = word(w);
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(sequence >> (8 * i)));
    return b;
}
// Member ME's entries over a probing direct network and a relay network.
std::vector<PathEntry> direct_and_relay(MemoryNetwork& d, MemoryNetwork& r) {
    std::vector<PathEntry> list;
    list.push_back({"direct", std::make_unique<Borrowed>(d.path(ME), true), false});
    list.push_back({RELAY_NAME, std::make_unique<Borrowed>(r.path(ME), false), true});
    return list;
}
// The start of an overlay frame: magic, version 2.
const Bytes DATA{'K', 'V', 2, 1, 0, 0, 0, 0, 0, 0, 0, 9};

// Member ME's selector over a direct and a relay network; the test plays the
// peer by hand on the same networks.
struct SelectorFixture : ::testing::Test {
    // The order of these fields matters. The networks are given a pointer to the clock, and the
    // selector's initializer calls entries(), which uses both networks, so each must be declared
    // before what uses it; the selector is also destroyed first.
    ManualClock clock;
    MemoryNetwork direct{&clock, 7};
    MemoryNetwork relay{&clock, 8};
    PathSelector selector{entries(), clock.now()};

    // The flag given to Borrowed tells the selector whether to probe that path, and the last field
    // marks a relay. The tests go on using the same paths through the networks, to set estimates
    // or losses behind the selector's back.
    std::vector<PathEntry> entries() {
        std::vector<PathEntry> list;
        list.push_back({"direct", std::make_unique<Borrowed>(direct.path(ME), true), false});
        list.push_back({RELAY_NAME, std::make_unique<Borrowed>(relay.path(ME), false), true});
        return list;
    }
    Link& out(MemoryNetwork& n) { return n.link(ME, PEER); }
    Link& back(MemoryNetwork& n) { return n.link(PEER, ME); }
    // Time moves before the tick. step(0ms) therefore ticks at the current instant, which files
    // what a drain just received without ageing anything.
    Instant step(Duration d) {
        const Instant now = clock.advance(d);
        selector.tick(now);
        return now;
    }
    // Everything the selector hands up in one engine-like drain.
    std::vector<std::pair<std::uint64_t, Bytes>> drain() {
        std::vector<std::pair<std::uint64_t, Bytes>> got;
        // A fixed number of calls, because recv also returns nothing when it has consumed a probe
        // word; stopping at the first empty result would leave later frames unread.
        for (int i = 0; i < 64; ++i)
            if (auto f = selector.recv()) got.push_back(std::move(*f));
        return got;
    }
    // What the peer has received over one network (probes answered by hand).
    std::vector<Bytes> peer_inbox(MemoryNetwork& n) {
        std::vector<Bytes> got;
        for (int i = 0; i < 64; ++i)
            if (auto f = n.path(PEER).recv()) got.push_back(std::move(f->second));
        return got;
    }
    // The peer answers every probe waiting for it, echoing as told.
    std::size_t peer_answers(MemoryNetwork& n, bool echo) {
        std::size_t answered = 0;
        for (const Bytes& f : peer_inbox(n)) {
            if (f.size() < PROBE_WORD_LEN || !std::equal(PROBE_WORD.begin(), PROBE_WORD.end(), f.begin())) continue;
            Bytes answer = word(ANSWER_WORD);
            // Echoing copies whatever followed the word, here the sequence number. Without it the
            // answer is the bare word, which cannot say which probe it belongs to.
            if (echo) answer.insert(answer.end(), f.begin() + PROBE_WORD_LEN, f.end());
            (void)n.path(PEER).send(ME, answer);
            ++answered;
        }
        return answered;
    }
};

// ---- dispatch ----

TEST_F(SelectorFixture, ARefusingActivePathFallsBackAndTheNextFrameStaysThere) {
    out(direct).refuse_next.push_back(PathError::not_ready("handshaking"));
    ASSERT_TRUE(selector.send(PEER, DATA).has_value());
    EXPECT_EQ(selector.active(), 1u);
    EXPECT_EQ(selector.counters().refused_sends, 1u);
    EXPECT_EQ(out(relay).accepted, 1u);
    ASSERT_TRUE(selector.send(PEER, DATA).has_value());
    EXPECT_EQ(out(relay).accepted, 2u);
    EXPECT_EQ(out(direct).refused, 1u);  // not asked again
    EXPECT_EQ(selector.counters().refused_sends, 1u);
    EXPECT_EQ(selector.last_peer(), PEER);
    EXPECT_TRUE(selector.evaluator(PEER).history().empty());
    EXPECT_EQ(selector.evaluator(PEER).evaluator_active(), 0u);
    EXPECT_FALSE(selector.last_reason().has_value());
}

TEST_F(SelectorFixture, SendOutcomes) {
    struct Case {
        std::string name;
        std::optional<PathError> direct_says, relay_says;
        std::optional<std::string> error;  // the text of the send's failure
        std::size_t active_after;
        std::uint64_t refused_sends;
    };
    const std::vector<Case> cases{
        {"both refuse", PathError::not_ready("x"), PathError::no_path(PEER),
         "path is not ready: no path could carry the frame", 0, 1},
        {"no path falls back too", PathError::no_path(PEER), std::nullopt, std::nullopt, 1, 1},
        {"a failure is final", PathError::failed("closed"), std::nullopt, "path failed: closed", 0, 0},
        {"a failing fallback is passed over", PathError::not_ready("x"), PathError::failed("gone"),
         "path is not ready: no path could carry the frame", 0, 1},
        {"a full queue is back-pressure, not a dead path", PathError::busy("the send queue to peer 2 is full"),
         std::nullopt, "path is not ready: the send queue to peer 2 is full", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        MemoryNetwork d(&clock), r(&clock);
        PathSelector s(direct_and_relay(d, r), clock.now());
        if (c.direct_says) d.link(ME, PEER).refuse_next.push_back(*c.direct_says);
        if (c.relay_says) r.link(ME, PEER).refuse_next.push_back(*c.relay_says);
        auto sent = s.send(PEER, DATA);
        EXPECT_EQ(sent.has_value(), !c.error.has_value());
        if (!sent && c.error) {
            EXPECT_EQ(sent.error().text(), *c.error);
        }
        EXPECT_EQ(s.active(), c.active_after);
        EXPECT_EQ(s.counters().refused_sends, c.refused_sends);
        if (c.direct_says && (c.direct_says->kind == PathError::Kind::Failed || c.direct_says->full)) {
            EXPECT_EQ(r.link(ME, PEER).refused + r.link(ME, PEER).accepted, 0u);  // never asked
        }
    }
}

// Each member keeps its own path; the room's one-line path is the one most
// members are on, a tie going to the relay.
TEST(PathSelectorMembers, EachMemberHasItsOwnPathAndTheRoomShowsTheMost) {
    struct Case {
        std::vector<std::uint64_t> members, refused_direct;
        std::size_t room_path;
    };
    const std::vector<Case> cases{
        {{}, {}, 0},
        {{2, 3, 4}, {}, 0},
        {{2, 3, 4}, {3}, 0},
        {{2, 3}, {3}, 1},
        {{2, 3, 4}, {2, 4}, 1},
        {{2, 3, 4}, {2, 3, 4}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.refused_direct) + " of " + ::testing::PrintToString(c.members));
        ManualClock clock;
        MemoryNetwork d(&clock), r(&clock);
        PathSelector s(direct_and_relay(d, r), clock.now());
        for (std::uint64_t m : c.refused_direct) d.link(ME, m).refuse_all = PathError::not_ready("gone");
        for (std::uint64_t m : c.members) ASSERT_TRUE(s.send(m, DATA).has_value());
        EXPECT_EQ(s.members(), c.members);
        for (std::uint64_t m : c.members) {
            const bool refused = std::ranges::find(c.refused_direct, m) != c.refused_direct.end();
            EXPECT_EQ(s.active(m), refused ? 1u : 0u) << m;
            // The next frame stays on the member's own path.
            ASSERT_TRUE(s.send(m, DATA).has_value());
            EXPECT_EQ((refused ? r : d).link(ME, m).accepted, 2u) << m;
        }
        EXPECT_EQ(s.active(), c.room_path);
        EXPECT_EQ(s.counters().refused_sends, c.refused_direct.size());
    }
}

TEST(PathSelectorEmpty, SendsNothingReceivesNothingReachesNobody) {
    PathSelector empty({}, Instant{});
    auto sent = empty.send(5, DATA);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text(), "no path to peer 5");
    EXPECT_FALSE(empty.recv().has_value());
    EXPECT_FALSE(empty.can_send(5));
    EXPECT_EQ(empty.take_undelivered(), 0u);
    // Past the five-second period, so an evaluation is due with no windows to look at.
    empty.tick(Instant{} + 10s);
    EXPECT_TRUE(empty.snapshot().empty());
    EXPECT_FALSE(empty.connection_generation(5).has_value());
    EXPECT_FALSE(empty.rtt_ms().has_value());
    EXPECT_TRUE(empty.carries_probes());
}

TEST_F(SelectorFixture, CanSendAsksEveryPathAndUndeliveredIsSummed) {
    out(direct).can_send = false;
    out(relay).can_send = false;
    EXPECT_FALSE(selector.can_send(PEER));
    // One willing path is enough, even though it is not the active one, because send would fall
    // back to it.
    out(relay).can_send = true;
    EXPECT_TRUE(selector.can_send(PEER));

    // The frames below go straight to the paths, past the selector, which learns of the losses
    // only by asking. take_undelivered adds 2 and 1 and leaves nothing behind, so a second call
    // gives 0.
    out(direct).lose_next = 2;
    out(relay).lose_next = 1;
    (void)direct.path(ME).send(PEER, DATA);
    (void)direct.path(ME).send(PEER, DATA);
    (void)relay.path(ME).send(PEER, DATA);
    EXPECT_EQ(selector.take_undelivered(), 3u);
    EXPECT_EQ(selector.take_undelivered(), 0u);

    selector.close();
    EXPECT_TRUE(direct.path(ME).closed());
    EXPECT_TRUE(relay.path(ME).closed());
}

// ---- receiving and answering probes ----

TEST_F(SelectorFixture, ProbeWordsAreAnsweredOrCountedAndNeverHandedUp) {
    struct Case {
        std::string name;
        Bytes frame;
        std::optional<Bytes> answer;  // what goes back over the same path
        bool handed_up;
        std::uint64_t answers_counted;
        bool heard;
    };
    const std::vector<Case> cases{
        // A probe proves only the way in; an answer proves the way out too.
        {"bare probe", word(PROBE_WORD), word(ANSWER_WORD), false, 0, false},
        {"numbered probe is echoed", with_sequence(PROBE_WORD, 0x0102030405060708),
         with_sequence(ANSWER_WORD, 0x0102030405060708), false, 0, false},
        {"probe with a short tail answers bare", Bytes{'K', 'V', 'P', 'R', 'O', 'B', 'E', '1', 9, 9},
         word(ANSWER_WORD), false, 0, false},
        {"12-byte answer", Bytes{'K', 'V', 'P', 'R', 'O', 'B', 'E', '2', 1, 2, 3, 4}, std::nullopt, false, 1, true},
        {"bare answer", word(ANSWER_WORD), std::nullopt, false, 1, true},
        {"seven bytes of the word are data", Bytes{'K', 'V', 'P', 'R', 'O', 'B', 'E'}, std::nullopt, true, 0, true},
        {"overlay frame", DATA, std::nullopt, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        MemoryNetwork d(&clock), r(&clock);
        d.link(ME, 7).record = true;
        PathSelector s(direct_and_relay(d, r), clock.now());
        ASSERT_TRUE(s.send(7, DATA).has_value());  // the selector tracks members it has sent to
        d.link(ME, 7).sent.clear();

        d.deliver(ME, 7, c.frame);
        auto got = s.recv();
        EXPECT_EQ(got.has_value(), c.handed_up);
        if (got) {
            EXPECT_EQ(*got, (std::pair<std::uint64_t, Bytes>{7, c.frame}));
        }
        EXPECT_EQ(s.last_peer(), 7u);
        EXPECT_EQ(d.link(ME, 7).sent, c.answer ? std::vector<Bytes>{*c.answer} : std::vector<Bytes>{});
        EXPECT_EQ(s.counters().probes_answered, c.answers_counted);
        const Instant now = clock.advance(10ms);
        s.tick(now);
        EXPECT_EQ(s.last_heard(7, 0), c.heard ? std::optional<Instant>(now) : std::nullopt);
    }
}

// Member ids on a relay are the frame's own word: a member the engine never
// sent to gets its probes answered and its frames handed up, and no state.
TEST_F(SelectorFixture, WhatArrivesFromAStrangerLeavesNoState) {
    out(relay).record = true;
    relay.deliver(ME, 9, DATA);
    relay.deliver(ME, 9, with_sequence(ANSWER_WORD, 1));
    EXPECT_EQ(drain().size(), 1u);
    for (int i = 0; i < 5; ++i) step(100ms);
    EXPECT_TRUE(selector.members().empty());
    EXPECT_EQ(selector.counters().probes_sent, 0u);
    EXPECT_EQ(selector.active(), 0u);
}

TEST_F(SelectorFixture, ReceivesFromTheFirstPathFirstAndOneFrameACall) {
    relay.deliver(ME, PEER, Bytes{'r'});
    direct.deliver(ME, PEER, word(PROBE_WORD));
    direct.deliver(ME, PEER, Bytes{'d'});
    out(direct).record = true;
    // The probe is answered on the way and does not end the call: a loop
    // that sleeps after the first nothing would leave 'd' waiting.
    EXPECT_EQ(selector.recv()->second, Bytes{'d'});
    EXPECT_EQ(out(direct).sent, std::vector<Bytes>{word(ANSWER_WORD)});
    EXPECT_EQ(selector.recv()->second, Bytes{'r'});
    EXPECT_FALSE(selector.recv().has_value());
}

// ---- probes, samples, losses ----

TEST_F(SelectorFixture, NothingIsProbedBeforeTheFirstFrame) {
    out(direct).record = true;
    // Three seconds of ticks, far more than the 250 ms between probes. Until a frame is sent or
    // received there is no last peer to address a probe to.
    for (int i = 0; i < 10; ++i) step(300ms);
    EXPECT_EQ(selector.counters().probes_sent, 0u);
    EXPECT_TRUE(out(direct).sent.empty());
}

TEST_F(SelectorFixture, ProbesGoEveryIntervalOverProbingPathsOnly) {
    out(direct).record = true;
    out(relay).record = true;
    ASSERT_TRUE(selector.send(PEER, DATA).has_value());
    out(direct).sent.clear();
    step(1ms);
    for (int i = 0; i < 9; ++i) step(10ms);  // 90 ms after the first: not yet
    EXPECT_EQ(selector.counters().probes_sent, 1u);
    step(10ms);
    EXPECT_EQ(selector.counters().probes_sent, 2u);
    EXPECT_EQ(out(direct).sent, (std::vector<Bytes>{with_sequence(PROBE_WORD, 1), with_sequence(PROBE_WORD, 2)}));
    EXPECT_TRUE(out(relay).sent.empty());
    EXPECT_EQ(selector.outstanding(PEER, 0), 2u);

    // A refused probe records nothing and is tried again at the next tick.
    out(direct).refuse_next.push_back(PathError::not_ready("x"));
    step(PROBE_INTERVAL);
    EXPECT_EQ(selector.counters().probes_sent, 2u);
    step(1ms);
    EXPECT_EQ(selector.counters().probes_sent, 3u);
    EXPECT_EQ(out(direct).sent.back(), with_sequence(PROBE_WORD, 3));
}

TEST_F(SelectorFixture, AnAnswerGivesTheRoundTripAndTheRelayIsSampledFromItsEstimate) {
    relay.path(ME).set_rtt_ms(80.0);
    ASSERT_TRUE(selector.send(PEER, DATA).has_value());
    step(1ms);  // probe 1 out
    clock.advance(42ms);
    ASSERT_EQ(peer_answers(direct, true), 1u);
    drain();
    step(0ms);
    EXPECT_EQ(selector.probe_rtt(PEER, 0), 42.0);
    EXPECT_EQ(selector.rtt_source(PEER, 0), RttSource::Probe);
    EXPECT_EQ(selector.transport_rtt(PEER, 1), 80.0);
    EXPECT_EQ(selector.rtt_source(PEER, 1), RttSource::Transport);
    EXPECT_EQ(selector.outstanding(PEER, 0), 0u);

    // The relay's estimate is read every 250 ms, not more often.
    const PathWindow& relay_window = selector.evaluator(PEER).windows()[1];
    const auto relay_samples = [&] { return relay_window.samples.size(); };
    EXPECT_EQ(relay_samples(), 1u);
    for (int i = 0; i < 40 && relay_samples() < 2; ++i) step(10ms);
    ASSERT_EQ(relay_samples(), 2u);
    const Duration apart = *relay_window.last_sample_at - *relay_window.first_sample_at;
    EXPECT_GE(apart, 250ms);
    EXPECT_LT(apart, 260ms);
    // Without an estimate it adds nothing and is asked again next tick.
    relay.path(ME).set_rtt_ms(std::nullopt);
    for (int i = 0; i < 30; ++i) step(10ms);
    EXPECT_EQ(relay_samples(), 2u);
    relay.path(ME).set_rtt_ms(95.0);
    step(1ms);
    EXPECT_EQ(relay_samples(), 3u);
    EXPECT_EQ(selector.evaluator(PEER).windows()[1].samples.back(), 95.0);
}

TEST_F(SelectorFixture, LossTimeoutFollowsTheLastProbeSample) {
    struct Case {
        std::optional<Duration> rtt;  // the sample taken first, if any
        Duration timeout;
    };
    const std::vector<Case> cases{
        {std::chrono::microseconds(300600), 851ms},
        {200ms, 750ms},
        {std::nullopt, 750ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout.count());
        ManualClock clock;
        MemoryNetwork d(&clock), r(&clock);
        std::vector<PathEntry> list;
        list.push_back({"direct", std::make_unique<Borrowed>(d.path(ME), true), false});
        PathSelector s(std::move(list), clock.now());
        ASSERT_TRUE(s.send(PEER, DATA).has_value());
        const Instant t0 = clock.now();
        s.tick(t0);  // probe 1
        Instant subject = t0;  // when the probe that is to time out went out
        if (c.rtt) {
            const Instant answered = clock.advance(*c.rtt);
            d.deliver(ME, PEER, with_sequence(ANSWER_WORD, 1));
            (void)s.recv();
            s.tick(answered);  // a sample, and probe 2 if 250 ms have passed
            if (s.outstanding(PEER, 0) == 1) {
                subject = answered;
            } else {
                subject = t0 + 250ms;
                s.tick(clock.advance(subject - answered));
            }
        }
        ASSERT_EQ(s.outstanding(PEER, 0), 1u);
        // One tick just before the timeout (it sends another probe, which is younger).
        s.tick(clock.advance(subject + c.timeout - 1ns - clock.now()));
        EXPECT_EQ(s.evaluator(PEER).windows()[0].lost, 0u);
        s.tick(clock.advance(1ns));
        EXPECT_EQ(s.evaluator(PEER).windows()[0].lost, 1u);
        EXPECT_FALSE(s.probe_rtt(PEER, 0).has_value());
    }
}

// One probe lost in the network: a numbered answer still pairs with its own
// probe, so the samples stay true and the lost probe is counted.
TEST_F(SelectorFixture, ALostProbeNeitherShiftsLaterSamplesNorGoesUncounted) {
    ASSERT_TRUE(selector.send(PEER, DATA).has_value());
    out(direct).lose_next = 1;
    step(1ms);  // probe 1, lost
    ASSERT_EQ(peer_answers(direct, true), 0u);
    std::vector<double> samples;
    for (int round = 0; round < 3; ++round) {
        step(250ms);  // the next probe
        clock.advance(30ms);
        ASSERT_EQ(peer_answers(direct, true), 1u);
        drain();
        step(0ms);
        samples.push_back(*selector.probe_rtt(PEER, 0));
    }
    EXPECT_EQ(samples, (std::vector<double>{30, 30, 30}));
    EXPECT_EQ(selector.evaluator(PEER).windows()[0].lost, 1u);
    EXPECT_EQ(selector.outstanding(PEER, 0), 0u);
}

// A peer that answers without the number: the oldest outstanding probe is
// taken, one sample per tick, and the leftover probe times out.
TEST_F(SelectorFixture, BareAnswersPairWithTheOldestOutstandingProbe) {
    ASSERT_TRUE(selector.send(PEER, DATA).has_value());
    step(1ms);
    step(250ms);
    ASSERT_EQ(peer_answers(direct, false), 2u);
    drain();
    step(0ms);
    EXPECT_EQ(selector.counters().probes_answered, 2u);
    EXPECT_EQ(selector.probe_rtt(PEER, 0), 250.0);
    EXPECT_EQ(selector.outstanding(PEER, 0), 1u);
    EXPECT_EQ(selector.evaluator(PEER).windows()[0].samples.size(), 1u);
    // 250 x 2 + 250 = 750 ms after the second probe, with no answer: lost.
    for (int i = 0; i < 80 && selector.evaluator(PEER).windows()[0].lost == 0; ++i) step(10ms);
    EXPECT_EQ(selector.evaluator(PEER).windows()[0].lost, 1u);
    EXPECT_FALSE(selector.probe_rtt(PEER, 0).has_value());
}

TEST_F(SelectorFixture, TwoNumberedAnswersInOneTickGiveTwoSamples) {
    ASSERT_TRUE(selector.send(PEER, DATA).has_value());
    step(1ms);
    step(250ms);
    clock.advance(20ms);
    ASSERT_EQ(peer_answers(direct, true), 2u);
    drain();
    step(0ms);
    EXPECT_EQ(selector.evaluator(PEER).windows()[0].samples, (std::vector<double>{270, 20}));
    EXPECT_EQ(selector.outstanding(PEER, 0), 0u);
}

// ---- the dead-path rule ----

TEST_F(SelectorFixture, ASilentActivePathIsLeftForTheOneHeardLast) {
    ASSERT_TRUE(selector.force_path(RELAY_NAME));
    ASSERT_TRUE(selector.send(PEER, DATA).has_value());
    relay.deliver(ME, PEER, DATA);
    drain();
    step(10ms);
    // Both silent, then only the direct path speaks.
    for (int i = 0; i < 10; ++i) {
        step(100ms);
        EXPECT_EQ(selector.active(), 1u);
    }
    EXPECT_EQ(selector.counters().dead_path_switches, 0u);  // nobody else was heard
    direct.deliver(ME, PEER, DATA);
    drain();
    step(10ms);
    EXPECT_EQ(selector.active(), 0u);
    EXPECT_EQ(selector.counters().dead_path_switches, 1u);
    EXPECT_TRUE(selector.evaluator(PEER).history().empty());
    EXPECT_FALSE(selector.last_reason().has_value());
}

TEST_F(SelectorFixture, AnActivePathHeardWithinASecondStays) {
    ASSERT_TRUE(selector.send(PEER, DATA).has_value());
    direct.deliver(ME, PEER, DATA);
    relay.deliver(ME, PEER, DATA);
    drain();
    step(10ms);
    step(999ms);
    EXPECT_EQ(selector.active(), 0u);
    relay.deliver(ME, PEER, DATA);
    drain();
    step(1ms);  // the direct path was heard exactly 1 s ago: it is dead
    EXPECT_EQ(selector.active(), 1u);
}

// Frames accepted after the path was last heard are counted once it is found
// silent, and every frame it takes while silent; a path never heard yet and
// a path heard again count nothing.
TEST_F(SelectorFixture, FramesSentIntoASilentPathAreCounted) {
    ASSERT_TRUE(selector.send(PEER, DATA).has_value());  // before anything was heard
    step(10ms);
    for (int i = 0; i < 5; ++i) step(100ms);
    EXPECT_EQ(selector.counters().sent_to_silent_path, 0u);
    direct.deliver(ME, PEER, DATA);
    drain();
    step(10ms);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(selector.send(PEER, DATA).has_value());
    step(999ms);
    EXPECT_EQ(selector.counters().sent_to_silent_path, 0u);
    step(1ms);
    EXPECT_EQ(selector.counters().sent_to_silent_path, 3u);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(selector.send(PEER, DATA).has_value());
    step(10ms);
    EXPECT_EQ(selector.counters().sent_to_silent_path, 5u);
    direct.deliver(ME, PEER, word(ANSWER_WORD));
    drain();
    ASSERT_TRUE(selector.send(PEER, DATA).has_value());
    step(10ms);
    ASSERT_TRUE(selector.send(PEER, DATA).has_value());
    step(10ms);
    EXPECT_EQ(selector.counters().sent_to_silent_path, 5u);
    EXPECT_EQ(selector.active(), 0u);  // nothing else was alive to go to
}

TEST(PathSelectorDeadPath, BetweenEqualInstantsTheHigherIndexWins) {
    ManualClock clock;
    MemoryNetwork a(&clock), b(&clock), c(&clock);
    std::vector<PathEntry> list;
    list.push_back({"a", std::make_unique<Borrowed>(a.path(ME), false), false});
    list.push_back({"b", std::make_unique<Borrowed>(b.path(ME), false), true});
    list.push_back({"c", std::make_unique<Borrowed>(c.path(ME), false), true});
    PathSelector s(std::move(list), clock.now());
    ASSERT_TRUE(s.send(PEER, DATA).has_value());
    b.deliver(ME, PEER, DATA);
    c.deliver(ME, PEER, DATA);
    while (s.recv()) {
    }
    s.tick(clock.advance(10ms));
    EXPECT_EQ(s.active(), 2u);
}

// ---- the tool's view ----

TEST_F(SelectorFixture, SnapshotShowsTimesScoresAndSources) {
    EXPECT_EQ(selector.snapshot(), (std::vector<PathSnapshot>{{std::nullopt, std::nullopt, "direct", 0},
                                                              {std::nullopt, std::nullopt, RELAY_NAME, 0}}));
    relay.path(ME).set_rtt_ms(80.0);
    ASSERT_TRUE(selector.send(PEER, DATA).has_value());
    step(1ms);
    clock.advance(40ms);
    peer_answers(direct, true);
    drain();
    step(0ms);
    // Open windows score their samples so far.
    EXPECT_EQ(selector.snapshot(),
              (std::vector<PathSnapshot>{{40.0, 40.0, "direct", 1}, {80.0, 80.0, RELAY_NAME, 2}}));

    // After an evaluation the kept statistics give the score, not the rtt:
    // answers for some 4.4 s, then silence up to the evaluation at 5 s.
    for (int i = 0; i < 16; ++i) {
        step(250ms);
        clock.advance(i % 2 == 0 ? 10ms : 30ms);
        peer_answers(direct, true);
        drain();
        step(0ms);
    }
    ASSERT_FALSE(selector.evaluator(PEER).windows()[0].last_stats.has_value());
    for (int i = 0; i < 100 && !selector.evaluator(PEER).windows()[0].last_stats; ++i) step(10ms);
    const auto* w = selector.evaluator(PEER).window_named("direct");
    ASSERT_TRUE(w->last_stats.has_value());
    ASSERT_TRUE(w->samples.empty());
    const auto snap = selector.snapshot();
    EXPECT_EQ(snap[0].score, w->last_stats->score());
    EXPECT_NE(snap[0].score, snap[0].rtt);
}

TEST_F(SelectorFixture, ForcePathMatchesNamesExactly) {
    EXPECT_EQ(selector.path_names(), (std::vector<std::string>{"direct", RELAY_NAME}));
    EXPECT_FALSE(selector.force_path("Direct"));
    EXPECT_EQ(selector.active(), 0u);
    EXPECT_TRUE(selector.force_path(RELAY_NAME));
    EXPECT_EQ(selector.active(), 1u);
    EXPECT_EQ(selector.evaluator(PEER).evaluator_active(), 0u);
    EXPECT_EQ(selector.counters().score_switches, 0u);
}

}  // namespace
}  // namespace korvitane::select

namespace korvitane::select {
namespace {

TEST_F(SelectorFixture, APinnedPathHoldsThroughRefusalsSilenceAndAnotherPathsVoice) {
    ASSERT_FALSE(selector.pin_path("Relay"));
    EXPECT_FALSE(selector.pinned());
    ASSERT_TRUE(selector.pin_path(RELAY_NAME));
    out(relay).refuse_next.push_back(PathError::not_ready("registering"));
    auto sent = selector.send(PEER, DATA);
    ASSERT_FALSE(sent.has_value());
    // The pinned path's own refusal is passed up, instead of the general text given when a
    // fallback has been tried.
    EXPECT_EQ(sent.error().text(), "path is not ready: registering");
    EXPECT_EQ(out(direct).accepted + out(direct).refused, 0u);  // no fallback
    out(relay).can_send = false;
    EXPECT_FALSE(selector.can_send(PEER));  // the direct path could, but it is not the pinned one

    // Only the direct path is heard for well past an evaluation.
    for (int i = 0; i < 80; ++i) {
        // Eight seconds in all: far beyond one second of silence and past the evaluation at 5 s.
        // The relay is never heard here, so without the pin the first tick would already switch to
        // the direct path.
        direct.deliver(ME, PEER, DATA);
        drain();
        step(100ms);
        EXPECT_EQ(selector.active(), 1u);
    }
    EXPECT_EQ(selector.counters().dead_path_switches, 0u);
    EXPECT_EQ(selector.counters().score_switches, 0u);
    out(relay).can_send = true;
    EXPECT_TRUE(selector.can_send(PEER));
}

// The instant a sleeping loop must come round for the selector: the next
// probe or transport sample, never `now` for a path that refuses its probe.
TEST(PathSelectorDeadline, TheNextProbeOrSampleAndARefusedProbeAnIntervalLater) {
    ManualClock clock;
    MemoryNetwork direct{&clock, 7};
    MemoryNetwork relay{&clock, 8};
    std::vector<PathEntry> list = direct_and_relay(direct, relay);
    for (PathEntry& e : list) static_cast<Borrowed&>(*e.path).set_untimed();
    relay.path(ME).set_rtt_ms(20.0);
    PathSelector selector(std::move(list), clock.now());
    const Instant t0 = clock.now();
    EXPECT_EQ(selector.next_deadline(t0), std::nullopt) << "no member, nothing to probe";

    ASSERT_TRUE(selector.send(PEER, DATA));
    selector.tick(t0);
    EXPECT_EQ(selector.counters().probes_sent, 1u);
    EXPECT_EQ(selector.next_deadline(t0), t0 + PROBE_INTERVAL);

    direct.link(ME, PEER).refuse_all = PathError::not_ready("warming up");
    const Instant t1 = clock.advance(PROBE_INTERVAL);
    selector.tick(t1);
    EXPECT_EQ(selector.counters().probes_sent, 1u);
    // The relay's transport sample (due 250 ms after the start) comes later.
    EXPECT_EQ(selector.next_deadline(t1), t1 + PROBE_INTERVAL);
    const Instant t2 = clock.advance(PROBE_INTERVAL + 10ms);
    selector.tick(t2);
    EXPECT_EQ(selector.next_deadline(t2), t0 + TRANSPORT_SAMPLE_INTERVAL);

    // An entry that cannot tell keeps the loop at its interval.
    PathSelector told(direct_and_relay(direct, relay), t0);
    EXPECT_EQ(told.next_deadline(t2), t2);
}

}  // namespace
}  // namespace korvitane::select
