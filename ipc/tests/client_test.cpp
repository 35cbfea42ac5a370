/*
 * Checks the client's codec without a running service: encoding requests, wording errors, decoding
 * replies and reading frames. Requests are compared byte by byte with the frames expected on the
 * wire. Replies are mostly built by hand as a status byte, a command byte and a JSON envelope, and
 * a last decoding test feeds in payloads from the service's own builders to show that both sides
 * agree. Frame reading runs over a socket pair, with a second thread writing while the test reads.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "ipc/src/client.hpp"
#include "networkd/src/ipc/frame.hpp"

namespace korvitane::ipc_client {
namespace {

using nlohmann::json;

Bytes payload_of(std::uint8_t status, std::uint8_t command, std::string_view envelope) {
    // There is no length prefix here: `Reply::decode` takes the payload that is left once the
    // frame reader has removed it.
    Bytes payload{status, command};
    payload.insert(payload.end(), envelope.begin(), envelope.end());
    return payload;
}

// A plan whose compact JSON is exactly `size` bytes: {"k":"xxx..."}.
json plan_of_size(std::size_t size) { return json{{"k", std::string(size - 8, 'x')}}; }

TEST(ClientRequestTest, BodilessRequestsAreTheirCommandByteAlone) {
    // The four prefix bytes are big-endian and count the payload alone, here one byte. Status is
    // third in the enum, so its byte is 3.
    EXPECT_EQ(ClientRequest::status().encode(), (Bytes{0, 0, 0, 1, 3}));
    EXPECT_EQ(ClientRequest::disconnect().encode(), (Bytes{0, 0, 0, 1, 4}));
    EXPECT_EQ(ClientRequest::diagnostics().encode(), (Bytes{0, 0, 0, 1, 5}));
}

TEST(ClientRequestTest, APlanIsSentCompactWithMembersInKeyOrder) {
    const auto frame = ClientRequest::connect(json::parse(R"({ "b": 1, "a": [1, {"z": null, "y": true}] })")).encode();
    ASSERT_TRUE(frame.has_value());
    // Keys are sorted at both levels, so "y" moves before "z" and "a" before "b", while the array
    // keeps its order.
    const std::string body = R"({"a":[1,{"y":true,"z":null}],"b":1})";
    // The body is 35 bytes, so the prefix says 36 with the command byte. One byte of prefix is
    // enough as long as the body stays under 255.
    Bytes expected{0, 0, 0, static_cast<std::uint8_t>(body.size() + 1), 2};
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(*frame, expected);
}

TEST(ClientRequestTest, TheRequestLimitCountsTheCommandByte) {
    // Guards the helper the limits below rest on: 65,527 letters plus the 8 characters of {"k":""}
    // make 65,535.
    ASSERT_EQ(plan_of_size(65'535).dump().size(), 65'535u);
    const auto largest = ClientRequest::prepare(plan_of_size(65'535)).encode();
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->size(), 4u + 65'536u);
    // 65,535 bytes of plan and the command byte make 65,536, which is 0x00010000 and so 0, 1, 0, 0
    // on the wire, followed by command byte 1 for prepare.
    EXPECT_EQ((Bytes{largest->begin(), largest->begin() + 5}), (Bytes{0, 1, 0, 0, 1}));

    // One more byte of plan gives a payload of 65,537, the first size that is refused.
    EXPECT_EQ(ClientRequest::prepare(plan_of_size(65'536)).encode(),
              std::unexpected(IpcError::frame_too_large(65'537, 65'536)));
}

TEST(ClientRequestTest, APlanTheWriterCannotWriteIsAnEncodeError) {
    // These two bytes are not valid UTF-8. The JSON value accepts them, and the failure appears
    // when it is written out as text.
    const auto frame = ClientRequest::prepare(json{{"room", std::string("\xff\xfe")}}).encode();
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().kind, IpcError::Kind::Encode);
    // Just the start is compared, since the rest is the JSON library's own wording.
    EXPECT_TRUE(frame.error().text().starts_with("cannot encode the request: ")) << frame.error().text();
}

TEST(IpcErrorTest, TextsNameWhatFailed) {
    using namespace std::chrono_literals;
    // Timeouts are printed in whole milliseconds whatever unit they were given in.
    EXPECT_EQ(IpcError::timed_out(10s).text(), "the service did not answer within 10000 ms");
    EXPECT_EQ(IpcError::timed_out(1500ms).text(), "the service did not answer within 1500 ms");
    EXPECT_EQ(IpcError::frame_too_large(262'145, 262'144).text(),
              "a frame of 262145 bytes is over the 262144 byte limit");
    EXPECT_EQ(IpcError::unreachable("p: gone").text(), "the network service is not reachable: p: gone");
    EXPECT_EQ(IpcError::connection("early eof").text(), "the connection to the service failed: early eof");
}

// One payload that must be refused, with the exact detail expected; `name` shows which case
// failed.
struct BadReply {
    const char* name;
    Bytes payload;
    std::string detail;  // after "the service answered something unexpected: "
};

TEST(ReplyDecodeTest, RepliesThatDoNotHoldTogetherAreRefused) {
    // 200 nested arrays go past JSON_DEPTH_LIMIT, which is 128.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // Some cases also fix the order of the checks: command byte 6 comes with an empty envelope and
    // is still reported as an unknown command, not as a missing `status`, so the byte is judged
    // before the fields.
    const BadReply cases[] = {
        {"one byte", {0}, "a frame shorter than its status and command bytes"},
        {"command byte 7", payload_of(0, 7, R"({"status":"ok","command":"x","body":{}})"), "unknown command byte 7"},
        {"command byte 6", payload_of(1, 6, "{}"), "unknown command byte 6"},
        {"names disagree", payload_of(0, 3, R"({"status":"ok","command":"connect","body":{}})"),
         "the frame says status and the envelope says connect"},
        {"refusal with a body", payload_of(1, 3, R"({"status":"error","command":"status","body":1})"),
         "a refusal carries a report, or a success carries none"},
        {"success without a body", payload_of(0, 3, R"({"status":"ok","command":"status"})"),
         "a refusal carries a report, or a success carries none"},
        {"null body counts as none", payload_of(0, 3, R"({"status":"ok","command":"status","body":null})"),
         "a refusal carries a report, or a success carries none"},
        {"success naming no command", payload_of(0, 0, R"({"status":"ok","command":"unknown","body":{}})"),
         "a success that names no command"},
        {"missing status", payload_of(0, 3, R"({"command":"status","body":{}})"), "missing field `status`"},
        {"missing message", payload_of(1, 3, R"({"status":"error","command":"status","error":{"code":"x"}})"),
         "missing field `message`"},
        {"repeated envelope key", payload_of(0, 3, R"({"status":"ok","command":"status","command":"status","body":{}})"),
         "duplicate field `command`"},
        {"repeated refusal key",
         payload_of(1, 0, R"({"status":"error","command":"unknown","error":{"code":"a","code":"b","message":"m"}})"),
         "duplicate field `code`"},
        {"status not a string", payload_of(0, 3, R"({"status":5,"command":"status","body":{}})"),
         "invalid type: number `5`, expected a string"},
        {"too deep", payload_of(0, 3, R"({"status":"ok","command":"status","body":)" + deep + "}"),
         "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        // Compares the whole error, so the kind has to be Unexpected as well as the detail
        // matching.
        EXPECT_EQ(Reply::decode(c.payload), std::unexpected(IpcError::unexpected(c.detail))) << c.name;
    }
}

TEST(ReplyDecodeTest, ReaderFailuresCarryTheReadersText) {
    // The last-resort reply holds no envelope at all.
    for (const Bytes& payload : {Bytes{1, 0}, payload_of(0, 3, R"({"status":"ok","command":"status","body":{}} x)")}) {
        // The payload {1, 0} passes the length check but leaves the JSON reader an empty text. The
        // other has a stray "x" after a complete envelope, which must not be ignored.
        const auto reply = Reply::decode(payload);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().kind, IpcError::Kind::Unexpected);
        EXPECT_NE(reply.error().detail.find("parse error at line 1"), std::string::npos) << reply.error().detail;
    }
}

TEST(ReplyDecodeTest, AcceptedRepliesKeepTheirFields) {
    const auto refusal =
        Reply::decode(payload_of(1, 0, R"({"status":"error","command":"unknown","error":{"code":"c","message":"m"}})"));
    ASSERT_TRUE(refusal.has_value()) << refusal.error().text();
    // Command byte 0 is allowed in a refusal, where it leaves `answered` empty; the previous cases
    // show that a success with it is turned down.
    EXPECT_EQ(refusal->answered, std::nullopt);
    EXPECT_EQ(refusal->error, (ipc::Refusal{"c", "m"}));
    EXPECT_EQ(refusal->body, std::nullopt);

    // Any status byte but 1 is a success; unknown keys, keys repeated inside
    // the report and trailing white space are let through.
    const auto success = Reply::decode(
        payload_of(2, 5, "{\"extra\":[1],\"status\":\"?\",\"command\":\"diagnostics\",\"body\":{\"a\":1,\"a\":2}} \t\r\n"));
    ASSERT_TRUE(success.has_value()) << success.error().text();
    EXPECT_EQ(success->answered, Command::Diagnostics);
    // The envelope's status text is kept as it came: "?" is neither checked nor compared with the
    // status byte.
    EXPECT_EQ(success->status, "?");
    // Inside the report the last of two equal keys wins, whereas a repeated key in the envelope
    // itself is an error.
    EXPECT_EQ(success->body, (json{{"a", 2}}));
    EXPECT_EQ(success->error, std::nullopt);
}

TEST(ReplyDecodeTest, TheServicesOwnRepliesDecode) {
    // The builder takes the zero-based index, so 2 is status, which travels as command byte 3.
    const auto report = ipc::report_response(2, json{{"phase", "connected"}, {"adapter", nullptr}});
    ASSERT_TRUE(report.has_value());
    const auto success = Reply::decode(*report);
    ASSERT_TRUE(success.has_value()) << success.error().text();
    EXPECT_EQ(success->command, "status");
    // A null inside the report is kept; it is a null in place of the whole body that counts as no
    // body.
    EXPECT_EQ(success->body, (json{{"adapter", nullptr}, {"phase", "connected"}}));

    const auto error = ipc::ProtocolError::frame_too_large(65'537, 65'536);
    const auto refusal = Reply::decode(ipc::error_response(ipc::NO_COMMAND, error));
    ASSERT_TRUE(refusal.has_value()) << refusal.error().text();
    // A refusal built with NO_COMMAND names its command "unknown", and the client accepts that.
    EXPECT_EQ(refusal->command, "unknown");
    EXPECT_EQ(refusal->error, (ipc::Refusal{"frame_too_large", error.text()}));
}

// Gives the tests a connected socket pair: `read_frame` works on the first descriptor and the
// helper thread writes to the second.
class ReadFrameTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
    void TearDown() override {
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }
    // Written from a thread of its own: a frame can be larger than the socket buffer.
    std::thread send_and_close(Bytes bytes) {
        // The thread uses the fixture's descriptors through `this`, so a test must join it before
        // it ends. It shuts down the sending side and leaves closing the descriptor to teardown.
        return std::thread([this, bytes = std::move(bytes)] {
            std::size_t sent = 0;
            while (sent < bytes.size()) {
                const ssize_t n = ::send(fds_[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(fds_[1], SHUT_WR);
        });
    }
    int fds_[2] = {-1, -1};
};

TEST_F(ReadFrameTest, AFrameAtTheLimitIsRead) {
    auto writer = send_and_close(ipc::encode_frame(Bytes(REPLY_LIMIT, 7)));
    const auto payload = read_frame(fds_[0], REPLY_LIMIT);
    // Joined before the assertion, because an early return with the thread still joinable would
    // end the process.
    writer.join();
    ASSERT_TRUE(payload.has_value()) << payload.error().text();
    EXPECT_EQ(payload->size(), REPLY_LIMIT);
}

TEST_F(ReadFrameTest, ALengthOverTheLimitIsRefusedBeforeThePayload) {
    // The prefix reads 4 * 65,536 + 1 = 262,145, and no payload follows. A reader that went for
    // the payload first would report an early end instead.
    auto writer = send_and_close(Bytes{0, 4, 0, 1});
    EXPECT_EQ(read_frame(fds_[0], REPLY_LIMIT), std::unexpected(IpcError::frame_too_large(262'145, 262'144)));
    writer.join();
}

TEST_F(ReadFrameTest, EmptyAndCutShortFrames) {
    // Two frames back to back: an empty one, then one that promises five bytes and brings two.
    auto writer = send_and_close(Bytes{0, 0, 0, 0, 0, 0, 0, 5, 1, 2});
    // An empty frame is valid at this level, and reading it must take exactly its four prefix
    // bytes or the next read would start in the wrong place.
    EXPECT_EQ(read_frame(fds_[0], REPLY_LIMIT), Bytes{});
    EXPECT_EQ(read_frame(fds_[0], REPLY_LIMIT), std::unexpected(IpcError::connection("early eof")));
    writer.join();
}

}  // namespace
}  // namespace korvitane::ipc_client
