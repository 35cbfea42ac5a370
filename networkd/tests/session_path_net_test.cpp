// The room's path when it is the direct path alone, between two QUIC paths on
// loopback: the frames it hands to a member unheard for twice the keepalive
// period are counted, and a member heard again counts nothing.
#include <gtest/gtest.h>

#include <thread>

#include "engine/src/net/cert.hpp"
#include "engine/tests/support/test_frames.hpp"
#include "networkd/src/session_pump.hpp"
#include "networkd/tests/support/session_members.hpp"

namespace korvitane::room {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

constexpr std::uint64_t A = 1;
constexpr std::uint64_t B = 2;

struct Side {
    net::Credentials certificate;
    std::unique_ptr<QuicPath> path;
};

Side start_side(std::uint64_t id) {
    auto certificate = net::generate_self_signed({"member.test"});
    expect_invariant(certificate.has_value(), "a certificate can be made");
    QuicPathConfig config;
    config.certificate = certificate->certificate;
    config.private_key = certificate->private_key;
    config.idle_timeout = 15s;
    config.keep_alive = 3s;
    config.bind = test::loopback();
    config.local_peer_id = id;
    auto started = QuicPath::start(std::move(config));
    expect_invariant(started.has_value(), "a loopback path starts");
    return Side{std::move(*certificate), std::move(*started)};
}

TEST(DirectSessionPath, FramesToAMemberUnheardForTwiceTheKeepalivePeriodAreCounted) {
    Side a = start_side(A);
    Side b = start_side(B);
    b.path->admit_peer({a.path->local_addr(), A, Fingerprint::of_certificate(a.certificate.certificate)});
    a.path->connect_peer({b.path->local_addr(), B, Fingerprint::of_certificate(b.certificate.certificate)});
    ASSERT_TRUE(wait_until([&] { return a.path->is_peer_connected(B) && b.path->is_peer_connected(A); }));
    QuicPath& remote = *b.path;
    SessionPath path = SessionPath::direct(std::move(a.path));

    const Bytes frame = test::tagged_frame(MacAddress{2, 0, 0, 0, 0, 2}, MacAddress{2, 0, 0, 0, 0, 1}, 100, 1);
    const Instant t0 = Clock::now();
    // Never heard: nothing is silent yet, whatever goes out.
    ASSERT_TRUE(path.send(B, frame).has_value());
    path.tick(t0 + 10s);
    EXPECT_EQ(path.sent_to_silent_path(), 0u);
    EXPECT_FALSE(path.last_heard(B).has_value());

    ASSERT_TRUE(remote.send(A, frame).has_value());
    ASSERT_TRUE(wait_until([&] { return path.recv().has_value(); }));
    path.tick(t0);
    EXPECT_EQ(path.last_heard(B), t0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(path.send(B, frame).has_value());
    path.tick(t0 + MEMBER_SILENCE_LIMIT);
    EXPECT_EQ(path.sent_to_silent_path(), 0u);
    path.tick(t0 + MEMBER_SILENCE_LIMIT + 1ms);
    EXPECT_EQ(path.sent_to_silent_path(), 3u);
    ASSERT_TRUE(path.send(B, frame).has_value());
    path.tick(t0 + MEMBER_SILENCE_LIMIT + 2ms);
    EXPECT_EQ(path.sent_to_silent_path(), 4u);

    // Heard again: what follows is not counted.
    ASSERT_TRUE(remote.send(A, frame).has_value());
    ASSERT_TRUE(wait_until([&] { return path.recv().has_value(); }));
    ASSERT_TRUE(path.send(B, frame).has_value());
    path.tick(t0 + 6s);
    path.tick(t0 + 6s + 1ms);
    EXPECT_EQ(path.sent_to_silent_path(), 4u);
    EXPECT_FALSE(path.active_silence(t0 + 60s).has_value());  // the direct path alone is not probed

    path.close_inner();
    remote.close();
}

}  // namespace
}  // namespace korvitane::room
