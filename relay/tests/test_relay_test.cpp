// The test relay's own codec and verdicts: the relay tests below trust them.
#include <gtest/gtest.h>

#include "relay/tests/support/test_relay.hpp"

namespace korvitane::relay::testing {
namespace {

TEST(TestRelayCodec, RegistrationRoundTripAndRefusals) {
    const Bytes token = {1, 2, 3, 4};
    auto decoded = decode_registration(encode_registration(token, 0x1122334455667788));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->member, 0x1122334455667788u);
    EXPECT_EQ(decoded->token, token);

    // Each copy breaks one thing only. Index 6 holds the length of the member id and index 3 the
    // kind of message, and the error carries the value found there, 4 and 2 below.
    Bytes bad_id_len = encode_registration(token, 1);
    bad_id_len[6] = 4;
    Bytes answer_kind = encode_registration(token, 1);
    answer_kind[3] = 2;
    // The token ends the message, so one missing byte must make the whole message unusable instead
    // of yielding a three byte token.
    Bytes cut = encode_registration(token, 1);
    cut.pop_back();
    EXPECT_EQ(decode_registration(bad_id_len).error(), ControlError::peer_id_length(4));
    EXPECT_EQ(decode_registration(answer_kind).error(), ControlError::kind_byte(2));
    EXPECT_EQ(decode_registration(cut).error(), ControlError::unusable(18));
}

TEST(TestRelayCodec, AnswersDecodeOnTheMemberSide) {
    EXPECT_TRUE(decode_answer(encode_answer(std::nullopt))->accepted());
    EXPECT_EQ(decode_answer(encode_answer(RelayRefusal::TokenExpired))->refusal, RelayRefusal::TokenExpired);
    // Thirty-two bytes after an acceptance must not turn it into a refusal or an error on the
    // member's side.
    EXPECT_TRUE(decode_answer(encode_answer(std::nullopt, Bytes(32, 7)))->accepted());
}

TEST(TestRelayCodec, TokenVerdictsMapToRefusals) {
    EXPECT_EQ(refusal_for(token::TokenError::signature()), RelayRefusal::TokenBadSignature);
    EXPECT_EQ(refusal_for(token::TokenError::expired(1, 2)), RelayRefusal::TokenExpired);
    EXPECT_EQ(refusal_for(token::TokenError::certificate_mismatch()), RelayRefusal::CertificateMismatch);
    // A wrong length and a zero identifier share one wire code, so the refusal alone does not tell
    // them apart.
    EXPECT_EQ(refusal_for(token::TokenError::length(3, 104)), RelayRefusal::TokenMalformed);
    EXPECT_EQ(refusal_for(token::TokenError::zero_identifier()), RelayRefusal::TokenMalformed);
}

}  // namespace
}  // namespace korvitane::relay::testing
