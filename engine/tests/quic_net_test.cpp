// The QUIC layer between endpoints on loopback: pinned handshakes, datagrams,
// streams, closes and timeouts.
#include "engine/src/net/quic.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/src/net/cert.hpp"

namespace korvitane::net {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

struct Identity {
    Credentials credentials;
    Fingerprint fingerprint;
};

Identity make_identity(const std::string& name) {
    auto creds = generate_self_signed({name});
    expect_invariant(creds.has_value(), "a test certificate can be made");
    Identity id{std::move(*creds), {}};
    id.fingerprint = Fingerprint::of_certificate(id.credentials.certificate);
    return id;
}

const auto PROVIDER = transport::CryptoProvider::default_provider();
constexpr std::string_view ALPN = "korvitane-net-v2";

CertificateCheck pin(Fingerprint expected) {
    return [v = path::PinnedServerVerifier(PROVIDER, expected)](const PeerCertificates& pc) -> std::expected<void, std::string> {
        auto r = v.verify_server_cert(pc.end_entity, {}, pc.server_name, {}, std::chrono::system_clock::now());
        if (!r) return std::unexpected(r.error().text());
        return {};
    };
}

CertificateCheck members(std::shared_ptr<path::FingerprintSet> set) {
    return [v = path::PinnedClientVerifier(PROVIDER, std::move(set))](const PeerCertificates& pc) -> std::expected<void, std::string> {
        auto r = v.verify_client_cert(pc.end_entity, {}, std::chrono::system_clock::now());
        if (!r) return std::unexpected(r.error().text());
        return {};
    };
}

// Races an operation against a time limit; nothing when the limit won.
template <class T>
asio::awaitable<std::optional<T>> within(Duration limit, asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

const UdpAddress LOOPBACK(asio::ip::make_address("127.0.0.1"), 0);

class QuicNet : public testing::Test {
protected:
    void SetUp() override {
        auto started = Runtime::start("korvitane-quic", 2);
        ASSERT_TRUE(started) << started.error();
        rt = std::move(*started);
        settings.idle_timeout = 5s;
        settings.handshake_timeout = 3s;
    }
    void TearDown() override {
        for (auto& e : endpoints) e.close(0, "test over");
        endpoints.clear();
        rt->shutdown();
    }

    // An endpoint that accepts the clients in `admitted`.
    Endpoint serving(const Identity& me, std::vector<Fingerprint> admitted, TransportSettings t) {
        auto set = std::make_shared<path::FingerprintSet>();
        for (auto& f : admitted) set->insert(f);
        auto config = ServerConfig::create(PROVIDER, me.credentials, std::string(ALPN), members(set), t);
        expect_invariant(config.has_value(), "the test server configuration builds");
        auto e = Endpoint::bind(*rt, LOOPBACK, std::move(*config));
        expect_invariant(e.has_value(), "a loopback endpoint binds");
        endpoints.push_back(*e);
        return *e;
    }
    Endpoint dialling_only() {
        auto e = Endpoint::bind(*rt, LOOPBACK, std::nullopt);
        expect_invariant(e.has_value(), "a loopback endpoint binds");
        endpoints.push_back(*e);
        return *e;
    }
    ClientConfig dial_config(const Identity& me, Fingerprint server, TransportSettings t) {
        auto c = ClientConfig::create(PROVIDER, me.credentials, std::string(ALPN), pin(server), t);
        expect_invariant(c.has_value(), "the test client configuration builds");
        return *c;
    }
    static UdpAddress address_of(const Endpoint& e) { return *e.local_address(); }

    template <class T>
    std::optional<T> run(asio::awaitable<T> op, Duration limit = 5s) {
        auto r = rt->block_on(within(limit, std::move(op)));
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    // A connected pair: `client` dialled `server`'s endpoint and both are up.
    struct Pair {
        Connection client;
        Connection server;
    };
    Pair connect(Endpoint& from, const ClientConfig& config, Endpoint& to) {
        auto dialled = from.connect(config, address_of(to), "korvitane");
        expect_invariant(dialled.has_value(), "a loopback dial starts");
        auto accepted = run(to.accept());
        expect_invariant(accepted && accepted->has_value(), "the dial arrives");
        Pair p{*dialled, **accepted};
        auto up_client = run(p.client.established());
        auto up_server = run(p.server.established());
        EXPECT_TRUE(up_client && *up_client) << (up_client ? up_client->error().text() : "timed out");
        EXPECT_TRUE(up_server && *up_server) << (up_server ? up_server->error().text() : "timed out");
        return p;
    }

    std::unique_ptr<Runtime> rt;
    TransportSettings settings;
    std::vector<Endpoint> endpoints;
    Identity alice = make_identity("alice.example");
    Identity bob = make_identity("bob.example");
    Identity carol = make_identity("carol.example");
};

TEST_F(QuicNet, PinnedHandshakeAndDatagramsBothWays) {
    Endpoint server = serving(bob, {alice.fingerprint}, settings);
    Endpoint client = dialling_only();
    auto [a, b] = connect(client, dial_config(alice, bob.fingerprint, settings), server);

    EXPECT_EQ(a.peer_certificate(), bob.credentials.certificate);
    EXPECT_EQ(b.peer_certificate(), alice.credentials.certificate);
    EXPECT_NE(a.stable_id(), b.stable_id());
    EXPECT_GE(a.max_datagram_size(), DATAGRAM_ALWAYS_FITS);

    const Bytes full(DATAGRAM_ALWAYS_FITS, 0xab);
    ASSERT_TRUE(a.send_datagram(full));
    ASSERT_TRUE(b.send_datagram(Bytes{1, 2, 3}));
    auto at_b = run(b.read_datagram());
    auto at_a = run(a.read_datagram());
    ASSERT_TRUE(at_b && *at_b);
    ASSERT_TRUE(at_a && *at_a);
    EXPECT_EQ(**at_b, full);
    EXPECT_EQ(**at_a, (Bytes{1, 2, 3}));
    EXPECT_GT(a.rtt(), Duration::zero());
    EXPECT_TRUE(a.is_established());
    EXPECT_FALSE(a.close_reason());
}

TEST_F(QuicNet, OverLargeDatagramIsRefusedWithoutBlockingLaterOnes) {
    Endpoint server = serving(bob, {alice.fingerprint}, settings);
    Endpoint client = dialling_only();
    auto [a, b] = connect(client, dial_config(alice, bob.fingerprint, settings), server);

    const std::size_t limit = a.max_datagram_size();
    auto refused = a.send_datagram(Bytes(limit + 1, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, QuicError::Kind::DatagramTooLarge);
    EXPECT_EQ(refused.error().size, limit + 1);
    EXPECT_FALSE(a.send_datagram(Bytes(MAX_PACKET_SIZE * 2, 1)));

    for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(a.send_datagram(Bytes(limit, i)));
    for (std::uint8_t i = 0; i < 3; ++i) {
        auto got = run(b.read_datagram());
        ASSERT_TRUE(got && *got) << int(i);
        EXPECT_EQ(**got, Bytes(limit, i));
    }
}

}  // namespace
}  // namespace korvitane::net
