// Both sides of a check on loopback: the self-test passing, a self-test whose
// prober identity carries a Noise key that does not match its private key, a
// listener nobody reaches, and the path moved onto another socket.
#include <array>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/src/net/cert.hpp"
#include "engine/src/path/quic.hpp"
#include "engine/src/session.hpp"
#include "engine/tests/support/environment.hpp"
#include "netcheck/src/check_side.hpp"
#include "netcheck/src/cli.hpp"
#include "netcheck/src/commands.hpp"
#include "netcheck/src/identity.hpp"
#include "netcheck/src/self_test.hpp"
#include "netcheck/tests/support/tools_support.hpp"
#include "networkd/src/plan.hpp"

namespace korvitane::netcheck {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::loopback_path;
using testing::make_identity;

// The streams come before the console because members are built in order of declaration and the
// console is given both.
struct Captured {
    std::ostringstream out;
    std::ostringstream err;
    Console console{out, err};
};

// A scratch identity directory for the run; the environment comes back after.
class ScratchIdentities : public ::testing::Test {
protected:
    // The process id in the name keeps test processes running side by side apart, and the first
    // remove_all clears what an earlier process with the same id may have left.
    void SetUp() override {
        // A null result leaves `saved_` empty, which TearDown reads as "was not set" and so unsets
        // the variable instead of setting it to an empty text.
        if (const char* was = std::getenv("LOCALAPPDATA")) saved_ = was;
        root_ = std::filesystem::temp_directory_path() / ("netcheck-self-test-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        test::set_variable("LOCALAPPDATA", root_.string());
    }
    // The environment is restored first because this remove_all throws on failure; the variable is
    // then already back for the tests that follow.
    void TearDown() override {
        if (saved_) test::set_variable("LOCALAPPDATA", *saved_);
        else test::unset_variable("LOCALAPPDATA");
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_;
    std::optional<std::string> saved_;
};

// Runs the command as a user would, with both sides in one process. The name given with --identity
// must not matter: the files looked for below carry the self-test's own two names.
TEST_F(ScratchIdentities, SelfTestOverLoopbackIsHealthy) {
    Captured c;
    const std::vector<std::string> args{"--seconds", "4", "--identity", "ignored"};
    const int status = cmd_self_test(args, c.console);
    const std::string out = c.out.str();
    EXPECT_EQ(status, 0) << out << c.err.str();
    // Finding the files below `root_` also shows that the run followed the changed variable and
    // left the user's real identities alone.
    EXPECT_TRUE(std::filesystem::exists(root_ / "Korvitane" / "netcheck-self-listener.json"));
    EXPECT_TRUE(std::filesystem::exists(root_ / "Korvitane" / "netcheck-self-prober.json"));
    EXPECT_THAT(out, HasSubstr("connecting to     : 127.0.0.1:"));
    EXPECT_THAT(out, HasSubstr("quic connection   : established\n"));
    EXPECT_THAT(out, HasSubstr("noise session     : ready\n"));
    // The exact "1 of 1" depends on how many large probes fit into the 4 seconds, so another run
    // length may need another count here.
    EXPECT_THAT(out, HasSubstr("fragmented frames : 1 of 1 arrived intact\n"));
    EXPECT_THAT(out, HasSubstr("verdict           : HEALTHY\n"));
    // The leading newline ties the text to the start of a line.
    EXPECT_THAT(out, HasSubstr("\nlistener side     : connection established session ready probes answered "));
}

// The prober binds the unspecified address of the listener's own family: an
// IPv6 listener is reached from the command line.
TEST_F(ScratchIdentities, AProbeReachesAnIpv6Listener) {
    std::uint16_t port = 0;
    {
        // Port 0 lets the system choose, and the number is read back. The inner scope ends the
        // spare socket's life before the listener binds the same port.
        auto spare = BlockingUdp::bind(*parse_socket_address("[::1]:0"));
        ASSERT_TRUE(spare.has_value()) << spare.error().message();
        port = spare->local_address().value().port();
    }
    const std::string listener_address = fmt::format("[::1]:{}", port);

    // Created here under its name because the listener needs the fingerprint and Noise key before
    // the probe starts; cmd_probe then loads the same identity through --identity.
    auto prober = identity::load_or_create_named("v6-prober");
    ASSERT_TRUE(prober.has_value()) << prober.error().text();
    const Identity listener = make_identity();
    CheckSide listen_side;
    listen_side.bind = *parse_socket_address(listener_address);
    listen_side.peer_fingerprint = Fingerprint::of_certificate(prober->certificate);
    listen_side.peer_noise_key = prober->noise_public;
    // The listener starts first and must outlast the prober's 3 seconds.
    listen_side.seconds = 6;
    Captured listener_console;
    // launch::async gives the listener its own thread, as cmd_probe blocks this one. The lambda
    // borrows locals declared before the future; the future is destroyed first and waits for the
    // thread, so an early return from a failed ASSERT leaves no dangling reference.
    auto listened =
        std::async(std::launch::async, [&] { return run_check_side(listen_side, listener, listener_console.console); });

    Captured c;
    const std::vector<std::string> args{"--peer",      listener_address,
                                        "--fingerprint", Fingerprint::of_certificate(listener.certificate).to_hex(),
                                        "--noise-key", plan::to_hex(listener.noise_public),
                                        "--seconds",   "3",
                                        "--identity",  "v6-prober"};
    const int status = cmd_probe(args, c.console);
    const std::string out = c.out.str();
    EXPECT_EQ(status, 0) << out << c.err.str();
    EXPECT_THAT(out, HasSubstr("verdict           : HEALTHY\n"));
    // A socket bound to an IPv4 address could not send to [::1]; this text must not show up in the
    // output.
    EXPECT_THAT(out, Not(HasSubstr("address family")));
    auto listener_report = listened.get();
    ASSERT_TRUE(listener_report.has_value()) << listener_report.error();
    EXPECT_TRUE(listener_report->quic_established);
}

// The two layers prove identity separately: the certificate is untouched, so QUIC connects, while
// the Noise handshake fails because the prober's private key does not belong to the public key the
// listener expects.
TEST(SelfTest, MismatchedNoiseKeyFailsWithTheSessionLine) {
    Identity prober = make_identity();
    prober.noise_public = make_identity().noise_public;  // the listener is told a key nobody holds
    Captured c;
    const int status = run_self_test(1, make_identity(), prober, c.console);
    const std::string out = c.out.str();
    EXPECT_EQ(status, 1) << out;
    EXPECT_THAT(out, HasSubstr("quic connection   : established\n"));
    // Both lines are matched as one text, so the zero probes belong to the failed session: without
    // a session nothing is sent.
    EXPECT_THAT(out, HasSubstr("noise session     : FAILED\nprobes sent       : 0\n"));
    EXPECT_THAT(out, HasSubstr("verdict           : NOT HEALTHY\n\nRead the first failing line"));
    EXPECT_THAT(out, HasSubstr("\nlistener side     : connection established session FAILED probes answered 0\n"));
}

// The listener fails by itself before it can serve, so the prober finds no connection. The run
// still has to end with status 1 and a full report rather than with the listener's error.
TEST(SelfTest, AListenerThatFailsDidNotFinish) {
    Identity listener = make_identity();
    listener.noise_private.clear();  // a damaged identity file, read as it is
    Captured c;
    const int status = run_self_test(1, listener, make_identity(), c.console);
    const std::string out = c.out.str();
    EXPECT_EQ(status, 1) << out;
    EXPECT_THAT(out, HasSubstr("quic connection   : FAILED\n"));
    EXPECT_THAT(out, HasSubstr("\nlistener side     : did not finish\n"));
    EXPECT_THAT(c.err.str(), Not(HasSubstr("0 bytes")));  // the listener's error is not shown
}

// Each case supplies just enough valid options to reach the next check, which pins their order:
// fingerprint, Noise key, peer address for the prober, then --register. The fixture is needed
// because the command prints its own certificate, and so has an identity, before it refuses.
TEST_F(ScratchIdentities, CheckOptionsThatCannotBeUsed) {
    // 64 hex characters have the right form for a fingerprint; no certificate has to match, as no
    // case gets as far as connecting.
    const std::string fp(64, 'a');
    struct Case {
        bool prober;
        std::vector<std::string> args;
        std::string message;
    };
    // "0" is refused as half a byte, while "00" passes as hex although it is only one byte long:
    // the length is not judged at this point. In the last case both --bind and --register are
    // unusable, and the message names --register.
    const Case cases[] = {
        {false, {"--allow-noise-key", "00"}, "--allow-fingerprint must be the peer's 64 hex character certificate fingerprint\n"},
        {false, {"--allow-fingerprint", "abc", "--allow-noise-key", "00"},
         "--allow-fingerprint must be the peer's 64 hex character certificate fingerprint\n"},
        {false, {"--allow-fingerprint", fp, "--allow-noise-key", "0"}, "--allow-noise-key must be the peer's noise public key in hex\n"},
        {true, {"--fingerprint", fp}, "--noise-key must be the peer's noise public key in hex\n"},
        {true, {"--fingerprint", fp, "--noise-key", "00"}, "--peer must be the listener's address, for example 1.2.3.4:51820\n"},
        {true, {"--fingerprint", fp, "--noise-key", "00", "--peer", "host:1"},
         "--peer must be the listener's address, for example 1.2.3.4:51820\n"},
        {true, {"--fingerprint", fp, "--noise-key", "00", "--peer", "1.2.3.4:5", "--register", "x"},
         "--register must be an address, got x\n"},
        {false, {"--allow-fingerprint", fp, "--allow-noise-key", "00", "--bind", "junk", "--register", "1.2.3.4"},
         "--register must be an address, got 1.2.3.4\n"},
    };
    for (const Case& k : cases) {
        Captured c;
        EXPECT_EQ(cmd_check(k.args, c.console, k.prober), 2) << k.message;
        // Compared whole, not searched, so a second message after the first would fail the test.
        EXPECT_EQ(c.err.str(), k.message);
        EXPECT_THAT(c.out.str(), HasSubstr("this certificate  : "));
        // No case passes --seconds, so this is the default of 20.
        EXPECT_THAT(c.out.str(), HasSubstr("running for       : " + std::string("20") + "s\n\n"));
    }
}

// Not being reached is a result, not an error: the call returns a report, which is then unhealthy,
// and the hints go to the console. The peer's fingerprint and key come from two unrelated
// identities, which does no harm as no peer turns up.
TEST(CheckSide, ListenerNobodyReachesPrintsTheHints) {
    const Identity listener = make_identity();
    CheckSide side;
    side.bind = *parse_socket_address("127.0.0.1:0");
    side.peer_fingerprint = Fingerprint::of_bytes(make_identity().certificate);
    side.peer_noise_key = make_identity().noise_public;
    side.seconds = 1;
    Captured c;
    auto report = run_check_side(side, listener, c.console);
    const std::string out = c.out.str();
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_FALSE(report->quic_established);
    EXPECT_FALSE(is_healthy(*report));
    EXPECT_THAT(out, HasSubstr("listening on      : 127.0.0.1:"));
    EXPECT_THAT(out, HasSubstr("an inbound rule is probably missing"));
    EXPECT_THAT(out, HasSubstr("No probe arrived: the listener only answers, so start the probe on the other machine.\n"));
}

// A key of the wrong length ends the run with an error instead of an unhealthy report, so the
// caller can tell bad input from a bad network. The peer's address only has to parse; no one needs
// to answer there.
TEST(CheckSide, ShortPeerKeySurfacesAsTheEnginesError) {
    CheckSide side;
    side.prober = true;
    side.bind = *parse_socket_address("127.0.0.1:0");
    side.peer = parse_socket_address("127.0.0.1:9");
    side.peer_noise_key = Bytes(31, 1);
    Captured c;
    auto report = run_check_side(side, make_identity(), c.console);
    ASSERT_FALSE(report.has_value());
    EXPECT_THAT(report.error(), HasSubstr("31 bytes"));
}

// Moves a running listener to another socket and then proves by a real connection and one frame
// that the new address is served, not merely reported.
TEST(QuicPathRebind, TrafficFollowsTheNewSocket) {
    const Identity a = make_identity();
    const Identity b = make_identity();
    auto listener = QuicPath::start(loopback_path(a, 2));
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
    const net::UdpAddress before = (*listener)->local_addr();

    // Something already sent from the socket (a registration, say) stays sent.
    BlockingUdp socket = testing::loopback_socket();
    // release() gives up the descriptor, so the helper no longer closes it and the path takes it
    // over.
    auto moved = (*listener)->rebind(socket.release());
    ASSERT_TRUE(moved.has_value()) << moved.error().text();
    // The new socket was bound while the listener still held its own on the same address, so the
    // ports have to differ.
    EXPECT_NE(moved->port(), before.port());
    EXPECT_EQ((*listener)->local_addr(), *moved);
    (*listener)->admit_peer(QuicPeer{*moved, 1, Fingerprint::of_bytes(b.certificate)});

    QuicPathConfig dialler_config = loopback_path(b, 1);
    // Each side names the other by member number: the listener runs as 2 and admits 1, the dialler
    // runs as 1 and dials 2 at the moved address. The fingerprints are crossed in the same way.
    dialler_config.peers.push_back(QuicPeer{*moved, 2, Fingerprint::of_bytes(a.certificate)});
    auto dialler = QuicPath::start(dialler_config);
    ASSERT_TRUE(dialler.has_value()) << dialler.error().text();

    // One deadline covers both waits below, so connecting and receiving together get 5 seconds.
    const Instant limit = Clock::now() + std::chrono::seconds(5);
    // Both ends are awaited because they need not see the handshake finish at the same moment.
    while (Clock::now() < limit && !((*dialler)->is_peer_connected(2) && (*listener)->is_peer_connected(1)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE((*dialler)->is_peer_connected(2));
    const Bytes frame{1, 2, 3};
    ASSERT_TRUE((*dialler)->send(2, frame).has_value());
    std::optional<std::pair<std::uint64_t, Bytes>> got;
    // The assignment inside the condition keeps the frame that ends the loop; recv returns at once
    // when there is none, hence the short sleep between tries.
    while (Clock::now() < limit && !(got = (*listener)->recv()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(got.has_value());
    // The frame is attributed to the sender's member number, 1, not to the listener's own.
    EXPECT_EQ(got->first, 1u);
    EXPECT_EQ(got->second, frame);
}

// A loopback address whose port was free a moment ago.
net::UdpAddress free_loopback_address() {
    return testing::loopback(testing::free_loopback_port());
}

// A prober on loopback that dials this listener side and pins its identity.
CheckSide prober_towards(const CheckSide& listen_side, const Identity& listener, std::uint64_t seconds) {
    // The address dialled is the listener side's `bind`, so that must hold a real port: with port
    // 0 the prober would have no usable target. `listener` must be the identity that side runs
    // with, since `listen_side` itself holds only what it expects of its peer.
    CheckSide side;
    side.prober = true;
    // The prober's own port is free to choose because nobody dials it.
    side.bind = *parse_socket_address("127.0.0.1:0");
    side.peer = listen_side.bind;
    side.peer_fingerprint = Fingerprint::of_bytes(listener.certificate);
    side.peer_noise_key = listener.noise_public;
    side.seconds = seconds;
    return side;
}

// Plays the forwarder with a plain UDP socket, reads the registration, and then lets a prober
// connect to the very port it came from.
TEST(CheckSide, RegisteredListenerServesFromTheRegisteringSocket) {
    // The forwarder only has to see the datagram; the prober dials the
    // listener directly, which it reaches only if QUIC moved onto that socket.
    BlockingUdp forwarder = testing::loopback_socket();
    // The setter returns an error code, so false means success. Without the timeout a registration
    // that never came would block the receive for good.
    ASSERT_FALSE(forwarder.set_receive_timeout(std::chrono::seconds(5)));
    const std::uint16_t forwarder_port = forwarder.local_address().value().port();
    const std::uint16_t listener_port = testing::free_loopback_port();

    const Identity listener = make_identity();
    const Identity prober = make_identity();
    CheckSide listen_side;
    listen_side.bind = *parse_socket_address(fmt::format("127.0.0.1:{}", listener_port));
    listen_side.peer_fingerprint = Fingerprint::of_bytes(prober.certificate);
    listen_side.peer_noise_key = prober.noise_public;
    // Twice the prober's 3 seconds, as the listener starts first and also spends time on
    // registering.
    listen_side.seconds = 6;
    listen_side.forwarder = testing::loopback(forwarder_port);
    Captured listener_console;
    auto listened = std::async(std::launch::async, [&] { return run_check_side(listen_side, listener, listener_console.console); });

    std::array<std::uint8_t, 64> got{};
    // This wait also orders the test: the prober is started only after the registration has
    // arrived, when the listener's socket surely exists.
    auto received = forwarder.receive(got);
    ASSERT_TRUE(received.has_value()) << received.error().message();
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(got.data()), received->size), "korvitane-register");
    // The same port in the datagram and in the listener's `bind` shows that no second socket did
    // the registering.
    EXPECT_EQ(received->from.port(), listener_port);

    const CheckSide probe_side = prober_towards(listen_side, listener, 3);
    Captured prober_console;
    auto probed = run_check_side(probe_side, prober, prober_console.console);
    ASSERT_TRUE(probed.has_value()) << probed.error();
    EXPECT_TRUE(probed->quic_established);
    EXPECT_TRUE(probed->session_ready);
    // A connection and a ready session could exist without traffic; an echo proves that frames
    // went both ways.
    EXPECT_GT(probed->echoes_received, 0u);
    auto listener_report = listened.get();
    ASSERT_TRUE(listener_report.has_value()) << listener_report.error();
    EXPECT_THAT(listener_console.out.str(),
                HasSubstr(fmt::format("registered with the pairing forwarder at 127.0.0.1:{} from 127.0.0.1:{}\n",
                                      forwarder_port, listener_port)));
}

// A one-second prober still probes (the quiet tail is a part of a short run)
// and says it was too short rather than failing a working path; the listener
// that outlives it sees the peer close, then prints how long it has been
// silent. Every interval line carries the round trips and the loss so far.
TEST(CheckSide, AOneSecondProberAndTheSilenceAfterIt) {
    const Identity listener = make_identity();
    const Identity prober = make_identity();
    CheckSide listen_side;
    listen_side.bind = free_loopback_address();
    listen_side.peer_fingerprint = Fingerprint::of_bytes(prober.certificate);
    listen_side.peer_noise_key = prober.noise_public;
    listen_side.seconds = 7;
    Captured listener_console, prober_console;
    auto listened = std::async(std::launch::async,
                               [&] { return run_check_side(listen_side, listener, listener_console.console); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto probed = run_check_side(prober_towards(listen_side, listener, 1), prober, prober_console.console);
    auto heard = listened.get();
    ASSERT_TRUE(probed.has_value()) << probed.error();
    ASSERT_TRUE(heard.has_value()) << heard.error();
    const std::string block = format_report(*probed);
    EXPECT_GE(probed->probes_sent, 3u) << block;
    EXPECT_EQ(probed->echoes_received, probed->probes_sent) << block;
    EXPECT_THAT(block, Not(HasSubstr("NOT HEALTHY")));
    if (probed->probes_sent < JUDGED_PROBES_MIN) {
        EXPECT_THAT(block, HasSubstr(fmt::format("verdict           : too short to judge: {} probes\n",
                                                 probed->probes_sent)));
    }

    const std::string out = listener_console.out.str();
    // The whole line that begins so (gtest's regular expressions on Windows know no character classes).
    auto line_of = [&out](const std::string& start) {
        const auto at = out.find(start);
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    const std::string early = line_of("  t+  2s  sent ");
    EXPECT_THAT(early, HasSubstr(" ms  loss 0.0%  session ready  last heard ")) << out;
    EXPECT_THAT(early, HasSubstr("  rtt ")) << out;
    EXPECT_TRUE(early.ends_with(" s ago")) << out;
    EXPECT_THAT(out, HasSubstr("s  the peer closed the connection (the connection to peer 4097 ended: "));
    const std::string late = line_of("  t+  6s  sent ");
    EXPECT_THAT(late, ::testing::AnyOf(HasSubstr("  silent for 4 s"), HasSubstr("  silent for 5 s"),
                                       HasSubstr("  silent for 6 s")))
        << out;
    EXPECT_TRUE(heard->session_ready) << out;  // the session stays the peer's, although it left
    EXPECT_THAT(format_report(*heard), HasSubstr("noise session     : ready\n"));
}

// The side started first ends first; the other's probes stop with its
// connection, and neither counts the other's start or end as loss. A prober
// that dials an empty port retries after the QUIC timeout: its run is longer.
TEST(CheckSide, SidesStartedApartBothEndHealthyWithoutLoss) {
    // Runs the same pair in both orders. Only the second order makes the prober dial a port where
    // nothing listens yet.
    for (const bool listener_first : {true, false}) {
        SCOPED_TRACE(listener_first ? "listener first" : "prober first");
        const Identity listener = make_identity();
        const Identity prober = make_identity();
        CheckSide listen_side;
        listen_side.bind = free_loopback_address();
        listen_side.peer_fingerprint = Fingerprint::of_bytes(prober.certificate);
        listen_side.peer_noise_key = prober.noise_public;
        // Both sides get the same length. Started 1.5 s apart, they overlap for about 2.5 s of 4
        // when the listener is first. When the prober is first they overlap for about 4.5 s of 6,
        // which leaves room for the QUIC timeout and the new attempt.
        listen_side.seconds = listener_first ? 4 : 6;
        const CheckSide probe_side = prober_towards(listen_side, listener, listen_side.seconds);

        Captured first_console, second_console;
        // These bind to the objects above without copying, so the thread started below works on
        // locals that outlive its future.
        const CheckSide& first = listener_first ? listen_side : probe_side;
        const CheckSide& second = listener_first ? probe_side : listen_side;
        const Identity& first_identity = listener_first ? listener : prober;
        const Identity& second_identity = listener_first ? prober : listener;
        auto started = std::async(std::launch::async,
                                  [&] { return run_check_side(first, first_identity, first_console.console); });
        // The gap is the point of the test: for this long the first side is alone, and at the end
        // the second one is.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        auto later = run_check_side(second, second_identity, second_console.console);
        auto earlier = started.get();
        for (auto* report : {&earlier, &later}) {
            ASSERT_TRUE(report->has_value()) << report->error();
            const std::string block = format_report(**report);
            EXPECT_TRUE(is_healthy(**report)) << block << first_console.out.str() << second_console.out.str();
            EXPECT_GT((*report)->probes_sent, 0u);
            // Strict equality holds only because probes still under way when the connection ends
            // are taken out of the count; counted as sent, they would show up as loss.
            EXPECT_EQ((*report)->echoes_received, (*report)->probes_sent) << block;
            EXPECT_THAT(block, HasSubstr("loss              : 0.0%\n"));
        }
        EXPECT_THAT(first_console.out.str() + second_console.out.str(), HasSubstr("sending from      : 127.0.0.1:"));
    }
}

}  // namespace
}  // namespace korvitane::netcheck

namespace korvitane::netcheck {
namespace {

// Drives the book by hand, without a network, one fresh book per case. An echo is counted as
// received in each case, even when its payload is damaged or its sequence was never sent; damage
// and intact large probes are booked separately.
TEST(ProbeBook, EachEchoIsBookedAsItCameBack) {
    struct Case {
        const char* name;
        std::uint64_t sequence;  // 10 is a large probe
        bool altered;            // a payload byte changed on the way
        bool known;              // the sequence was sent
        std::uint64_t damaged, large_intact;
    };
    const Case cases[] = {
        {"small intact", 1, false, true, 0, 0},
        {"large intact", 10, false, true, 0, 1},
        {"small altered", 2, true, true, 1, 0},
        {"large altered", 10, true, true, 1, 0},
        {"never sent", 7, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        ProbeBook book;
        book.own_mac = PROBER_MAC;
        book.probes = std::make_shared<ProbeState>(PROBER_MAC);
        const Instant t{};
        // Sequences count from 1, so reaching number 10 takes ten sends, and the tenth is the
        // large one. The unknown case sends nothing, which makes 7 a sequence the book never
        // issued.
        if (c.known)
            for (std::uint64_t i = 1; i <= c.sequence; ++i) book.send_probe(t);
        Bytes payload = probe_payload(c.sequence);
        // Flips a single bit in the last byte and leaves the length as it was, so only a
        // comparison of the content up to its end can notice it.
        if (c.altered) payload.back() ^= 1;
        ProbeEvent echo = EchoArrived{payload, c.sequence, std::chrono::milliseconds(3)};
        book.handle(echo);
        EXPECT_EQ(book.report.echoes_received, 1u) << c.name;
        EXPECT_EQ(book.report.damaged, c.damaged) << c.name;
        EXPECT_EQ(book.report.large_intact, c.large_intact) << c.name;
        // The 3 ms handed in with the echo must come out as exactly one sample of 3.0, whatever
        // the state of the payload.
        EXPECT_EQ(book.report.rtt_samples, (std::vector<double>{3.0})) << c.name;
    }

    // A probe of the peer's goes back as an echo, addressed to its sender.
    ProbeBook book;
    book.own_mac = LISTENER_MAC;
    book.probes = std::make_shared<ProbeState>(LISTENER_MAC);
    ProbeEvent arrived = ProbeArrived{probe_payload(4), PROBER_MAC};
    book.handle(arrived);
    ASSERT_EQ(book.probes->outgoing.size(), 1u);
    // The destination comes first: the arriving probe's sender becomes the target and the book's
    // own address the source.
    EXPECT_EQ(book.probes->outgoing.front(), ethernet_frame(PROBER_MAC, LISTENER_MAC, echo_payload(probe_payload(4))));
    // Answering the peer's probe must not count as an echo of one's own.
    EXPECT_EQ(book.report.echoes_received, 0u);
}

// Echoes on a slow path are still on their way for twice its round trip: a
// 1.4 s round trip must not turn the last probes into loss.
TEST(ProbeBook, TheEchoAllowanceFollowsTheRoundTrip) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::vector<double> rtt_ms;
        Duration allowance;
    };
    std::vector<double> one_outlier(99, 20.0);
    one_outlier.push_back(5000.0);
    const Case cases[] = {
        {"nothing measured", {}, std::chrono::seconds(1)},
        {"a LAN", {0.1, 0.2, 0.15}, std::chrono::seconds(1)},
        {"700 ms each way", {1400.0, 1402.0, 1399.0}, milliseconds(2804)},
        {"one outlier in a hundred", one_outlier, std::chrono::seconds(1)},
    };
    for (const Case& c : cases) EXPECT_EQ(echo_allowance_for(c.rtt_ms), c.allowance) << c.name;

    // The quiet tail is the allowance, but never more than a quarter of the run.
    EXPECT_EQ(quiet_tail(std::chrono::seconds(20), std::chrono::seconds(1)), std::chrono::seconds(1));
    EXPECT_EQ(quiet_tail(std::chrono::seconds(1), std::chrono::seconds(1)), milliseconds(250));
    EXPECT_EQ(quiet_tail(std::chrono::seconds(20), milliseconds(2804)), milliseconds(2804));

    ProbeBook book;
    book.own_mac = PROBER_MAC;
    book.probes = std::make_shared<ProbeState>(PROBER_MAC);
    const Instant t = Instant{} + std::chrono::seconds(100);
    for (int i = 0; i < 20; ++i) book.send_probe(t + i * milliseconds(200));
    // Every echo takes 1.4 s; the run ends a second after the 20th probe, so
    // 1 to 18 are back and 19 and 20 still on their way: in flight, not lost
    // (a fixed second would have lost 19).
    for (std::uint64_t sequence = 1; sequence <= 18; ++sequence) {
        {
            std::lock_guard lock(book.probes->mutex);
            book.probes->sent_at.erase(sequence);
        }
        ProbeEvent echo = EchoArrived{probe_payload(sequence), sequence, milliseconds(1400)};
        book.handle(echo);
    }
    EXPECT_EQ(book.echo_allowance, milliseconds(2800));
    const Instant end = t + 19 * milliseconds(200) + std::chrono::seconds(1);
    EXPECT_EQ(book.interval_text(end), "rtt 1400.00/1400.00/1400.00 ms  loss 0.0%");
    EXPECT_EQ(book.interval_text(end), "rtt -  loss 0.0%");  // the interval's samples were taken
    // Echoes that never come count once they are older than the allowance.
    EXPECT_EQ(book.interval_text(end + std::chrono::seconds(2)), "rtt -  loss 10.0%");
    book.mark_in_flight(end);
    book.uncount_in_flight();
    EXPECT_EQ(book.report.in_flight, 2u);
    EXPECT_EQ(book.report.probes_sent, 18u);
    EXPECT_EQ(book.report.large_sent, 1u);  // 10; 20 was in flight
    EXPECT_THAT(format_report(book.report), HasSubstr("loss              : 0.0%\n"));
}

TEST(ProbeBook, ProbesSentAsTheConnectionEndedAreInFlightNotLost) {
    ProbeBook book;
    book.own_mac = PROBER_MAC;
    book.probes = std::make_shared<ProbeState>(PROBER_MAC);
    const Instant t = Instant{} + std::chrono::seconds(100);
    // Probe n leaves at (n - 1) * 200 ms after `t`: number 5 at 800 ms, number 6 at 1000 ms,
    // number 10 at 1800 ms.
    for (int i = 0; i < 10; ++i) book.send_probe(t + i * std::chrono::milliseconds(200));  // 10 is large
    // The echo of 9 comes back; the peer leaves just after the tenth.
    ProbeEvent echo = EchoArrived{probe_payload(9), 9, std::chrono::milliseconds(1)};
    {
        // The state is shared with the device, so its map is touched only under its lock. If 9
        // stayed in the map, it would still look unanswered and be taken for in flight.
        std::lock_guard lock(book.probes->mutex);
        book.probes->sent_at.erase(9);  // as the device does when the echo arrives
    }
    book.handle(echo);
    // The end at 1850 ms puts the one-second border at 850 ms: number 5 at 800 ms is too old,
    // number 6 at 1000 ms is not. Marking has to come first, since uncounting works on what was
    // marked.
    book.mark_in_flight(t + std::chrono::milliseconds(1850));
    book.uncount_in_flight();
    // 1 to 5 were sent a second or more before the end and stay lost; 6 to 8
    // and 10 were in flight.
    EXPECT_EQ(book.report.in_flight, 4u);
    // Ten sent less four in flight. The only large probe, number 10, is among those four, so the
    // count of large ones falls from one to zero.
    EXPECT_EQ(book.report.probes_sent, 6u);
    EXPECT_EQ(book.report.large_sent, 0u);
    EXPECT_EQ(book.report.echoes_received, 1u);
}

}  // namespace
}  // namespace korvitane::netcheck

namespace korvitane::netcheck {
namespace {

// A prober with a certificate the listener does not admit did reach the
// socket: no firewall hint, no "start the probe" advice, and the refusal
// is this side's own.
TEST(CheckSide, AListenerThatRefusedACertificateBlamesNeitherFirewallNorProber) {
    const Identity listener = make_identity();
    const Identity stranger = make_identity();
    CheckSide listen_side;
    // A fixed port is needed because the prober dials this very address.
    listen_side.bind = free_loopback_address();
    listen_side.peer_fingerprint = Fingerprint::of_bytes(make_identity().certificate);  // not the stranger's
    // The Noise key is the stranger's real one, so the certificate is the only thing that can be
    // refused.
    listen_side.peer_noise_key = stranger.noise_public;
    listen_side.seconds = 3;
    Captured listener_console, prober_console;
    auto listened = std::async(std::launch::async,
                               [&] { return run_check_side(listen_side, listener, listener_console.console); });
    // Gives the listener time to bind, so that the first attempt does not go to an empty port. The
    // prober's 2 seconds then end at about 2.3 s, inside the listener's 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto probed = run_check_side(prober_towards(listen_side, listener, 2), stranger, prober_console.console);
    auto report = listened.get();
    ASSERT_TRUE(report.has_value()) << report.error();
    const std::string out = listener_console.out.str();
    EXPECT_FALSE(report->quic_established);
    // Must be an ASSERT: the next check dereferences the optional.
    ASSERT_TRUE(report->last_path_error.has_value()) << out;
    EXPECT_THAT(*report->last_path_error, HasSubstr("inbound connection failed: this side refused the peer: "));
    EXPECT_THAT(out, Not(HasSubstr("inbound rule is probably missing")));
    EXPECT_THAT(out, Not(HasSubstr("No probe arrived")));
}

}  // namespace
}  // namespace korvitane::netcheck
