/*
 * Decodes a command byte and a body into a Request and checks which kind comes out, or which
 * error. Commands without a body must come with none, unknown bytes are refused whatever follows
 * them, and the two plan commands hand their body to the JSON readers in the plan namespace.
 * Expected plans and reader messages are taken from those readers directly, so these tests fix how
 * decode passes results on, not the wording of the readers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "networkd/src/ipc/request.hpp"

namespace korvitane::ipc {
namespace {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

const std::string PREPARE =
    R"({"room_id":"room-1","overlay_address":"10.8.0.5","virtual_mac":"02:00:00:00:00:05","subnet":"10.8.0.0",)"
    R"("prefix_len":16,"mtu":1380,"mode":"auto","game_profile_id":"warcraft_3","game_install_dir":"C:\\War3",)"
    R"("helper_dirs":[],"adapter":{"guid":null,"provisioned_by_us":false}})";
// Left without its closing brace, so that a test can add a relay field, or only the brace.
const std::string CONNECT_HEAD = R"({"session_id":4,"epoch":1,"local_peer_id":1,"stun_servers":[],"peers":[])";

TEST(RequestDecode, CommandsWithoutBody) {
    const std::vector<std::pair<std::uint8_t, Request::Kind>> bodiless = {
        {3, Request::Kind::Status}, {4, Request::Kind::Disconnect}, {5, Request::Kind::Diagnostics}};
    for (const auto& [byte, kind] : bodiless) {
        auto request = Request::decode(byte, {});
        ASSERT_TRUE(request.has_value()) << int(byte);
        EXPECT_EQ(request->kind, kind);
        // Going from the decoded request back to its command byte must give the byte that was
        // sent, or replies would name another command.
        EXPECT_EQ(command_byte(request->index()), byte);
    }
    // A single zero byte already counts as a body: only its length matters, not its content.
    auto with_body = Request::decode(3, Bytes{0});
    ASSERT_FALSE(with_body.has_value());
    EXPECT_EQ(with_body.error().text(), "the body of status is not usable: status takes no body, but 1 bytes followed");
    EXPECT_EQ(Request::decode(5, bytes("{}")).error(),
              ProtocolError::malformed_body("diagnostics", "diagnostics takes no body, but 2 bytes followed"));
}

TEST(RequestDecode, UnknownCommandBytes) {
    for (std::uint8_t byte : {0, 6, 9, 255}) {
        // The body here is valid JSON, so the error can only come from the command byte.
        EXPECT_EQ(Request::decode(byte, bytes("{}")).error(), ProtocolError::unknown_command(byte)) << int(byte);
    }
}

TEST(RequestDecode, PlansAreReadByTheirReaders) {
    auto prepare = Request::decode(1, bytes(PREPARE));
    ASSERT_TRUE(prepare.has_value()) << prepare.error().text();
    EXPECT_EQ(prepare->kind, Request::Kind::Prepare);
    EXPECT_EQ(prepare->prepare, plan::PrepareRequest::from_json(PREPARE).value());

    // no relay grant whether it is null or left out
    auto with_null = Request::decode(2, bytes(CONNECT_HEAD + R"(,"relay":null})"));
    auto without = Request::decode(2, bytes(CONNECT_HEAD + "}"));
    ASSERT_TRUE(with_null.has_value()) << with_null.error().text();
    ASSERT_TRUE(without.has_value()) << without.error().text();
    // The two requests must be equal as a whole, so nothing after decoding can depend on whether
    // the client wrote null or left the field out.
    EXPECT_EQ(with_null->connect, without->connect);
    EXPECT_FALSE(with_null->connect->relay.has_value());
    EXPECT_TRUE(with_null->connect->stun_servers.empty());
}

TEST(RequestDecode, BodiesThatDoNotReadNameTheirCommandAndTheReadersText) {
    const std::vector<std::pair<std::uint8_t, std::string>> cases = {
        {1, ""}, {1, "not json"}, {2, ""}, {2, CONNECT_HEAD + R"(,"relay":nul})"}};
    for (const auto& [byte, body] : cases) {
        auto request = Request::decode(byte, bytes(body));
        ASSERT_FALSE(request.has_value()) << body;
        // The reader is run on the same text to get the expected reason, so a change in its
        // wording does not break this test, but dropping or rewording it in decode does.
        const std::string reader = byte == 1 ? plan::PrepareRequest::from_json(body).error().text()
                                             : plan::ConnectRequest::from_json(body).error().text();
        EXPECT_EQ(request.error(), ProtocolError::malformed_body(byte == 1 ? "prepare" : "connect", reader));
    }
}

}  // namespace
}  // namespace korvitane::ipc
