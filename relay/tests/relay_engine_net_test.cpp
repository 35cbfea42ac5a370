// Engines over the relay on loopback: the relay as their only path, and the
// relay beside a direct path under a path selector.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "engine/src/engine.hpp"
#include "engine/src/path/quic.hpp"
#include "engine/src/path/select.hpp"
#include "engine/tests/support/engine_room.hpp"
#include "relay/tests/support/relay_fixture.hpp"

namespace korvitane::relay::testing {
namespace {

using korvitane::test::DeviceControl;
using korvitane::test::MemberIdentity;

// Port 0 lets the system pick a free port, so both direct paths can bind this one constant; the
// real port is read back with local_addr().
const net::UdpAddress LOOPBACK(asio::ip::make_address("127.0.0.1"), 0);

// The session has to be the one in the relay tokens, because TestRelay::forward drops a frame
// whose header names another session.
test::RoomSettings room_settings() {
    test::RoomSettings settings;
    settings.session_id = SESSION;
    return settings;
}

// The identity is set first and the rest by build, which is why the engine is optional. round
// dereferences both engine and path, so build must come before it.
struct Member {
    MemberIdentity identity;
    std::unique_ptr<Path> path;
    std::optional<Engine> engine;
    std::shared_ptr<DeviceControl> device;

    void build(std::unique_ptr<Path> carried_by, const std::vector<MemberIdentity>& room) {
        path = std::move(carried_by);
        std::vector<PeerConfig> peers;
        // The room list holds this member too, so it is skipped by id; both members can then be
        // built from the same list.
        for (const auto& other : room)
            if (other.id != identity.id) peers.push_back(test::peer_config(other));
        auto made = std::make_unique<test::MemoryDevice>(identity.mac);
        // The control has to be taken before the device is moved into the engine. It is the test's
        // only handle for feeding frames in and taking them out.
        device = made->control();
        auto built = Engine::create(test::engine_config(identity, room_settings()), std::move(made), peers);
        expect_invariant(built.has_value(), "the engine builds");
        engine.emplace(std::move(*built));
    }

