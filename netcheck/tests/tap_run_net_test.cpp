#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "engine/src/net/cert.hpp"
#include "engine/src/os_error.hpp"
#include "engine/src/session.hpp"
#include "engine/tests/support/borrowed_path.hpp"
#include "engine/tests/support/manual_clock.hpp"
#include "engine/tests/support/memory_device.hpp"
#include "engine/tests/support/memory_network.hpp"
#include "netcheck/src/blocking_udp.hpp"
#include "netcheck/src/frame_summary.hpp"
#include "netcheck/src/stop.hpp"
#include "netcheck/src/stun_tools.hpp"
#include "netcheck/src/tap_run.hpp"
#include "netcheck/src/tap_text.hpp"
#include "netcheck/src/tap_transport.hpp"
#include "netcheck/tests/support/system_codes.hpp"
#include "relay/src/token.hpp"
#include "relay/src/transport.hpp"
#include "relay/tests/support/test_relay.hpp"

namespace korvitane::netcheck {
namespace {

// One side's machine: the memory segment only, no netsh, a fresh identity.
class SegmentMachine final : public TapMachine, public CommandRunner {
public:
    // Both results are checked before they are dereferenced. The key material is copied into the
    // identity's own vectors, so nothing here depends on the two temporaries afterwards. Two
    // machines in one test get different keys, which is what makes pinning the other side
    // meaningful.
    SegmentMachine() {
        auto credentials = net::generate_self_signed({"korvitane-netcheck"});
        auto keys = session::generate_static_keypair();
        expect_invariant(credentials.has_value() && keys.has_value(), "test identity");
        identity.certificate = credentials->certificate;
        identity.private_key = credentials->private_key;
        const auto secret = keys->private_key.bytes();
        identity.noise_private.assign(secret.begin(), secret.end());
        identity.noise_public.assign(keys->public_key.begin(), keys->public_key.end());
    }

    Identity identity;

