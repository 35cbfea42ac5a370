// Two room sessions in one process, each over its own fake machine and an
// in-memory device, connected to each other by the direct QUIC path on loopback.
#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

#include <asio/ip/udp.hpp>

#include "engine/src/path/stun.hpp"

#include "engine/tests/support/test_frames.hpp"
#include "networkd/src/session.hpp"
#include "networkd/tests/support/session_fakes.hpp"
#include "networkd/tests/support/session_members.hpp"
#include "networkd/tests/support/scratch_dir.hpp"

namespace korvitane::room {
namespace {

using test::loopback;
using test::Member;

using namespace std::chrono_literals;

using test::wait_until;

// Each test gets two fresh members, alice with id 1 and bob with id 2. The tests call connect on
// them straight away, while a session that was never prepared answers not_prepared, so a Member
// comes up with its room already prepared.
class Connect : public ::testing::Test {
protected:
    Member alice_{1, "alice"};
    Member bob_{2, "bob"};
};

// The order matters: bob connects first because alice's plan needs the address his path was bound
// to. The test then takes one pair through frame delivery, refusals while connected, disconnect
// and a second connect.
TEST_F(Connect, TwoMembersMeetCarryAFrameAndDisconnect) {
    // Bob only admits alice; alice dials bob's address.
    auto bob_status = bob_.session->connect(bob_.connect_plan(alice_, std::nullopt));
    ASSERT_TRUE(bob_status.has_value()) << bob_status.error().text();
    // Connected means only that this side has started. Alice has not dialled yet, so readiness is
    // a separate flag that is waited for further down.
    EXPECT_EQ(bob_status->phase, status::Phase::Connected);
    EXPECT_EQ(bob_status->path.kind, "quic_datagram");
    ASSERT_TRUE(bob_status->path.local_addr.has_value());
    EXPECT_EQ(bob_.fakes.opener->opened.at(0), (std::pair<std::string, MacAddress>{"{tap-2}", bob_.mac_bytes()}));

    auto alice_status = alice_.session->connect(alice_.connect_plan(bob_, bob_status->path.local_addr));
    ASSERT_TRUE(alice_status.has_value()) << alice_status.error().text();
    EXPECT_EQ(alice_status->session_id, 0x5e55u);
    EXPECT_EQ(alice_status->epoch, 4u);
    // An answer from a STUN server would fill the first field and a failed question the second, so
    // both being empty shows that no server was asked.
    EXPECT_FALSE(alice_status->path.candidate.has_value());
    EXPECT_FALSE(alice_status->path.candidate_error.has_value());

    // The members meet in the background after connect has returned, so readiness has to be
    // polled. Both sides are awaited, since a frame fed before they know each other might not
    // arrive.
    ASSERT_TRUE(wait_until([&] { return alice_.session->status().ready && bob_.session->status().ready; }))
        << alice_.session->status().reason << " / " << bob_.session->status().reason;
    const auto ready = alice_.session->status();
    EXPECT_EQ(ready.reason, "ready");
    EXPECT_EQ(ready.path.connected, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(ready.peers, (std::vector<status::PeerReport>{{2, "bob", true, 0}}));
    EXPECT_GT(ready.timings.pumps, 0u);

    // Both devices are held from here on because the reconnect at the end opens another one, while
    // the check after the disconnect is about this one.
    auto alice_device = alice_.fakes.opener->last;
    auto bob_device = bob_.fakes.opener->last;
    // Feeding alice's device plays the part of her machine sending a frame. It crosses the QUIC
    // path and turns up among the frames injected into bob's device, with tag 11 still readable.
    alice_device->feed(test::tagged_frame(bob_.mac_bytes(), alice_.mac_bytes(), 300, 11));
    ASSERT_TRUE(wait_until([&] { return bob_device->injected_count() == 1; }));
    EXPECT_EQ(test::intact_tag(bob_device->take_injected().at(0)), 11u);

    // Refused while connected, and nothing changes.
    EXPECT_EQ(alice_.session->connect(alice_.connect_plan(bob_, std::nullopt)).error(),
              SessionError::already_connected());
    EXPECT_EQ(alice_.session->prepare(alice_.plan()).error(), SessionError::already_connected());
    // A prepare that goes ahead takes the previous room's rules off first, so an empty removal
    // list shows that the refusal came before that step.
    EXPECT_TRUE(alice_.fakes.firewall->removals.empty());

    // Disconnect goes back to Prepared, not to Idle: the room stays set up, and only what belonged
    // to the connection (ids, path, peers, counters) is cleared.
    const auto after = alice_.session->disconnect();
    EXPECT_EQ(after.phase, status::Phase::Prepared);
    EXPECT_FALSE(after.session_id.has_value());
    EXPECT_FALSE(after.epoch.has_value());
    EXPECT_EQ(after.path.kind, "none");
    EXPECT_TRUE(after.peers.empty());
    EXPECT_EQ(after.counters, status::CounterReport{});
    // There is no waiting here, so the device must already have been let go when disconnect
    // returned.
    EXPECT_TRUE(alice_device->device_dropped());
    EXPECT_TRUE(alice_.session->notes().empty());
    // A second disconnect finds nothing to stop and returns the same status instead of an error.
    EXPECT_EQ(alice_.session->disconnect(), after);

    // A prepared room connects again from the start.
    auto again = alice_.session->connect(alice_.connect_plan(bob_, bob_status->path.local_addr));
    ASSERT_TRUE(again.has_value()) << again.error().text();
    // The device is not kept across a disconnect: two connects mean two openings. Bob was never
    // disconnected, so his running session has to take alice back.
    EXPECT_EQ(alice_.fakes.opener->opened.size(), 2u);
    ASSERT_TRUE(wait_until([&] { return alice_.session->status().ready; }));
    const auto diagnostics = alice_.session->diagnostics();
    EXPECT_EQ(diagnostics.phase, status::Phase::Connected);
    EXPECT_EQ(diagnostics.session_id, 0x5e55u);
    EXPECT_FALSE(diagnostics.payload_logging);
}

// A loopback port of the range that nothing holds at the moment.
std::uint16_t free_port_among(std::uint16_t low, std::uint16_t high) {
    asio::io_context io;
    // high must stay below 65535: at that value ++port would wrap to 0 and the loop would not end.
    for (std::uint16_t port = low; port <= high; ++port) {
        // A new socket for each port, closed at the end of its round, leaves the returned port
        // unheld for the session to bind.
        asio::ip::udp::socket socket(io);
        std::error_code ec;
        socket.open(asio::ip::udp::v4(), ec);
        // Bind is tried only after a successful open, and both report through ec, so the next line
        // covers either failure.
        if (!ec) (void)socket.bind(loopback(port), ec);
        if (!ec) return port;
    }
    // Zero stands for "none found". The caller must check for it, because binding port 0 would let
    // the system choose a port outside the range.
    return 0;
}

// Where block rules match ports, a direct path bound to one of the game's
// would have its own traffic blocked and the room would never connect.
TEST_F(Connect, ABindPortAmongTheGamesIsLeftOutOfTheBlockRules) {
    // Declared before the member, so the folder outlives the session that writes its record there.
    test::ScratchDir dir("spared-port");
    const auto record = dir.path() / "state.json";
    Member dave{4, "dave", record};
    // The block rules need a foreign network to act on. It is set after dave was built, so the
    // room has to be prepared again to see it.
    dave.fakes.host->networks = {test::other_network("eth0", "192.168.1.23/24")};
    auto prepared = dave.session->prepare(dave.plan());
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    // The stored report must follow the second prepare.
    dave.prepared = *prepared;
    const auto blocks = *state::read_state(record);
    ASSERT_TRUE(blocks.has_value());
    const std::uint16_t port = free_port_among(6112, 6125);  // warcraft_3's ports
    ASSERT_NE(port, 0);

    auto plan = dave.connect_plan(bob_, std::nullopt);
    plan.bind = loopback(port);
    // Cleared so that the comparison below sees only what connect itself asked of the machine.
    dave.fakes.host->calls.clear();
    auto connected = dave.session->connect(plan);
    ASSERT_TRUE(connected.has_value()) << connected.error().text();
    ASSERT_TRUE(connected->path.local_addr.has_value());
    EXPECT_EQ(connected->path.local_addr->port(), port);
    // Three programs on one subnet make 3 block rules. Connect removes all 3 and installs them
    // again with the bound port spared.
    EXPECT_EQ(dave.fakes.host->calls,
              (std::vector<std::string>{"remove_block_rules 3", "block_elsewhere 3 programs, 1 subnets"}));
    EXPECT_EQ(dave.fakes.host->block_scopes.back().spared_ports, (std::vector<std::uint16_t>{port}));
    // Sparing a port changes what the rules match but not their names, so the record written by
    // prepare still names what has to be removed later.
    EXPECT_EQ(state::read_state(record)->value().rule_names, blocks->rule_names);

    // Left open once: the next connect on the same port changes nothing.
    (void)dave.session->disconnect();
    dave.fakes.host->calls.clear();
    ASSERT_TRUE(dave.session->connect(plan).has_value());
    EXPECT_TRUE(dave.fakes.host->calls.empty());
    dave.session->shutdown();
    EXPECT_EQ(state::read_state(record)->value(), state::InstalledState{});
}

// Carol has id 3 and bob id 2, so the roles differ from the first test: carol connects first and
// bob dials the address she reports.
TEST_F(Connect, AShutdownWhileConnectedStopsThePumpTakesTheRoomOffAndEmptiesTheRecord) {
    test::ScratchDir dir("connected-shutdown");
    const auto record = dir.path() / "state.json";
    Member carol{3, "carol", record};
    // The lower id dials.
    auto carol_status = carol.session->connect(carol.connect_plan(bob_, std::nullopt));
    ASSERT_TRUE(carol_status.has_value()) << carol_status.error().text();
    ASSERT_TRUE(bob_.session->connect(bob_.connect_plan(carol, carol_status->path.local_addr)).has_value());
    ASSERT_TRUE(wait_until([&] { return carol.session->status().ready && bob_.session->status().ready; }))
        << carol.session->status().reason;
    auto recorded = state::read_state(record);
    ASSERT_TRUE(recorded.has_value() && recorded->has_value());
    EXPECT_EQ((*recorded)->rule_names, carol.prepared.rules);
    EXPECT_EQ((*recorded)->overlay_address, carol.ip());
    // From here the list holds only the steps of the shutdown.
    carol.fakes.host->calls.clear();

    carol.session->shutdown();
    // The pump has let the device go and nothing of the connection is reported.
    EXPECT_TRUE(carol.fakes.opener->last->device_dropped());
    const auto after = carol.session->status();
    EXPECT_EQ(after.phase, status::Phase::Prepared);
    EXPECT_EQ(after.path.kind, "none");
    EXPECT_TRUE(after.peers.empty());
    EXPECT_EQ(after.counters, status::CounterReport{});
    EXPECT_EQ(carol.fakes.firewall->removals, (std::vector<std::vector<std::string>>{carol.prepared.rules}));
    // The steps come in this order, and the block rule step is made even with 0 rules, since
    // carol's machine listed no other network.
    EXPECT_EQ(carol.fakes.host->calls,
              (std::vector<std::string>{"unrank " + carol.guid(), "remove_block_rules 0",
                                        fmt::format("clear_address {}, {}", carol.guid(), carol.ip().to_string())}));
    // The record is emptied, not deleted: reading it still yields a value, equal to a default
    // InstalledState.
    recorded = state::read_state(record);
    ASSERT_TRUE(recorded.has_value() && recorded->has_value());
    EXPECT_EQ(**recorded, state::InstalledState{});
    EXPECT_TRUE(carol.session->notes().empty());
}

TEST_F(Connect, WithoutABindInThePlanTheSessionsDefaultThenAnyAddressIsBound) {
    auto plan = alice_.connect_plan(bob_, std::nullopt);
    // With no bind in the plan the session's default_bind decides, and with neither the socket is
    // bound to the unspecified address.
    plan.bind.reset();
    auto any = alice_.session->connect(plan);
    ASSERT_TRUE(any.has_value()) << any.error().text();
    EXPECT_TRUE(any->path.local_addr->address().is_unspecified());
    // The reported port is the one the system picked at bind time, not the 0 that was asked for.
    EXPECT_NE(any->path.local_addr->port(), 0);
    alice_.session->disconnect();

    auto settings = alice_.fakes.settings();
    settings.default_bind = loopback();
    auto with_default = Session::create(settings);
    // This is a new session on the same fakes. It starts unprepared, so it needs its own prepare
    // before the unchanged plan can be used.
    ASSERT_TRUE(with_default->prepare(alice_.plan()).has_value());
    auto bound = with_default->connect(plan);
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    EXPECT_TRUE(bound->path.local_addr->address().is_loopback());
}

TEST_F(Connect, RefusalsLeaveTheRoomPreparedAndStartNothing) {
    test::SessionFakes idle_fakes;
    auto idle = Session::create(idle_fakes.settings());
    EXPECT_EQ(idle->connect(alice_.connect_plan(bob_, std::nullopt)).error(), SessionError::not_prepared());

    auto self_as_member = alice_.connect_plan(bob_, std::nullopt);
    // A peer carrying alice's own MAC makes the plan ambiguous about who owns that address, so it
    // is refused with the code plan.
    self_as_member.peers[0].virtual_mac = alice_.mac();
    auto refused = alice_.session->connect(self_as_member);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "plan");

    // The opener's failure is wrapped twice: HostError adds "a command failed: " and the session
    // then files it under its device error.
    alice_.fakes.opener->error = host::HostError::command("no TAP here");
    auto no_device = alice_.session->connect(alice_.connect_plan(bob_, std::nullopt));
    ASSERT_FALSE(no_device.has_value());
    EXPECT_EQ(no_device.error(), SessionError::device("a command failed: no TAP here"));
    EXPECT_EQ(alice_.session->phase(), status::Phase::Prepared);
}

TEST_F(Connect, UnusableRelayGrantsFailAsPathErrors) {
    const std::string digits(64, 'a');
    struct Row {
        std::string certificate;
        std::string token;
        std::string text;
    };
    // In the first row the certificate has 64 good digits behind a "g". Skipping foreign
    // characters, as decode_hex does, would yield 32 bytes, so the certificate is read more
    // strictly. In the second row every character of the token is a hex digit, but 201 digits do
    // not make whole bytes.
    const Row rows[] = {
        {"g" + digits, std::string(200, 'b'),
         "the path could not be started: the relay grant's certificate is not a 32 byte fingerprint in hex"},
        {digits, std::string(201, 'b'), "the path could not be started: the relay grant's token is not hexadecimal"},
    };
    for (const auto& row : rows) {
        auto plan = alice_.connect_plan(bob_, std::nullopt);
        plan.relay = plan::RelayGrant{.endpoint = loopback(9), .certificate = row.certificate, .token = row.token,
                                      .session_id = plan.session_id};
        auto refused = alice_.session->connect(plan);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text(), row.text);
        EXPECT_EQ(alice_.session->phase(), status::Phase::Prepared);
    }
    // The grant is examined before the device is opened, so a bad one leaves no device behind.
    EXPECT_TRUE(alice_.fakes.opener->opened.empty());
}

TEST_F(Connect, ARelayThatDoesNotAnswerFailsConnect) {
    asio::io_context io;
    // The socket is bound but never read: datagrams reach an open port and simply get no answer.
    asio::ip::udp::socket silent(io, loopback());
    auto plan = alice_.connect_plan(bob_, std::nullopt);
    // 64 and 208 digits pass the checks on form, so this grant fails only once the relay is
    // contacted.
    plan.relay = plan::RelayGrant{.endpoint = silent.local_endpoint(), .certificate = std::string(64, 'a'),
                                  .token = std::string(208, 'b'), .session_id = plan.session_id};
    auto refused = alice_.session->connect(plan);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "path");
    // Only the beginning is compared; the reason after it is left open.
    EXPECT_TRUE(refused.error().text().starts_with(
        fmt::format("the path could not be started: the relay at {} refused the session: ",
                    status::socket_address_text(silent.local_endpoint()))))
        << refused.error().text();
    EXPECT_EQ(alice_.session->phase(), status::Phase::Prepared);
    EXPECT_TRUE(alice_.fakes.opener->opened.empty());
}

