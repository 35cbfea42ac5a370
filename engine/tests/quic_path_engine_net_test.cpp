// Engines over direct paths on loopback: Noise sessions, fragments and
// restarts ride real QUIC datagrams between real endpoints.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "engine/src/net/cert.hpp"
#include "engine/src/path/quic.hpp"
#include "engine/tests/support/engine_room.hpp"

namespace korvitane::test {
namespace {

using namespace std::chrono_literals;

// Builds small rooms of engines in one process, each with an in-memory device and its own QUIC
// path on loopback, and checks which frames come out at the other end. Nothing in an engine
// advances by itself here: tests feed frames into a device, then call rounds that capture, pump
// and expire until a condition holds or time runs out. The paths connect in the background, so
// waits use real time. Setup goes in order: all identities first, then all paths and engines, then
// the peer addresses.
const net::UdpAddress kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// One member: its room identity, its certificate, and an engine over a path.
struct DirectMember {
    MemberIdentity identity;
    net::Credentials certificate;
    std::unique_ptr<QuicPath> path;
    std::optional<Engine> engine;
    // Taken from the device before the engine takes ownership of it, this is the handle through
    // which a test feeds frames in and collects what the engine injected.
    std::shared_ptr<DeviceControl> device;

    std::uint64_t id() const { return identity.id; }
    // Valid only after start(), because the path's real port is not known before it is bound.
    QuicPeer as_peer() const {
        return {path->local_addr(), identity.id, Fingerprint::of_certificate(certificate.certificate)};
    }

    // The path and the engine, both fresh; the identity and certificate stay.
    void start(const std::vector<const MemberIdentity*>& room) {
        QuicPathConfig config;
        config.certificate = certificate.certificate;
        config.private_key = certificate.private_key;
        // A keep-alive every 3 s fits five times into the 15 s idle limit, so a quiet connection
        // is not dropped during a test. The idle limit also exceeds the waits of 5 s and 8 s used
        // below.
        config.idle_timeout = 15s;
        config.keep_alive = 3s;
        config.bind = kLoopback;
        config.local_peer_id = identity.id;
        auto started = QuicPath::start(std::move(config));
        expect_invariant(started.has_value(), "a loopback path starts");
        path = std::move(*started);

        std::vector<PeerConfig> peers;
        // The list covers the whole room, so the member's own id has to be skipped. This compares
        // ids, not addresses, so a second copy of a member also leaves itself out.
        for (const MemberIdentity* other : room)
            if (other->id != identity.id) peers.push_back(peer_config(*other));
        auto made = std::make_unique<MemoryDevice>(identity.mac);
        // This must come before the move into Engine::create below, which leaves `made` empty.
        device = made->control();
        auto built = Engine::create(engine_config(identity, RoomSettings{}), std::move(made), peers);
        expect_invariant(built.has_value(), "the engine builds");
        engine.emplace(std::move(*built));
    }

    // One pass of the engine's work, with a single time reading shared by the three steps. It
    // needs a started member, as engine and path are dereferenced unchecked.
    void round() {
        const Instant now = Clock::now();
        engine->capture_local(now);
        (void)engine->pump(now, *path);
        engine->expire(now);
    }
};

class DirectRoom {
public:
    explicit DirectRoom(std::vector<std::uint64_t> ids) {
        for (auto id : ids) {
            auto certificate = net::generate_self_signed({"member.test"});
            expect_invariant(certificate.has_value(), "a certificate can be made");
            // Path, engine and device stay empty here because start() needs the identities of the
            // whole room, which exist only once this loop has ended.
            members_.emplace(id, DirectMember{make_identity(id), std::move(*certificate), nullptr, std::nullopt, nullptr});
        }
        // A separate loop from the dialling below: as_peer() reads the other member's bound
        // address, so every path must be up before the first connect_peer().
        for (auto& [id, m] : members_) m.start(identities());
        // Every member is told of every other; the lower id of each pair dials.
        for (auto& [id, m] : members_)
            for (auto& [other_id, other] : members_)
                if (other_id != id) m.path->connect_peer(other.as_peer());
    }

