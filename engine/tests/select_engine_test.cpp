// Two engines, each over a PathSelector of a direct and a relay path in
// memory, with scripted delay and loss on a hand-moved clock: the probes
// measure the paths, and every switching rule acts on the engines' traffic.
#include <gtest/gtest.h>

#include "engine/src/path/select.hpp"
#include "engine/tests/support/borrowed_path.hpp"
#include "engine/tests/support/engine_room.hpp"

namespace korvitane::select {
namespace {

using namespace std::chrono_literals;
using test::Link;
using test::MemoryNetwork;
using test::MemoryPath;
using Borrowed = test::BorrowedPath;

constexpr std::uint64_t A = 1;
constexpr std::uint64_t B = 2;
constexpr std::uint64_t C = 3;
const std::string DIRECT = "direct";
const std::string RELAY = "relay:192.0.2.1:443";
constexpr Duration ROUND = 10ms;
constexpr std::size_t FRAME_LEN = 120;

struct Scenario {
    Duration direct_one_way = 20ms;
    std::optional<double> relay_rtt_ms = std::nullopt;  // the relay path's own estimate
    bool relay_first = false;            // the relay as entry 0, the path the evaluator starts on
    bool relay_probes = false;           // the relay carries probes end to end, as the relay client does
    Duration relay_one_way = 5ms;
    std::uint64_t members = 2;           // ids 1, 2, ...
};

class SelectorRoom {
public:
    explicit SelectorRoom(Scenario scenario) : scenario_(scenario), start_(clock_.now()) {
        direct_.for_each_link([d = scenario.direct_one_way](Link& l) { l.delay = d; });
        relay_.for_each_link([d = scenario.relay_one_way](Link& l) { l.delay = d; });
        std::vector<test::MemberIdentity> ids;
        for (std::uint64_t id = 1; id <= scenario.members; ++id) ids.push_back(test::make_identity(id));
        for (const test::MemberIdentity& self : ids) {
            auto device = std::make_unique<test::MemoryDevice>(self.mac);
            Member m{self.mac, {}, device->control(), std::nullopt, nullptr, nullptr};
            std::vector<PeerConfig> peers;
            for (const test::MemberIdentity& other : ids) {
                if (other.id == self.id) continue;
                m.peer_macs.push_back(other.mac);
                peers.push_back(test::peer_config(other));
            }
            auto built = Engine::create(test::engine_config(self, settings_), std::move(device), peers);
            expect_invariant(built.has_value(), "the test's engines can be built");
            m.engine.emplace(std::move(*built));
            relay_.path(self.id).set_rtt_ms(scenario.relay_rtt_ms);
            std::vector<PathEntry> entries;
            auto direct_path = std::make_unique<Borrowed>(direct_.path(self.id), true);
            m.direct_entry = direct_path.get();
            PathEntry direct{DIRECT, std::move(direct_path), false};
            PathEntry relay{RELAY, std::make_unique<Borrowed>(relay_.path(self.id), scenario.relay_probes), true};
            if (scenario.relay_first) std::swap(direct, relay);
            entries.push_back(std::move(direct));
            entries.push_back(std::move(relay));
            m.selector = std::make_unique<PathSelector>(std::move(entries), clock_.now());
            members_.emplace(self.id, std::move(m));
        }
    }

    PathSelector& selector(std::uint64_t id) { return *members_.at(id).selector; }
    Borrowed& direct_entry(std::uint64_t id) { return *members_.at(id).direct_entry; }
    Engine& engine(std::uint64_t id) { return *members_.at(id).engine; }
    MemoryNetwork& direct() { return direct_; }
    MemoryNetwork& relay() { return relay_; }
    Instant now() const { return clock_.now(); }
    std::size_t index_of(const std::string& name) const {
        return scenario_.relay_first == (name == DIRECT) ? 1 : 0;
    }
    std::string active_name(std::uint64_t id) { return selector(id).path_names()[selector(id).active()]; }
    // The path member `id` uses for `peer`.
    std::string active_name(std::uint64_t id, std::uint64_t peer) {
        return selector(id).path_names()[selector(id).active(peer)];
    }

