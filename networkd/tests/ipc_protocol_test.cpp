/*
 * Builds protocol errors and replies and compares them with literal codes, texts and bytes, which
 * pins down what a client of the pipe sees. A reply is a status byte (0 for success, 1 for an
 * error), a command byte, then a JSON text that repeats both in words. The ProtocolError tests
 * come first, because the reply tests rely on the same codes and texts inside the JSON. The
 * remaining tests cover the size limit and text that is not valid UTF-8, where a report is refused
 * but an error still has to go out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "networkd/src/ipc/protocol.hpp"

namespace korvitane::ipc {
namespace {

// The reply must hold at least the header: on a shorter one the start iterator would pass the end.
// Tests that cannot be sure of this check the size first.
std::string json_of(const Bytes& reply) { return std::string(reply.begin() + REPLY_HEADER_LEN, reply.end()); }

TEST(ProtocolError, CodesAndTexts) {
    struct Case {
        ProtocolError error;
        std::string code;
        std::string text;
    };
    // The last two rows show that a session error brings its own code, which is repeated in
    // brackets at the end of the text. An empty code is passed through as it is, so the text ends
    // in "()".
    const std::vector<Case> cases = {
        {ProtocolError::frame_too_large(65'537, 65'536), "frame_too_large",
         "frame of 65537 bytes is over the 65536 byte request limit"},
        {ProtocolError::frame_beyond_drain(8'388'609, 8'388'608), "frame_beyond_drain",
         "frame of 8388609 bytes is over the 8388608 byte drain ceiling, so the connection is closed"},
        {ProtocolError::unknown_command(9), "unknown_command",
         "command code 9 is not one of the five commands the plan names"},
        {ProtocolError::malformed_body("status", "status takes no body, but 1 bytes followed"), "malformed_body",
         "the body of status is not usable: status takes no body, but 1 bytes followed"},
        {ProtocolError::response_too_large("status", 262'145, 262'144), "response_too_large",
         "the status response of 262145 bytes is over the 262144 byte response limit"},
        {ProtocolError::caller_refused("S-1-5-7", CallerRefusal::anonymous()), "caller_refused",
         "caller S-1-5-7 is refused: the caller is anonymous"},
        {ProtocolError::unsupported_platform(), "unsupported_platform", "this platform has no Korvitane network service"},
        {ProtocolError::io("the frame was cut short: early eof"), "io",
         "pipe i/o failed: the frame was cut short: early eof"},
        {ProtocolError::caller_gone("Broken pipe"), "caller_gone", "the caller closed the connection: Broken pipe"},
        {ProtocolError::session("connect", "already_connected",
                                "a session is already connected; disconnect before connecting again"),
         "already_connected",
         "the session refused connect: a session is already connected; disconnect before connecting again "
         "(already_connected)"},
        {ProtocolError::session("prepare", "", "x"), "", "the session refused prepare: x ()"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code) << c.text;
        EXPECT_EQ(c.error.text(), c.text);
    }
}

TEST(Commands, NamesBytesAndIndices) {
    const std::vector<std::string> names = {"prepare", "connect", "status", "disconnect", "diagnostics"};
    // Indices count from 0 and wire bytes from 1, so status is index 2 and byte 3. That leaves
    // byte 0 free to mean no known command.
    for (std::uint8_t index = 0; index < names.size(); ++index) {
        EXPECT_EQ(command_name(index), names[index]);
        EXPECT_EQ(command_byte(index), index + 1);
        EXPECT_EQ(command_index(static_cast<std::uint8_t>(index + 1)), index);
    }
    EXPECT_EQ(command_name(NO_COMMAND), "unknown");
    EXPECT_EQ(command_byte(NO_COMMAND), 0);
    // Tries the values just outside the range 1 to 5 and the largest byte. Zero matters most,
    // since subtracting 1 from it would wrap round to 255.
    for (std::uint8_t byte : {0, 6, 9, 255}) EXPECT_EQ(command_index(byte), NO_COMMAND) << int(byte);
}

TEST(Replies, SuccessHasStatusCommandAndSortedBody) {
    // The empty braces after "notes" make a JSON null, not an empty object, which is why null is
    // expected below. The keys are given out of order on purpose: the body comes out sorted, while
    // status, command and body keep their fixed order.
    nlohmann::json report = {{"phase", "Idle"}, {"adapter", {{"name", "tap0"}, {"guid", nullptr}}}, {"notes", {}}};
    auto reply = report_response(2, report);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)[0], 0);
    EXPECT_EQ((*reply)[1], 3);
    EXPECT_EQ(json_of(*reply),
              R"j({"status":"ok","command":"status","body":{"adapter":{"guid":null,"name":"tap0"},"notes":null,)j"
              R"j("phase":"Idle"}})j");
}

TEST(Replies, RefusalsCarryCodeMessageAndCommandByte) {
    struct Case {
        std::uint8_t index;
        ProtocolError error;
        Bytes header;
        std::string json;
    };
    // The header's second byte is the index plus 1, so index 2 gives {1, 3}. With NO_COMMAND it is
    // 0 and the JSON says "unknown", even when the error text quotes the byte that was received.
    const std::vector<Case> cases = {
        {NO_COMMAND, ProtocolError::frame_too_large(65'537, REQUEST_LIMIT), {1, 0},
         R"j({"status":"error","command":"unknown","error":{"code":"frame_too_large",)j"
         R"j("message":"frame of 65537 bytes is over the 65536 byte request limit"}})j"},
        {NO_COMMAND, ProtocolError::unknown_command(0), {1, 0},
         R"j({"status":"error","command":"unknown","error":{"code":"unknown_command",)j"
         R"j("message":"command code 0 is not one of the five commands the plan names"}})j"},
        {2, ProtocolError::malformed_body("status", "status takes no body, but 1 bytes followed"), {1, 3},
         R"j({"status":"error","command":"status","error":{"code":"malformed_body",)j"
         R"j("message":"the body of status is not usable: status takes no body, but 1 bytes followed"}})j"},
        {1, ProtocolError::session("connect", "already_connected", "busy"), {1, 2},
         R"j({"status":"error","command":"connect","error":{"code":"already_connected",)j"
         R"j("message":"the session refused connect: busy (already_connected)"}})j"},
    };
    for (const auto& c : cases) {
        const Bytes reply = error_response(c.index, c.error);
        ASSERT_GE(reply.size(), REPLY_HEADER_LEN);
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + REPLY_HEADER_LEN), c.header) << c.json;
        EXPECT_EQ(json_of(reply), c.json);
    }
}

TEST(Replies, ReplyLimitIsInclusive) {
    // An 'x' needs no escaping in JSON, so one more character of padding makes the reply exactly
    // one byte longer. The test can therefore measure the reply with no padding and work out what
    // reaches the limit.
    const auto reply_of = [](std::size_t padding) {
        return report_response(2, nlohmann::json{{"p", std::string(padding, 'x')}});
    };
    const std::size_t bare = reply_of(0)->size();
    // The measured size includes the two header bytes, so the limit applies to the whole reply and
    // not to the JSON alone.
    const std::size_t fits = REPLY_LIMIT - bare;
    auto exact = reply_of(fits);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), REPLY_LIMIT);

    auto over = reply_of(fits + 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), ProtocolError::response_too_large("status", REPLY_LIMIT + 1, REPLY_LIMIT));
}

TEST(Replies, RefusalTooLongForTheLimitIsTheTwoByteLastResort) {
    // The message alone is as long as the limit, so no JSON can fit. The fallback also gives up
    // the command: index 0 would normally be sent as byte 1, but here the second byte is 0.
    EXPECT_EQ(error_response(0, ProtocolError::io(std::string(REPLY_LIMIT, 'x'))), (Bytes{1, 0}));
}

TEST(Replies, BodyThatIsNotUtf8IsRefusedButARefusalQuotingSuchBytesIsStillSent) {
    // Neither 0xff nor 0xfe can occur in UTF-8, so the report cannot be written as JSON. The
    // failure is returned as a malformed body that names the command.
    auto reply = report_response(4, nlohmann::json{{"note", std::string("\xff\xfe")}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, ProtocolError::Kind::MalformedBody);
    EXPECT_EQ(reply.error().command, "diagnostics");

    // An error may quote bytes the client sent, and refusing to write it would leave the client
    // without a reason. The bad byte is replaced by U+FFFD, which is EF BF BD in UTF-8.
    const Bytes refusal = error_response(0, ProtocolError::malformed_body("prepare", "last read: '\xff'"));
    ASSERT_GT(refusal.size(), REPLY_HEADER_LEN);
    EXPECT_NE(json_of(refusal).find("last read: '\xEF\xBF\xBD'"), std::string::npos) << json_of(refusal);
}

}  // namespace
}  // namespace korvitane::ipc
