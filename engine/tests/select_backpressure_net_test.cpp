// A bulk transfer through engines over a selector of a real direct path on
// loopback and a stand-in relay: the direct path's full send queue holds the
// frames back for later rounds; it never moves the room onto the relay.
#include <gtest/gtest.h>

#include <thread>

#include "engine/src/net/cert.hpp"
#include "engine/src/path/quic.hpp"
#include "engine/src/path/select.hpp"
#include "engine/tests/support/borrowed_path.hpp"
#include "engine/tests/support/engine_room.hpp"

namespace korvitane::test {
namespace {

using namespace std::chrono_literals;

const net::UdpAddress kLoopback(asio::ip::make_address("127.0.0.1"), 0);
constexpr std::uint64_t A = 1;
constexpr std::uint64_t B = 2;
// One round can overflow the direct path's send buffer by itself: two
// fragments per frame, 150 frames a round.
constexpr std::size_t FRAMES_PER_ROUND = 150;
constexpr std::size_t FRAME_LEN = 1400;
constexpr std::size_t ROUNDS = 100;

struct Member {
    MemberIdentity identity;
    net::Credentials certificate;
    QuicPath* direct = nullptr;  // owned by the selector
    std::unique_ptr<select::PathSelector> selector;
    std::optional<Engine> engine;
    std::shared_ptr<DeviceControl> device;

    // A round that takes everything the device holds, so that a round's
    // frames all meet the path at once.
    void round() {
        const Instant now = Clock::now();
        while (engine->capture_local(now) == CAPTURE_BATCH) {
        }
        (void)engine->pump(now, *selector);
        engine->expire(now);
    }
};

TEST(SelectorBackPressure, AFullDirectQueueDefersFramesAndKeepsTheDirectPath) {
    ManualClock clock;
    MemoryNetwork relay(&clock, 30);
    std::map<std::uint64_t, Member> members;
    for (std::uint64_t id : {A, B}) {
        auto certificate = net::generate_self_signed({"member.test"});
        ASSERT_TRUE(certificate.has_value());
        members.emplace(id, Member{make_identity(id), std::move(*certificate), nullptr, nullptr, std::nullopt, nullptr});
    }
    std::map<std::uint64_t, std::unique_ptr<QuicPath>> paths;
    for (auto& [id, m] : members) {
        QuicPathConfig config;
        config.certificate = m.certificate.certificate;
        config.private_key = m.certificate.private_key;
        config.idle_timeout = 15s;
        config.keep_alive = 3s;
        config.bind = kLoopback;
        config.local_peer_id = id;
        auto started = QuicPath::start(std::move(config));
        ASSERT_TRUE(started.has_value()) << started.error().text();
        paths[id] = std::move(*started);
    }
    for (auto& [id, m] : members) {
        const std::uint64_t other = id == A ? B : A;
        const Member& o = members.at(other);
        paths[id]->connect_peer(
            {paths[other]->local_addr(), other, Fingerprint::of_certificate(o.certificate.certificate)});
    }
    for (auto& [id, m] : members) {
        const std::uint64_t other = id == A ? B : A;
        auto made = std::make_unique<MemoryDevice>(m.identity.mac);
        m.device = made->control();
        const PeerConfig peers[1] = {peer_config(members.at(other).identity)};
        auto built = Engine::create(engine_config(m.identity, RoomSettings{}), std::move(made), peers);
        ASSERT_TRUE(built.has_value());
        m.engine.emplace(std::move(*built));
        m.direct = paths[id].get();
        std::vector<select::PathEntry> entries;
        entries.push_back({"direct", std::move(paths[id]), false});
        entries.push_back({"relay:stand-in", std::make_unique<BorrowedPath>(relay.path(id), false), true});
        m.selector = std::make_unique<select::PathSelector>(std::move(entries));
    }
    Member& a = members.at(A);
    Member& b = members.at(B);

    // Up over the direct path: its connections first, so that the handshake
    // does not fall back to the relay for want of one.
    const Instant until = Clock::now() + 8s;
    while (Clock::now() < until && !(a.direct->is_peer_connected(B) && b.direct->is_peer_connected(A)))
        std::this_thread::sleep_for(5ms);
    while (Clock::now() < until && !(a.engine->is_ready() && b.engine->is_ready())) {
        a.round();
        b.round();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(a.engine->is_ready() && b.engine->is_ready());
    ASSERT_EQ(a.selector->active(), 0u);
    const std::size_t relayed_before = relay.link(A, B).accepted;
    const std::uint64_t sent_before = a.engine->counters().sent;

    std::uint64_t tag = 1;
    for (std::size_t r = 0; r < ROUNDS; ++r) {
        for (std::size_t i = 0; i < FRAMES_PER_ROUND; ++i)
            a.device->feed(tagged_frame(b.identity.mac, a.identity.mac, FRAME_LEN, tag++));
        a.round();
        b.round();
        ASSERT_EQ(a.selector->active(), 0u) << "after round " << r;
    }
    for (int i = 0; i < 50; ++i) {
        a.round();
        b.round();
        std::this_thread::sleep_for(1ms);
    }
    const std::size_t relayed = relay.link(A, B).accepted - relayed_before;
    const std::uint64_t sent = a.engine->counters().sent - sent_before;
    // The figure before: the relay took 14,170-14,715 of 15,002.
    RecordProperty("relayed", std::to_string(relayed));
    RecordProperty("sent", std::to_string(sent));
    EXPECT_EQ(relayed, 0u) << "of " << sent << " sent";
    EXPECT_GT(a.engine->counters().queue_deferred, 0u);  // the queue did fill
    EXPECT_GT(b.device->injected_count(), 0u);
    EXPECT_EQ(a.selector->counters().dead_path_switches, 0u);
    for (auto& [id, m] : members) m.selector->close();
}

}  // namespace
}  // namespace korvitane::test
