/*
 * Exercises the client's value types on their own, with no relay running and no connection made.
 * Error values and the summary line are compared as whole strings, so a change of wording, order
 * or number format shows up here. The shared state is driven by hand to show what it holds before
 * a first dial, and the configuration is built from token claims and read back field by field.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/src/client.hpp"

namespace korvitane::relay {
namespace {

const net::UdpAddress RELAY(asio::ip::make_address("127.0.0.1"), 4433);

TEST(RelayError, Texts) {
    const std::vector<std::pair<RelayError, std::string>> cases = {
        {RelayError::from_transport(transport::RelayTransportError::config("bad key")),
         "relay path transport: transport configuration failed: bad key"},
        {RelayError::runtime("no threads"), "relay path runtime failed: no threads"},
        {RelayError::unreachable("the QUIC handshake timed out", RELAY),
         "cannot reach the relay at 127.0.0.1:4433: the QUIC handshake timed out"},
        {RelayError::refused(RelayRefusal::PeerNotInToken),
         "the relay refused this member's registration: peer_not_in_token"},
        {RelayError::bad_answer(ControlError::magic(0x1234)),
         "the relay's registration answer did not decode: unexpected control magic 0x1234"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(RelaySummary, OneLineWithHexIdsStateNameAndFiveCounters) {
    // Fields left unset print as 0, so the line shows which names are printed even at zero.
    RelayCounters counters;
    counters.accepted = 7;
    counters.registrations_refused = 9;  // not shown
    EXPECT_EQ(summary_line(RELAY, 26, 3, RelayState::live(), counters),
              "relay 127.0.0.1:4433 session 0x1a peer 0x3 registered accepted 7 handed over 0 undelivered 0 "
              "refused 0 incoming dropped 0");
    // Six values go in and five come out: 1 to 5 land in the order the line prints them, and the 6
    // appears nowhere.
    counters = {1, 2, 3, 4, 5, 6};
    // An identifier with its top bit set has to print in full as unsigned hex.
    EXPECT_EQ(summary_line(RELAY, 0xfedcba9876543210, 1, RelayState::refused(RelayRefusal::TokenExpired), counters),
              "relay 127.0.0.1:4433 session 0xfedcba9876543210 peer 0x1 refused accepted 1 handed over 2 "
              "undelivered 3 refused 4 incoming dropped 5");
    EXPECT_EQ(RelayState::lost("x").name(), "lost");
}

TEST(RelayShared, StartsLostAndTakesUndeliveredOnce) {
    RelayShared shared;
    EXPECT_EQ(shared.state(), RelayState::lost("not dialled yet"));
    EXPECT_EQ(shared.last_error(), std::nullopt);
    EXPECT_FALSE(shared.connection().has_value());
    EXPECT_EQ(shared.counters(), RelayCounters{});
    // Undelivered frames are tallied twice. Taking them empties one tally, so the second take
    // gives 0, while the running counter stays at 2.
    shared.count_undelivered();
    shared.count_undelivered();
    EXPECT_EQ(shared.take_undelivered(), 2u);
    EXPECT_EQ(shared.take_undelivered(), 0u);
    EXPECT_EQ(shared.counters().undelivered, 2u);
}

TEST(RelayConfig, WithMintedTokenFillsTheUsualValues) {
    token::TokenClaims claims;
    claims.room_id = 1;
    claims.session_id = 26;
    claims.peer_id = 3;
    // An expiry 99 ms after the epoch is long past, yet building succeeds: the claims are not held
    // against a clock here.
    claims.expiry_unix_ms = 99;
    const Bytes secret(32, 0x11);
    // These bytes are no real certificate or key, so building the configuration must not parse
    // them.
    const net::Credentials identity(Bytes{1, 2, 3}, Bytes{4, 5, 6});
    const Fingerprint pin = Fingerprint::of_bytes(Bytes{9});

    auto config = RelayConfig::with_minted_token(RELAY, pin, identity, claims, secret, {5, 7});
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->certificate, identity.certificate);
    EXPECT_EQ(config->private_key, identity.private_key);
    // Comparing with a second mint works because equal claims and an equal secret give equal token
    // bytes.
    EXPECT_EQ(config->token, *token::mint(claims, secret));
    EXPECT_EQ(config->members, (std::vector<std::uint64_t>{5, 7}));
    EXPECT_EQ(config->timeout, std::chrono::seconds(5));
    EXPECT_EQ(config->retry_delay, std::chrono::milliseconds(500));
    EXPECT_EQ(config->transport.datagram_send_buffer, 262'144u);
    EXPECT_EQ(config->transport.datagram_receive_buffer, 1'048'576u);
    EXPECT_EQ(config->transport.idle_timeout, std::chrono::seconds(20));
    EXPECT_EQ(config->transport.keep_alive, std::chrono::seconds(5));
    EXPECT_EQ(config->relay, RELAY);
    EXPECT_EQ(config->relay_fingerprint, pin);
    EXPECT_EQ(config->session_id, 26u);
    EXPECT_EQ(config->peer_id, 3u);

    // A zero peer identifier fails in minting, and the token error comes back unchanged.
    claims.peer_id = 0;
    auto refused = RelayConfig::with_minted_token(RELAY, pin, identity, claims, secret, {5});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), token::TokenError::zero_identifier());
}

}  // namespace
}  // namespace korvitane::relay
