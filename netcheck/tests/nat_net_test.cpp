/*
 * Runs the nat command on loopback and plays every party around it with plain UDP sockets: the
 * inside program, the far side and a stranger. NatNet picks a base port, starts the command in the
 * background and derives from that port the addresses the NAT should use. A test first gets a
 * datagram out to make a mapping, then sends from the various sides and checks the bytes and the
 * source address that arrive. After finish() it compares the printed log and the final counters.
 * The tests outside the fixture cover ports near the upper limit and the options.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "netcheck/src/nat.hpp"
#include "netcheck/tests/support/tools_support.hpp"
#include "relay/src/transport.hpp"

namespace korvitane::netcheck {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundCommand;
using testing::loopback;
using testing::run_command;
using ::testing::HasSubstr;
using ::testing::Not;

std::string text(const SocketAddress& a) { return transport::address_text(a); }

// A receive outlasts a few NAT rounds (up to 200 ms per socket each).
constexpr auto WAIT = 1500ms;

// The timeout lets a test expect silence: a receive that gets nothing ends after WAIT instead of
// blocking for good.
BlockingUdp party() {
    BlockingUdp socket = testing::loopback_socket();
    (void)socket.set_receive_timeout(WAIT);
    return socket;
}

SocketAddress address_of(const BlockingUdp& socket) { return socket.local_address().value(); }

struct Arrival {
    std::string bytes;
    SocketAddress from;
};

// Gives nullopt when nothing came within WAIT, and also on any other receive error. The source
// address is kept because most checks are about where the NAT makes a datagram seem to come from.
std::optional<Arrival> arrival(BlockingUdp& socket) {
    std::array<std::uint8_t, 256> buffer{};
    auto got = socket.receive(buffer);
    if (!got) return std::nullopt;
    return Arrival{std::string(buffer.begin(), buffer.begin() + static_cast<long>(got->size)), got->from};
}

// Returns void because ASSERT_FALSE needs it. A failed send leaves just this helper, so the
// calling test carries on and its next receive reports the loss.
void send(BlockingUdp& from, const SocketAddress& to, std::string_view bytes) {
    const Bytes raw(bytes.begin(), bytes.end());
    ASSERT_FALSE(from.send_to(to, raw));
}

// The trial socket lives for this expression alone, so the port is not held for the command that
// needs it next.
bool bindable(const SocketAddress& at) { return BlockingUdp::bind(at).has_value(); }

// A port for the NAT's inside whose first public ports and inside sockets are
// free as well.
std::uint16_t nat_port() {
    // For p = 40000 this probes 40001 and 40002, the first two public ports, on the wildcard
    // address, and 40030 and 40031, the first two inside sockets, on loopback. The limit of 65000
    // keeps p + 31 within 16 bits. After 50 failed tries the result is 0, which SetUp turns into a
    // failure.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint16_t p = testing::free_loopback_port();
        if (p == 0 || p > 65000) continue;
        const auto any = [](std::uint16_t port) { return SocketAddress(asio::ip::address_v4::any(), port); };
        if (bindable(any(p + 1)) && bindable(any(p + 2)) && bindable(loopback(p + 30)) && bindable(loopback(p + 31)))
            return p;
    }
    return 0;
}

class NatNet : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = nat_port();
        ASSERT_NE(port_, 0) << "no free run of ports for the NAT";
    }

    // The far side is the fixture's own far_ socket, bound when the fixture is built, so its
    // address is known before the command starts. Extra options go at the end, and the run is
    // limited to 4 seconds.
    std::unique_ptr<BackgroundCommand> start(std::vector<std::string> more) {
        std::vector<std::string> args = {"--bind", text(loopback(port_)), "--far", text(address_of(far_)),
                                         "--seconds", "4"};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<BackgroundCommand>(cmd_nat, std::move(args));
    }

    // The first datagram of an inside program, sent again until the NAT is up.
    std::optional<Arrival> first_out(BlockingUdp& inside) {
        // A datagram sent before the NAT has bound its port is lost, and UDP does not report that
        // dependably. Stopping at the first arrival matters for the counters checked later, which
        // expect one outgoing datagram per call.
        for (int attempt = 0; attempt < 5; ++attempt) {
            send(inside, loopback(port_), "out");
            if (auto got = arrival(far_)) return got;
        }
        return std::nullopt;
    }

    SocketAddress public_port(int n) const { return loopback(static_cast<std::uint16_t>(port_ + n)); }
    // Counts from 1 like public_port: for port_ 40000, the first mapping has public port 40001 and
    // inside socket 40030.
    SocketAddress inside_socket(int n) const { return loopback(static_cast<std::uint16_t>(port_ + 29 + n)); }

    std::uint16_t port_ = 0;
    BlockingUdp far_ = party();
};

TEST_F(NatNet, ConeAdmitsAnySourceOnceTheInsideHasSpoken) {
    auto nat = start({});
    BlockingUdp inside = party();
    BlockingUdp second = party();
    BlockingUdp stranger = party();

    auto out = first_out(inside);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->from, public_port(1));

    // A stranger's datagram arrives from the mapping's inside socket ...
    send(stranger, public_port(1), "hello from a stranger");
    auto in = arrival(inside);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->bytes, "hello from a stranger");
    EXPECT_EQ(in->from, inside_socket(1));
    // ... and the far side's from the NAT's inside.
    send(far_, public_port(1), "hello from far");
    in = arrival(inside);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->bytes, "hello from far");
    // Far-side traffic must seem to come from the address the program first sent to, otherwise the
    // program could not recognise it as an answer.
    EXPECT_EQ(in->from, loopback(port_));
    // A reply to the inside socket leaves the public port toward the stranger.
    send(inside, inside_socket(1), "reply");
    auto back = arrival(stranger);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->bytes, "reply");
    EXPECT_EQ(back->from, public_port(1));

    // A second inside program gets the next ports.
    auto second_out = first_out(second);
    ASSERT_TRUE(second_out.has_value());
    EXPECT_EQ(second_out->from, public_port(2));

    const auto run = nat->finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("mode cone (one public port per inside address)\n"));
    // Both mappings must be logged with their own port and inside socket, which ties the log to
    // the addresses seen on the wire above.
    for (const auto& [who, n] : {std::pair{&inside, 1}, std::pair{&second, 2}})
        EXPECT_THAT(run.out, HasSubstr(fmt::format("mapping        : inside {} -> public port {}, inside socket {}\n",
                                                   text(address_of(*who)), port_ + n, text(inside_socket(n)))));
    EXPECT_THAT(run.out, HasSubstr("nat            : in 1 from " + text(address_of(stranger)) + " to " +
                                   text(address_of(inside)) + " via " + text(inside_socket(1)) + "\n"));
    // The reply brought out to 2, which gets no line of its own.
    EXPECT_THAT(run.out, Not(HasSubstr("replied out")));
    // Out 3 is the first datagram of each inside program plus the reply; in 2 is the stranger's
    // and the far side's.
    EXPECT_THAT(run.out, HasSubstr("nat            : out 3, in 2, refused 0, mappings 2\n"));
}

TEST_F(NatNet, SymmetricRefusesSourcesTheMappingNeverSpokeTo) {
    auto nat = start({"--mode", "symmetric"});
    BlockingUdp inside = party();
    BlockingUdp stranger = party();
    ASSERT_TRUE(first_out(inside).has_value());

    // The stranger sends first, so when "from far" is the first thing to arrive, the earlier
    // datagram was dropped and not just slower.
    send(stranger, public_port(1), "let me in");
    send(far_, public_port(1), "from far");
    auto in = arrival(inside);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->bytes, "from far");
    EXPECT_EQ(in->from, loopback(port_));
    // Nothing of the stranger's, and no reply gets out before anybody else was admitted.
    send(inside, inside_socket(1), "reply");
    // Each of these two checks waits out the full 1500 ms, together 3 of the 4 seconds the NAT
    // runs.
    EXPECT_FALSE(arrival(inside).has_value());
    EXPECT_FALSE(arrival(stranger).has_value());

    const auto run = nat->finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("mode symmetric (a public port per far side)\n"));
    EXPECT_THAT(run.out, HasSubstr("nat            : refused inbound from " + text(address_of(stranger)) +
                                   " (never spoken to)\n"));
    // The reply sent to the inside socket had nobody to go to and is not counted, so out stays at
    // 1.
    EXPECT_THAT(run.out, HasSubstr("nat            : out 1, in 1, refused 1, mappings 1\n"));
}

TEST_F(NatNet, DelayHoldsBackTrafficTowardTheInside) {
    auto nat = start({"--delay-ms", "600"});
    BlockingUdp inside = party();
    ASSERT_TRUE(first_out(inside).has_value());
    // Taken before the send, so the measured time covers the whole hold. The bound of 550 ms
    // leaves 50 ms of slack below the 600 ms delay, which itself is well within WAIT.
    const auto sent = std::chrono::steady_clock::now();
    send(far_, public_port(1), "late");
    auto in = arrival(inside);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->bytes, "late");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 550ms);
    const auto run = nat->finish();
    EXPECT_THAT(run.out, HasSubstr("nat            : out 1, in 1, refused 0, mappings 1\n"));
}

TEST(Nat, PortsThatWouldPassTheLastOneAreRefusedNotWrapped) {
    // The inside socket's counter starts 30 above the inside's port.
    std::uint16_t port = 0;
    // For these ports the public port still fits, 65520 + 1 = 65521, but the inside socket would
    // be 65520 + 30 = 65550, which wraps to 14 in 16 bits. nat_port() refuses such values, so this
    // test looks for its own and keeps the last one that is free.
    for (std::uint16_t p : {65520, 65521, 65522, 65523})
        if (bindable(loopback(p)) && bindable(SocketAddress(asio::ip::address_v4::any(), p + 1))) port = p;
    if (port == 0) GTEST_SKIP() << "no free port near the top for the NAT's inside";
    BlockingUdp far_side = party();
    BackgroundCommand nat(cmd_nat,
                          {"--bind", text(loopback(port)), "--far", text(address_of(far_side)), "--seconds", "2"});
    BlockingUdp inside = party();
    // A second try covers a first datagram sent before the NAT was up. It goes out after about 1.5
    // seconds, still inside the 2-second run.
    for (int attempt = 0; attempt < 2; ++attempt) {
        send(inside, loopback(port), "out");
        EXPECT_FALSE(arrival(far_side).has_value());
    }
    const auto run = nat.finish();
    // A mapping that cannot be opened is reported on the error stream and does not end the run, so
    // the status is still 0.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("cannot open a mapping for " + text(address_of(inside)) +
                                   ": its ports would pass 65535\n"));
    EXPECT_THAT(run.out, HasSubstr("mappings 0\n"));
}

TEST(Nat, OptionsItCannotRunWith) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string far_needed = "nat needs --far ADDR:PORT, where the inside's traffic should go\n";
    // In the second row --bind takes "--far" as its value, so the complaint is about --bind. Host
    // names are refused on both options, and --far needs a port as well. A --bind with port 0 is
    // accepted, and leaving --bind out is no error, so those rows get as far as the --far check.
    for (const auto& c : std::vector<Case>{
             {{"--bind", "localhost:1", "--far", "127.0.0.1:9"}, "--bind must be an address\n"},
             {{"--bind", "--far", "127.0.0.1:9"}, "--bind must be an address\n"},
             {{"--bind", "127.0.0.1:0"}, far_needed},
             {{"--far", "far.example:9"}, far_needed},
             {{"--far", "127.0.0.1"}, far_needed},
         }) {
        const auto run = run_command(cmd_nat, c.args);
        EXPECT_EQ(run.status, 2) << c.err;
        EXPECT_EQ(run.err, c.err);
    }
}

// Any other spelling falls back to cone without an error, so the mode line in the output is what
// tells a user which one is running. With --seconds 0 the command prints that line and its zero
// counters and ends at once.
TEST(Nat, ModeIsSymmetricOnlyWhenSpelledExactly) {
    for (const auto& [mode, shown] : {std::pair{"symmetric", "symmetric (a public port per far side)"},
                                      std::pair{"Symmetric", "cone (one public port per inside address)"}}) {
        const auto run =
            run_command(cmd_nat, {"--bind", "127.0.0.1:0", "--far", "127.0.0.1:9", "--mode", mode, "--seconds", "0"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.out, HasSubstr(std::string("far side 127.0.0.1:9, mode ") + shown + "\n"));
        EXPECT_THAT(run.out, HasSubstr("nat            : out 0, in 0, refused 0, mappings 0\n"));
    }
}

}  // namespace
}  // namespace korvitane::netcheck
