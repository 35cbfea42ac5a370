#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "netcheck/src/cli.hpp"
#include "netcheck/src/stun_tools.hpp"
#include "netcheck/tests/support/tools_support.hpp"
#include "relay/src/transport.hpp"

namespace korvitane::netcheck {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundCommand;
using testing::loopback;
using testing::run_command;
using ::testing::HasSubstr;

std::string text(const SocketAddress& a) { return transport::address_text(a); }

// Gives nullopt both when the wait runs out and when the datagram does not parse as STUN, so a
// caller cannot tell silence from junk. Just the received bytes are parsed, not the whole
// 2048-byte buffer.
std::optional<stun::StunMessage> receive_stun(BlockingUdp& socket) {
    std::array<std::uint8_t, 2048> buffer{};
    auto got = socket.receive(buffer);
    if (!got) return std::nullopt;
    auto message = stun::parse_message(ByteView(buffer.data(), got->size));
    if (!message) return std::nullopt;
    return *message;
}

// Fills in the ICE attributes as well as the transaction id, so a test can see whether they come
// back. Only ice_controlling is set: an ICE agent has one role at a time, so ice_controlled must
// stay absent.
stun::StunMessage ice_request() {
    stun::StunMessage request;
    request.transaction_id = probe_transaction_id(std::chrono::system_clock::now());
    request.username = "7:9";
    request.priority = 0x6e0001ff;
    request.use_candidate = true;
    request.ice_controlling = 0x0102030405060708;
    return request;
}

TEST(StunResponder, AnswersABindingRequestWithItsSourceAndIgnoresAnythingElse) {
    // The test must know the port before the command starts, because the command's output cannot
    // be read while it runs.
    const std::uint16_t port = testing::free_loopback_port();
    BackgroundCommand responder(cmd_stun, {"--bind", text(loopback(port)), "--seconds", "2"});
    BlockingUdp client = testing::loopback_socket();
    const auto request = ice_request();

    // Stays empty until a parseable answer arrives, which also ends the loop below.
    std::optional<stun::StunMessage> answer;
    // The responder may not be bound yet: ask again until it answers.
    for (int attempt = 0; attempt < 10 && !answer; ++attempt) {
        // The same request is sent on each attempt, so a late answer to an earlier attempt still
        // carries the expected transaction id. send_to's result is true on failure, hence
        // ASSERT_FALSE. Each unanswered attempt costs the client's 300 ms receive timeout.
        ASSERT_FALSE(client.send_to(loopback(port), stun::encode_message(request)));
        answer = receive_stun(client);
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, stun::StunClass::SuccessResponse);
    EXPECT_EQ(answer->transaction_id, request.transaction_id);
    // No NAT lies between the two loopback sockets, so the mapped address must equal the client's
    // own.
    EXPECT_EQ(answer->mapped_address, client.local_address().value());
    EXPECT_EQ(answer->username, request.username);
    EXPECT_EQ(answer->priority, request.priority);
    EXPECT_TRUE(answer->use_candidate);
    EXPECT_EQ(answer->ice_controlling, request.ice_controlling);
    EXPECT_EQ(answer->ice_controlled, std::nullopt);

    // Responses and non-STUN datagrams get no answer.
    auto response = request;
    // Same id and attributes as the answered request; only the class differs, so the class alone
    // must be the reason for the silence.
    response.kind = stun::StunClass::SuccessResponse;
    auto error = request;
    error.kind = stun::StunClass::ErrorResponse;
    // Four bytes cannot hold even the 20-byte STUN header.
    const Bytes junk = {1, 2, 3, 4};
    for (const Bytes& datagram : {stun::encode_message(response), stun::encode_message(error), junk}) {
        ASSERT_FALSE(client.send_to(loopback(port), datagram));
        // Silence is proved by waiting out the receive timeout, about 0.9 s for the three
        // datagrams together.
        EXPECT_EQ(receive_stun(client), std::nullopt);
    }

    // Blocks until the responder's two seconds are over.
    const auto run = responder.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string client_text = text(client.local_address().value());
    EXPECT_THAT(run.out, HasSubstr("stun server    : " + text(loopback(port)) + "\n"));
    EXPECT_THAT(run.out, HasSubstr("running for 2s; every request is answered with the address it came from\n"));
    EXPECT_THAT(run.out, HasSubstr("from " + client_text + ", answered with " + client_text + "\n"));
    // Only the requests that got an answer are counted.
    // (gtest's regular expressions on Windows know no character classes.)
    const std::string tail = run.out.substr(run.out.rfind("answered "));
    // "answered " is nine characters long, so the number starts at index 9. In "answered 3
    // request(s)" the next space is at 10, and the length 10 - 9 = 1 yields "3". The search above
    // runs from the end because the line for each request also contains "answered ".
    const std::string count = tail.substr(9, tail.find(' ', 9) - 9);
    EXPECT_EQ(tail, "answered " + count + " request(s)\n");
    // The exact count depends on how many attempts were needed, so it is only required to be a
    // positive decimal number.
    EXPECT_TRUE(!count.empty() && count.front() != '0' && count.find_first_not_of("0123456789") == std::string::npos)
        << tail;
}

// A bad --bind is a usage error with status 2, even for a name as common as localhost. Zero
// seconds is a valid run that ends with status 0 and still prints its count.
TEST(StunResponder, RefusesANameForBindAndRunsNotAtAllForZeroSeconds) {
    const auto named = run_command(cmd_stun, {"--bind", "localhost:3478"});
    EXPECT_EQ(named.status, 2);
    EXPECT_EQ(named.err, "--bind must be an address\n");

    const auto zero = run_command(cmd_stun, {"--bind", "127.0.0.1:0", "--seconds", "0"});
    EXPECT_EQ(zero.status, 0);
    EXPECT_THAT(zero.out, HasSubstr("answered 0 request(s)\n"));
}

// A server of the test's own: it answers the probe's request after a punch,
// an answer for another transaction and one without a mapped address.
TEST(StunProbe, ShowsPunchesAndOnlyTheMatchingAnswer) {
    BlockingUdp server = testing::loopback_socket();
    (void)server.set_receive_timeout(3s);
    const SocketAddress server_address = server.local_address().value();
    BackgroundCommand probe(cmd_stun_probe, {"--peer", "quic://" + text(server_address), "--seconds", "1"});

    std::array<std::uint8_t, 2048> buffer{};
    // The received datagram also tells the test the probe's port, which is where the replies must
    // go.
    auto got = server.receive(buffer);
    ASSERT_TRUE(got.has_value());
    auto request = stun::parse_message(ByteView(buffer.data(), got->size));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->kind, stun::StunClass::Request);

