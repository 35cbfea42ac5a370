/*
 * Pins down the wire format byte by byte: the frame with its 42-byte header, the 36-byte routing
 * block and the 12-byte fragment metadata. Most tests build input with the encoder, spoil it where
 * needed, and compare what the decoder returns, down to the error text. This works because the
 * encoder writes whatever it is given, so it can also produce frames the decoder must refuse. The
 * decoder reports the first fault it meets, and inputs with two faults fix the order of its
 * checks. A decoded body points into the datagram, which therefore has to outlive it.
 */
#include "engine/src/wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace wire = korvitane::wire;
using korvitane::Bytes;
using korvitane::ByteView;
using wire::MessageType;
using Kind = wire::WireError::Kind;

namespace {

// A valid frame of the given type and body length, to be spoilt by a case.
Bytes frame_of(MessageType type, std::size_t body_len) {
    // The length is not checked here, so a case can ask for a body its type does not allow; 1159
    // bytes give a frame of 42 + 1159 = 1201.
    Bytes body(body_len, 0xAB);
    wire::FrameHeader h;
    h.body = body;
    // The identifiers are non zero and sender and receiver differ, as the decoder demands, so a
    // case fails for the fault it plants and not for these.
    h.session_id = 0x1122334455667788;
    h.sender = 7;
    h.receiver = 9;
    h.nonce = 0xFEDCBA9876543210;
    h.epoch = 0xCAFEBABE;
    h.message_type = type;
    return wire::encode_frame(h);
}

// The frame with bytes overwritten from `at` on.
Bytes patched(Bytes f, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    // Nothing checks the range: `at` plus the number of bytes must stay within the frame. The
    // frame is taken by value, so the caller's copy keeps its bytes.
    std::copy(bytes.begin(), bytes.end(), f.begin() + at);
    return f;
}

// Plants two faults in one frame, to show which of them the decoder reports. The second patch is
// applied last and would win where they overlap.
Bytes patched(Bytes f, std::size_t at, std::initializer_list<std::uint8_t> bytes, std::size_t at2,
              std::initializer_list<std::uint8_t> bytes2) {
    return patched(patched(std::move(f), at, bytes), at2, bytes2);
}

// Offsets of the header fields in bytes. Each identifier takes 8, so the session at 6 is followed
// by the sender at 14 and the receiver at 22. Epoch and nonce, which no case patches, fill bytes
// 30 to 41.
constexpr std::size_t MAGIC_AT = 0, VERSION_AT = 2, TYPE_AT = 3, FLAGS_AT = 4, SESSION_AT = 6, SENDER_AT = 14,
                      RECEIVER_AT = 22;
const std::initializer_list<std::uint8_t> ZERO_ID = {0, 0, 0, 0, 0, 0, 0, 0};
// The sender that frame_of writes, in big-endian order; patched over the receiver it makes the two
// equal.
const std::initializer_list<std::uint8_t> ID_7 = {0, 0, 0, 0, 0, 0, 0, 7};

// One refused datagram with the error kind and the full text expected for it.
struct DecodeCase {
    std::string name;
    Bytes datagram;
    Kind kind;
    std::string text;
};

}  // namespace

