#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "networkd/src/ipc/dispatch.hpp"
#include "networkd/tests/support/request_bodies.hpp"

namespace korvitane::ipc {
namespace {

using Json = nlohmann::json;

const std::string CONNECT_BODY = R"({"session_id":4,"epoch":1,"local_peer_id":1,"stun_servers":[],"peers":[]})";

using test::PREPARE_BODY;
Bytes payload(std::uint8_t command, std::string_view body = {}) { return test::request_payload(command, body); }

struct Reply {
    std::uint8_t status;
    std::uint8_t command;
    Json envelope;
};

// A reply is one status byte, one command byte and then JSON up to the end. Text that does not
// parse throws and so fails the test.
Reply read_reply(const Bytes& bytes) {
    EXPECT_GE(bytes.size(), 2u);
    return {bytes[0], bytes[1], Json::parse(bytes.begin() + 2, bytes.end())};
}

class HandleFrame : public ::testing::Test {
protected:
    HandleFrame() {
        test::list_member_adapter(*fakes_.host);
        session_ = room::Session::create(fakes_.settings());
    }

    Reply handle(const Bytes& bytes) { return read_reply(handle_frame(*session_, bytes)); }

    test::SessionFakes fakes_;
    std::shared_ptr<room::Session> session_;
};

// The requests share one session and their order matters: prepare moves it from idle to prepared,
// and the later diagnostics and disconnect replies are expected to report that phase.
TEST_F(HandleFrame, EachCommandReachesItsHandlerAndComesBackInAnEnvelope) {
    auto status = handle(payload(3));
    EXPECT_EQ(status.status, STATUS_OK);
    EXPECT_EQ(status.command, 3);
    EXPECT_EQ(status.envelope["status"], "ok");
    EXPECT_EQ(status.envelope["command"], "status");
    EXPECT_EQ(status.envelope["body"]["phase"], "idle");
    EXPECT_FALSE(status.envelope.contains("error"));

    auto prepared = handle(payload(1, PREPARE_BODY));
    ASSERT_EQ(prepared.status, STATUS_OK) << prepared.envelope.dump();
    EXPECT_EQ(prepared.command, 1);
    EXPECT_EQ(prepared.envelope["command"], "prepare");
    EXPECT_EQ(prepared.envelope["body"]["room_id"], "room-1");
    EXPECT_EQ(prepared.envelope["body"]["phase"], "prepared");
    EXPECT_EQ(session_->phase(), status::Phase::Prepared);

    auto diagnostics = handle(payload(5));
    EXPECT_EQ(diagnostics.status, STATUS_OK);
    EXPECT_EQ(diagnostics.command, 5);
    EXPECT_EQ(diagnostics.envelope["command"], "diagnostics");
    EXPECT_EQ(diagnostics.envelope["body"]["phase"], "prepared");
    EXPECT_TRUE(diagnostics.envelope["body"].contains("drops"));

    auto disconnected = handle(payload(4));
    EXPECT_EQ(disconnected.status, STATUS_OK);
    EXPECT_EQ(disconnected.command, 4);
    EXPECT_EQ(disconnected.envelope["command"], "disconnect");
    EXPECT_EQ(disconnected.envelope["body"]["phase"], "prepared");  // the room stays prepared
}

TEST_F(HandleFrame, EveryRefusalNamesItsCommandCodeAndText) {
    struct Case {
        const char* what;
        Bytes request;
        std::uint8_t command_byte;
        std::string command;
        std::string code;
        std::string message;
    };
    const auto session_refusal = [](std::string command, const room::SessionError& error) {
        return ProtocolError::session(command, std::string(error.code()), error.text()).text();
    };
    std::string prepare_unknown_game = PREPARE_BODY;
    prepare_unknown_game.replace(prepare_unknown_game.find("warcraft_3"), 10, "no_such_game");
    const std::vector<Case> cases = {
        {"empty", {}, 0, "unknown", "unknown_command",
         "command code 0 is not one of the five commands the plan names"},
        {"byte 6", payload(6), 0, "unknown", "unknown_command",
         "command code 6 is not one of the five commands the plan names"},
        {"byte 0", payload(0, "{}"), 0, "unknown", "unknown_command",
         "command code 0 is not one of the five commands the plan names"},
        {"oversize", Bytes(REQUEST_LIMIT + 1, 3), 0, "unknown", "frame_too_large",
         "frame of 65537 bytes is over the 65536 byte request limit"},
        {"status body", payload(3, "x"), 3, "status", "malformed_body",
         "the body of status is not usable: status takes no body, but 1 bytes followed"},
        {"prepare not json", payload(1, "not json"), 1, "prepare", "malformed_body", ""},
        {"connect before prepare", payload(2, CONNECT_BODY), 2, "connect", "not_prepared",
         session_refusal("connect", room::SessionError::not_prepared())},
        {"unknown game", payload(1, prepare_unknown_game), 1, "prepare", "unknown_game",
         session_refusal("prepare", room::SessionError::unknown_game("no_such_game"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = handle(c.request);
        EXPECT_EQ(reply.status, STATUS_REFUSED);
        EXPECT_EQ(reply.command, c.command_byte);
        EXPECT_EQ(reply.envelope["status"], "error");
        EXPECT_EQ(reply.envelope["command"], c.command);
        EXPECT_FALSE(reply.envelope.contains("body"));
        EXPECT_EQ(reply.envelope["error"]["code"], c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(reply.envelope["error"]["message"], c.message);
        }
    }
    // A body that does not read is the JSON reader's, and the session is not asked.
    auto bad = handle(payload(1, "not json"));
    EXPECT_TRUE(bad.envelope["error"]["message"].get<std::string>().starts_with("the body of prepare is not usable: "));
    EXPECT_EQ(session_->phase(), status::Phase::Idle);
    EXPECT_TRUE(fakes_.firewall->installed.empty());
}

TEST(ServeUntilStopped, CountsHandledClientsAndEndsOnlyOnAFatalError) {
    struct Script {
        std::vector<std::expected<Served, ProtocolError>> answers;
        // Index of the next answer, and therefore also the number of times the loop asked for a
        // client.
        std::size_t next = 0;
    };
    const auto run = [](Script& script, bool stop_at_once = false) {
        // at() throws once the answers run out, so a loop that fails to stop breaks the test
        // instead of reading past the end.
        const ServeNext serve = [&script](const StopCheck&) { return script.answers.at(script.next++); };
        return serve_until_stopped(serve, [&] { return stop_at_once; });
    };
    const auto gone = std::unexpected(ProtocolError::caller_gone("broken pipe"));
    const auto too_large = std::unexpected(ProtocolError::frame_too_large(70'000, REQUEST_LIMIT));

    // The three Handled answers are counted. A caller that left and an oversized frame are neither
    // counted nor fatal, and Stopped ends the loop, so all six answers are used and the result is
    // 3.
    Script handled{{Served::Handled, gone, Served::Handled, too_large, Served::Handled, Served::Stopped}};
    EXPECT_EQ(run(handled), 3u);
    EXPECT_EQ(handled.next, 6u);

    for (const ProtocolError& fatal : {ProtocolError::io("the pipe broke"),
                                       ProtocolError::frame_beyond_drain(9'000'000, 8'388'608)}) {
        // The fatal error is the second answer, so the third is never asked for and next stays at
        // 2. The caller gets the error itself, not the count of one reached before it.
        Script ends{{Served::Handled, std::unexpected(fatal), Served::Handled}};
        EXPECT_EQ(run(ends), std::unexpected(fatal));
        EXPECT_EQ(ends.next, 2u);
    }

    // With the stop already set the loop must return before its first call, which leaves the
    // script untouched.
    Script never{{Served::Handled}};
    EXPECT_EQ(run(never, true), 0u);
    EXPECT_EQ(never.next, 0u);
}

}  // namespace
}  // namespace korvitane::ipc
