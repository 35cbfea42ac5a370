/*
 * Builds what a member needs to join the test relay: a certificate, a token bound to it and a
 * client configuration. identity() feeds claims_for(), which feeds config_for(), whose result
 * spawn() hands to RelayClient. The relay must be started first, because claims use its clock and
 * the configuration its address, fingerprint and secret.
 */
#include "relay/tests/support/relay_fixture.hpp"

#include "engine/src/net/cert.hpp"

namespace korvitane::relay {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RelayState.
void PrintTo(const RelayState& state, std::ostream* out) {
    *out << state.name();
    if (state.kind == RelayState::Kind::Lost) *out << " (" << state.detail << ")";
    if (state.kind == RelayState::Kind::Refused) *out << " (" << refusal_name(state.reason) << ")";
}
}  // namespace korvitane::relay

namespace korvitane::relay::testing {

Bytes keepalive(std::uint64_t session, std::uint64_t sender, std::uint64_t receiver, std::uint64_t nonce) {
    const Bytes body(wire::KEEPALIVE_BODY_LEN, 0x5a);
    wire::FrameHeader header;
    header.body = body;
    header.session_id = session;
    header.sender = sender;
    header.receiver = receiver;
    header.nonce = nonce;
    header.message_type = wire::MessageType::Keepalive;
    return wire::encode_frame(header);
}

std::vector<std::pair<std::uint64_t, net::Credentials>>& RelayFixture::identities() {
    // Certificates are made once per process, on first use, and shared by all tests. The list is
    // never deleted, so references from identity() stay valid.
    static auto* made = [] {
        auto* list = new std::vector<std::pair<std::uint64_t, net::Credentials>>();
        for (std::uint64_t peer : {PEER_A, PEER_B, PEER_C})
            list->emplace_back(peer, *net::generate_self_signed({"member"}));
        return list;
    }();
    return *made;
}

void RelayFixture::SetUp() {
    relay_ = TestRelay::start();
    ASSERT_NE(relay_, nullptr) << "the test relay did not start";
}

void RelayFixture::TearDown() { relay_.reset(); }

const net::Credentials& RelayFixture::identity(std::uint64_t peer) const {
    for (const auto& [id, credentials] : identities())
        if (id == peer) return credentials;
    invariant_failed("tests use known peers");
}

token::TokenClaims RelayFixture::claims_for(std::uint64_t peer) const {
    token::TokenClaims claims;
    claims.certificate = Fingerprint::of_certificate(identity(peer).certificate);
    claims.room_id = ROOM;
    claims.session_id = SESSION;
    claims.peer_id = peer;
    claims.epoch = 1;
    // Ten minutes ahead on the relay's clock, which is the one judge checks against: at 1,000,000
    // ms the token expires at 1,600,000.
    claims.expiry_unix_ms = relay_->now_ms() + 600'000;
    return claims;
}

RelayConfig RelayFixture::config_for(std::uint64_t peer, std::vector<std::uint64_t> members) {
    // A member is not its own peer: for PEER_A the default list shrinks to 5 and 9.
    std::erase(members, peer);
    auto config = RelayConfig::with_minted_token(relay_->address(), relay_->fingerprint(), identity(peer),
                                                 claims_for(peer), relay_->secret(), std::move(members));
    expect_invariant(config.has_value(), "test claims mint");
    config->timeout = TEST_TIMEOUT;
    config->retry_delay = TEST_RETRY_DELAY;
    return std::move(*config);
}

std::unique_ptr<RelayClient> RelayFixture::spawn(std::uint64_t peer) {
    auto client = RelayClient::spawn(config_for(peer));
    if (!client) {
        // This marks the test failed but does not stop it, so callers must be ready for null.
        ADD_FAILURE() << "spawn failed: " << client.error().text();
        return nullptr;
    }
    return std::move(*client);
}

}  // namespace korvitane::relay::testing