TEST_F(Connect, OnlyTheFirstStunServerIsAskedAndASilentOneIsTheCandidateError) {
    asio::io_context io;
    asio::ip::udp::socket silent(io, loopback());
    auto plan = alice_.connect_plan(bob_, std::nullopt);
    // The silent server comes first, and the error below names it alone: the second entry is not a
    // fallback.
    plan.stun_servers = {silent.local_endpoint(), loopback(9)};
    // Connect still succeeds, since a missing candidate does not stop the direct path.
    auto status = alice_.session->connect(plan);
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_FALSE(status->path.candidate.has_value());
    EXPECT_EQ(status->path.candidate_error,
              fmt::format("no reflexive candidate from {}: no server reflexive candidate could be gathered",
                          status::socket_address_text(silent.local_endpoint())));
    // A failed question is no note.
    EXPECT_TRUE(alice_.session->diagnostics().notes.empty());
    // A datagram is waiting in the socket, so the question really was sent and merely went
    // unanswered.
    EXPECT_GT(silent.available(), 0u);
}

TEST_F(Connect, AnAnsweringStunServerGivesTheCandidate) {
    asio::io_context io;
    asio::ip::udp::socket server(io, loopback());
    // The answer has to come from another thread, because connect does not return until the
    // question is settled.
    std::thread responder([&] {
        // The wait ends after 5000 ms, so the join below cannot hang if no request arrives.
        pollfd waiting{server.native_handle(), POLLIN, 0};
        if (::poll(&waiting, 1, 5000) != 1) return;
        Bytes datagram(2048);
        SocketAddress sender;
        std::error_code error;
        datagram.resize(server.receive_from(asio::buffer(datagram), sender, 0, error));
        auto request = stun::parse_message(datagram);
        if (error || !request) return;
        stun::StunMessage answer;
        answer.kind = stun::StunClass::SuccessResponse;
        // A STUN client matches an answer to its question by the transaction id, so it must be
        // copied from the request.
        answer.transaction_id = request->transaction_id;
        // The mapped address is the sender as the server sees it. On loopback nothing translates
        // it, so it can equal the path's local address only if the request left from that same
        // socket.
        answer.mapped_address = sender;
        server.send_to(asio::buffer(stun::encode_message(answer)), sender, 0, error);
    });
    auto plan = alice_.connect_plan(bob_, std::nullopt);
    plan.stun_servers = {server.local_endpoint()};
    auto status = alice_.session->connect(plan);
    // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
    // that is still joinable ends the process.
    responder.join();
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_FALSE(status->path.candidate_error.has_value()) << *status->path.candidate_error;
    // The question left from the direct path's own socket.
    EXPECT_EQ(status->path.candidate, status->path.local_addr);
}

TEST_F(Connect, ARelayOnlyRoomAsksNoStunServer) {
    // The mode belongs to the room plan, not the connect plan, so the room is prepared again. That
    // is allowed because alice is not connected.
    auto relay_only = alice_.plan();
    relay_only.mode = plan::RoomMode::RelayOnly;
    ASSERT_TRUE(alice_.session->prepare(relay_only).has_value());
    asio::io_context io;
    asio::ip::udp::socket silent(io, loopback());
    auto plan = alice_.connect_plan(bob_, std::nullopt);
    plan.stun_servers = {silent.local_endpoint()};
    auto status = alice_.session->connect(plan);
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_FALSE(status->path.candidate_error.has_value());
    // Nothing reached the socket, so the missing error means that no question was put, not that
    // one was answered.
    EXPECT_EQ(silent.available(), 0u);
}

}  // namespace
}  // namespace korvitane::room
