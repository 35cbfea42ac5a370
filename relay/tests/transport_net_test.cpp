/*
 * Runs the relay transport over real UDP sockets on this machine, without a relay to answer. The
 * fixture starts a fresh runtime and two self-signed identities for each test; a test binds
 * endpoints on that runtime, closes those it got, and the runtime is shut down last. Covered are
 * the local address an endpoint gets, its refusal of incoming connections, and the order in which
 * a bad key and a taken port are reported.
 */
#include <gtest/gtest.h>

#include "engine/src/net/cert.hpp"
#include "relay/src/client.hpp"
#include "relay/src/transport.hpp"
#include "relay/tests/support/test_relay.hpp"

namespace korvitane::transport {
namespace {

using relay::testing::eventually;

// It stands for the relay when endpoints are bound. The dial test connects to a different address,
// so nothing has to listen here.
const net::UdpAddress kLoopbackRelay(asio::ip::make_address("127.0.0.1"), 4433);

class RelayTransportNet : public ::testing::Test {
protected:
    void SetUp() override {
        auto runtime = net::Runtime::start("korvitane-relay-test", 2);
        ASSERT_TRUE(runtime.has_value());
        runtime_ = std::move(*runtime);
        a_ = *net::generate_self_signed({"a"});
        b_ = *net::generate_self_signed({"b"});
    }
    void TearDown() override { runtime_->shutdown(); }

    std::unique_ptr<net::Runtime> runtime_;
    net::Credentials a_;
    net::Credentials b_;
};

TEST_F(RelayTransportNet, EndpointsBindTheWildcardOfTheRelaysFamilyWithPortsOfTheirOwn) {
    const RelayTransportConfig config;
    for (const char* at : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(at);
        const net::UdpAddress toward(asio::ip::make_address(at), 4433);
        // Both endpoints are alive at once and built from the same arguments, so different ports
        // show that each bind picks a free one.
        auto one = relay::bind_endpoint(*runtime_, toward, Fingerprint::of_certificate(b_.certificate), a_, config);
        auto two = relay::bind_endpoint(*runtime_, toward, Fingerprint::of_certificate(b_.certificate), a_, config);
        ASSERT_TRUE(one && two);
        const auto first = *one->endpoint.local_address();
        const auto second = *two->endpoint.local_address();
        EXPECT_EQ(first.address().is_v6(), toward.address().is_v6());
        EXPECT_TRUE(first.address().is_unspecified());
        EXPECT_NE(first.port(), 0);
        EXPECT_NE(first.port(), second.port());
        EXPECT_EQ(one->client.alpn(), "korvitane-relay-v2");
        one->endpoint.close(0, {});
        two->endpoint.close(0, {});
    }
}

TEST_F(RelayTransportNet, NobodyCanDialIntoAMembersEndpoint) {
    const RelayTransportConfig config;
    auto member = relay::bind_endpoint(*runtime_, kLoopbackRelay, Fingerprint::of_certificate(b_.certificate), a_, config);
    ASSERT_TRUE(member.has_value());
    // The dialler pins the member's own certificate, so only the member's
    // verdict on the dialler's certificate can end the handshake.
    auto dialler = relay::bind_endpoint(*runtime_, kLoopbackRelay, Fingerprint::of_certificate(a_.certificate), b_, config);
    ASSERT_TRUE(dialler.has_value());
    // The member is bound to the wildcard, which is not an address to dial, so only its port is
    // taken and joined to loopback.
    const net::UdpAddress target(asio::ip::make_address("127.0.0.1"), member->endpoint.local_address()->port());
    // A second attempt shows that a refusal does not admit the dialler later and that each one is
    // counted once.
    for (std::uint64_t attempt = 1; attempt <= 2; ++attempt) {
        auto connection = dialler->endpoint.connect(dialler->client, target, RELAY_SERVER_NAME);
        ASSERT_TRUE(connection.has_value());
        auto up = runtime_->block_on(connection->established());
        // There are two layers of result: the outer one says that the wait itself finished, the
        // inner one whether the handshake succeeded. Only the inner one may fail.
        ASSERT_TRUE(up.has_value());
        EXPECT_FALSE(up->has_value()) << "a dial-in was admitted";
        // The two ends do not finish at the same moment, so the member's count is polled instead
        // of read once.
        EXPECT_TRUE(eventually([&] { return member->allow.refused() == attempt; }));
    }
    member->endpoint.close(0, {});
    dialler->endpoint.close(0, {});
}

TEST_F(RelayTransportNet, AnUnusableKeyFailsBeforeAnySocketExists) {
    // The certificate stays good and only the private key is replaced, which leaves the key as the
    // sole cause of failure.
    const net::Credentials broken(a_.certificate, Bytes{0x30, 0x03, 0x02, 0x01, 0x00});
    // The port is taken, so reaching the bind would fail differently.
    const relay::testing::BlackHole taken;
    auto made = endpoint(*runtime_, taken.address(), Fingerprint::of_certificate(b_.certificate), broken,
                         RelayTransportConfig{});
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, RelayTransportError::Kind::Config);
    EXPECT_TRUE(made.error().text().starts_with("transport configuration failed: ")) << made.error().text();

    // The same address with a good key gives a bind error. This proves that the port really is
    // taken, and so that the first call stopped before trying it.
    auto bind_failure = endpoint(*runtime_, taken.address(), Fingerprint::of_certificate(b_.certificate), a_,
                                 RelayTransportConfig{});
    ASSERT_FALSE(bind_failure.has_value());
    EXPECT_EQ(bind_failure.error().kind, RelayTransportError::Kind::Bind);
    EXPECT_TRUE(bind_failure.error().text().starts_with("cannot bind " + address_text(taken.address()) + ": "))
        << bind_failure.error().text();

    // The client reports the same configuration failure, wrapped as a transport error with its own
    // prefix in front of the text.
    relay::RelayConfig config;
    config.certificate = broken.certificate;
    config.private_key = broken.private_key;
    config.relay = taken.address();
    auto client = relay::RelayClient::spawn(std::move(config));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind, relay::RelayError::Kind::Transport);
    EXPECT_TRUE(client.error().text().starts_with("relay path transport: transport configuration failed: "))
        << client.error().text();
}

}  // namespace
}  // namespace korvitane::transport