    // Rounds of all engines until `total` has passed; each round every
    // device offers one tagged frame to each other member.
    void run_for(Duration total) {
        for (Duration passed{}; passed < total; passed += ROUND) {
            clock_.advance(ROUND);
            round();
        }
    }
    // Rounds until `since_start` has passed since the selectors were made
    // (their evaluations fall on whole multiples of 5 s from then).
    void run_to(Duration since_start) {
        while (clock_.now() - start_ < since_start) {
            clock_.advance(ROUND);
            round();
        }
    }
    // Like run_for, but stops after the round in which `done` holds.
    template <class Done>
    bool run_until(Duration limit, Done done) {
        for (Duration passed{}; passed < limit; passed += ROUND) {
            clock_.advance(ROUND);
            round();
            if (done()) return true;
        }
        return false;
    }
    // Intact tagged frames that reached the member's device since the last call.
    std::size_t delivered(std::uint64_t id) {
        std::size_t n = 0;
        for (const Bytes& f : members_.at(id).device->take_injected()) n += test::intact_tag(f).has_value();
        return n;
    }
    bool establish() {
        return run_until(1s, [&] {
            for (auto& [id, m] : members_)
                for (auto& [other, n] : members_)
                    if (id != other && !m.engine->is_peer_established(other)) return false;
            return true;
        });
    }

private:
    struct Member {
        MacAddress mac;
        std::vector<MacAddress> peer_macs;
        std::shared_ptr<test::DeviceControl> device;
        std::optional<Engine> engine;
        std::unique_ptr<PathSelector> selector;
        Borrowed* direct_entry;  // owned by the selector
    };

    void round() {
        const Instant now = clock_.now();
        for (auto& [id, m] : members_) {
            for (const MacAddress& to : m.peer_macs) m.device->feed(test::tagged_frame(to, m.mac, FRAME_LEN, next_tag_++));
            m.engine->capture_local(now);
            auto pumped = m.engine->pump(now, *m.selector);
            expect_invariant(pumped.has_value(), "the test's engines pump without failing");
            m.engine->expire(now);
        }
    }