    DirectMember& operator[](std::uint64_t id) { return members_.at(id); }
    // The pointers refer into the map's nodes, so they stay valid for as long as the room keeps
    // its members.
    std::vector<const MemberIdentity*> identities() const {
        std::vector<const MemberIdentity*> all;
        for (const auto& [id, m] : members_) all.push_back(&m.identity);
        return all;
    }

    // Rounds of the given members 1 ms apart until `done` holds (at most `limit`).
    bool run_until(const std::vector<std::uint64_t>& who, const std::function<bool()>& done, Duration limit = 8s) {
        const Instant until = Clock::now() + limit;
        while (Clock::now() < until) {
            // The condition is checked after every listed member has had a round, and again after
            // each later pass. It may therefore have side effects, such as collecting frames or
            // driving a member outside the room. With a limit of zero no round runs and the result
            // is false.
            for (auto id : who) members_.at(id).round();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    bool run_until(const std::function<bool()>& done, Duration limit = 8s) {
        std::vector<std::uint64_t> all;
        for (const auto& [id, m] : members_) all.push_back(id);
        return run_until(all, done, limit);
    }

    bool all_established() {
        for (auto& [id, m] : members_)
            if (!m.engine->is_ready()) return false;
        return true;
    }

private:
    std::map<std::uint64_t, DirectMember> members_;
};

// Frames without an intact tag are left out, so a damaged frame shows up as a missing tag. Sorting
// covers one batch only; callers that gather several batches sort again.
std::vector<std::uint64_t> tags_injected(DeviceControl& device) {
    std::vector<std::uint64_t> tags;
    for (const auto& frame : device.take_injected())
        if (auto tag = intact_tag(frame)) tags.push_back(*tag);
    std::sort(tags.begin(), tags.end());
    return tags;
}

TEST(DirectPathEngines, TwoEnginesCarryWholeAndFragmentedFramesBothWays) {
    DirectRoom room({1, 2});
    ASSERT_TRUE(room.run_until([&] { return room.all_established(); }));

    room[1].device->feed(tagged_frame(room[2].identity.mac, room[1].identity.mac, 60, 1));
    room[1].device->feed(tagged_frame(room[2].identity.mac, room[1].identity.mac, 1400, 2));
    room[2].device->feed(tagged_frame(room[1].identity.mac, room[2].identity.mac, 1518, 3));
    room[2].device->feed(tagged_frame(room[1].identity.mac, room[2].identity.mac, 900, 4));

    std::vector<std::uint64_t> at_1, at_2;
    ASSERT_TRUE(room.run_until([&] {
        for (auto t : tags_injected(*room[1].device)) at_1.push_back(t);
        for (auto t : tags_injected(*room[2].device)) at_2.push_back(t);
        // Batches add up across rounds. The sizes must match exactly, so a surplus frame arriving
        // in the same batch as the last expected one makes the wait time out.
        return at_1.size() == 2 && at_2.size() == 2;
    }));
    std::sort(at_1.begin(), at_1.end());
    std::sort(at_2.begin(), at_2.end());
    EXPECT_EQ(at_2, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(at_1, (std::vector<std::uint64_t>{3, 4}));
    // Member 1 sent 60 and 1400 bytes: the short frame travels whole and the long one as two
    // fragments. Member 2's frames do not enter these two counters, which cover the direction from
    // 1 to 2.
    EXPECT_EQ(room[1].engine->counters().fragments_sent, 2u);
    EXPECT_EQ(room[2].engine->counters().fragments_received, 2u);
    EXPECT_EQ(room[1].path->take_undelivered() + room[2].path->take_undelivered(), 0u);
}

TEST(DirectPathEngines, ThreeMembersMeshAndEveryPairCarriesFrames) {
    DirectRoom room({1, 2, 3});
    ASSERT_TRUE(room.run_until([&] { return room.all_established(); }));
    std::uint64_t tag = 0;
    std::map<std::uint64_t, std::vector<std::uint64_t>> expected;
    for (std::uint64_t from : {1, 2, 3})
        for (std::uint64_t to : {1, 2, 3}) {
            if (from == to) continue;
            // Tags run from 1 to 6 in sending order: member 1 sends 1 and 2, member 2 sends 3 and
            // 4, member 3 sends 5 and 6. Member 1 thus expects {3, 5}, member 2 {1, 6} and member
            // 3 {2, 4}, already in ascending order for the comparison below.
            room[from].device->feed(tagged_frame(room[to].identity.mac, room[from].identity.mac, 1200, ++tag));
            expected[to].push_back(tag);
        }
    std::map<std::uint64_t, std::vector<std::uint64_t>> got;
    ASSERT_TRUE(room.run_until([&] {
        for (std::uint64_t id : {1, 2, 3})
            for (auto t : tags_injected(*room[id].device)) got[id].push_back(t);
        return got[1].size() == 2 && got[2].size() == 2 && got[3].size() == 2;
    }));
    for (std::uint64_t id : {1, 2, 3}) {
        std::sort(got[id].begin(), got[id].end());
        EXPECT_EQ(got[id], expected[id]) << "member " << id;
    }
}

TEST(DirectPathEngines, ANewerConnectionFromAMemberRestartsItsHandshake) {
    DirectRoom room({1, 2});
    ASSERT_TRUE(room.run_until([&] { return room.all_established(); }));
    // Remembered so that the replacement connection can be told from the one already there.
    const std::uint64_t before = room[2].path->connection_generation(1).value();

    // Member 1 comes back on a new endpoint with the same certificate and keys,
    // while its old connection is still registered at member 2.
    DirectMember& old_one = room[1];
    // Copies the identity and certificate, so member 2 sees the same id and fingerprint from a
    // different port. This member is not in the room's map, so run_until() never gives it a round
    // by itself.
    DirectMember again{old_one.identity, old_one.certificate, nullptr, std::nullopt, nullptr};
    again.start(room.identities());
    again.path->connect_peer(room[2].as_peer());

    std::optional<std::uint64_t> after;
    const Instant until = Clock::now() + 5s;
    // No rounds run in this loop, so member 2's engine has not yet met the new connection when the
    // wait ends; only its path has.
    while (Clock::now() < until) {
        after = room[2].path->connection_generation(1);
        if (after && *after != before) break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(after.has_value());
    ASSERT_NE(*after, before);
    // The old endpoint would dial back after its lost connection; it goes now.
    old_one.path->close();

    // Exactly one round, for member 2 alone. The engine notices the changed generation, and since
    // `again` has had no round yet, no new handshake can have finished before the next check.
    room[2].round();
    EXPECT_FALSE(room[2].engine->is_peer_established(1)) << "the new connection starts the member over";
    ASSERT_NE(room[2].engine->peer(1), nullptr);
    EXPECT_EQ(room[2].engine->peer(1)->recorded_generation, after);

    // Only member 2 is listed, because a room-wide run would also drive the old member 1 on its
    // closed path. The condition gives `again` its rounds instead.
    ASSERT_TRUE(room.run_until({2}, [&] {
        again.round();
        return again.engine->is_peer_established(2) && room[2].engine->is_peer_established(1);
    }));
    again.device->feed(tagged_frame(room[2].identity.mac, again.identity.mac, 300, 9));
    std::vector<std::uint64_t> got;
    ASSERT_TRUE(room.run_until({2}, [&] {
        again.round();
        for (auto t : tags_injected(*room[2].device)) got.push_back(t);
        // Any intact frame ends the wait, and the comparison after it then demands that tag 9 came
        // alone.
        return !got.empty();
    }));
    EXPECT_EQ(got, std::vector<std::uint64_t>{9});
}

}  // namespace
}  // namespace korvitane::test