    std::expected<std::vector<TapAdapter>, TapError> list_adapters() override {
        // One adapter is listed although open_tap refuses to open it, so a run on this machine
        // gets a device only through open_segment. That is why the argument lists in these tests
        // say --device memory.
        return std::vector<TapAdapter>{{"{A}", "TAP", "", std::nullopt}};
    }
    std::optional<WindowsInterface> windows_interface(std::string_view) override { return std::nullopt; }
    std::expected<std::unique_ptr<Device>, TapError> open_tap(std::string_view, const MacAddress&) override {
        return std::unexpected(TapError::no_adapter());
    }
    // A new device is made for every call, so two machines never share one.
    std::unique_ptr<Device> open_segment(const MacAddress& mac) override { return std::make_unique<test::MemoryDevice>(mac); }
    // The machine is its own command runner; the reference is good for as long as the machine
    // lives.
    CommandRunner& runner() override { return *this; }
    // The arguments are ignored and the stored identity is returned as a copy. keys_of and
    // token_for read the same field, so the fingerprint and keys they give out match what the run
    // presents.
    std::expected<Identity, std::string> load_identity(Args) override { return identity; }
    // No process is started: the answer is an error carrying the program's name.
    std::expected<CommandOutput, CommandError> run(const std::string& program, const std::vector<std::string>&) override {
        return std::unexpected(CommandError::not_configured(program));
    }
};

// What one run leaves behind. The status starts at -1 so that a run which never stored its result
// cannot pass for a success with status 0.
struct Side {
    std::ostringstream out, err;
    int status = -1;
};

// Binding port 0 lets the system choose a port, which local_endpoint then reports. The socket
// closes on return so that the caller can bind the number itself; the port is not reserved in
// between.
std::uint16_t free_loopback_port() {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return socket.local_endpoint().port();
}

// Gives the words the other side needs to pin this machine, as two flag and value pairs. Both
// values are public: the certificate's fingerprint and the public noise key, in hex.
std::vector<std::string> keys_of(const SegmentMachine& m) {
    return {"--fingerprint", Fingerprint::of_certificate(m.identity.certificate).to_hex(), "--noise-key",
            lower_hex(m.identity.noise_public)};
}

// Both sides at once, b on a thread of its own, each pinning the other's keys.
void run_both(SegmentMachine& a_machine, std::vector<std::string> a_args, Side& a, SegmentMachine& b_machine,
              std::vector<std::string> b_args, Side& b) {
    // The keys cross over: a is told b's and b is told a's. The argument lists were taken by
    // value, so the caller's vectors stay as they were.
    for (auto& word : keys_of(b_machine)) a_args.push_back(word);
    for (auto& word : keys_of(a_machine)) b_args.push_back(word);
    // The lambda captures by reference, which holds because the thread is joined before this
    // function returns. Each side writes to its own Side, so the two runs share no stream.
    std::thread b_thread([&] {
        Console console{b.out, b.err};
        b.status = run_tap(b_args, console, b_machine);
    });
    {
        Console console{a.out, a.err};
        a.status = run_tap(a_args, console, a_machine);
    }
    // The join also makes b's status and output visible to the calling thread; the caller may read
    // them only after this.
    b_thread.join();
}

// The member's admission token for the test relay's room 7, in hex.
std::string token_for(relay::testing::TestRelay& relay, const SegmentMachine& m, std::uint64_t member) {
    // The claims tie the token to one certificate, one room, one session and one member, so a
    // token minted for one machine does not describe the other.
    token::TokenClaims claims;
    claims.certificate = Fingerprint::of_certificate(m.identity.certificate);
    claims.room_id = 7;
    claims.session_id = TAP_DEFAULT_SESSION;
    claims.peer_id = member;
    claims.epoch = 1;
    // The expiry is counted from the relay's own clock, not the test's. 600'000 ms is ten minutes,
    // far beyond the few seconds a run here lasts.
    claims.expiry_unix_ms = relay.now_ms() + 600'000;
    const auto minted = token::mint(claims, relay.secret());
    expect_invariant(minted.has_value(), "a test token can be minted");
    return lower_hex(*minted);
}

TEST(TapRunNet, TwoSimulatedGamesMeetOverLoopback) {
    SegmentMachine a_machine, b_machine;
    // The port must be known before either side starts, because it goes into a's --peer as well as
    // b's --bind. Side a can bind port 0, since b is given no --peer and has to learn a's address
    // from what arrives.
    const auto port = std::to_string(free_loopback_port());
    // The process id in the name keeps test processes running at the same time from writing to one
    // log.
    const auto log_path = std::filesystem::temp_directory_path() / ("tap_run_net_" + std::to_string(::getpid()) + ".log");
    std::vector<std::string> a_args{"--device", "memory", "--sim-game", "--seconds", "6", "--local-ip", "10.66.40.2",
                                    "--peer-ip", "10.66.40.3", "--peer", "127.0.0.1:" + port, "--bind", "127.0.0.1:0",
                                    "--log", log_path.string(), "--frames"};
    // The mirror image of a's settings: the two IP addresses change places and the ids are
    // swapped, a running with the defaults. b also needs a MAC of its own, since a keeps the
    // default one ending in 02.
    std::vector<std::string> b_args{"--device", "memory", "--sim-game", "--seconds", "6", "--local-id", "4098",
                                    "--peer-id", "4097", "--local-ip", "10.66.40.3", "--peer-ip", "10.66.40.2",
                                    "--mac", "02:4b:56:00:0b:03", "--bind", "127.0.0.1:" + port};

    Side a, b;
    run_both(a_machine, a_args, a, b_machine, b_args, b);

    // A failed run ends the test here with its error text, before the output checks could add a
    // row of misleading failures.
    ASSERT_EQ(a.status, 0) << a.err.str();
    ASSERT_EQ(b.status, 0) << b.err.str();
    EXPECT_NE(a.out.str().find("transport      : direct quic on 127.0.0.1:"), std::string::npos);
    EXPECT_NE(b.out.str().find("  simulated game: answered a query from 10.66.40.2 (DPN_MSGID_QUERY "), std::string::npos)
        << b.out.str();
    // Together with the check above this covers both directions: b saw the query that came from a,
    // and a saw the reply that came from b.
    EXPECT_NE(a.out.str().find("  simulated game: the peer answered (DPN_MSGID_SESSIONLIST host=10.66.40.3 ("),
              std::string::npos)
        << a.out.str();
    EXPECT_NE(a.out.str().find("  t+   2s  session ready  peer established  policy satisfied  transport connected [4098]"),
              std::string::npos)
        << a.out.str();
    EXPECT_NE(a.out.str().find("frame @"), std::string::npos);   // --frames
    EXPECT_EQ(b.out.str().find("frame @"), std::string::npos);   // without it
    const std::string b_out = b.out.str();
    const auto ports_at = b_out.find("peer ports          : ");
    ASSERT_NE(ports_at, std::string::npos) << b_out;
    // The search is cut to the single line that starts at ports_at, so the same port pair printed
    // elsewhere in the output cannot satisfy it.
    EXPECT_NE(b_out.substr(ports_at, b_out.find('\n', ports_at) - ports_at).find("58149>47624 x"), std::string::npos);
    EXPECT_NE(a.out.str().find("session log        : " + log_path.string() + "\n"), std::string::npos);

    std::ifstream file(log_path);
    std::stringstream text;
    text << file.rdbuf();
    const std::string log = text.str();
    file.close();  // Windows removes no file that is open
    // The text is already in memory, so the file can go before the checks below.
    std::filesystem::remove(log_path);
    EXPECT_TRUE(log.starts_with("# korvitane tap session, started ")) << log;
    // a was given neither its own MAC nor the peer's, so this line shows the defaults, the peer's
    // being the broadcast address.
    EXPECT_NE(log.find("\n# local mac 02:4b:56:00:0b:02 peer mac ff:ff:ff:ff:ff:ff\n"), std::string::npos);
    EXPECT_NE(log.find(" t+2s session ready captured "), std::string::npos) << log;
    EXPECT_NE(log.find("# frames the peer sent: ipv4 "), std::string::npos);
    EXPECT_NE(log.find("#   frame @"), std::string::npos);
    EXPECT_NE(log.find("# final: session ready captured "), std::string::npos);
}

TEST(TapRunNet, NoSecondsMeansAResultAtOnceAndAnUnwritableLogIsReportedOnce) {
    SegmentMachine machine;
    std::ostringstream out, err;
    Console console{out, err};
    const std::vector<std::string> args{"--device", "memory", "--seconds", "0", "--bind", "127.0.0.1:0",
                                        "--fingerprint", std::string(64, '1'), "--noise-key", std::string(64, '2'),
                                        "--log", "/nonexistent-folder/tap.log"};
    // No peer, no session: a run that tested nothing does not end with 0.
    EXPECT_EQ(run_tap(args, console, machine), 1);
    EXPECT_EQ(err.str(), "cannot write the log file /nonexistent-folder/tap.log: " + os_error_text(testing::MISSING_FOLDER) + "\n");
    EXPECT_NE(out.str().find("\nthe session with the peer never came up: nothing could cross, so nothing was tested\n"),
              std::string::npos);
    EXPECT_NE(out.str().find("running for 0s; start the game now"), std::string::npos);
    EXPECT_NE(out.str().find("\nNo frame reached the adapter"), std::string::npos);
    EXPECT_EQ(out.str().find("session log"), std::string::npos);
}

// Ctrl-C ends a long run as its deadline would: the result block and the
// log's footer are written.
TEST(TapRunNet, AStopEndsTheRunWithItsResultAndTheLogsFooter) {
    SegmentMachine machine;
    std::ostringstream out, err;
    Console console{out, err};
    const auto log = std::filesystem::temp_directory_path() / ("netcheck-stop-" + std::to_string(free_loopback_port()) + ".log");
    std::filesystem::remove(log);
    const std::vector<std::string> args{"--device", "memory", "--seconds", "600", "--bind", "127.0.0.1:0",
                                        "--fingerprint", std::string(64, '1'), "--noise-key", std::string(64, '2'),
                                        "--log", log.string()};
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    const int status = run_tap(args, console, machine);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(status, 1);  // no peer ever answered
    EXPECT_NE(out.str().find("\nstopped at t+2s: the run ends here as at its deadline\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("================ result ================\n"), std::string::npos) << out.str();
    std::ifstream file(log);
    const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(written.find(" t+2s session not ready captured 0 sent 0 received 0 injected 0 not heard yet\n"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("# final: session not ready captured 0 "), std::string::npos) << written;
    file.close();
    std::filesystem::remove(log);
}

// A documentation-range address no interface holds; Wine binds it all the
// same, so there a bind failure cannot be shown with it.
constexpr std::string_view FOREIGN_BIND = "192.0.2.1:1";
// The answer is found by trying the bind, not by asking which platform this is, so it holds
// wherever the system accepts a foreign address.
bool foreign_addresses_bind() { return BlockingUdp::bind(*parse_socket_address(FOREIGN_BIND)).has_value(); }

TEST(TapRunNet, TransportChoicesAndTheirRefusals) {
    // A row's err is the beginning of the expected text, not all of it. Status 2 goes with
    // arguments that are refused, status 1 with a bind that the system refuses.
    struct Case {
        std::vector<std::string> extra;
        int status;
        std::string err;
    };
    // Each refused row has one thing wrong, so the message can come from one check. With \"xyz\"
    // as the certificate the token 00 is valid hex; with the token 0g the certificate is a proper
    // 64 digits, and g is what fails.
    const Case cases[] = {
        {{"--relay", "127.0.0.1:9"}, 2,
         "--relay needs --relay-cert HEX and --relay-token HEX as well: the relay is pinned by certificate and each "
         "member carries an issued token\n"},
        {{"--relay", "127.0.0.1:9", "--relay-cert", "xyz", "--relay-token", "00"}, 2,
         "--relay-cert must be the relay's certificate fingerprint in hex\n"},
        {{"--relay", "127.0.0.1:9", "--relay-cert", std::string(64, 'c'), "--relay-token", " 0g "}, 2,
         "--relay-token must be the hex the relay's --issue-token printed\n"},
        {{"--bind", "nowhere"}, 2, "--bind must be a socket address such as 0.0.0.0:0, not 'nowhere'\n"},
        {{"--bind", "192.0.2.1:1"}, 1, "cannot bind the QUIC endpoint: cannot bind 192.0.2.1:1: "},
    };
    const bool foreign_binds = foreign_addresses_bind();
    for (const auto& c : cases) {
        // The last word of a row is the value under test, so this drops the bind row alone, and
        // only where the address can be bound. No row's extra list may be empty, or back() would
        // be undefined.
        if (foreign_binds && c.extra.back() == FOREIGN_BIND) continue;
        SegmentMachine machine;
        std::ostringstream out, err;
        Console console{out, err};
        std::vector<std::string> args{"--device", "memory", "--seconds", "0", "--fingerprint", std::string(64, '1'),
                                      "--noise-key", std::string(64, '2')};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(run_tap(args, console, machine), c.status) << c.err;
        // A prefix is compared because the bind message goes on with the system's own reason,
        // which differs between platforms.
        EXPECT_TRUE(err.str().starts_with(c.err)) << err.str();
    }
}

TEST(TapRunNet, ForcedEntryNames) {
    const std::vector<std::string> names{"direct", "relay:127.0.0.1:4433"};
    // The bare word relay finds the entry that carries an address after the colon, and the full
    // entry name is returned. Callers therefore get a name they can compare with the path list,
    // not the word that was typed.
    EXPECT_EQ(find_forced_entry(names, "relay"), "relay:127.0.0.1:4433");
    EXPECT_EQ(find_forced_entry(names, "DIRECT"), "direct");
    // Letter case is accepted for DIRECT above but not for the relay. The relay test further down
    // relies on this when it expects --force Relay to end with status 2.
    EXPECT_FALSE(find_forced_entry(names, "Relay").has_value());
    EXPECT_FALSE(find_forced_entry(names, "tunnel").has_value());
}

}  // namespace
}  // namespace korvitane::netcheck

namespace korvitane::netcheck {
namespace {

// The tap run's direct-path settings for member 4097 on a fresh loopback port.
QuicPathConfig loopback_quic_settings() {
    auto credentials = net::generate_self_signed({"korvitane-netcheck"});
    expect_invariant(credentials.has_value(), "a test certificate can be made");
    QuicPathConfig settings;
    settings.certificate = credentials->certificate;
    settings.private_key = credentials->private_key;
    // Port 0 gives a fresh port at every start, so one settings object can serve several starts in
    // a row.
    settings.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    settings.local_peer_id = 4097;
    // The timeouts are the tap run's own constants, so a path started in a test behaves in time as
    // it does in a run.
    settings.idle_timeout = TAP_IDLE_TIMEOUT;
    settings.keep_alive = TAP_KEEP_ALIVE;
    return settings;
}

TEST(TapRunNet, SilentStunServerFailsTheStartAndLeavesNoPath) {
    asio::io_context io;
    // The socket is bound but never read. The question therefore reaches an open port and simply
    // gets no answer, which is a different case from a closed port that refuses it.
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const QuicPathConfig settings = loopback_quic_settings();
    std::ostringstream out;
    const auto started = start_quic_path(settings, silent.local_endpoint(), 4098, out);
    ASSERT_FALSE(started.has_value());
    // The flag lets a caller tell a failed STUN exchange from a path that could not be started for
    // another reason.
    EXPECT_TRUE(started.error().stun);
    EXPECT_TRUE(started.error().text.starts_with(
        "no reflexive candidate from 127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + ": "))
        << started.error().text;
    EXPECT_TRUE(out.str().empty());

    // The same settings without a STUN server must work, which shows that the failure above came
    // from the question and not from the settings. No server also means no reflexive address and
    // no printed lines.
    const auto direct = start_quic_path(settings, std::nullopt, 4098, out);
    ASSERT_TRUE(direct.has_value()) << direct.error().text;
    EXPECT_FALSE(direct->reflexive.has_value());
    EXPECT_TRUE(out.str().empty());
    direct->path->close();
}

}  // namespace
}  // namespace korvitane::netcheck

namespace korvitane::netcheck {
namespace {

TEST(TapRunNet, RegisteringTransportSaysHelloFromTheSocketQuicThenUses) {
    asio::io_context io;
    asio::ip::udp::socket forwarder(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string at = "127.0.0.1:" + std::to_string(forwarder.local_endpoint().port());
    SegmentMachine machine;
    std::ostringstream out, err;
    Console console{out, err};
    const std::vector<std::string> args{"--device", "memory", "--seconds", "0", "--bind", "127.0.0.1:0",
                                        "--register", at, "--fingerprint", std::string(64, '1'),
                                        "--noise-key", std::string(64, '2')};
    ASSERT_EQ(run_tap(args, console, machine), 1) << err.str();  // nobody answers the forwarder

    std::array<char, 64> datagram{};
    asio::ip::udp::endpoint from;
    forwarder.non_blocking(true);
    std::error_code error;
    const std::size_t got = forwarder.receive_from(asio::buffer(datagram), from, 0, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(std::string(datagram.data(), got), "korvitane-register");
    const std::string from_text = "127.0.0.1:" + std::to_string(from.port());
    EXPECT_NE(out.str().find("registered with the pairing forwarder at " + at + " from " + from_text + "\n"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("transport      : direct quic on " + from_text + "\nquic endpoint  : " + from_text + "\n"),
              std::string::npos)
        << out.str();

    // --peer wins over --register; a socket that cannot be bound ends the run.
    if (foreign_addresses_bind()) GTEST_SKIP() << FOREIGN_BIND << " binds here: no bind failure to show";
    std::ostringstream out2, err2;
    Console console2{out2, err2};
    const std::vector<std::string> unbindable{"--device", "memory", "--seconds", "0", "--bind", "192.0.2.1:1",
                                              "--register", at, "--fingerprint", std::string(64, '1'),
                                              "--noise-key", std::string(64, '2')};
    EXPECT_EQ(run_tap(unbindable, console2, machine), 1);
    EXPECT_TRUE(err2.str().starts_with("cannot bind 192.0.2.1:1 to register with the forwarder: ")) << err2.str();
}

}  // namespace
}  // namespace korvitane::netcheck

namespace korvitane::netcheck {
namespace {

TEST(TapRunNet, RelayWithItsCertificateAndTokenGivesTheSelector) {
    auto relay = relay::testing::TestRelay::start();
    ASSERT_TRUE(relay);
    SegmentMachine machine;
    const std::string minted = token_for(*relay, machine, TAP_DEFAULT_LOCAL_ID);
    const std::string at = transport::address_text(relay->address());
    auto args_with = [&](std::string force) {
        return std::vector<std::string>{"--device", "memory", "--seconds", "0", "--bind", "127.0.0.1:0",
                                        "--fingerprint", std::string(64, '1'), "--noise-key", std::string(64, '2'),
                                        "--relay", at, "--relay-cert", relay->fingerprint().to_hex(),
                                        "--relay-token", " " + minted + "\n", "--force", force,
                                        "--register", "127.0.0.1:9", "--ice-stun", "127.0.0.1:9"};
    };

    std::ostringstream out, err;
    Console console{out, err};
    ASSERT_EQ(run_tap(args_with("relay"), console, machine), 1) << err.str();  // a 0 s run: no session
    const std::string name = "relay:" + at;
    EXPECT_NE(out.str().find("forcing        : " + name + "\nrelay          : " + at +
                             " (session 0x4b56000000000001), token carried, certificate pinned\n"
                             "transport      : multi-path [\"direct\", \"" + name + "\"], active " + name +
                             ", forced " + name + "\nrunning for 0s"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(out.str().find("stun server"), std::string::npos);
    EXPECT_EQ(out.str().find("registered with"), std::string::npos);

    std::ostringstream out2, err2;
    Console console2{out2, err2};
    EXPECT_EQ(run_tap(args_with("Relay"), console2, machine), 2);
    EXPECT_EQ(err2.str(), "--force Relay names no path; this run has [\"direct\", \"" + name + "\"]\n");
}

}  // namespace
}  // namespace korvitane::netcheck

namespace korvitane::netcheck {
namespace {

TEST(TapRunNet, AForcedRelayCarriesTheWholeRunAlthoughTheDirectPathWorks) {
    auto relay = relay::testing::TestRelay::start();
    ASSERT_TRUE(relay);
    SegmentMachine a_machine, b_machine;
    const std::string relay_at = transport::address_text(relay->address());
    const auto port = std::to_string(free_loopback_port());
    // a is given a --peer address that works, so the relay is used because it is forced and not
    // because the direct path is missing.
    std::vector<std::string> a_args{"--device", "memory", "--sim-game", "--seconds", "5", "--local-ip", "10.66.41.2",
                                    "--peer-ip", "10.66.41.3", "--peer", "127.0.0.1:" + port, "--bind", "127.0.0.1:0",
                                    "--relay", relay_at, "--relay-cert", relay->fingerprint().to_hex(),
                                    "--relay-token", token_for(*relay, a_machine, 4097), "--force", "relay"};
    // Each side's token is minted from its own machine and its own member id, 4097 for a and 4098
    // for b; swapping them would put the wrong certificate in the claims.
    std::vector<std::string> b_args{"--device", "memory", "--sim-game", "--seconds", "5", "--local-id", "4098",
                                    "--peer-id", "4097", "--local-ip", "10.66.41.3", "--peer-ip", "10.66.41.2",
                                    "--mac", "02:4b:56:00:0b:03", "--bind", "127.0.0.1:" + port,
                                    "--relay", relay_at, "--relay-cert", relay->fingerprint().to_hex(),
                                    "--relay-token", token_for(*relay, b_machine, 4098), "--force", "relay"};

    Side a, b;
    run_both(a_machine, a_args, a, b_machine, b_args, b);

    ASSERT_EQ(a.status, 0) << a.err.str();
    ASSERT_EQ(b.status, 0) << b.err.str();
    for (const Side* side : {&a, &b}) {
        const std::string out = side->out.str();
        EXPECT_NE(out.find("forcing        : relay:" + relay_at), std::string::npos) << out;
        EXPECT_EQ(out.find("path switch"), std::string::npos) << out;
        // The text stops after 409 so that one check fits both sides: a lists member 4098 and b
        // lists 4097.
        EXPECT_NE(out.find("transport connected [409"), std::string::npos) << out;
        EXPECT_NE(out.find("session            : ready\n"), std::string::npos) << out;
    }
    // The relay's own count is independent of what the runs print, so it confirms that traffic
    // really passed through it.
    EXPECT_GT(relay->forwarded(), 0u);
}

}  // namespace
}  // namespace korvitane::netcheck

namespace korvitane::netcheck {
namespace {

// The run loop over a selector of two memory paths and the test's own
// device, for the branches only a failing path or a busy game reaches.
struct LoopRig {
    static constexpr std::uint64_t ME = TAP_DEFAULT_LOCAL_ID;
    static constexpr std::uint64_t PEER = TAP_DEFAULT_PEER_ID;

    SegmentMachine machine;
    // The clock stands before the two networks because they take its address; members are built in
    // this order and destroyed in reverse, so it outlives both.
    test::ManualClock clock;
    test::MemoryNetwork direct{&clock};
    test::MemoryNetwork relay{&clock};
    std::shared_ptr<test::DeviceControl> game;
    std::ostringstream out, err;

    // Follows the steps of a real run up to the engine, but replaces the provisioned device and
    // supplies the paths itself. Links and fed must be prepared beforehand, since the call returns
    // only when the loop has ended.
    int run(std::vector<std::string> extra) {
        Console console{out, err};
        std::vector<std::string> args{"--device", "memory", "--fingerprint", std::string(64, '1'),
                                      "--noise-key", std::string(64, '2')};
        args.insert(args.end(), extra.begin(), extra.end());
        auto provisioned = provision(args, console, machine);
        expect_invariant(provisioned.has_value(), "the rig's options provision");
        // The device takes the MAC that provisioning settled on, so it agrees with the rest of the
        // configuration.
        auto device = std::make_unique<test::MemoryDevice>(provisioned->mac);
        // The control handle is fetched while the device is still owned here; a few lines on, the
        // device is moved away and can no longer be reached directly.
        game = device->control();
        // All frames are queued before the loop starts, so they are waiting at its first reading.
        // They are moved out, so fed holds nothing useful after a run.
        for (Bytes& frame : fed) game->feed(std::move(frame));
        provisioned->device = std::move(device);
        std::vector<select::PathEntry> entries;
        // The networks stay members of the rig, which is how a test can set up their links from
        // outside. Direct stands first in the list, and the run begins on it, as the path switch
        // test shows.
        entries.push_back({"direct", std::make_unique<test::BorrowedPath>(direct.path(ME), true), false});
        entries.push_back({"relay:x", std::make_unique<test::BorrowedPath>(relay.path(ME), false), true});
        auto selector = std::make_unique<select::PathSelector>(std::move(entries));
        auto path = std::make_unique<WatchedPath>(WatchedPath::Selector{std::move(selector), std::nullopt, PEER});
        return run_tap_engine(std::move(*provisioned), std::move(path), console, machine);
    }

    // Ethernet frames to hand to the device, in the order they should arrive.
    std::vector<Bytes> fed;
};

TEST(TapRunLoop, AFailingPumpEndsWithStatusOneAndNoResultBlock) {
    LoopRig rig;
    // Both links must refuse: with one of them working the selector would have somewhere to go and
    // the pump need not fail.
    rig.direct.link(LoopRig::ME, LoopRig::PEER).refuse_all = PathError::failed("gone");
    rig.relay.link(LoopRig::ME, LoopRig::PEER).refuse_all = PathError::failed("gone");
    EXPECT_EQ(rig.run({"--seconds", "5"}), 1);
    EXPECT_EQ(rig.err.str(), "engine error: " + EngineError::path_failed(PathError::failed("gone")).text() + "\n");
    EXPECT_EQ(rig.out.str().find("================ result"), std::string::npos) << rig.out.str();
}

TEST(TapRunLoop, APathSwitchGetsItsLine) {
    LoopRig rig;
    // Only the relay is heard: the silent direct path is left at the first tick.
    const Bytes overlay{'K', 'V', 2, 1, 0, 0, 0, 0, 0, 0, 0, 9};
    rig.relay.deliver(LoopRig::ME, LoopRig::PEER, overlay);
    EXPECT_EQ(rig.run({"--seconds", "1"}), 1) << rig.err.str();  // the peer never answers
    EXPECT_NE(rig.out.str().find("  path switch    : direct -> relay:x at t+0s (session not ready, member "),
              std::string::npos)
        << rig.out.str();
}

TEST(TapRunLoop, AtMostFortyFrameLinesAnInterval) {
    LoopRig rig;
    for (std::uint16_t i = 0; i < 50; ++i)
        rig.fed.push_back(build_udp_frame(ETHERNET_BROADCAST_MAC, {2, 'K', 'V', 0, 0x0b, 2}, {10, 66, 40, 2},
                                          {10, 66, 40, 3}, static_cast<std::uint16_t>(40000 + i), 47624, Bytes(8, 'x')));
    EXPECT_EQ(rig.run({"--seconds", "3", "--frames"}), 1) << rig.err.str();  // the peer never answers
    const std::string out = rig.out.str();
    std::size_t lines = 0;
    for (auto at = out.find("\nframe @"); at != std::string::npos; at = out.find("\nframe @", at + 1)) ++lines;
    EXPECT_EQ(lines, FRAME_LINES_PRINTED) << out;
    EXPECT_NE(out.find("  ... 10 more frames this interval were counted, not printed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("frames captured    : 50\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvitane::netcheck

namespace korvitane::netcheck {
namespace {

// The question goes out of the QUIC socket itself, so the answer's mapped
// address carries that socket's own port.
TEST(TapRunNet, TheReflexiveAddressNamesTheQuicSocketsOwnPort) {
    const std::uint16_t stun_port = free_loopback_port();
    const std::string stun_at = "127.0.0.1:" + std::to_string(stun_port);
    std::ostringstream stun_out, stun_err;
    // The responder is the program's own STUN command, which stops by itself after three seconds.
    // That covers the 300 ms head start and the exchange, and means the join below cannot wait
    // forever.
    std::thread responder([&] {
        Console console{stun_out, stun_err};
        const std::vector<std::string> args{"--bind", stun_at, "--seconds", "3"};
        (void)cmd_stun(args, console);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the responder binds first
    const QuicPathConfig settings = loopback_quic_settings();
    std::ostringstream out;
    auto started = start_quic_path(settings, *parse_socket_address(stun_at), 4098, out);
    // The join comes before the assertions on purpose: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process. It also makes stun_err ready to
    // read.
    responder.join();
    ASSERT_TRUE(started.has_value()) << started.error().text << stun_err.str();
    ASSERT_TRUE(started->reflexive.has_value());
    // The settings bind port 0, so the real port is known only from the started path. On loopback
    // nothing translates addresses, so the mapped port must equal it.
    const auto quic_port = started->path->local_addr().port();
    EXPECT_EQ(started->reflexive->port(), quic_port);
    EXPECT_EQ(out.str(), "stun server    : " + stun_at + "\nreflexive      : 127.0.0.1:" + std::to_string(quic_port) + "\n");
    started->path->close();
}

}  // namespace
}  // namespace korvitane::netcheck