    Scenario scenario_;
    test::RoomSettings settings_;
    test::ManualClock clock_;
    Instant start_;
    MemoryNetwork direct_{&clock_, 21};
    MemoryNetwork relay_{&clock_, 22};
    std::map<std::uint64_t, Member> members_;
    std::uint64_t next_tag_ = 1;
};

TEST(SelectorEngines, ProbesMeasureTheDirectPathAndTheRelayReportsItsOwn) {
    SelectorRoom room({.direct_one_way = 30ms, .relay_rtt_ms = 45.0});
    ASSERT_TRUE(room.establish());
    room.run_for(3s);
    for (std::uint64_t id : {A, B}) {
        SCOPED_TRACE(id);
        PathSelector& s = room.selector(id);
        const std::uint64_t other = id == A ? B : A;
        // Two one-way delays: each member starts probing with its first
        // frame to the other, so neither's probes arrive in the round that
        // brings the other its own answers (a consumed probe word ends the
        // engine's receiving for the round, and would cost a round).
        EXPECT_EQ(s.probe_rtt(other, 0), 60.0);
        EXPECT_EQ(s.transport_rtt(other, 1), 45.0);
        // About one probe every interval, and all but the last answered.
        EXPECT_GE(s.counters().probes_sent, 28u);
        EXPECT_LE(s.counters().probes_sent, 32u);
        EXPECT_GE(s.counters().probes_answered + 1, s.counters().probes_sent);
        EXPECT_EQ(s.evaluator(other).windows()[0].lost, 0u);
        const auto snap = s.snapshot();
        EXPECT_EQ(snap[0], (PathSnapshot{s.probe_rtt(other, 0), s.probe_rtt(other, 0), DIRECT, 1}));
        EXPECT_EQ(snap[1], (PathSnapshot{45.0, 45.0, RELAY, 2}));
        EXPECT_EQ(room.active_name(id), DIRECT);
    }
    EXPECT_GT(room.delivered(A), 250u);
    EXPECT_GT(room.delivered(B), 250u);
}

TEST(SelectorEngines, ALostAnswerIsCountedAndLeavesTheSamplesTrue) {
    SelectorRoom room({.direct_one_way = 30ms, .relay_rtt_ms = 45.0});
    ASSERT_TRUE(room.establish());
    room.run_for(1s);
    // One answer from B is spoiled on the way, so A never sees it.
    room.direct().link(B, A).tamper = [spoiled = false](Bytes& d) mutable {
        if (!spoiled && d.size() >= PROBE_WORD_LEN && std::equal(ANSWER_WORD.begin(), ANSWER_WORD.end(), d.begin())) {
            d[0] = 'X';
            spoiled = true;
        }
    };
    room.run_to(4900ms);
    const PathWindow& w = room.selector(A).evaluator(B).windows()[0];
    EXPECT_EQ(w.lost, 1u);
    ASSERT_GE(w.samples.size(), 15u);
    for (double sample : w.samples) EXPECT_EQ(sample, 60.0);
}

// Near ties, seen from a relay the evaluator started on: a direct path no
// worse than the relay by the tie margin is taken, a far worse one is not.
TEST(SelectorEngines, OnTheRelayANearTieGoesTowardDirect) {
    struct Case {
        std::string name;
        Duration direct_one_way;
        double relay_rtt;
        bool goes_direct;
    };
    const std::vector<Case> cases{
        {"direct slower by 2", 20ms, 38.0, true},
        {"direct far slower", 200ms, 38.0, false},
        {"direct faster by 4", 20ms, 44.0, true},
        {"direct faster by 6", 20ms, 46.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SelectorRoom room({.direct_one_way = c.direct_one_way, .relay_rtt_ms = c.relay_rtt, .relay_first = true});
        ASSERT_TRUE(room.establish());
        room.run_to(4990ms);
        EXPECT_EQ(room.active_name(A), RELAY);
        room.run_to(5s);  // the first evaluation
        PathSelector& s = room.selector(A);
        if (!c.goes_direct) {
            room.run_to(20s);
            EXPECT_EQ(room.active_name(A), RELAY);
            EXPECT_TRUE(s.evaluator(B).history().empty());
            continue;
        }
        EXPECT_EQ(room.active_name(A), DIRECT);
        ASSERT_EQ(s.evaluator(B).history().size(), 1u);
        const PathSwitch& sw = s.evaluator(B).history()[0];
        EXPECT_EQ(sw, (PathSwitch{c.relay_rtt, 2.0 * std::chrono::duration<double, std::milli>(c.direct_one_way).count(),
                                  RELAY, DIRECT, SwitchReason::NearTiePrefersDirect}));
        EXPECT_EQ(s.last_reason(), "NearTiePrefersDirect");
        EXPECT_EQ(s.counters().score_switches, 1u);
        // The frames now take the direct path.
        const std::size_t relayed = room.relay().link(A, B).accepted;
        room.run_for(500ms);
        EXPECT_EQ(room.relay().link(A, B).accepted, relayed);
        EXPECT_GT(room.delivered(B), 0u);
    }
}

// Once both sides are up, B's frames travel over the relay (its direct path
// takes only the probe words), so A hears the relay too; otherwise the
// dead-path rule would take A back at once from a relay the other side does
// not use.
TEST(SelectorEngines, AClearlyBetterRelayTakesOverAfterThreeWindows) {
    SelectorRoom room({.direct_one_way = 50ms, .relay_rtt_ms = 20.0});
    ASSERT_TRUE(room.establish());
    room.run_for(500ms);
    ASSERT_EQ(room.active_name(A), DIRECT);
    room.direct_entry(B).set_budget(NUMBERED_PROBE_LEN);
    PathSelector& s = room.selector(A);
    room.run_to(14990ms);
    EXPECT_EQ(room.active_name(A), DIRECT);
    EXPECT_EQ(s.evaluator(B).windows()[1].consecutive_better, 2u);
    room.run_to(15s);
    EXPECT_EQ(room.active_name(A), RELAY);
    ASSERT_EQ(s.evaluator(B).history().size(), 1u);
    EXPECT_EQ(s.evaluator(B).history()[0],
              (PathSwitch{100.0, 20.0, DIRECT, RELAY, SwitchReason::BetterForThreeWindows}));
    EXPECT_EQ(s.last_reason(), "BetterForThreeWindows");

    const std::size_t direct_before = room.direct().link(A, B).accepted;
    const std::size_t relay_before = room.relay().link(A, B).accepted;
    room.run_for(1s);
    EXPECT_GE(room.relay().link(A, B).accepted - relay_before, 100u);  // one frame a round
    EXPECT_LE(room.direct().link(A, B).accepted - direct_before, 24u);  // probes and answers only
    EXPECT_GT(room.delivered(B), 0u);

    // The direct path it left is still far worse: no tie, and no flapping.
    room.run_to(30s);
    EXPECT_EQ(room.active_name(A), RELAY);
    EXPECT_EQ(s.evaluator(B).history().size(), 1u);
    EXPECT_EQ(s.counters().score_switches, 1u);

    // Once the direct path is as good as the relay, the room goes back to it.
    room.direct().for_each_link([](Link& l) { l.delay = 8ms; });
    ASSERT_TRUE(room.run_until(10s, [&] { return room.active_name(A) == DIRECT; }));
    ASSERT_EQ(s.evaluator(B).history().size(), 2u);
    EXPECT_EQ(s.evaluator(B).history()[1].reason, SwitchReason::NearTiePrefersDirect);
    EXPECT_EQ(s.counters().score_switches, 2u);
}

// B loses its direct path: its sends are refused there.
struct OneSidedLoss : ::testing::Test {
    SelectorRoom room{{.direct_one_way = 20ms, .relay_rtt_ms = std::nullopt}};

    void SetUp() override {
        ASSERT_TRUE(room.establish());
        room.run_for(2s);
        ASSERT_EQ(room.active_name(A), DIRECT);
        ASSERT_EQ(room.active_name(B), DIRECT);
        room.delivered(A);
        room.delivered(B);
        room.direct().link(B, A).refuse_all = PathError::not_ready("the connection is gone");
    }
};

// (B's dead-path rule keeps taking it back to the direct path, on which it
// still hears A, until A moves too; every send falls back again.)
TEST_F(OneSidedLoss, RefusedSendsFallBackToTheRelayAtOnce) {
    PathSelector& b = room.selector(B);
    const std::size_t relayed = room.relay().link(B, A).accepted;
    const std::uint64_t refused = b.counters().refused_sends;
    room.run_for(ROUND);
    EXPECT_GE(b.counters().refused_sends, refused + 1);
    EXPECT_GT(room.relay().link(B, A).accepted, relayed);
    room.run_for(500ms);
    EXPECT_GE(room.delivered(A), 45u);  // B's frames keep coming, now through the relay
    EXPECT_TRUE(b.evaluator(A).history().empty());
    EXPECT_EQ(room.engine(B).counters().dropped_expired, 0u);
}

TEST_F(OneSidedLoss, ASilentDirectPathIsLeftAfterOneSecond) {
    PathSelector& a = room.selector(A);
    // A hears B over the relay from now on, and nothing over the direct path.
    ASSERT_TRUE(room.run_until(2s, [&] { return room.active_name(A) == RELAY; }));
    const Duration silent = saturating_since(room.now(), *a.last_heard(B, 0));
    EXPECT_GE(silent, 1s);
    EXPECT_LT(silent, 1s + ROUND);
    EXPECT_EQ(a.counters().dead_path_switches, 1u);
    EXPECT_TRUE(a.evaluator(B).history().empty());
    EXPECT_FALSE(a.last_reason().has_value());
    room.delivered(B);
    room.run_for(500ms);
    EXPECT_GE(room.delivered(B), 45u);  // A's frames now go through the relay too
    EXPECT_EQ(room.active_name(A), RELAY);
}

// A room of three in which only the direct path between A and B goes
// silent: each of the two moves the other to the relay within two seconds
// and keeps C on the direct path; once the path is mended both come back
// to it, and stay.
TEST(SelectorEngines, ASilentDirectPathBetweenTwoOfThreeMovesOnlyThatPair) {
    SelectorRoom room({.direct_one_way = 5ms, .relay_probes = true, .members = 3});
    ASSERT_TRUE(room.establish());
    room.run_for(2s);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs{{A, B}, {B, A}, {A, C}, {C, A}, {B, C}, {C, B}};
    for (const auto& [from, to] : pairs) ASSERT_EQ(room.active_name(from, to), DIRECT) << from << " to " << to;
    room.direct().link(A, B).loss = 1.0;
    room.direct().link(B, A).loss = 1.0;
    const auto pair_on = [&](const std::string& path) {
        return room.active_name(A, B) == path && room.active_name(B, A) == path;
    };
    ASSERT_TRUE(room.run_until(2s, [&] { return pair_on(RELAY); }));
    for (const auto& [from, to] : pairs) {
        const bool blocked = (from == A && to == B) || (from == B && to == A);
        EXPECT_EQ(room.active_name(from, to), blocked ? RELAY : DIRECT) << from << " to " << to;
    }
    EXPECT_EQ(room.selector(A).evaluator(B).history().size(), 0u);  // moved by the dead-path rule
    // The one-line path: half of A's and B's members are relayed; none of C's.
    EXPECT_EQ(room.active_name(A), RELAY);
    EXPECT_EQ(room.active_name(B), RELAY);
    EXPECT_EQ(room.active_name(C), DIRECT);

    // A's frames to B take the relay; to C, only the probes and answers do.
    const std::size_t to_b = room.relay().link(A, B).accepted;
    const std::size_t to_c = room.relay().link(A, C).accepted;
    room.delivered(B);
    room.run_for(1s);
    EXPECT_GE(room.relay().link(A, B).accepted - to_b, 100u);
    EXPECT_LE(room.relay().link(A, C).accepted - to_c, 24u);
    EXPECT_GE(room.delivered(B), 190u);  // a frame a round from A and from C

    room.direct().link(A, B).loss = 0.0;
    room.direct().link(B, A).loss = 0.0;
    ASSERT_TRUE(room.run_until(10100ms, [&] { return pair_on(DIRECT); }));
    ASSERT_EQ(room.selector(A).evaluator(B).history().size(), 1u);
    EXPECT_EQ(room.selector(A).evaluator(B).history()[0].reason, SwitchReason::NearTiePrefersDirect);
    room.run_for(10s);
    for (const auto& [from, to] : pairs) EXPECT_EQ(room.active_name(from, to), DIRECT) << from << " to " << to;
    EXPECT_EQ(room.selector(A).evaluator(B).history().size(), 1u);
    EXPECT_TRUE(room.selector(A).evaluator(C).history().empty());
    EXPECT_EQ(room.active_name(A), DIRECT);
}

// A direct path that loses a tenth of its datagrams each way and a clean
// relay, both probed: the relay wins at the third evaluation, the room stays
// there while the loss lasts, and goes back once the direct path is clean.
TEST(SelectorEngines, ALossyDirectPathIsLeftForACleanRelayAndRegainedOnceClean) {
    SelectorRoom room({.direct_one_way = 5ms, .relay_probes = true});
    ASSERT_TRUE(room.establish());
    room.direct().for_each_link([](Link& l) { l.loss = 0.1; });
    PathSelector& s = room.selector(A);
    room.run_to(14990ms);
    EXPECT_EQ(room.active_name(A), DIRECT);
    room.run_to(15s);
    EXPECT_EQ(room.active_name(A), RELAY);
    ASSERT_EQ(s.evaluator(B).history().size(), 1u);
    EXPECT_EQ(s.evaluator(B).history()[0].reason, SwitchReason::BetterForThreeWindows);
    EXPECT_EQ(s.counters().dead_path_switches, 0u);

    room.run_to(30s);
    EXPECT_EQ(room.active_name(A), RELAY);
    EXPECT_EQ(s.evaluator(B).history().size(), 1u);

    room.direct().for_each_link([](Link& l) { l.loss = 0.0; });
    ASSERT_TRUE(room.run_until(10100ms, [&] { return room.active_name(A) == DIRECT; }));
    ASSERT_EQ(s.evaluator(B).history().size(), 2u);
    EXPECT_EQ(s.evaluator(B).history()[1].reason, SwitchReason::NearTiePrefersDirect);
    room.run_for(10s);
    EXPECT_EQ(room.active_name(A), DIRECT);
    EXPECT_EQ(s.evaluator(B).history().size(), 2u);
}

}  // namespace
}  // namespace korvitane::select
