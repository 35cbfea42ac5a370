/*
 * Pins down the admission token byte by byte: the HMAC beneath it, the parsing of the shared
 * secret, minting, and the verdict for each way a token can be wrong. Most token tests start from
 * the fixed secret and claims below, mint a good token, and compare the result with an exact value
 * or error. The verification table damages one good token per case and signs it again where the
 * signature would otherwise hide the field under test. Layout and texts are compared literally, so
 * a change to either has to be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/src/token.hpp"

namespace korvitane::token {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

// Writes the high half of each byte first, so 0xC5 becomes "c5". Lower case matters because the
// expected strings are compared as text.
std::string hex_of(ByteView b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto v : b) {
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 0xF]);
    }
    return out;
}

const std::string SECRET_HEX = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";

// The parse result is dereferenced unchecked, so SECRET_HEX has to stay a valid secret of at least
// 32 bytes.
SharedSecret secret() { return *parse_shared_secret(SECRET_HEX); }

// The first byte is 0x01 whatever the fill. Digests of 0xC5 and 0xC6 therefore agree at the start
// and differ only after it, and a digest written backwards would show in the layout test.
Fingerprint digest_of(std::uint8_t fill) {
    Fingerprint::Digest d;
    d.fill(fill);
    d[0] = 0x01;
    return Fingerprint(d);
}

// Each number is different, so two fields swapped in the layout cannot cancel out. The expiry of 5
// ms is tiny: a test that verifies at a later time has to raise it first.
TokenClaims claims() {
    TokenClaims c;
    c.certificate = digest_of(0xC5);
    c.room_id = 1;
    c.session_id = 2;
    c.peer_id = 3;
    c.epoch = 4;
    c.expiry_unix_ms = 5;
    return c;
}

// Re-signs a token after a test has changed its signed bytes, so that only
// the changed field can be what a verification objects to.
void resign(Bytes& token, ByteView key) {
    // The MAC covers everything before the signature and is written over the old one in place, so
    // the token keeps its length.
    const auto mac = hmac_sha256(key, ByteView(token).first(SIGNED_LEN));
    std::copy(mac.begin(), mac.end(), token.begin() + OFFSET_SIGNATURE);
}

TEST(HmacSha256, Rfc4231Vectors) {
    struct Case {
        Bytes key;
        Bytes data;
        std::string mac;  // a prefix for the truncation case
    };
    // The key is the bytes 1 to 25 in order.
    Bytes key4;
    for (std::uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
    const std::vector<Case> cases = {
        {repeat(0x0b, 20), bytes_of("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeat(0x0c, 20), bytes_of("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {repeat(0xaa, 131), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeat(0xaa, 131),
         bytes_of("This is a test using a larger than block-size key and a larger than block-size data. The key "
                  "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto mac = hex_of(hmac_sha256(cases[i].key, cases[i].data));
        // The comparison is cut to the length of the expected text. The truncation case gives 32
        // digits and so checks 16 bytes, while the others check all 32.
        EXPECT_EQ(mac.substr(0, cases[i].mac.size()), cases[i].mac) << "RFC 4231 test case " << i + 1;
    }
    // An empty key and an empty message are still a defined HMAC.
    EXPECT_EQ(hex_of(hmac_sha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(SharedSecret, ReadsHexInAnyLayout) {
    const Bytes expected = *hex_decode(SECRET_HEX);
    ASSERT_EQ(expected.size(), 32u);
    std::string upper = SECRET_HEX;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The layouts all spell the same 32 bytes. Separators have to go before digits are paired: "0
    // 0" and "1:f" each split one byte, and reading pair by pair would fail there. The last layout
    // also needs whitespace recognised as whole UTF-8 sequences, not as single bytes.
    const std::vector<std::string> layouts = {
        SECRET_HEX,
        upper,
        "00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14:15:16:17:18:19:1a:1b:1c:1d:1e:1f",
        "0001020304050607 08090a0b0c0d0e0f\n101112131415161718191a1b1c1d1e1f\r\n",
        "0 0\t0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1:f",  // inside a pair
        "\xC2\xA0" + SECRET_HEX + "\xE3\x80\x80",                          // no-break and ideographic space
    };
    for (const auto& text : layouts) {
        auto parsed = parse_shared_secret(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(Bytes(parsed->view().begin(), parsed->view().end()), expected) << text;
    }
    // There is no upper limit.
    EXPECT_EQ(parse_shared_secret(SECRET_HEX + SECRET_HEX)->size(), 64u);
}

TEST(SharedSecret, RefusesWhatIsNotAUsableSecret) {
    struct Case {
        std::string text;
        TokenError error;
    };
    // 62 digits decode to 31 bytes and are too short, but 63 digits leave half a byte, which is a
    // hex error and not a length error. Text with no digits at all is also reported as not hex.
    // The last three cases keep 64 bytes of text, so only the wrong character can be the reason;
    // "+1" catches a number parser that would accept a sign.
    const std::vector<Case> cases = {
        {SECRET_HEX.substr(0, 62), TokenError::secret_too_short(31)},
        {SECRET_HEX.substr(0, 63), TokenError::secret_not_hex()},
        {"", TokenError::secret_not_hex()},
        {" \t\r\n ", TokenError::secret_not_hex()},
        {"g" + SECRET_HEX.substr(1), TokenError::secret_not_hex()},
        {"\xC3\xA9" + SECRET_HEX.substr(2), TokenError::secret_not_hex()},  // é is a letter, not a digit
        {"+1" + SECRET_HEX.substr(2), TokenError::secret_not_hex()},
    };
    for (const auto& c : cases) {
        auto parsed = parse_shared_secret(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

TEST(HexText, CleaningAndDecoding) {
    EXPECT_EQ(keep_hex_text(" a:b\u2028c\u0085d\u200ae "), "abcde");
    EXPECT_EQ(keep_hex_text("\xFF:x"), "\xFFx");  // stray bytes stay for the decoder to refuse
    EXPECT_EQ(hex_decode(""), Bytes{});
    // Nothing but separators decodes to an empty result, not to a failure. Refusing an empty
    // secret is therefore the work of parse_shared_secret.
    EXPECT_EQ(hex_decode(" : "), Bytes{});
    // Three digits leave one without a partner, and the decoder refuses them all instead of
    // returning the first byte.
    EXPECT_EQ(hex_decode("aBc"), std::nullopt);
    EXPECT_EQ(hex_decode("zz"), std::nullopt);
    EXPECT_EQ(hex_decode("aB:cD"), (Bytes{0xab, 0xcd}));
}

TEST(Mint, LaysOutTheTokenBigEndianAndSignsIt) {
    const auto s = secret();
    const auto token = mint(claims(), s.view());
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(token->size(), TOKEN_LEN);
    // The fields before the digest take 2 + 1 + 1 + 3 * 8 + 4 + 8 = 40 bytes and the digest 32, so
    // the signed part is 72 bytes. The 32 byte signature brings the token to 104.
    const std::string expected_prefix =
        "4b54"              // KT
        "0100"              // version, reserved
        "0000000000000001"  // room
        "0000000000000002"  // session
        "0000000000000003"  // peer
        "00000004"          // epoch
        "0000000000000005"  // expiry
        + digest_of(0xC5).to_hex();
    EXPECT_EQ(hex_of(ByteView(*token).first(SIGNED_LEN)), expected_prefix);
    const auto mac = hmac_sha256(s.view(), ByteView(*token).first(SIGNED_LEN));
    // The subspan runs to the end of the token, so this also shows that nothing follows the
    // signature.
    EXPECT_EQ(hex_of(ByteView(*token).subspan(OFFSET_SIGNATURE)), hex_of(mac));
}

TEST(Mint, RefusesZeroIdentifiersButNotZeroEpochOrExpiry) {
    const auto s = secret();
    // One identifier is zeroed per round, room, session, then peer, while the other two stay
    // valid. A check that skips one of them fails in its own round.
    for (int which = 0; which < 3; ++which) {
        auto c = claims();
        (which == 0 ? c.room_id : which == 1 ? c.session_id : c.peer_id) = 0;
        auto token = mint(c, s.view());
        ASSERT_FALSE(token.has_value()) << which;
        EXPECT_EQ(token.error(), TokenError::zero_identifier());
    }
    // Minting does not judge the expiry against a clock, so a token that expired at 0 ms can still
    // be made.
    auto c = claims();
    c.epoch = 0;
    c.expiry_unix_ms = 0;
    EXPECT_TRUE(mint(c, s.view()).has_value());
}

TEST(Verify, RoundTripGivesTheClaimsBack) {
    const auto s = secret();
    auto c = claims();
    // The room has its top bit set and the epoch is the largest 32 bit value, which would expose
    // sign extension or a field cut short. The clock is set one millisecond before the expiry, the
    // last moment at which the token is still good.
    c.room_id = 0xfedcba9876543210;
    c.epoch = 0xffffffff;
    c.expiry_unix_ms = 2'000'000'000'000;
    const auto token = *mint(c, s.view());
    const auto verified = verify(token, s.view(), c.certificate, 1'999'999'999'999);
    ASSERT_TRUE(verified.has_value()) << verified.error().text();
    EXPECT_EQ(*verified, c);
    // Parsing takes neither key nor clock and yields the same claims, so its success says nothing
    // about the signature.
    EXPECT_EQ(*parse(token), c);
}

TEST(Verify, EachVerdict) {
    const auto s = secret();
    auto c = claims();
    c.expiry_unix_ms = 10'000;
    const Bytes good = *mint(c, s.view());
    // It is as long as the real secret, so only its content can make the signature fail.
    const Bytes other_secret = repeat(0x77, 32);

    struct Case {
        const char* name;
        Bytes token;
        Bytes key;
        Fingerprint presented;
        std::uint64_t now;
        TokenError error;
    };
    // Without signing again, a changed byte is expected to be caught by the signature. With it,
    // the verdict has to come from the field itself.
    auto changed = [&](std::size_t at, std::uint8_t value, bool re_sign) {
        Bytes t = good;
        t[at] = value;
        if (re_sign) resign(t, s.view());
        return t;
    };
    // Identifiers are 64 bit, so all eight bytes are cleared; clearing fewer could leave a non
    // zero value.
    auto zero_field = [&](std::size_t offset) {
        Bytes t = good;
        std::fill_n(t.begin() + offset, 8, 0);
        resign(t, s.view());
        return t;
    };
    const Bytes key(s.view().begin(), s.view().end());
    // The magic case keeps its stale signature and still expects the magic error, so the magic is
    // judged before the signature. Epoch 4 becomes 9 through its lowest byte, at offset 3 of the
    // big endian field, and flipping a bit of the last byte guarantees that the signature differs.
    // Cases that are not about time use a clock of 0, well before the expiry of 10'000.
    const std::vector<Case> cases = {
        {"short", Bytes(good.begin(), good.end() - 1), key, c.certificate, 0, TokenError::length(103, 104)},
        {"long", [&] { Bytes t = good; t.push_back(0); return t; }(), key, c.certificate, 0,
         TokenError::length(105, 104)},
        {"empty", {}, key, c.certificate, 0, TokenError::length(0, 104)},
        {"magic", [&] { Bytes t = good; t[0] = 0x12; t[1] = 0xAB; return t; }(), key, c.certificate, 0,
         TokenError::magic(0x12AB)},
        {"version", changed(OFFSET_VERSION, 2, true), key, c.certificate, 0, TokenError::version(2)},
        {"reserved", changed(OFFSET_RESERVED, 0x0F, true), key, c.certificate, 0, TokenError::reserved(0x0F)},
        {"wrong secret", good, other_secret, c.certificate, 0, TokenError::signature()},
        {"signed byte changed", changed(OFFSET_EPOCH + 3, 9, false), key, c.certificate, 0,
         TokenError::signature()},
        {"signature byte changed", changed(TOKEN_LEN - 1, good.back() ^ 1, false), key, c.certificate, 0,
         TokenError::signature()},
        {"zero room", zero_field(OFFSET_ROOM), key, c.certificate, 0, TokenError::zero_identifier()},
        {"zero session", zero_field(OFFSET_SESSION), key, c.certificate, 0, TokenError::zero_identifier()},
        {"zero peer", zero_field(OFFSET_PEER), key, c.certificate, 0, TokenError::zero_identifier()},
        {"expires now", good, key, c.certificate, 10'000, TokenError::expired(10'000, 10'000)},
        {"expired", good, key, c.certificate, 10'001, TokenError::expired(10'000, 10'001)},
        {"other certificate", good, key, digest_of(0xC6), 0, TokenError::certificate_mismatch()},
    };
    for (const auto& k : cases) {
        auto verdict = verify(k.token, k.key, k.presented, k.now);
        ASSERT_FALSE(verdict.has_value()) << k.name;
        EXPECT_EQ(verdict.error(), k.error) << k.name << ": " << verdict.error().text();
    }
    // The expiry is exclusive: 10'000 is already refused above, and 9'999 is the last accepted
    // millisecond.
    EXPECT_TRUE(verify(good, key, c.certificate, 9'999).has_value());
}

TEST(TokenError, Texts) {
    // Magic values are padded to four hex digits and the reserved byte to two. The length given to
    // secret_too_short does not appear in its text.
    const std::vector<std::pair<TokenError, std::string>> cases = {
        {TokenError::length(103, 104), "token of 103 bytes, expected 104"},
        {TokenError::magic(0x12AB), "unexpected token magic 0x12AB"},
        {TokenError::magic(0x000A), "unexpected token magic 0x000A"},
        {TokenError::version(7), "unsupported token version 7"},
        {TokenError::reserved(0x0A), "reserved token byte must be zero, got 0x0A"},
        {TokenError::signature(), "token signature does not match the shared secret"},
        {TokenError::expired(5, 6), "token expired at 5 ms, the relay's clock says 6 ms"},
        {TokenError::zero_identifier(), "room, session and peer identifiers must be non zero"},
        {TokenError::certificate_mismatch(), "token was issued for a different certificate than the one presented"},
        {TokenError::secret_too_short(31), "shared secret is shorter than the 32 bytes this relay requires"},
        {TokenError::secret_not_hex(), "shared secret must be hex"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(Clock, UnixMillisecondsAreAfter2020) {
    // The bound is the start of 2020 in milliseconds. A clock that returned seconds would be about
    // a thousand times too small and fail here.
    EXPECT_GT(now_unix_ms(), 1'577'836'800'000u);
}

}  // namespace
}  // namespace korvitane::token