    // A made-up address, so the reflexive line can only have come from the answer's mapped
    // address.
    const SocketAddress reflexive = loopback(40404);
    auto answer = stun::StunMessage{};
    answer.kind = stun::StunClass::SuccessResponse;
    answer.mapped_address = reflexive;
    auto other = answer;
    other.transaction_id = request->transaction_id;
    // Flips one bit in the last of the twelve id bytes, so a comparison of anything less than the
    // whole id would accept this answer.
    other.transaction_id[11] ^= 1;
    auto unmapped = answer;
    unmapped.transaction_id = request->transaction_id;
    unmapped.mapped_address.reset();
    answer.transaction_id = request->transaction_id;
    // The complete answer goes last: the probe has to get past the punch, the wrong transaction
    // and the missing address before it finds what it can use.
    ASSERT_FALSE(server.send_to(got->from, Bytes(5, 0xee)));
    ASSERT_FALSE(server.send_to(got->from, stun::encode_message(other)));
    ASSERT_FALSE(server.send_to(got->from, stun::encode_message(unmapped)));
    ASSERT_FALSE(server.send_to(got->from, stun::encode_message(answer)));

    const auto started = std::chrono::steady_clock::now();
    const auto run = probe.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(run.out, "stun probe     : asked " + text(server_address) + " from local 0.0.0.0:" +
                           std::to_string(got->from.port()) + "\n" +
                           "punch          : 5 bytes arrived from " + text(server_address) + "\n" +
                           "reflexive      : " + text(reflexive) + "\n" +
                           "answer came from: " + text(server_address) + "\n");
}

// The socket is bound but never read, so the probe's request arrives and nothing comes back. The
// lower limit of 1900 ms leaves a little room for timer rounding, and the upper one of 4 s for a
// busy machine. No answer is status 1, unlike the usage errors with status 2.
TEST(StunProbe, GivesUpOnASilentServerAfterItsSeconds) {
    BlockingUdp silent = testing::loopback_socket();
    const std::string server = text(silent.local_address().value());
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_command(cmd_stun_probe, {"--peer", server, "--seconds", "2"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "no answer from " + server + " within 2s\n");
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4s);
}

TEST(StunProbe, NeedsAPeerItCanResolve) {
    const auto missing = run_command(cmd_stun_probe, {"--seconds", "1"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "stun-probe needs --peer HOST:PORT, the STUN server to ask\n");

    const auto unresolved = run_command(cmd_stun_probe, {"--peer", "no port here"});
    EXPECT_EQ(unresolved.status, 2);
    EXPECT_THAT(unresolved.err, ::testing::StartsWith("--peer no port here cannot be resolved: "));
}

TEST(StunProbeTransaction, IsTheWallClockInNanosecondsAndFourZeroBytes) {
    // Every byte of this count is different, so the expected id also fixes the byte order: most
    // significant byte first, followed by the four zero bytes.
    const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(0x0102030405060708));
    EXPECT_EQ(probe_transaction_id(at), (stun::TransactionId{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
    const auto before_1970 = std::chrono::system_clock::time_point(-1s);
    // One second before the epoch gives the count 1, not a negative number wrapped to a huge
    // unsigned one.
    EXPECT_EQ(probe_transaction_id(before_1970), (stun::TransactionId{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
}

// The help does not list them, but their words reach them.
TEST(ToolCommands, AreDispatchedByTheirWords) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"stun", "--bind", "x"}, "stun: --bind 'x' is not an address and port such as 0.0.0.0:51820 (the port at most 65535)\n"},
        {{"stun-probe"}, "stun-probe needs --peer HOST:PORT, the STUN server to ask\n"},
        {{"relay-probe"}, "relay-probe needs --endpoint HOST:PORT, the relay's QUIC address\n"},
        {{"nat"}, "nat needs --far ADDR:PORT, where the inside's traffic should go\n"},
    };
    for (const auto& [args, err] : cases) {
        const auto run = run_command(dispatch, args);
        EXPECT_EQ(run.status, 2) << args.front();
        EXPECT_EQ(run.err, err);
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace korvitane::netcheck
