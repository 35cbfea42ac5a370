/*
 * Pins the byte layout of the two registration messages and the wording of control errors.
 * Registrations are checked by encoding, answers by decoding tables of hand-built bytes, so the
 * two directions do not vouch for each other. Many answer rows carry two faults at once, which
 * fixes the order of the decoder's checks as well as their results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/src/control.hpp"

namespace korvitane::relay {
namespace {

// An answer with the right prefix: magic, version 1, kind 2, then `rest`.
Bytes answer(std::vector<std::uint8_t> rest) {
    // With three bytes in `rest` this makes the shortest usable answer, 7 bytes: the status, the
    // refusal code and the count of trailing bytes.
    Bytes out = {'K', 'R', 1, 2};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The count has to fit the one length byte, so at most 255 can be described. The filler starts at
// 0xF0 and wraps to 0x00 at the seventeenth byte.
Bytes accepted_with_trailing(std::size_t trailing) {
    Bytes out = answer({1, 0, static_cast<std::uint8_t>(trailing)});
    for (std::size_t i = 0; i < trailing; ++i) out.push_back(static_cast<std::uint8_t>(0xF0 + i));
    return out;
}

TEST(Registration, Layout) {
    const Bytes empty = encode_registration({}, 0x0102030405060708);
    // After magic, version and kind come a two-byte token length, the identifier's length 8, the
    // identifier with its high byte first, and then the token, absent here.
    EXPECT_EQ(empty, (Bytes{'K', 'R', 1, 1, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}));

    Bytes token(104);
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i);
    const Bytes msg = encode_registration(token, 3);
    // 15 bytes precede the token: 4 of prefix, 2 of token length, 1 of identifier length and 8 of
    // identifier. With 104 token bytes that is 119, and 104 is 0x68 in the low length byte.
    ASSERT_EQ(msg.size(), 119u);
    EXPECT_EQ(msg[4], 0x00);
    EXPECT_EQ(msg[5], 0x68);
    EXPECT_EQ(msg[6], 8);
    EXPECT_EQ(Bytes(msg.begin() + 7, msg.begin() + 15), (Bytes{0, 0, 0, 0, 0, 0, 0, 3}));
    EXPECT_EQ(Bytes(msg.begin() + 15, msg.end()), token);

    // A length above 255 fills both length bytes, which shows that the high one goes first.
    const Bytes big = encode_registration(Bytes(0x1234), 1);
    EXPECT_EQ(big[4], 0x12);
    EXPECT_EQ(big[5], 0x34);
}

TEST(Answer, Decoding) {
    using R = RegistrationAnswer;
    struct Case {
        const char* name;
        Bytes bytes;
        std::expected<R, ControlError> result;
    };
    const R accepted{};
    // Fewer than 4 bytes are unusable whatever they hold; then magic, version and kind are judged
    // in that order, and the remaining length last. Only status 1 accepts. A row of 40 bytes has a
    // matching count, 7 + 33, and still fails, while 32 trailing bytes pass. The 8-byte row fails
    // because its count of 2 would need 9.
    const std::vector<Case> cases = {
        {"accepted, 7 bytes", accepted_with_trailing(0), accepted},
        {"accepted, 39 bytes", accepted_with_trailing(32), accepted},
        {"refusal code ignored when accepted", answer({1, 4, 0}), accepted},
        {"token expired", answer({0, 4, 0}), R{RelayRefusal::TokenExpired}},
        {"status 2 refuses", answer({2, 1, 0}), R{RelayRefusal::CertificateNotNamed}},
        {"status 255 refuses", answer({255, 6, 0}), R{RelayRefusal::CertificateMismatch}},
        {"code 0", answer({0, 0, 0}), R{RelayRefusal::TokenMalformed}},
        {"code 7", answer({0, 7, 0}), R{RelayRefusal::TokenMalformed}},
        {"empty", {}, std::unexpected(ControlError::unusable(0))},
        {"3 bytes", {'K', 'R', 1}, std::unexpected(ControlError::unusable(3))},
        {"3 bytes of anything", {0x12, 0x34, 9}, std::unexpected(ControlError::unusable(3))},
        {"6 bytes, says accepted", answer({1, 0}), std::unexpected(ControlError::unusable(6))},
        {"trailing 33 in 40 bytes", [] { Bytes b = accepted_with_trailing(32); b[6] = 33; b.push_back(0); return b; }(),
         std::unexpected(ControlError::unusable(40))},
        {"trailing 2 in 8 bytes", answer({1, 0, 2, 0}), std::unexpected(ControlError::unusable(8))},
        {"135 bytes", [] { Bytes b = accepted_with_trailing(0); b.resize(135); return b; }(),
         std::unexpected(ControlError::unusable(135))},
        {"magic first", {0x12, 0x34, 9, 9}, std::unexpected(ControlError::magic(0x1234))},
        {"magic before length", {0x12, 0x34, 1, 2, 1, 0, 0}, std::unexpected(ControlError::magic(0x1234))},
        {"version before kind", {'K', 'R', 2, 9, 1, 0, 0}, std::unexpected(ControlError::version(2))},
        {"kind 1", {'K', 'R', 1, 1, 1, 0, 0}, std::unexpected(ControlError::kind_byte(1))},
        {"kind before length", {'K', 'R', 1, 3}, std::unexpected(ControlError::kind_byte(3))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_answer(c.bytes), c.result) << c.name;
    }
}

TEST(Refusal, NamesAndCodes) {
    const std::vector<std::pair<std::uint8_t, std::string>> names = {
        {1, "certificate_not_named"}, {2, "token_malformed"}, {3, "token_bad_signature"},
        {4, "token_expired"},         {5, "peer_not_in_token"}, {6, "certificate_mismatch"},
        {0, "token_malformed"},       {7, "token_malformed"},   {255, "token_malformed"},
    };
    for (const auto& [code, name] : names) EXPECT_EQ(refusal_name(refusal_from_code(code)), name) << int(code);
    // The round trip stops at 6 because unknown codes do not survive it: 7 becomes
    // token_malformed, which encodes as 2.
    for (std::uint8_t code = 1; code <= 6; ++code) EXPECT_EQ(refusal_code(refusal_from_code(code)), code);
}

TEST(ControlError, Texts) {
    EXPECT_EQ(ControlError::unusable(40).text(), "control message of 40 bytes is not usable");
    EXPECT_EQ(ControlError::magic(0x1234).text(), "unexpected control magic 0x1234");
    // The magic is padded to four upper-case digits, so leading zeros stay visible.
    EXPECT_EQ(ControlError::magic(0x00AB).text(), "unexpected control magic 0x00AB");
    EXPECT_EQ(ControlError::version(2).text(), "unsupported control version 2");
    EXPECT_EQ(ControlError::kind_byte(1).text(), "unknown control kind 1");
    EXPECT_EQ(ControlError::peer_id_length(4).text(), "claimed peer identifier must be 8 bytes, got 4");
}

}  // namespace
}  // namespace korvitane::relay
