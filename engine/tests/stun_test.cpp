/*
 * Checks the STUN codec against hand-written hex, in both directions, and the responder that
 * answers binding requests. Small builders turn hex text into datagrams and field values into
 * messages; the parse table pairs each datagram with either an exact error or a check on the
 * parsed message. The encoder is held to exact bytes first and then to a round trip through the
 * parser, so an error made the same way in both would still show against the fixed bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "engine/src/path/stun.hpp"

namespace korvitane::stun {
namespace {

// "0001 0000 2112a442 ..." -> bytes; blanks are for the reader.
Bytes hex(std::string_view text) {
    Bytes out;
    // Holds the first digit of a pair, or -1 when none is pending. "21" gives 2 << 4 | 1 = 0x21.
    // Other characters are skipped even between the two digits, and an odd last digit is dropped
    // silently, so a miscounted literal comes out one byte short.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

constexpr std::string_view COOKIE = "2112a442";
constexpr std::string_view ID = "0102030405060708090a0b0c";

// The length field is taken as written and not computed, which lets a case declare a length that
// disagrees with the attributes that follow. Well-formed cases must therefore count header, value
// and padding by hand.
Bytes message(std::string_view type, std::string_view length, std::string_view attributes = "") {
    return hex(std::string(type) + std::string(length) + std::string(COOKIE) + std::string(ID) +
               std::string(attributes));
}

// Must stay equal to the ID text above, bytes 1 to 12. Changing one alone breaks the comparisons
// of whole messages.
TransactionId the_id() {
    TransactionId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
    return id;
}

Endpoint at(std::string_view address, std::uint16_t port) {
    // make_address() throws on text that is not an address, so a mistyped literal fails the test
    // instead of producing a default endpoint.
    return Endpoint(asio::ip::make_address(std::string(address)), port);
}

// Leaves the other fields at their defaults, so comparing a parsed message with of(kind) also
// proves that no attribute was set by accident.
StunMessage of(StunClass kind, TransactionId id = the_id()) {
    StunMessage m;
    m.kind = kind;
    m.transaction_id = id;
    return m;
}

StunMessage with_address(StunMessage m, Endpoint a) {
    m.mapped_address = a;
    return m;
}

StunMessage with_error(StunMessage m, StunErrorCode e) {
    m.error = std::move(e);
    return m;
}

using Check = std::function<void(const StunMessage&)>;
using Outcome = std::variant<StunError, Check>;

// The alternative held in expected selects the branch in the loop: a StunError means parsing must
// fail with exactly that value, attribute number included, and a Check means it must succeed and
// then satisfy the callback.
struct ParseCase {
    std::string name;
    Bytes input;
    Outcome expected;
};

TEST(StunParse, EdgeCases) {
    // Lengths exclude the 20-byte header, and an attribute counts 4 bytes plus its padded value.
    // With length 10, one priority takes 8 and the 2 left cannot hold another header, so the walk
    // ends without error. With length 5, the one-byte username is complete and only its padding is
    // absent, which is accepted too. A value that itself runs past the end is an error. Split
    // literals such as "\xBD" "b" are needed because a hex escape would otherwise swallow the
    // following letter as another digit.
    const std::vector<ParseCase> cases{
        {"bare request", message("0001", "0000"),
         Check([](const StunMessage& m) {
             EXPECT_EQ(m.kind, StunClass::Request);
             EXPECT_EQ(m.transaction_id, the_id());
             EXPECT_EQ(m, of(StunClass::Request));
         })},
        {"xor-mapped ipv4", message("0101", "000c", "0020 0008 0001 a147 e112a643"),
         Check([](const StunMessage& m) {
             EXPECT_EQ(m.kind, StunClass::SuccessResponse);
             // The port is masked with the top half of the cookie: a147 xor 2112 = 8055, which is
             // 32853. The address uses all of it: e112a643 xor 2112a442 = c0000201, which is
             // 192.0.2.1.
             EXPECT_EQ(m.mapped_address, at("192.0.2.1", 32853));
         })},
        {"xor-mapped ipv6 is masked with cookie and id",
         message("0101", "0018", "0020 0014 0002 a147 0113a9fa 01020304 05060708 090a0b0d"),
         Check([](const StunMessage& m) {
             // 2001:db8::1 xor (cookie | id)
             EXPECT_EQ(m.mapped_address, at("2001:db8::1", 32853));
         })},
        {"mapped ipv4 is not masked", message("0101", "000c", "0001 0008 0001 1f90 c0000202"),
         Check([](const StunMessage& m) { EXPECT_EQ(m.mapped_address, at("192.0.2.2", 8080)); })},
        {"declared length past the input", message("0101", "0008", "00000000"), StunError::truncated()},
        {"19 bytes", hex("0001 0000 2112a442 0102030405060708090a0b"), StunError::truncated()},
        {"cookie changed", hex("0001 0000 2112a443 0102030405060708090a0b0c"), StunError::not_stun()},
        {"top bits of the type set", message("4001", "0000"), StunError::not_stun()},
        {"type 0x0002 is not binding", message("0002", "0000"), StunError::unknown_type(0x0002)},
        {"message-integrity is skipped", message("0001", "0018", "0008 0014 " + std::string(40, '0')),
         Check([](const StunMessage& m) { EXPECT_EQ(m.kind, StunClass::Request); })},
        {"priority of 3 bytes", message("0001", "0008", "0024 0003 000001 00"), StunError::bad_attribute(0x0024)},
        {"bad attribute beats unknown type", message("0002", "0008", "0024 0003 000001 00"),
         StunError::bad_attribute(0x0024)},
        {"attribute running past the end", message("0001", "0008", "0006 0008 61626364"),
         StunError::bad_attribute(0x0006)},
        {"two trailing bytes inside the length", message("0001", "000a", "0024 0004 00000007 0000"),
         Check([](const StunMessage& m) { EXPECT_EQ(m.priority, 7u); })},
        {"padding past the end stops the walk", message("0001", "0005", "0006 0001 61"),
         Check([](const StunMessage& m) { EXPECT_EQ(m.username, "a"); })},
        {"bytes after the message are ignored", message("0001", "0000", "ffffffff"),
         Check([](const StunMessage& m) { EXPECT_EQ(m.kind, StunClass::Request); })},
        {"invalid utf-8 in username", message("0001", "0008", "0006 0004 61ff62c3"),
         Check([](const StunMessage& m) { EXPECT_EQ(m.username, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"); })},
        {"truncated multibyte sequence is one replacement", message("0001", "0008", "0006 0004 e282 6100"),
         Check([](const StunMessage& m) { EXPECT_EQ(m.username, std::string("\xEF\xBF\xBD" "a") + '\0'); })},
        {"valid utf-8 in username", message("0001", "0008", "0006 0003 e282ac 00"),
         Check([](const StunMessage& m) { EXPECT_EQ(m.username, "\xE2\x82\xAC"); })},
        {"mapped then xor-mapped: xor wins",
         message("0101", "0018", "0001 0008 0001 1f90 c0000202 0020 0008 0001 a147 e112a643"),
         Check([](const StunMessage& m) { EXPECT_EQ(m.mapped_address, at("192.0.2.1", 32853)); })},
        {"xor-mapped then mapped: xor still wins",
         message("0101", "0018", "0020 0008 0001 a147 e112a643 0001 0008 0001 1f90 c0000202"),
         Check([](const StunMessage& m) { EXPECT_EQ(m.mapped_address, at("192.0.2.1", 32853)); })},
        {"two mapped: the later wins",
         message("0101", "0018", "0001 0008 0001 1f90 c0000202 0001 0008 0001 1f91 c0000203"),
         Check([](const StunMessage& m) { EXPECT_EQ(m.mapped_address, at("192.0.2.3", 8081)); })},
        {"error-code 420", message("0111", "000c", "0009 0007 00000414 626164 00"),
         Check([](const StunMessage& m) {
             // The code is split into hundreds and remainder: 04 and 14 hex give 4 * 100 + 20 =
             // 420. The attribute length 7 covers these four bytes and "bad"; one padding byte
             // brings the whole to 12.
             EXPECT_EQ(m.kind, StunClass::ErrorResponse);
             EXPECT_EQ(m.error, (StunErrorCode{420, "bad"}));
         })},
        {"error-code of 3 bytes", message("0111", "0008", "0009 0003 000004 00"), StunError::bad_attribute(0x0009)},
        {"mapped of 7 bytes", message("0101", "000c", "0001 0007 0001 1f90 c00002 00"),
         StunError::bad_attribute(0x0001)},
        {"mapped ipv6 of 8 bytes", message("0101", "000c", "0001 0008 0002 1f90 c0000202"),
         StunError::bad_attribute(0x0001)},
        {"xor-mapped of 3 bytes", message("0101", "0008", "0020 0003 000100 00"), StunError::bad_attribute(0x0020)},
        {"xor-mapped ipv4 of 4 bytes", message("0101", "0008", "0020 0004 0001 a147"),
         StunError::bad_attribute(0x0020)},
        {"unknown family", message("0101", "000c", "0020 0008 0003 a147 e112a643"),
         StunError::bad_attribute(0x0020)},
        {"use-candidate with a value", message("0001", "0008", "0025 0001 01 000000"),
         Check([](const StunMessage& m) { EXPECT_TRUE(m.use_candidate); })},
        {"tie-breaker of 7 bytes", message("0001", "000c", "802a 0007 01020304050607 00"),
         StunError::bad_attribute(0x802A)},
        {"repeated priority replaces", message("0001", "0010", "0024 0004 00000001 0024 0004 00000002"),
         Check([](const StunMessage& m) { EXPECT_EQ(m.priority, 2u); })},
        {"longer priority reads its first 4 bytes", message("0001", "000c", "0024 0006 00000009 ffff 0000"),
         Check([](const StunMessage& m) { EXPECT_EQ(m.priority, 9u); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ASSERTs below leave the test at the first case with the wrong kind of outcome, since
        // neither the value nor the error could then be read. The trace names that case.
        auto got = parse_message(c.input);
        if (const auto* error = std::get_if<StunError>(&c.expected)) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *error) << got.error().text();
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().text();
            std::get<Check>(c.expected)(*got);
        }
    }
}

TEST(StunParse, ErrorTexts) {
    EXPECT_EQ(StunError::truncated().text(), "stun message is truncated");
    EXPECT_EQ(StunError::not_stun().text(), "not a stun message");
    EXPECT_EQ(StunError::unknown_type(2).text(), "stun message type 0x0002 is not a binding message");
    EXPECT_EQ(StunError::bad_attribute(0x24).text(), "stun attribute 0x0024 is malformed");
}

TEST(StunEncode, BareRequestIsItsTwentyBytes) {
    const Bytes bare = message("0001", "0000");
    EXPECT_EQ(encode_message(of(StunClass::Request)), bare);
}

TEST(StunEncode, WritesAttributesInTheirOrderPadded) {
    // Fields are set in a different order from the expected bytes, so the output order has to come
    // from the encoder. Both tie-breakers are set at once only to cover both attributes.
    StunMessage m = of(StunClass::ErrorResponse);
    m.error = StunErrorCode{420, "no"};
    m.ice_controlling = 0x0102030405060708;
    m.ice_controlled = 0x1112131415161718;
    m.use_candidate = true;
    m.priority = 0x6e0001ff;
    m.username = "abcde";
    m.mapped_address = at("192.0.2.1", 32853);
    // The length is 0x48 = 72: 12 for the address, 12 for the username (4 + 5 + 3 padding), 8 for
    // the priority, 4 for the valueless flag, 12 for each tie-breaker and 12 for the error (4 + 6
    // + 2 padding). The attribute lengths themselves stay unpadded, 5 and 6 here.
    const Bytes expected = message("0111", "0048",
                                   "0020 0008 0001 a147 e112a643"
                                   "0006 0005 6162636465 000000"
                                   "0024 0004 6e0001ff"
                                   "0025 0000"
                                   "8029 0008 1112131415161718"
                                   "802a 0008 0102030405060708"
                                   "0009 0006 00000414 6e6f 0000");
    EXPECT_EQ(encode_message(m), expected);
}

TEST(StunEncode, RoundTrips) {
    StunMessage full = of(StunClass::SuccessResponse);
    full.mapped_address = at("2001:db8::7", 40000);
    full.username = "0000000000000001:0000000000000002";
    full.priority = 0x64FFFFFF;
    full.use_candidate = true;
    full.ice_controlled = 1;
    full.ice_controlling = ~std::uint64_t{0};
    // The highest code with an empty reason: 699 must split into 6 and 99 and come back whole, and
    // the empty text must stay distinct from no error at all.
    full.error = StunErrorCode{699, ""};
    // Picks values at the edges: no attributes, port 0, an all-zero transaction id, a multibyte
    // reason text, and a message with every optional field set.
    const std::vector<StunMessage> messages{
        of(StunClass::Request),
        with_address(of(StunClass::SuccessResponse, {}), at("203.0.113.7", 0)),
        with_error(of(StunClass::ErrorResponse, {}), {300, "try \xE2\x82\xAC"}),
        full,
    };
    for (const auto& m : messages) {
        const Bytes wire = encode_message(m);
        EXPECT_EQ(wire.size() % 4, 0u);
        auto back = parse_message(wire);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, m);
    }
}

TEST(StunEncode, AppendAttributePadsToFour) {
    for (std::size_t len = 0; len < 9; ++len) {
        Bytes buffer;
        append_attribute(buffer, 0x1234, Bytes(len, 0xAA));
        // Four header bytes plus the length rounded up to a multiple of four: for 5 bytes, (5 + 3)
        // / 4 * 4 = 8, so 12 in all. Lengths 0 to 8 cover each remainder twice, with 0 and 8
        // needing no padding.
        EXPECT_EQ(buffer.size(), 4 + (len + 3) / 4 * 4) << len;
        // Byte 3 is the low byte of the length field and must hold the real length, as the reader
        // has no other way to tell padding from value.
        EXPECT_EQ(buffer[3], len);
        for (std::size_t i = 4 + len; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0) << len;
    }
}

TEST(AnswerBinding, EchoesTheIceAttributesAndMapsTheSender) {
    StunMessage request = of(StunClass::Request);
    request.username = "a:b";
    request.priority = 77;
    request.use_candidate = true;
    request.ice_controlling = 0x4b4f525649000001;
    const Endpoint sender = at("127.0.0.1", 50123);

    auto answer = netcheck::answer_binding(encode_message(request), sender);
    ASSERT_TRUE(answer.has_value());
    auto parsed = parse_message(*answer);
    ASSERT_TRUE(parsed.has_value());
    // Starting from a copy of the request states the rule briefly: apart from the class and the
    // sender's address, everything must come back as sent, the transaction id included.
    StunMessage expected = request;
    expected.kind = StunClass::SuccessResponse;
    expected.mapped_address = sender;
    EXPECT_EQ(*parsed, expected);
}

TEST(AnswerBinding, AnswersNothingButRequests) {
    const Endpoint sender = at("127.0.0.1", 1);
    // Success responses are what answer_binding() itself produces, so answering them would let two
    // such ends reply to each other without end. The others show that foreign and empty datagrams
    // give no answer either.
    const std::vector<Bytes> unanswered{
        encode_message(with_address(of(StunClass::SuccessResponse), sender)),
        encode_message(with_error(of(StunClass::ErrorResponse), {400, "x"})),
        hex("c0 00 00 01 0203 04"),  // a QUIC-looking datagram
        Bytes{},
    };
    for (const auto& d : unanswered) EXPECT_FALSE(netcheck::answer_binding(d, sender).has_value());
}

}  // namespace
}  // namespace korvitane::stun