TEST(WireDecode, ChecksInTheirOrderWithTheirTexts) {
    // A handshake with one body byte is the smallest frame that decodes, 43 bytes, which leaves
    // room for every patch below.
    const auto hs = [] { return frame_of(MessageType::Handshake, 1); };
    // Rows with two faults fix the order: length comes before magic, version before type and
    // identifiers, identifiers before flags, and flags before body size. In the version row, {1,
    // 0} at offset 2 overwrites both the version and the type, and the sender is zero too, yet
    // only the version is reported. Moving a check in the decoder changes which error these rows
    // get.
    const std::vector<DecodeCase> cases = {
        {"1201 bytes with a bad magic is too long", patched(frame_of(MessageType::Handshake, 1159), MAGIC_AT, {0}),
         Kind::TooLong, "frame of 1201 bytes exceeds the 1200 byte budget"},
        {"41 bytes are short", Bytes(41, 0), Kind::Short, "need 42 bytes, only 41 are available"},
        {"empty datagram is short", Bytes{}, Kind::Short, "need 42 bytes, only 0 are available"},
        {"magic 0x0001", patched(hs(), MAGIC_AT, {0x00, 0x01}), Kind::Magic,
         "unexpected magic 0x0001, expected 0x4B56"},
        {"magic shows upper-case hex", patched(hs(), MAGIC_AT, {0xAB, 0xCD}), Kind::Magic,
         "unexpected magic 0xABCD, expected 0x4B56"},
        {"version 1 with a bad type and sender too", patched(hs(), VERSION_AT, {1, 0}, SENDER_AT, ZERO_ID),
         Kind::Version, "unsupported wire version 1"},
        {"message type 0", patched(hs(), TYPE_AT, {0}), Kind::MessageType, "unknown message type 0"},
        {"message type 8", patched(hs(), TYPE_AT, {8}), Kind::MessageType, "unknown message type 8"},
        {"zero sender with flags set reports the identifier", patched(hs(), SENDER_AT, ZERO_ID, FLAGS_AT, {1}),
         Kind::ZeroIdentifier, "session, sender and receiver identifiers must be non zero"},
        {"zero session", patched(hs(), SESSION_AT, ZERO_ID), Kind::ZeroIdentifier,
         "session, sender and receiver identifiers must be non zero"},
        {"zero receiver", patched(hs(), RECEIVER_AT, ZERO_ID), Kind::ZeroIdentifier,
         "session, sender and receiver identifiers must be non zero"},
        {"sender is receiver, with flags set", patched(hs(), RECEIVER_AT, ID_7, FLAGS_AT, {0, 2}),
         Kind::SenderIsReceiver, "sender and receiver must differ"},
        {"flags 0x0100 with a wrong body too", patched(frame_of(MessageType::Keepalive, 37), FLAGS_AT, {1, 0}),
         Kind::Flags, "reserved flag bits must be zero, got 0x0100"},
        {"42-byte handshake", frame_of(MessageType::Handshake, 0), Kind::BodySize,
         "handshake body must be at least 1 byte, got 0 bytes"},
        {"data with 35 bytes", frame_of(MessageType::Data, 35), Kind::BodySize,
         "data body must be at least 36 bytes of routing, got 35 bytes"},
        {"fragment with 47 bytes", frame_of(MessageType::DataFragment, 47), Kind::BodySize,
         "data_fragment body must be at least 48 bytes of routing and fragment metadata, got 47 bytes"},
        {"keepalive with 37 bytes", frame_of(MessageType::Keepalive, 37), Kind::BodySize,
         "keepalive body must be exactly 36 bytes of routing, got 37 bytes"},
        {"keepalive with 35 bytes", frame_of(MessageType::Keepalive, 35), Kind::BodySize,
         "keepalive body must be exactly 36 bytes of routing, got 35 bytes"},
        {"path_probe with 53 bytes", frame_of(MessageType::PathProbe, 53), Kind::BodySize,
         "path_probe body must be exactly 52 bytes, got 53 bytes"},
        {"path_report with 63 bytes", frame_of(MessageType::PathReport, 63), Kind::BodySize,
         "path_report body must be exactly 64 bytes, got 63 bytes"},
        {"session_revoke with 39 bytes", frame_of(MessageType::SessionRevoke, 39), Kind::BodySize,
         "session_revoke body must be exactly 38 bytes, got 39 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = wire::decode_frame(c.datagram);
        // Has to be an ASSERT: error() may not be read from a result that holds a frame.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().text(), c.text);
    }
}

TEST(WireDecode, ErrorsCarryTheirData) {
    // 1201 zero bytes have a wrong magic as well, but the length is checked first, so the error
    // carries the length and the budget.
    auto too_long = wire::decode_frame(Bytes(1201, 0));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().length, 1201u);
    EXPECT_EQ(too_long.error().budget, 1200u);

    auto body = wire::decode_frame(frame_of(MessageType::Handshake, 0));
    ASSERT_FALSE(body);
    // These are the parts the message is put together from: "handshake body must be at least 1
    // byte, got 0 bytes".
    EXPECT_EQ(body.error().type_name, "handshake");
    EXPECT_EQ(body.error().rule, "at least 1 byte");
    EXPECT_EQ(body.error().length, 0u);

    // Sets the highest and the lowest bit of the field; the two bytes read big-endian as 0x8001.
    auto flags = wire::decode_frame(patched(frame_of(MessageType::Data, 36), FLAGS_AT, {0x80, 0x01}));
    ASSERT_FALSE(flags);
    EXPECT_EQ(flags.error().value, 0x8001);
}

