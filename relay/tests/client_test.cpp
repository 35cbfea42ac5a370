/*
 * Checks the parts of the relay client that need no connection: error texts, the wrapping of probe
 * words into frames and back, the summary line, the state a client shares with its tasks, and the
 * configuration built around a freshly minted token. The tests build their values by hand and
 * compare exact texts and fields, so a change of wording or of a default in the client fails here
 * first. They share no state beyond one constant relay address.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/src/wire.hpp"
#include "relay/src/client.hpp"

namespace korvitane::relay {
namespace {

const net::UdpAddress RELAY(asio::ip::make_address("127.0.0.1"), 4433);

TEST(RelayError, Texts) {
    // An error that wraps another prints its own prefix and then the inner text, as with "bad key"
    // behind two prefixes. The unreachable case also checks that the address comes before the
    // detail.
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

// A probe word crosses the relay as a path_probe frame the relay forwards
// like any other, and comes out as the same word on the other side.
TEST(RelayProbeEnvelope, CarriesEachProbeWordAndNothingElse) {
    // Pads the word with zeros to the numbered length and writes the sequence into the last byte
    // alone, so 9 becomes zeros followed by 9.
    const auto with_sequence = [](const auto& word, std::uint8_t last) {
        Bytes b(word.begin(), word.end());
        b.resize(select::NUMBERED_PROBE_LEN, 0);
        b.back() = last;
        return b;
    };
    const Bytes bare_probe(select::PROBE_WORD.begin(), select::PROBE_WORD.end());
    const Bytes bare_answer(select::ANSWER_WORD.begin(), select::ANSWER_WORD.end());
    // The numbered answer with sequence 0 ends in zeros only. It must come back at full length,
    // not shortened to the bare word.
    const std::vector<Bytes> words{bare_probe, bare_answer, with_sequence(select::PROBE_WORD, 9),
                                   with_sequence(select::ANSWER_WORD, 0)};
    for (const Bytes& word : words) {
        auto envelope = probe_envelope(word, 0x1a, 0x1001, 0x1002);
        ASSERT_TRUE(envelope.has_value());
        auto header = wire::decode_frame(*envelope);
        ASSERT_TRUE(header.has_value()) << header.error().text();
        EXPECT_EQ(header->message_type, wire::MessageType::PathProbe);
        EXPECT_EQ(header->session_id, 0x1au);
        EXPECT_EQ(header->sender, 0x1001u);
        EXPECT_EQ(header->receiver, 0x1002u);
        EXPECT_EQ(probe_in_envelope(*envelope), word);
    }
    // Not probe words: left alone on the way out and on the way in.
    const Bytes word_and_more = [&] {
        // One byte longer than a numbered probe. It begins with a valid word, so a check of the
        // prefix alone would wrongly accept it.
        Bytes b = with_sequence(select::PROBE_WORD, 1);
        b.push_back(0);
        return b;
    }();
    for (const Bytes& frame : {Bytes{'K', 'V', 'P', 'R', 'O', 'B', 'E'}, word_and_more, Bytes{'K', 'V', 2, 4}})
        EXPECT_FALSE(probe_envelope(frame, 0x1a, 0x1001, 0x1002).has_value());
    wire::FrameHeader empty_probe;
    // The body has the right length and the frame the right type, but zeros are not a probe word,
    // so the content must be checked too.
    const Bytes zeros(wire::PATH_PROBE_BODY_LEN, 0);
    empty_probe.body = zeros;
    empty_probe.session_id = 0x1a;
    empty_probe.sender = 0x1001;
    empty_probe.receiver = 0x1002;
    empty_probe.message_type = wire::MessageType::PathProbe;
    EXPECT_FALSE(probe_in_envelope(wire::encode_frame(empty_probe)).has_value());
    // The same identifiers under another message type, with the body length that type uses, must
    // not be taken for a probe.
    empty_probe.message_type = wire::MessageType::PathReport;
    const Bytes report_body(wire::PATH_REPORT_BODY_LEN, 0);
    empty_probe.body = report_body;
    EXPECT_FALSE(probe_in_envelope(wire::encode_frame(empty_probe)).has_value());
    // A probe word that is not wrapped in a frame is no envelope, even though the word itself is
    // valid.
    EXPECT_FALSE(probe_in_envelope(bare_probe).has_value());
}

TEST(RelaySummary, OneLineWithHexIdsStateNameAndFiveCounters) {
    RelayCounters counters;
    counters.accepted = 7;
    counters.registrations_refused = 9;  // not shown
    EXPECT_EQ(summary_line(RELAY, 26, 3, RelayState::live(), counters),
              "relay 127.0.0.1:4433 session 0x1a peer 0x3 registered accepted 7 handed over 0 undelivered 0 "
              "refused 0 incoming dropped 0");
    // Five different values show up any two counters printed in each other's place, and the sixth
    // must not appear in the line. The session id has its top bit set, so it also checks that the
    // full unsigned range is printed.
    counters = {1, 2, 3, 4, 5, 6};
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
    shared.count_undelivered();
    shared.count_undelivered();
    // Taking returns what was counted since the last taking and starts again from zero, while the
    // counter keeps the total: two counts give 2, then 0, and the counter still reads 2.
    EXPECT_EQ(shared.take_undelivered(), 2u);
    EXPECT_EQ(shared.take_undelivered(), 0u);
    EXPECT_EQ(shared.counters().undelivered, 2u);
}

TEST(RelayConfig, WithMintedTokenFillsTheUsualValues) {
    token::TokenClaims claims;
    claims.room_id = 1;
    claims.session_id = 26;
    claims.peer_id = 3;
    claims.expiry_unix_ms = 99;
    const Bytes secret(32, 0x11);
    const net::Credentials identity(Bytes{1, 2, 3}, Bytes{4, 5, 6});
    const Fingerprint pin = Fingerprint::of_bytes(Bytes{9});

    auto config = RelayConfig::with_minted_token(RELAY, pin, identity, claims, secret, {5, 7});
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->certificate, identity.certificate);
    EXPECT_EQ(config->private_key, identity.private_key);
    // Minting again from the same claims and secret must give the same bytes, so this comparison
    // relies on signing being deterministic.
    EXPECT_EQ(config->token, *token::mint(claims, secret));
    EXPECT_EQ(config->members, (std::vector<std::uint64_t>{5, 7}));
    EXPECT_EQ(config->timeout, std::chrono::seconds(5));
    EXPECT_EQ(config->retry_delay, std::chrono::milliseconds(500));
    EXPECT_EQ(config->transport.datagram_send_buffer, 262'144u);
    EXPECT_EQ(config->transport.datagram_receive_buffer, 1'048'576u);
    EXPECT_EQ(config->transport.idle_timeout, std::chrono::seconds(20));
    // A keep-alive every 5 s fits several times into the 20 s idle timeout, so a quiet connection
    // stays open.
    EXPECT_EQ(config->transport.keep_alive, std::chrono::seconds(5));
    EXPECT_EQ(config->relay, RELAY);
    EXPECT_EQ(config->relay_fingerprint, pin);
    EXPECT_EQ(config->session_id, 26u);
    EXPECT_EQ(config->peer_id, 3u);

    // A zero peer id makes minting fail. The caller gets the token's own error unchanged and no
    // configuration.
    claims.peer_id = 0;
    auto refused = RelayConfig::with_minted_token(RELAY, pin, identity, claims, secret, {5});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), token::TokenError::zero_identifier());
}

}  // namespace
}  // namespace korvitane::relay