    void round() {
        const Instant now = Clock::now();
        engine->capture_local(now);
        (void)engine->pump(now, *path);
        engine->expire(now);
    }
};

// Rounds of every member 1 ms apart until `done` holds or `limit` passes.
bool run_until(const std::vector<Member*>& members, const std::function<bool()>& done, Duration limit = 8s) {
    const Instant until = Clock::now() + limit;
    while (Clock::now() < until) {
        // Each member gets a round before done is asked, and done is asked once per round, so it
        // may have side effects, as the one in exchange does.
        for (Member* m : members) m->round();
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A frame without an intact tag is left out, so a damaged frame shows up in exchange as a missing
// tag.
std::vector<std::uint64_t> tags_injected(DeviceControl& device) {
    std::vector<std::uint64_t> tags;
    for (const auto& frame : device.take_injected())
        if (auto tag = test::intact_tag(frame)) tags.push_back(*tag);
    return tags;
}

class RelayEngines : public RelayFixture {
protected:
    // The base comes first because relay_path needs a running relay. These identities are the
    // engines' own; the certificates shown to the relay come from RelayFixture::identity.
    void SetUp() override {
        RelayFixture::SetUp();
        a_.identity = test::make_identity(PEER_A);
        b_.identity = test::make_identity(PEER_B);
        room_ = {a_.identity, b_.identity};
    }

    std::unique_ptr<Path> relay_path(std::uint64_t peer) {
        auto client = RelayClient::spawn(config_for(peer, {PEER_A, PEER_B}));
        expect_invariant(client.has_value(), "the relay client registers");
        return std::move(*client);
    }

    // Feeds frames of these lengths and tags at `from` for `to`; true when
    // exactly those tags come out of `to`'s device.
    bool exchange(Member& from, Member& to, const std::vector<std::pair<std::size_t, std::uint64_t>>& frames) {
        std::vector<std::uint64_t> wanted;
        for (auto [length, tag] : frames) {
            from.device->feed(test::tagged_frame(to.identity.mac, from.identity.mac, length, tag));
            wanted.push_back(tag);
        }
        // Tags pile up over many rounds and are sorted, so arrival order does not matter. For
        // wanted tags 1 and 2, getting 2 then 1 passes, while 1 twice ends the wait by count but
        // fails the comparison.
        std::vector<std::uint64_t> got;
        const bool arrived = run_until({&a_, &b_}, [&] {
            for (auto t : tags_injected(*to.device)) got.push_back(t);
            return got.size() >= frames.size();
        });
        std::sort(got.begin(), got.end());
        std::sort(wanted.begin(), wanted.end());
        return arrived && got == wanted;
    }

    // TearDown resets the relay before these members are destroyed, so their relay clients outlive
    // it.
    Member a_;
    Member b_;
    std::vector<MemberIdentity> room_;
};

TEST_F(RelayEngines, TwoEnginesWhoseOnlyPathIsTheRelayExchangeFrames) {
    a_.build(relay_path(PEER_A), room_);
    b_.build(relay_path(PEER_B), room_);
    // Both clients exist before the first round; a frame for a member not yet registered would
    // count as dropped and fail the check below.
    ASSERT_TRUE(run_until({&a_, &b_}, [&] { return a_.engine->is_ready() && b_.engine->is_ready(); }));

    EXPECT_TRUE(exchange(a_, b_, {{60, 1}, {1400, 2}, {1518, 3}}));
    EXPECT_TRUE(exchange(b_, a_, {{900, 4}, {1200, 5}}));
    // Five frames were sent, and a fragmented one takes several datagrams, so the relay must count
    // more than five.
    EXPECT_GT(relay_->forwarded(), 5u);
    EXPECT_EQ(relay_->dropped(), 0u);
    EXPECT_GT(a_.engine->counters().fragments_sent, 0u);
    EXPECT_EQ(a_.path->take_undelivered() + b_.path->take_undelivered(), 0u);
}

TEST_F(RelayEngines, UnderASelectorTheRelayCarriesUntilTheDirectPathOpens) {
    std::map<std::uint64_t, QuicPath*> direct;
    for (Member* m : {&a_, &b_}) {
        const std::uint64_t id = m->identity.id;
        QuicPathConfig config;
        config.certificate = identity(id).certificate;
        config.private_key = identity(id).private_key;
        // A keep-alive every 3 s falls well inside the 15 s idle timeout, so a direct connection
        // without frames stays open.
        config.idle_timeout = 15s;
        config.keep_alive = 3s;
        config.bind = LOOPBACK;
        config.local_peer_id = id;
        auto quic = QuicPath::start(std::move(config));
        ASSERT_TRUE(quic.has_value());
        // The raw pointer is taken before ownership moves into the selector's entries, and is
        // valid only while that member's path lives.
        direct[id] = quic->get();
        std::vector<select::PathEntry> entries;
        // The order of the entries matters: active() gives an index into them, so 0 is the direct
        // path and 1 the relay.
        entries.push_back({"direct", std::move(*quic), false});
        entries.push_back({"relay:" + transport::address_text(relay_->address()), relay_path(id), true});
        m->build(std::make_unique<select::PathSelector>(std::move(entries)), room_);
    }
    // The cast holds because the loop above built every member's path as a PathSelector.
    auto selector = [](Member& m) -> select::PathSelector& { return static_cast<select::PathSelector&>(*m.path); };

    // Neither member has been told of the other, so the direct path carries nothing.
    ASSERT_TRUE(run_until({&a_, &b_}, [&] { return a_.engine->is_ready() && b_.engine->is_ready(); }));
    EXPECT_TRUE(exchange(a_, b_, {{60, 1}, {1400, 2}}));
    EXPECT_EQ(selector(a_).active(), 1u);
    EXPECT_GT(relay_->forwarded(), 0u);

    // Open the direct path: each admits the other; the lower id dials.
    for (Member* m : {&a_, &b_})
        for (Member* other : {&a_, &b_})
            if (other != m)
                direct[m->identity.id]->connect_peer({direct[other->identity.id]->local_addr(), other->identity.id,
                                                      Fingerprint::of_certificate(identity(other->identity.id).certificate)});
    ASSERT_TRUE(run_until({&a_, &b_}, [&] { return direct[PEER_A]->can_send(PEER_B) && direct[PEER_B]->can_send(PEER_A); }));
    // Both paths answer their probes; the next evaluation finds the direct
    // path no worse than the relay, a tie that goes to the direct path.
    ASSERT_TRUE(run_until({&a_, &b_}, [&] { return selector(a_).active() == 0 && selector(b_).active() == 0; }, 10s));
    // Read only after both selectors have left the relay. The equality below then fails on a
    // single datagram forwarded during the two exchanges.
    const std::uint64_t relayed_before = relay_->forwarded();
    EXPECT_TRUE(exchange(a_, b_, {{60, 3}, {1400, 4}}));
    EXPECT_TRUE(exchange(b_, a_, {{300, 5}}));
    EXPECT_EQ(selector(a_).active(), 0u);
    EXPECT_EQ(relay_->forwarded(), relayed_before) << "frames still go through the relay";
}

}  // namespace
}  // namespace korvitane::relay::testing