TEST(WireDecode, BodySizesAtTheirBoundaries) {
    struct Size {
        MessageType type;
        std::size_t body;
        bool ok;
    };
    // 1158 is the largest body, 1200 minus the 42-byte header. Types with a minimum are tried at
    // that minimum and at 1158, fixed-size types at their exact size and, for three of them, one
    // byte off. Data with 1159 bytes meets its own minimum and fails on the frame length.
    const Size sizes[] = {
        {MessageType::Handshake, 1, true},       {MessageType::Handshake, 1158, true},
        {MessageType::Data, 36, true},           {MessageType::Data, 1158, true},
        {MessageType::DataFragment, 48, true},   {MessageType::DataFragment, 1158, true},
        {MessageType::Keepalive, 36, true},      {MessageType::PathProbe, 52, true},
        {MessageType::PathProbe, 51, false},     {MessageType::PathReport, 64, true},
        {MessageType::PathReport, 65, false},    {MessageType::SessionRevoke, 38, true},
        {MessageType::SessionRevoke, 37, false}, {MessageType::Data, 1159, false},
    };
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << wire::message_type_name(s.type) << " body " << s.body);
        // Kept in a variable because the decoded body points into it; decoding a temporary would
        // leave that view dangling.
        const Bytes f = frame_of(s.type, s.body);
        auto got = wire::decode_frame(f);
        EXPECT_EQ(got.has_value(), s.ok);
        if (got) {
            EXPECT_EQ(got->body.size(), s.body);
            EXPECT_EQ(got->body.data(), f.data() + 42) << "the body is a view, not a copy";
        }
    }
}

TEST(WireRoundTrip, EveryTypeKeepsItsFieldsAndBody) {
    const std::pair<MessageType, std::size_t> types[] = {
        {MessageType::Handshake, 1},   {MessageType::Data, 500},      {MessageType::DataFragment, 1158},
        {MessageType::Keepalive, 36},  {MessageType::PathProbe, 52},  {MessageType::PathReport, 64},
        {MessageType::SessionRevoke, 38},
    };
    for (auto [type, len] : types) {
        SCOPED_TRACE(wire::message_type_name(type));
        Bytes body(len);
        // Neighbouring bytes differ and the pattern repeats only after 256, so a body shifted by a
        // few bytes does not match. Byte 0 is 5, byte 1 is 36, and byte 9 is 284, cut to 28.
        for (std::size_t i = 0; i < len; ++i) body[i] = static_cast<std::uint8_t>(i * 31 + 5);
        wire::FrameHeader h;
        h.body = body;
        // The numbers sit at the edges of their types: all bits set, the smallest allowed
        // identifier, and only the top bit set. A field narrowed or sign-extended on the way would
        // come back changed.
        h.session_id = ~std::uint64_t{0};
        h.sender = 1;
        h.receiver = 0x8000000000000000;
        h.nonce = 0x0102030405060708;
        h.epoch = 0xFFFFFFFF;
        h.message_type = type;

        Bytes out(3000, 0xEE);  // whatever the buffer held is replaced
        // The buffer starts longer than any frame, so the encoder has to shrink it to 42 + len as
        // well as overwrite it.
        wire::encode_frame_into(h, out);
        EXPECT_EQ(out, wire::encode_frame(h));
        ASSERT_EQ(out.size(), 42 + len);

        auto d = wire::decode_frame(out);
        ASSERT_TRUE(d.has_value()) << d.error().text();
        EXPECT_EQ(d->session_id, h.session_id);
        EXPECT_EQ(d->sender, h.sender);
        EXPECT_EQ(d->receiver, h.receiver);
        EXPECT_EQ(d->nonce, h.nonce);
        EXPECT_EQ(d->epoch, h.epoch);
        EXPECT_EQ(d->flags, 0);
        EXPECT_EQ(d->message_type, type);
        // The form with both end iterators also compares the lengths, so a body cut short does not
        // pass.
        EXPECT_TRUE(std::equal(d->body.begin(), d->body.end(), body.begin(), body.end()));
    }
}

