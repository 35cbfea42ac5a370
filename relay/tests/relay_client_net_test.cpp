/*
 * Runs relay clients against a test relay and checks registration, frame traffic, loss accounting,
 * work on a member's own loop, and recovery after a lost connection. A sent frame is first
 * accepted into a queue, then handed to the connection by a pump, forwarded by the relay and
 * picked up by polling the receiving client, so most effects are awaited with eventually rather
 * than read at once. Tests that pass frames between members first wait until the relay itself
 * lists them. A client that loses its connection goes lost and then either live again or refused
 * for good; closing it leaves it lost.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/src/net/cert.hpp"
#include "engine/src/wakeup.hpp"
#include "engine/tests/support/threads.hpp"
#include "relay/src/registration.hpp"
#include "relay/tests/support/relay_fixture.hpp"

namespace korvitane::relay::testing {
namespace {

// With start position 0, rfind can match only at the beginning, so a prefix found later in the
// text does not count.
bool has_prefix(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The relay saw a member close its connection with this code and reason.
bool relay_saw_close(const TestRelay& relay, std::uint64_t code, std::string_view reason) {
    // Kind, code and reason must all match within one record. The relay keeps the records of
    // earlier connections too, so a test that repeats a close needs a fresh relay to tell the two
    // apart.
    for (const auto& how : relay.member_closes())
        if (how.kind == net::QuicError::Kind::ApplicationClosed && how.code == code && how.detail == reason)
            return true;
    return false;
}

// Polls because recv returns at once when nothing is waiting. A received frame is taken out of the
// client, so it is kept in got; the result is empty if the limit passes. The first half of the
// pair is the sender's id.
std::optional<std::pair<std::uint64_t, Bytes>> recv_within(RelayClient& client, Duration limit = 3s) {
    std::optional<std::pair<std::uint64_t, Bytes>> got;
    eventually([&] { return (got = client.recv()).has_value(); }, limit);
    return got;
}

using RelayClientNet = RelayFixture;

TEST_F(RelayClientNet, RegistersAndCarriesFramesBetweenMembers) {
    auto a = spawn(PEER_A);
    auto b = spawn(PEER_B);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->state(), RelayState::live());
    EXPECT_TRUE(a->is_registered());
    EXPECT_TRUE(a->can_send(PEER_B));
    // A member is not a destination for itself, though it is registered in the same session.
    EXPECT_FALSE(a->can_send(PEER_A));
    EXPECT_TRUE(a->rtt_ms().has_value());
    EXPECT_EQ(a->connection_generation(PEER_B), std::nullopt);
    EXPECT_TRUE(a->carries_probes());
    ASSERT_TRUE(eventually([&] { return relay_->is_registered(PEER_A) && relay_->is_registered(PEER_B); }));

    // Each frame is awaited before the next is sent, so the test needs no ordering between
    // datagrams, and n lets the comparison notice a frame from an earlier round.
    for (std::uint64_t n = 0; n < 3; ++n) {
        const Bytes frame = keepalive(SESSION, PEER_A, PEER_B, n);
        ASSERT_TRUE(a->send(PEER_B, frame).has_value());
        auto got = recv_within(*b);
        ASSERT_TRUE(got.has_value()) << "frame " << n << " did not arrive";
        EXPECT_EQ(got->first, PEER_A);
        EXPECT_EQ(got->second, frame);
    }
    ASSERT_TRUE(b->send(PEER_A, keepalive(SESSION, PEER_B, PEER_A)).has_value());
    EXPECT_TRUE(recv_within(*a).has_value());
    // After its three frames b has nothing left, so neither a duplicate nor b's own frame came
    // back to it.
    EXPECT_EQ(b->recv(), std::nullopt);

    // The selector's probe words cross the relay and arrive as they left.
    const Bytes probe{'K', 'V', 'P', 'R', 'O', 'B', 'E', '1', 0, 0, 0, 0, 0, 0, 0, 7};
    // Read before sending, so that the rise by exactly one shows that the probe went through the
    // relay and was forwarded once.
    const std::uint64_t forwarded = relay_->forwarded();
    ASSERT_TRUE(a->send(PEER_B, probe).has_value());
    auto got_probe = recv_within(*b);
    ASSERT_TRUE(got_probe.has_value());
    // The envelope is gone on arrival: the receiver sees the 16 raw probe bytes with the sender's
    // id beside them.
    EXPECT_EQ(*got_probe, (std::pair<std::uint64_t, Bytes>{PEER_A, probe}));
    EXPECT_EQ(relay_->forwarded(), forwarded + 1);

    // Three keepalives and one probe make 4, so probes count like other frames. The pump counts a
    // frame as handed over some time after send has accepted it, hence the wait; the summary below
    // relies on it as well.
    EXPECT_TRUE(eventually([&] { return a->counters().handed_over == 4; }));
    const RelayCounters counters = a->counters();
    EXPECT_EQ(counters.accepted, 4u);
    EXPECT_EQ(counters.undelivered, 0u);
    EXPECT_EQ(a->take_undelivered(), 0u);
    const std::string summary = a->summary();
    EXPECT_TRUE(has_prefix(summary, "relay " + transport::address_text(relay_->address()) +
                                        " session 0x1a peer 0x3 registered accepted 4 handed over 4"))
        << summary;
}

// Each refused send must name the first check that fails: membership, length, decoding, session,
// sender, receiver. The error kind differs as well: a stranger as destination is NotReady, a bad
// frame is Failed.
TEST_F(RelayClientNet, SendChecksRunInOrder) {
    auto a = spawn(PEER_A);
    ASSERT_TRUE(a);
    const Bytes good = keepalive(SESSION, PEER_A, PEER_B);
    struct Case {
        const char* name;
        std::uint64_t member;
        Bytes frame;
        PathError::Kind kind;
        std::string text;
    };
    // Wrong in two ways when sent to PEER_B. The expected text names the session, which proves
    // that the session is checked before the receiver.
    const Bytes wrong_session_and_receiver = keepalive(SESSION + 1, PEER_A, PEER_C);
    const std::vector<Case> cases = {
        {"not a member", 4097, good, PathError::Kind::NotReady, "peer 0x1001 is not a member of relay session 0x1a"},
        {"too long", PEER_B, Bytes(FRAME_CEILING + 1, 0), PathError::Kind::Failed,
         "frame of 1201 bytes exceeds the 1200 byte frame ceiling"},
        {"no frame", PEER_B, Bytes(10, 0), PathError::Kind::Failed,
         "the frame does not decode: need 42 bytes, only 10 are available"},
        {"session", PEER_B, keepalive(SESSION + 1, PEER_A, PEER_B), PathError::Kind::Failed,
         "frame names session 0x1b, this path is registered in 0x1a"},
        {"session before receiver", PEER_B, wrong_session_and_receiver, PathError::Kind::Failed,
         "frame names session 0x1b, this path is registered in 0x1a"},
        {"sender", PEER_B, keepalive(SESSION, PEER_C, PEER_B), PathError::Kind::Failed,
         "frame claims sender 0x9, this path is peer 0x3"},
        {"receiver", PEER_B, keepalive(SESSION, PEER_A, PEER_C), PathError::Kind::Failed,
         "frame is addressed to 0x9 but is being sent to 0x5"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto sent = a->send(c.member, c.frame);
        ASSERT_FALSE(sent.has_value()) << c.name;
        EXPECT_EQ(sent.error().kind, c.kind) << c.name;
        EXPECT_EQ(sent.error().detail, c.text) << c.name;
        // Each refused send adds exactly one, so after case i the counter reads i + 1.
        EXPECT_EQ(a->counters().refused, i + 1) << c.name;
    }
    // The ceiling itself passes the size check: a 1200-byte handshake frame goes.
    wire::FrameHeader big;
    // The body fills what the header leaves of the ceiling, so the encoded frame is exactly 1200
    // bytes long, one less than the refused one above.
    const Bytes body(FRAME_CEILING - wire::HEADER_LEN, 1);
    big.body = body;
    big.session_id = SESSION;
    big.sender = PEER_A;
    big.receiver = PEER_B;
    big.message_type = wire::MessageType::Handshake;
    EXPECT_TRUE(a->send(PEER_B, wire::encode_frame(big)).has_value());
    EXPECT_TRUE(a->send(PEER_B, good).has_value());
    // Only the two good frames count; the refused sends added nothing to accepted.
    EXPECT_EQ(a->counters().accepted, 2u);
}

TEST_F(RelayClientNet, IncomingFramesNamingAnotherReceiverOrSessionAreDropped) {
    auto a = spawn(PEER_A);
    ASSERT_TRUE(a);
    ASSERT_TRUE(eventually([&] { return relay_->is_registered(PEER_A); }));
    const std::vector<Bytes> foreign = {
        keepalive(SESSION, PEER_B, PEER_C),      // another receiver
        keepalive(SESSION + 1, PEER_B, PEER_A),  // another session
        Bytes(50, 0xee),                         // no overlay frame
    };
    // Injecting hands the bytes to the member without another client, whose own send checks would
    // refuse such frames.
    for (const auto& datagram : foreign) ASSERT_TRUE(relay_->inject(PEER_A, datagram));
    // A sender outside the member list is passed on: the engine judges senders.
    const Bytes stranger = keepalive(SESSION, 77, PEER_A);
    ASSERT_TRUE(relay_->inject(PEER_A, stranger));
    // The first frame to come out must be the stranger's. This shows that none of the foreign ones
    // got through and that the client goes on reading after it has dropped some.
    auto got = recv_within(*a);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 77u);
    EXPECT_EQ(got->second, stranger);
    // QUIC datagrams have no guaranteed order, so the stranger's frame may arrive before the last
    // foreign one is counted. Once all three are counted, the empty recv below shows that none is
    // still on its way.
    EXPECT_TRUE(eventually([&] { return a->counters().incoming_dropped == foreign.size(); }));
    EXPECT_EQ(a->recv(), std::nullopt);
}

// Keepalive-sized frames pack many to a packet; a run of them must leave the
// client whole and every frame received or counted.
TEST_F(RelayClientNet, ABurstOfSmallFramesIsReceivedOrCounted) {
    constexpr std::uint64_t COUNT = 2000;
    auto a = spawn(PEER_A);
    auto b = spawn(PEER_B);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(eventually([&] { return relay_->is_registered(PEER_A) && relay_->is_registered(PEER_B); }));
    std::uint64_t accepted = 0;
    for (std::uint64_t n = 0; n < COUNT; ++n) accepted += a->send(PEER_B, keepalive(SESSION, PEER_A, PEER_B, n)).has_value();
    // The queue must take the whole burst at once: a send refused for lack of room would show
    // here, before any loss is counted.
    EXPECT_EQ(accepted, COUNT);
    std::uint64_t received = 0;
    std::uint64_t undelivered = 0;
    // Frames end in one of three places. take_undelivered resets itself, so its results are added
    // up, while the relay's dropped count is a running total and is read anew each time. For
    // example, 1990 received, 6 undelivered and 4 dropped account for all 2000.
    const auto accounted = [&] {
        while (b->recv()) ++received;
        undelivered += a->take_undelivered();
        return received + undelivered + relay_->dropped() >= accepted;
    };
    EXPECT_TRUE(eventually(accounted, 10s));
    // The wait above also ends when the sum is too high, so equality is checked separately; it
    // fails if a frame is counted twice.
    EXPECT_EQ(received + undelivered + relay_->dropped(), accepted)
        << received << " received, " << undelivered << " undelivered, " << relay_->dropped() << " dropped by the relay";
    EXPECT_EQ(a->state(), RelayState::live());
    // The sender's own account: each accepted frame was either handed over or counted undelivered.
    // Frames the relay dropped are among the handed over ones.
    EXPECT_EQ(a->counters().handed_over + a->counters().undelivered, accepted);
}

// Counts exact name matches over the threads test::thread_names reports, so callers compare with a
// count taken beforehand instead of expecting an absolute number.
std::size_t threads_named(std::string_view name) {
    const auto names = test::thread_names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// On the member's loop, with a runtime of its own handed to the loop or on
// the direct path's runtime that the loop drives, the client has no thread
// left and its frames go and come in the loop's waits alone: a wait ends for
// a frame in. Beside another path, the owner shuts the runtime down first and
// the client still closes its connection as it should.
TEST_F(RelayClientNet, OnTheMembersLoopItRunsInTheLoopsWaitsWithNoThreadOfItsOwn) {
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "beside the direct path" : "its own runtime");
        // Taken before any client of this pass exists, so later counts can be compared with it
        // whatever threads were there before.
        const std::size_t before = threads_named("relay-client");
        auto other = net::Runtime::start("korvitane-test", 1);
        ASSERT_TRUE(other) << other.error();
        // spawn_beside gets a plain pointer: other remains the owner of that runtime and outlives
        // the client, as it is declared first and so destroyed last.
        auto spawned = beside ? RelayClient::spawn_beside(config_for(PEER_A), other->get())
                              : RelayClient::spawn(config_for(PEER_A));
        ASSERT_TRUE(spawned) << spawned.error().text();
        auto a = std::move(*spawned);
        auto b = spawn(PEER_B);
        ASSERT_TRUE(b);
        ASSERT_TRUE(eventually([&] { return relay_->is_registered(PEER_A) && relay_->is_registered(PEER_B); }));
        auto wake = std::make_shared<Wakeup>();
        // The direct path hands its runtime over first, as a selector's entries go.
        if (beside) wake->drive((*other)->hand_over());
        // On its own runtime, the client hands that runtime to the loop here. Beside another path,
        // the loop already drives the shared one. Either way wake must be driving afterwards, or
        // nothing would move a's frames.
        a->set_wakeup(wake);
        ASSERT_TRUE(wake->driving());
        // b's two workers remain.
        EXPECT_TRUE(eventually([&] { return threads_named("relay-client") == before + RUNTIME_WORKERS; }));

        for (std::uint64_t n = 0; n < 3; ++n) {
            const Bytes out = keepalive(SESSION, PEER_A, PEER_B, n);
            ASSERT_TRUE(a->send(PEER_B, out));
            std::optional<std::pair<std::uint64_t, Bytes>> got;
            // With no thread left to a, its frame leaves only while the loop waits. Each poll
            // therefore drives the loop for up to 10 ms before it asks b; polling b alone would
            // never see the frame.
            eventually([&] {
                (void)wake->wait_for(10ms);
                return (got = b->recv()).has_value();
            });
            ASSERT_TRUE(got) << "frame " << n << " did not leave";
            EXPECT_EQ(got->second, out);

            const Bytes in = keepalive(SESSION, PEER_B, PEER_A, n);
            ASSERT_TRUE(b->send(PEER_A, in));
            std::optional<std::pair<std::uint64_t, Bytes>> back;
            // A wait may end before the frame is ready, so up to five are allowed, ten seconds at
            // worst. Polling stops as soon as recv gives something.
            for (int waits = 0; !back && waits < 5; ++waits) {
                (void)wake->wait_for(2s);
                back = a->recv();
            }
            ASSERT_TRUE(back) << "frame " << n << " did not come in";
            EXPECT_EQ(back->second, in);
        }
        EXPECT_EQ(a->counters().handed_over, 3u);

        (*other)->shutdown();
        a->close();
        EXPECT_EQ(a->state(), RelayState::lost("the path was closed"));
        // With beside set, the runtime the client used is already shut down by now, yet the relay
        // must still see the proper code and reason instead of a connection that just falls
        // silent.
        EXPECT_TRUE(eventually([&] { return relay_saw_close(*relay_, CLOSE_CODE, CLOSE_PATH_CLOSED); }));
        // The next pass needs a relay with no recorded closes; otherwise the close of this pass
        // would satisfy its check.
        relay_ = TestRelay::start();
        ASSERT_NE(relay_, nullptr);
    }
}

// A runtime a loop already drives cannot run the first registration for its
// caller: the client starts a runtime of its own instead.
TEST_F(RelayClientNet, BesideARuntimeALoopAlreadyDrivesItStartsItsOwn) {
    auto other = net::Runtime::start("korvitane-test", 1);
    ASSERT_TRUE(other) << other.error();
    // Kept in a variable so that the runtime stays handed over while the client is spawned.
    auto driver = (*other)->hand_over();
    // Taken after the other runtime has started and before the client exists, so the difference is
    // exactly the workers the client starts for itself.
    const std::size_t before = threads_named("relay-client");
    auto a = RelayClient::spawn_beside(config_for(PEER_A), other->get());
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ((*a)->state(), RelayState::live());
    EXPECT_EQ(threads_named("relay-client"), before + RUNTIME_WORKERS);
    // A null runtime is allowed and also leads to a live client.
    auto alone = RelayClient::spawn_beside(config_for(PEER_B), nullptr);
    ASSERT_TRUE(alone) << alone.error().text();
    EXPECT_EQ((*alone)->state(), RelayState::live());
}

// The frame pump's loss paths: with no live connection, and with one the
// transport refuses, each frame is counted undelivered (once for
// take_undelivered) and the last error says why.
TEST_F(RelayClientNet, ThePumpCountsFramesItCannotHandOver) {
    auto runtime = std::move(*net::Runtime::start("korvitane-relay-test", 1));
    const RelayConfig config = config_for(PEER_A);
    auto bound = bind_endpoint(*runtime, config.relay, config.relay_fingerprint, config.credentials(), config.transport);
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    // Yields a connection object that reaches no relay. Closing it at once gives it a close
    // reason, which the expected text of the second case reads, so the close must come before the
    // table is built.
    auto ended = bound->endpoint.connect(bound->client, unused_loopback_port(), transport::RELAY_SERVER_NAME);
    ASSERT_TRUE(ended.has_value()) << ended.error().text();
    ended->close(CLOSE_CODE, "gone");

    struct Case {
        const char* name;
        std::optional<net::Connection> connection;
        std::string error;
    };
    const Case cases[] = {
        {"no connection", std::nullopt, "no live relay connection, so a frame was not delivered"},
        {"refused", *ended, "the relay transport refused a frame: " + ended->close_reason().value().text()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh shared state for each case, so that the counts start at zero and the last error
        // cannot stem from the case before.
        auto shared = std::make_shared<RelayShared>();
        if (c.connection) shared->set_connection(*c.connection);
        auto outgoing = std::make_shared<Outgoing>(runtime->executor(), runtime->state());
        for (std::uint64_t n = 0; n < 3; ++n) ASSERT_TRUE(outgoing->push(keepalive(SESSION, PEER_A, PEER_B, n)));
        // The frames are queued before the pump runs. Closing the sending side lets the pump
        // finish once it has emptied the queue, so block_on can return.
        outgoing->close_sender();
        ASSERT_TRUE(runtime->block_on(frame_pump(outgoing, shared)));
        // All three frames must be counted: the pump goes on after the first failure and does not
        // leave the rest in the queue uncounted.
        EXPECT_EQ(shared->counters().undelivered, 3u);
        EXPECT_EQ(shared->counters().handed_over, 0u);
        EXPECT_EQ(shared->take_undelivered(), 3u);
        EXPECT_EQ(shared->take_undelivered(), 0u);
        EXPECT_EQ(shared->last_error(), c.error);
        EXPECT_FALSE(outgoing->push(Bytes{1})) << "the pump let go of the queue";
    }
    bound->endpoint.close(0, {});
}

using RelayRegistrationNet = RelayFixture;

// Each code is set at the relay before a new client registers. A refusal at the first registration
// makes spawn fail, so the caller gets no client and no retry.
TEST_F(RelayRegistrationNet, EachRefusalCodeIsRefusedWithItsName) {
    for (std::uint8_t code = 1; code <= 6; ++code) {
        const RelayRefusal refusal = refusal_from_code(code);
        relay_->refuse_with(refusal);
        auto client = RelayClient::spawn(config_for(PEER_A));
        ASSERT_FALSE(client.has_value()) << int(code);
        EXPECT_EQ(client.error().kind, RelayError::Kind::Refused);
        EXPECT_EQ(client.error().text(),
                  "the relay refused this member's registration: " + std::string(refusal_name(refusal)));
    }
    // The relay may notice the closes only after spawn has returned, hence the wait. Six refused
    // attempts must leave six records, each with code 0 and the same reason.
    EXPECT_TRUE(eventually([&] { return relay_->member_closes().size() == 6; }));
    for (const auto& how : relay_->member_closes()) {
        EXPECT_EQ(how.kind, net::QuicError::Kind::ApplicationClosed) << how.text();
        EXPECT_EQ(how.code, 0u);
        EXPECT_EQ(how.detail, "registration refused");
    }
}

TEST_F(RelayRegistrationNet, TheRelaysTokenVerdictsReachTheMember) {
    struct Case {
        const char* name;
        // Changes a configuration that would otherwise be accepted, so each refusal can be put
        // down to the one thing the case spoils.
        std::function<void(RelayConfig&)> spoil;
        RelayRefusal refusal;
    };
    const std::vector<Case> cases = {
        {"signed under another secret",
         [&](RelayConfig& c) { c.token = *token::mint(claims_for(PEER_A), Bytes(32, 0x01)); },
         RelayRefusal::TokenBadSignature},
        {"expired",
         [&](RelayConfig& c) {
             auto claims = claims_for(PEER_A);
             // One millisecond in the past by the relay's own clock, which is the one that judges
             // the token. The claims are signed with the right secret, so expiry is the only
             // fault.
             claims.expiry_unix_ms = relay_->now_ms() - 1;
             c.token = *token::mint(claims, relay_->secret());
         },
         RelayRefusal::TokenExpired},
        {"another member's certificate",
         [&](RelayConfig& c) {
             // Certificate and key change together, so they still form a matching pair and the
             // handshake succeeds; only the token, minted for PEER_A, no longer fits.
             c.certificate = identity(PEER_B).certificate;
             c.private_key = identity(PEER_B).private_key;
         },
         RelayRefusal::CertificateMismatch},
        {"not the token's peer", [&](RelayConfig& c) { c.peer_id = PEER_B; }, RelayRefusal::PeerNotInToken},
        {"token cut short", [&](RelayConfig& c) { c.token.pop_back(); }, RelayRefusal::TokenMalformed},
        {"no token", [&](RelayConfig& c) { c.token.clear(); }, RelayRefusal::TokenMalformed},
    };
    for (const auto& c : cases) {
        RelayConfig config = config_for(PEER_A);
        c.spoil(config);
        // Copied out first, because the order in which arguments are evaluated is not fixed:
        // config could already be moved from when its peer_id is read in the call.
        const std::uint64_t registers_as = config.peer_id;
        auto client = RelayClient::spawn_with(std::move(config), registers_as);
        ASSERT_FALSE(client.has_value()) << c.name;
        EXPECT_EQ(client.error().kind, RelayError::Kind::Refused) << c.name << ": " << client.error().text();
        EXPECT_EQ(client.error().refusal, c.refusal) << c.name;
    }
}

TEST(RelayRegistrationNamed, ACertificateTheRelayWasNotToldAboutIsNotNamed) {
    TestRelayOptions options;
    // The list of named certificates must be given before the relay starts, so this test builds
    // its own relay without the fixture. The single entry is the fingerprint of one byte and
    // matches no member.
    options.named = {Fingerprint::of_bytes(Bytes{1})};
    auto relay = TestRelay::start(options);
    ASSERT_NE(relay, nullptr);
    const auto identity = *net::generate_self_signed({"member"});
    token::TokenClaims claims;
    // The token is right in every other respect: it names the member's real certificate, carries
    // the relay's secret and lasts another minute. Only the missing name is left as a reason for
    // refusal.
    claims.certificate = Fingerprint::of_certificate(identity.certificate);
    claims.room_id = ROOM;
    claims.session_id = SESSION;
    claims.peer_id = PEER_A;
    claims.expiry_unix_ms = relay->now_ms() + 60'000;
    auto config = *RelayConfig::with_minted_token(relay->address(), relay->fingerprint(), identity, claims,
                                                  relay->secret(), {PEER_B});
    config.timeout = TEST_TIMEOUT;
    auto client = RelayClient::spawn(std::move(config));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().text(), "the relay refused this member's registration: certificate_not_named");
}

TEST_F(RelayRegistrationNet, MalformedAnswers) {
    struct Case {
        const char* name;
        Bytes answer;
        std::string text;
    };
    // One byte more than the client will read. Reading itself fails, so this ends as Unreachable
    // and not as BadAnswer like the table's cases.
    Bytes long_read(MAX_ANSWER_READ + 1, 0);
    // A proper acceptance padded to the longest answer that can still be read. Reading succeeds
    // and the decoder refuses the length, which the expected text gives as 135 bytes.
    Bytes longest = encode_answer(std::nullopt);
    longest.resize(MAX_ANSWER_READ, 0);
    const std::string bad = "the relay's registration answer did not decode: ";
    // The rows differ from a usable answer in one respect each: the two magic bytes, the version
    // in the third byte, the kind in the fourth, or the total length, where six bytes are one too
    // few.
    const std::vector<Case> cases = {
        {"empty", {}, bad + "control message of 0 bytes is not usable"},
        {"magic", {0x12, 0x34, 1, 2, 1, 0, 0}, bad + "unexpected control magic 0x1234"},
        {"version", {'K', 'R', 9, 2, 1, 0, 0}, bad + "unsupported control version 9"},
        {"kind", {'K', 'R', 1, 1, 1, 0, 0}, bad + "unknown control kind 1"},
        {"six bytes", {'K', 'R', 1, 2, 1, 0}, bad + "control message of 6 bytes is not usable"},
        {"135 bytes", longest, bad + "control message of 135 bytes is not usable"},
    };
    for (const auto& c : cases) {
        relay_->answer_with(c.answer);
        auto client = RelayClient::spawn(config_for(PEER_A));
        ASSERT_FALSE(client.has_value()) << c.name;
        EXPECT_EQ(client.error().kind, RelayError::Kind::BadAnswer) << c.name;
        EXPECT_EQ(client.error().text(), c.text) << c.name;
    }
    relay_->answer_with(long_read);
    auto client = RelayClient::spawn(config_for(PEER_A));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind, RelayError::Kind::Unreachable);
    EXPECT_TRUE(has_prefix(client.error().detail, "cannot read the relay's answer: ")) << client.error().text();

    // Whatever trails an acceptance is not looked at.
    relay_->answer_with(encode_answer(std::nullopt, Bytes(32, 0xab)));
    // 32 extra bytes stay within the accepted length, unlike the padded answer of 135 bytes above,
    // so the client registers.
    EXPECT_TRUE(RelayClient::spawn(config_for(PEER_A)).has_value());
}

TEST_F(RelayRegistrationNet, ARelayWhoseCertificateIsNotThePinnedOneIsNotTrusted) {
    RelayConfig config = config_for(PEER_A);
    // The fingerprint of a real certificate, but not the relay's, so the comparison fails on its
    // value and not on its form.
    config.relay_fingerprint = Fingerprint::of_certificate(identity(PEER_B).certificate);
    auto client = RelayClient::spawn(std::move(config));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind, RelayError::Kind::Unreachable);
    EXPECT_NE(client.error().text().find("relay certificate does not match the session contract"), std::string::npos)
        << client.error().text();
    // The mismatch ends the attempt during the handshake, before the member registers; the relay
    // has counted no registration.
    EXPECT_EQ(relay_->registrations(), 0u);
}

TEST_F(RelayRegistrationNet, SilentAndUnreachableRelaysAreBoundedByTheTimeout) {
    const BlackHole hole;
    struct Case {
        const char* name;
        std::function<void(RelayConfig&)> aim;
        // Empty means that the text and the lower time bound are not checked: a port without a
        // listener may be reported at once or only when the timeout runs out.
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"never answers the handshake", [&](RelayConfig& c) { c.relay = hole.address(); },
         "the QUIC handshake timed out"},
        {"nothing listens", [&](RelayConfig& c) { c.relay = unused_loopback_port(); }, ""},
        {"never answers the registration", [&](RelayConfig&) { relay_->set_silent(true); },
         "the relay did not answer"},
    };
    for (const auto& c : cases) {
        RelayConfig config = config_for(PEER_A);
        c.aim(config);
        // Read before config is moved into spawn, and after aim has chosen the target, so it is
        // the address the error must name.
        const std::string address = transport::address_text(config.relay);
        const Instant began = Clock::now();
        auto client = RelayClient::spawn(std::move(config));
        const Duration took = Clock::now() - began;
        ASSERT_FALSE(client.has_value()) << c.name;
        EXPECT_EQ(client.error().kind, RelayError::Kind::Unreachable) << c.name;
        EXPECT_TRUE(has_prefix(client.error().text(), "cannot reach the relay at " + address + ": "))
            << client.error().text();
        EXPECT_LT(took, TEST_TIMEOUT * 2 + 2s) << c.name;
        if (c.detail.empty()) continue;
        EXPECT_EQ(client.error().detail, c.detail) << c.name;
        // A silent peer must be given the whole timeout. The 50 ms allow for timers that fire
        // slightly early.
        EXPECT_GE(took, TEST_TIMEOUT - 50ms) << c.name;
    }
}

using RelayRecoveryNet = RelayFixture;

TEST_F(RelayRecoveryNet, AClosedMemberGoesLostRegistersAgainAndFramesFlow) {
    auto a = spawn(PEER_A);
    auto b = spawn(PEER_B);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(eventually([&] { return relay_->is_registered(PEER_A) && relay_->is_registered(PEER_B); }));
    ASSERT_TRUE(relay_->close_member(PEER_A, 7, "maintenance"));

    ASSERT_TRUE(eventually([&] { return a->state().kind == RelayState::Kind::Lost; }));
    // A copy, because the client is already preparing to register again and its state may change.
    // The checks that follow need the client to be still lost, so they have to finish within the
    // retry delay.
    const RelayState lost = a->state();
    EXPECT_EQ(lost.detail, "closed by peer: maintenance (code 7)");
    EXPECT_EQ(a->last_error(), "the relay connection ended: closed by peer: maintenance (code 7)");
    EXPECT_FALSE(a->can_send(PEER_B));
    EXPECT_FALSE(a->rtt_ms().has_value());
    auto refused = a->send(PEER_B, keepalive(SESSION, PEER_A, PEER_B));
    ASSERT_FALSE(refused.has_value());
    // NotReady, since the connection may come back. After a refusal the same send gives Failed
    // instead.
    EXPECT_EQ(refused.error().kind, PathError::Kind::NotReady);
    EXPECT_EQ(refused.error().detail, "the relay connection is not live: " + lost.detail);

    ASSERT_TRUE(eventually([&] { return a->is_registered(); }));
    EXPECT_EQ(a->state(), RelayState::live());
    // The client turning live is not enough for the next send; the relay's own list must show the
    // member again.
    ASSERT_TRUE(eventually([&] { return relay_->is_registered(PEER_A); }));
    ASSERT_TRUE(a->send(PEER_B, keepalive(SESSION, PEER_A, PEER_B, 1)).has_value());
    EXPECT_TRUE(recv_within(*b).has_value());
    // Losing a connection and registering again is not a refusal, so this counter must stay at
    // zero.
    EXPECT_EQ(a->counters().registrations_refused, 0u);
}

TEST_F(RelayRecoveryNet, ARelayRestartedOnTheSamePortTakesTheMembersBack) {
    auto a = spawn(PEER_A);
    auto b = spawn(PEER_B);
    ASSERT_TRUE(a && b);
    const net::UdpAddress before = relay_->address();
    relay_->stop();
    ASSERT_TRUE(eventually([&] { return !a->is_registered() && !b->is_registered(); }));
    // While it is down the retries fail and say why, the state keeps the loss.
    const Instant lost_at = Clock::now();
    // A loaded machine can be slow to tell the dial that nobody listens.
    ASSERT_TRUE(eventually([&] { return a->last_error() && has_prefix(*a->last_error(), "cannot reach the relay"); },
                           TEST_TIMEOUT * 8));
    // A failed retry changes only the last error. The state remains lost until a registration
    // succeeds or is refused.
    EXPECT_EQ(a->state().kind, RelayState::Kind::Lost);
    // The first retry comes only after the retry delay. Half of it is required, because part of
    // the delay may have passed before lost_at was taken.
    EXPECT_GE(Clock::now() - lost_at, TEST_RETRY_DELAY / 2);

    ASSERT_TRUE(relay_->restart());
    // The clients keep dialling the address from their configuration, so they can come back only
    // if the relay returns on the same port.
    EXPECT_EQ(relay_->address(), before);
    // Allows several timeouts, since a dial begun while the relay was down may first have to run
    // out.
    ASSERT_TRUE(eventually([&] { return a->is_registered() && b->is_registered(); }, TEST_TIMEOUT * 4));
    ASSERT_TRUE(eventually([&] { return relay_->is_registered(PEER_A) && relay_->is_registered(PEER_B); }));
    ASSERT_TRUE(b->send(PEER_A, keepalive(SESSION, PEER_B, PEER_A)).has_value());
    EXPECT_TRUE(recv_within(*a).has_value());
}

TEST_F(RelayRecoveryNet, ARefusedReRegistrationEndsTheTaskRefused) {
    auto a = spawn(PEER_A);
    ASSERT_TRUE(a);
    ASSERT_TRUE(eventually([&] { return relay_->is_registered(PEER_A); }));
    // Set before the member is closed. The other way round, the client could register again before
    // the relay starts refusing.
    relay_->refuse_with(RelayRefusal::TokenExpired);
    ASSERT_TRUE(relay_->close_member(PEER_A, 0, "token rotated"));

    ASSERT_TRUE(eventually([&] { return a->state().kind == RelayState::Kind::Refused; }));
    EXPECT_EQ(a->state(), RelayState::refused(RelayRefusal::TokenExpired));
    EXPECT_EQ(a->counters().registrations_refused, 1u);
    EXPECT_EQ(a->last_error(), "the relay refused the registration: token_expired");
    auto sent = a->send(PEER_B, keepalive(SESSION, PEER_A, PEER_B));
    ASSERT_FALSE(sent.has_value());
    // Failed and not NotReady: waiting will not help, since the client makes no further attempt.
    EXPECT_EQ(sent.error().kind, PathError::Kind::Failed);
    EXPECT_EQ(sent.error().detail, "the relay refused this member's registration: token_expired");
    EXPECT_FALSE(a->can_send(PEER_B));
    EXPECT_EQ(a->recv(), std::nullopt);

    // It stays refused: no further attempts reach the relay.
    relay_->refuse_with(std::nullopt);
    // The relay would accept the member again by now, so a client that still retried would turn
    // live within three delays.
    std::this_thread::sleep_for(TEST_RETRY_DELAY * 3);
    EXPECT_EQ(a->state(), RelayState::refused(RelayRefusal::TokenExpired));
    EXPECT_EQ(relay_->refusals().size(), 1u);
    a->close();
    // Closing replaces even the refused state, so a closed client reads the same whatever came
    // before.
    EXPECT_EQ(a->state(), RelayState::lost("the path was closed"));
}

TEST_F(RelayRecoveryNet, CloseEndsTheConnectionWithPathClosedAndCanRepeat) {
    auto a = spawn(PEER_A);
    ASSERT_TRUE(a);
    ASSERT_TRUE(eventually([&] { return relay_->is_registered(PEER_A); }));
    const Instant began = Clock::now();
    a->close();
    // Closing must not wait for long, even though it still tells the relay why the connection
    // ends.
    EXPECT_LT(Clock::now() - began, 1500ms);
    EXPECT_EQ(a->state(), RelayState::lost("the path was closed"));
    EXPECT_FALSE(a->is_registered());
    EXPECT_TRUE(eventually([&] { return relay_saw_close(*relay_, 0, "path closed"); }));
    // A second close must be harmless and leave the state and its text as they were.
    a->close();
    EXPECT_EQ(a->state(), RelayState::lost("the path was closed"));
    auto sent = a->send(PEER_B, keepalive(SESSION, PEER_A, PEER_B));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, PathError::Kind::NotReady);
}

TEST_F(RelayRecoveryNet, ARegistrationThatCompletesAfterCloseDoesNotReviveTheClient) {
    // Registers by hand on a runtime of the test's own, because the close has to fall between a
    // completed registration and its installation, a moment that cannot be hit reliably from
    // outside a running client.
    auto runtime = std::move(*net::Runtime::start("korvitane-relay-test", 1));
    const RelayConfig config = config_for(PEER_A);
    auto bound = bind_endpoint(*runtime, config.relay, config.relay_fingerprint, config.credentials(), config.transport);
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    auto registered = runtime->block_on(register_member(bound->endpoint, bound->client, config, PEER_A));
    // Two layers: the first says that the runtime ran the task to its end, the second that the
    // relay accepted the member. Both must hold before the double dereference below.
    ASSERT_TRUE(registered && *registered);

    RelayShared shared;
    shared.set_closed();
    // Returns false once the state is closed. The fresh connection is not stored but closed with
    // the usual reason, which the relay must see; otherwise it would stay registered with no one
    // using it.
    EXPECT_FALSE(install_registration(shared, **registered));
    EXPECT_EQ(shared.state(), RelayState::lost("the path was closed"));
    EXPECT_FALSE(shared.connection().has_value());
    EXPECT_TRUE(eventually([&] { return relay_saw_close(*relay_, 0, "path closed"); }));

    // The counterpart: the same steps with a state that was not closed must succeed, so the false
    // above comes from set_closed alone.
    RelayShared open;
    auto again = runtime->block_on(register_member(bound->endpoint, bound->client, config, PEER_A));
    ASSERT_TRUE(again && *again);
    EXPECT_TRUE(install_registration(open, **again));
    EXPECT_EQ(open.state(), RelayState::live());
    EXPECT_TRUE(open.connection().has_value());
    // The endpoint is closed while its runtime still works; the shutdown comes last.
    bound->endpoint.close(0, "done");
    runtime->shutdown();
}

}  // namespace
}  // namespace korvitane::relay::testing
