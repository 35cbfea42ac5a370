// Two room sessions whose direct path can never connect (neither gives an
// address), so their frames travel through a relay on loopback under the
// session path's selector.
#include <gtest/gtest.h>

#include "engine/tests/support/test_frames.hpp"
#include "engine/tests/support/threads.hpp"
#include "networkd/src/session.hpp"
#include "networkd/tests/support/session_fakes.hpp"
#include "networkd/tests/support/session_members.hpp"
#include "relay/src/token.hpp"
#include "relay/tests/support/test_relay.hpp"

namespace korvitane::room {
namespace {

using test::Member;

constexpr std::uint64_t ROOM_NUMBER = 9;
// Ten minutes, added to the relay's own clock: a relay time of 1,000 ms gives an expiry of 601,000
// ms.
constexpr std::uint64_t TOKEN_LIFETIME_MS = 600'000;

class RelayedRoom : public ::testing::Test {
protected:
    // Builds the plan for self. The token is bound to self's id and certificate, so the two
    // members cannot share one plan. The grant repeats the session id in the claims, and the two
    // must stay equal. The nullopt leaves the other member's direct address out.
    plan::ConnectRequest relayed_plan(const Member& self, const Member& other) {
        token::TokenClaims claims;
        claims.certificate = *Fingerprint::from_hex(self.prepared.certificate_fingerprint);
        claims.room_id = ROOM_NUMBER;
        claims.session_id = test::TEST_SESSION_ID;
        claims.peer_id = self.id;
        claims.epoch = test::TEST_EPOCH;
        claims.expiry_unix_ms = relay_->now_ms() + TOKEN_LIFETIME_MS;
        auto token = token::mint(claims, relay_->secret());
        expect_invariant(token.has_value(), "test claims mint");

        auto plan = self.connect_plan(other, std::nullopt);
        plan.relay = plan::RelayGrant{.endpoint = relay_->address(),
                                      .certificate = relay_->fingerprint().to_hex(),
                                      .token = plan::to_hex(*token),
                                      .session_id = test::TEST_SESSION_ID};
        return plan;
    }

    // Declared before the members, so their sessions are destroyed while the relay still exists.
    // start() can give null, hence the check that opens each test, before relayed_plan()
    // dereferences it.
    std::unique_ptr<relay::testing::TestRelay> relay_ = relay::testing::TestRelay::start();
    Member alice_{1, "alice"};
    Member bob_{2, "bob"};
};

TEST_F(RelayedRoom, FramesCrossTheRelayWhenNoDirectConnectionExists) {
    ASSERT_NE(relay_, nullptr);
    // Bob connects while Alice is still absent, so connect() cannot be waiting for the other
    // member. That is what lets one thread make both calls in turn.
    auto bob = bob_.session->connect(relayed_plan(bob_, alice_));
    ASSERT_TRUE(bob.has_value()) << bob.error().text();
    auto alice = alice_.session->connect(relayed_plan(alice_, bob_));
    ASSERT_TRUE(alice.has_value()) << alice.error().text();
    // A round may already have run: a refused direct send can leave the relay active.
    EXPECT_TRUE(alice->path.kind == "quic_datagram+relay (active direct)" ||
                alice->path.kind ==
                    fmt::format("quic_datagram+relay (active relay:{})", status::socket_address_text(relay_->address())))
        << alice->path.kind;
    EXPECT_FALSE(alice->path.local_addr.has_value());
    EXPECT_FALSE(alice->path.last_error.has_value());

    // A successful connect does not mean frames can flow yet, so both sides are polled until ready
    // before one is fed.
    ASSERT_TRUE(test::wait_until([&] { return alice_.session->status().ready && bob_.session->status().ready; }))
        << alice_.session->status().reason << " / " << bob_.session->status().reason;
    EXPECT_EQ(alice_.session->status().path.connected, (std::vector<std::uint64_t>{2}));
    // Each member's pump drives both its paths: neither path keeps a worker.
    const auto names = test::thread_names();
    for (const std::string_view worker : {"relay-client", "quic"})
        EXPECT_EQ(std::count(names.begin(), names.end(), worker), 0) << worker;

    // Tag 21 marks this frame. Finding it intact on Bob's device, together with a nonzero
    // forwarded count, shows that it arrived and that the relay carried traffic.
    alice_.fakes.opener->last->feed(test::tagged_frame(bob_.mac_bytes(), alice_.mac_bytes(), 200, 21));
    auto bob_device = bob_.fakes.opener->last;
    ASSERT_TRUE(test::wait_until([&] { return bob_device->injected_count() == 1; }));
    EXPECT_EQ(test::intact_tag(bob_device->take_injected().at(0)), 21u);
    EXPECT_GT(relay_->forwarded(), 0u);

    // Only Alice, id 1, leaves. The relay learns of it on its own time, so the check waits instead
    // of looking once.
    alice_.session->disconnect();
    EXPECT_TRUE(test::wait_until([&] { return !relay_->is_registered(1); }));
}

TEST_F(RelayedRoom, ARefusedRegistrationFailsConnectAndKeepsNoDirectPath) {
    ASSERT_NE(relay_, nullptr);
    // Must be set before connect(), which registers with the relay as part of the call and returns
    // the refusal as its own error.
    relay_->refuse_with(relay::RelayRefusal::TokenExpired);
    auto refused = alice_.session->connect(relayed_plan(alice_, bob_));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "path");
    EXPECT_TRUE(refused.error().text().starts_with(
        fmt::format("the path could not be started: the relay at {} refused the session: the relay refused this "
                    "member's registration: ",
                    status::socket_address_text(relay_->address()))))
        << refused.error().text();
    // The session remains in the phase it can connect from, and the empty list shows that no
    // device was opened for the failed attempt.
    EXPECT_EQ(alice_.session->phase(), status::Phase::Prepared);
    EXPECT_TRUE(alice_.fakes.opener->opened.empty());
}

}  // namespace
}  // namespace korvitane::room