// Each field from the session to the flags has its own leading digit, so a wrong byte in the
// output tells which field it came from and at which position.
TEST(WireEncode, HeaderLayoutIsBigEndianInTableOrder) {
    const Bytes body = {0xAA};
    wire::FrameHeader h;
    h.body = body;
    h.session_id = 0x0102030405060708;
    h.sender = 0x1112131415161718;
    h.receiver = 0x2122232425262728;
    h.epoch = 0x31323334;
    h.nonce = 0x4142434445464748;
    h.flags = 0x5152;  // written as given: the encoder checks nothing
    h.message_type = MessageType::Keepalive;
    // After magic, version 2 and type 4 come the flags, then session, sender, receiver, epoch and
    // nonce. The epoch (0x31...) goes before the nonce (0x41...). The decoder would refuse this
    // frame for its flags, so it is only encoded here.
    const Bytes expect = {0x4B, 0x56, 0x02, 0x04, 0x51, 0x52, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                          0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26,
                          0x27, 0x28, 0x31, 0x32, 0x33, 0x34, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
                          0xAA};
    EXPECT_EQ(wire::encode_frame(h), expect);
}

TEST(WireRouting, RoundTripLayoutAndShortInput) {
    const wire::RoutingBlock r{0x0102030405060708, 0x1112131415161718, 0x2122232425262728, 0x31323334,
                               0x4142434445464748};
    Bytes out = {0x99};  // appended to, not replaced
    wire::encode_routing(r, out);
    // One byte was there before, and the block adds 8 + 8 + 8 + 4 + 8 = 36.
    ASSERT_EQ(out.size(), 37u);
    EXPECT_EQ(out[0], 0x99);
    EXPECT_EQ(out[1], 0x01);
    // Behind the leading byte and three 8-byte fields, the epoch starts at 1 + 24 = 25 and the
    // nonce at 29.
    EXPECT_EQ(out[25], 0x31);
    EXPECT_EQ(out[29], 0x41);

    out.push_back(0x77);  // trailing bytes are ignored
    // Skips the leading 0x99, which leaves the 36-byte block and one byte too many.
    auto back = wire::decode_routing(ByteView(out).subspan(1));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);

    auto short_input = wire::decode_routing(ByteView(out).subspan(1, 35));
    ASSERT_FALSE(short_input);
    EXPECT_EQ(short_input.error().text(), "need 36 bytes, only 35 are available");
}

TEST(WireFragmentMeta, ChecksInTheirOrderWithTheirTexts) {
    struct Case {
        std::uint16_t index;
        std::uint16_t count;
        std::uint32_t total;
        bool ok;
        std::string text;
    };
    // The order of the rows matters less than their second faults. Index 5 is outside a count of
    // 0, yet the count is reported, and a total of 2000 is over the limit in the first three rows,
    // so the total is checked last. Index 1023 of 1024 is the last one allowed, and a total of
    // zero is accepted.
    const Case cases[] = {
        {5, 0, 2000, false, "fragment count must be at least one"},
        {0, 1025, 2000, false, "fragment count 1025 exceeds the limit of 1024"},
        {2, 2, 2000, false, "fragment index 2 is outside a count of 2"},
        {0, 2, 1519, false, "fragment total of 1519 bytes exceeds the 1518 byte overlay frame limit"},
        {0, 2, 1518, true, ""},
        {1023, 1024, 0, true, ""},
        {0, 1, 0, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << "/" << c.count << " total " << c.total);
        const wire::FragmentMeta meta{0xA1B2C3D4, c.index, c.count, c.total};
        Bytes out;
        // The encoder writes values that break the limits without complaint, so the refused rows
        // can be built with it too.
        wire::encode_fragment_meta(meta, out);
        ASSERT_EQ(out.size(), 12u);
        out.push_back(0);  // ignored
        auto got = wire::decode_fragment_meta(out);
        ASSERT_EQ(got.has_value(), c.ok);
        if (got)
            EXPECT_EQ(*got, meta);
        else
            EXPECT_EQ(got.error().text(), c.text);
    }
    // Eleven zero bytes would also hold a count of zero, but the length is checked before any
    // field is read.
    auto short_input = wire::decode_fragment_meta(Bytes(11, 0));
    ASSERT_FALSE(short_input);
    EXPECT_EQ(short_input.error().kind, Kind::Short);
    EXPECT_EQ(short_input.error().text(), "need 12 bytes, only 11 are available");
}

TEST(WireFragmentMeta, LayoutIsBigEndian) {
    Bytes out;
    // The fields take 4, 2, 2 and 4 bytes. Their values make the output count from 1 to 12, so a
    // swapped field or byte order breaks the sequence.
    wire::encode_fragment_meta({0x01020304, 0x0506, 0x0708, 0x090A0B0C}, out);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}
