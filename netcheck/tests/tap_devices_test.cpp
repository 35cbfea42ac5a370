/*
 * Checks the log of Ethernet frames passing between a game and its peer, the device wrapper that
 * fills it, and the simulated game on top of that wrapper. A frame fed into the in-memory adapter
 * comes out through take_frame as sent by the game; an injected frame counts as the peer's and
 * ends up in the adapter. Log, peer MAC state and adapter control are shared, so a test can still
 * inspect them after the device has been moved away. Time is passed in or read from a replaceable
 * clock, so no test has to sleep.
 */
#include "netcheck/src/tap_devices.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/tests/support/memory_device.hpp"
#include "netcheck/src/tap_watch.hpp"

namespace korvitane::netcheck {
namespace {

const MacAddress kLocal{0x02, 0x4b, 0x56, 0x00, 0x0b, 0x02};
const MacAddress kPeer{0x02, 0x4b, 0x56, 0x00, 0x0b, 0x03};
const MacAddress kOther{0x02, 0x4b, 0x56, 0x00, 0x0b, 0x09};
const Ipv4 kLocalIp{10, 66, 40, 2};
const Ipv4 kPeerIp{10, 66, 40, 3};

Bytes udp(const MacAddress& dst, const MacAddress& src, std::uint16_t sport, std::uint16_t dport, std::string_view text) {
    return build_udp_frame(dst, src, kPeerIp, kLocalIp, sport, dport, Bytes(text.begin(), text.end()));
}

// Skips 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP header. The frame must be at least 42 bytes
// long.
std::string payload_of(const Bytes& frame) { return std::string(frame.begin() + 42, frame.end()); }

// out is declared first and so destroyed last, after the device that was given it to print to.
struct Rig {
    std::ostringstream out;
    std::shared_ptr<FrameLog> log;
    std::shared_ptr<PeerMacState> peer_mac = std::make_shared<PeerMacState>();
    std::shared_ptr<test::DeviceControl> adapter;
    std::unique_ptr<FrameLogDevice> device;

    explicit Rig(bool print_frames = true, Instant start = Clock::now())
        : log(std::make_shared<FrameLog>(print_frames, true, start)) {
        auto memory = std::make_unique<test::MemoryDevice>(kLocal);
        // The control has to be fetched before the memory device is moved into the wrapper.
        adapter = memory->control();
        device = std::make_unique<FrameLogDevice>(std::move(memory), log, peer_mac, out);
    }
};

TEST(FrameLog, LinesKindsPortsAndFooter) {
    const Instant start = Clock::now();
    FrameLog log(true, true, start);
    const Bytes query = udp(ETHERNET_BROADCAST_MAC, kPeer, 58149, 47624, "q");
    // 1,000,042 microseconds after the start must print as @1.000042s, with all six decimals.
    log.record(FROM_GAME, query, start + std::chrono::microseconds(1'000'042));
    log.record(FROM_GAME, query, start);
    log.record(FROM_GAME, udp(kPeer, kLocal, 5000, 6000, "x"), start);
    // Ten bytes are shorter than the 14-byte Ethernet header, so the frame is counted as
    // unreadable.
    log.record(FROM_PEER, Bytes(10, 0), start);
    Bytes arp(42, 0);
    // Bytes 12 and 13 hold the EtherType; 0x0806 is ARP.
    arp[12] = 0x08;
    arp[13] = 0x06;
    log.record(FROM_GAME, arp, start);

    const auto pending = log.take_pending();
    ASSERT_EQ(pending.size(), 4u);  // an unreadable frame makes no line
    EXPECT_EQ(pending[0], "frame @1.000042s game -> udp broadcast 10.66.40.3>10.66.40.2 58149>47624 (43 bytes)");
    // Taking the pending lines empties the queue, yet the footer below still has them.
    EXPECT_TRUE(log.take_pending().empty());

    EXPECT_EQ(log.kinds(FROM_GAME), (std::vector<std::string>{"ipv4 3", "arp 1"}));
    EXPECT_EQ(log.kinds(FROM_PEER), (std::vector<std::string>{"unreadable 1"}));
    EXPECT_EQ(log.ports(FROM_GAME, 6), (std::vector<std::string>{"58149>47624 x2", "5000>6000 x1"}));
    // The second argument caps the list: two port pairs were seen and one is returned.
    EXPECT_EQ(log.ports(FROM_GAME, 1).size(), 1u);
    EXPECT_TRUE(log.ports(FROM_PEER, 6).empty());

    std::ostringstream footer;
    log.write_footer(footer);
    // Cuts the footer at its first frame line. Those start with "#" and three spaces, the totals
    // with "#" and one.
    EXPECT_EQ(footer.str().substr(0, footer.str().find("#   ")),
              "# frames the game sent: ipv4 3, arp 1\n# frames the peer sent: unreadable 1\n"
              "# ports the game used: 58149>47624 x2, 5000>6000 x1\n# ports the peer used: \n");
    EXPECT_NE(footer.str().find("#   frame @1.000042s game -> udp"), std::string::npos);
}

TEST(FrameLog, KeepsSixtyLinesForTheLogAndPrintsOnlyWithFrames) {
    FrameLog log(false, true);
    const Bytes frame = udp(kPeer, kLocal, 1, 2, "x");
    // Ten frames more than the footer keeps: its lines stop at 60 while the count still reaches
    // 70.
    for (int i = 0; i < 70; ++i) log.record(FROM_GAME, frame);
    EXPECT_TRUE(log.take_pending().empty());
    std::ostringstream footer;
    log.write_footer(footer);
    std::size_t lines = 0;
    for (std::size_t at = footer.str().find("#   "); at != std::string::npos; at = footer.str().find("#   ", at + 1)) ++lines;
    EXPECT_EQ(lines, 60u);
    EXPECT_EQ(log.kinds(FROM_GAME), (std::vector<std::string>{"ipv4 70"}));

    // Without a session log nothing keeps the lines: none is made.
    FrameLog unlogged(false, false);
    for (int i = 0; i < 3; ++i) unlogged.record(FROM_GAME, frame);
    std::ostringstream none;
    unlogged.write_footer(none);
    EXPECT_EQ(none.str().find("#   "), std::string::npos) << none.str();
    EXPECT_EQ(unlogged.kinds(FROM_GAME), (std::vector<std::string>{"ipv4 3"}));
}

TEST(FrameLogDevice, RecordsBothWaysAndWarnsOnceAboutAPeerMac) {
    Rig rig;
    rig.adapter->feed(udp(kPeer, kLocal, 1, 2, "out"));
    ASSERT_TRUE(rig.device->take_frame().has_value());
    EXPECT_FALSE(rig.device->take_frame().has_value());

    ASSERT_TRUE(rig.device->inject(Bytes(13, 1)).has_value());  // too short: written, no MAC learnt
    EXPECT_EQ(rig.peer_mac->get().kind, PeerMacState::Kind::Unset);

    // The first readable frame from the peer sets the address without a warning.
    ASSERT_TRUE(rig.device->inject(udp(kLocal, kPeer, 2, 1, "in")).has_value());
    EXPECT_EQ(rig.peer_mac->get().kind, PeerMacState::Kind::Observed);
    EXPECT_TRUE(rig.out.str().empty());

    ASSERT_TRUE(rig.device->inject(udp(kLocal, kOther, 2, 1, "in")).has_value());
    EXPECT_EQ(rig.out.str(),
              "peer mac mismatch: the contract says 02:4b:56:00:0b:03 but the peer sends from 02:4b:56:00:0b:09; "
              "using the observed address\n");
    EXPECT_EQ(rig.peer_mac->get().kind, PeerMacState::Kind::Changed);
    EXPECT_EQ(rig.peer_mac->get().mac, kOther);

    // Going back to the first address neither prints again nor replaces the stored one.
    ASSERT_TRUE(rig.device->inject(udp(kLocal, kPeer, 2, 1, "in")).has_value());
    // The first "mismatch" starts at index 9, so a search from 20 can only find a second warning.
    EXPECT_EQ(rig.out.str().find("mismatch", 20), std::string::npos);  // warned once per run
    EXPECT_EQ(rig.peer_mac->get().mac, kOther);

    // All four injected frames were written, including the short one, which the log counts as
    // unreadable.
    EXPECT_EQ(rig.adapter->take_injected().size(), 4u);
    EXPECT_EQ(rig.log->kinds(FROM_PEER), (std::vector<std::string>{"ipv4 3", "unreadable 1"}));
    EXPECT_EQ(rig.log->kinds(FROM_GAME), (std::vector<std::string>{"ipv4 1"}));
    // The marker is shared outside the device and must be back at MARK_NONE once the calls are
    // over.
    EXPECT_EQ(device_marker.load(), MARK_NONE);
}

TEST(SimulatedGame, QueriesEveryTwoSecondsAndAnswersThePeer) {
    Rig rig(true);
    Instant now = Clock::now();
    // The clock reads now by reference, so the test moves the game's time by changing that
    // variable.
    SimulatedGame game(std::move(rig.device), kLocalIp, kPeerIp, rig.out, [&now] { return now; });
    EXPECT_EQ(game.mac(), kLocal);

    const auto first = game.take_frame();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(payload_of(*first), "DPN_MSGID_QUERY 1");
    // 42 header bytes and the 17 characters of the query make 59.
    EXPECT_EQ(FrameSummary::parse(*first)->text(),
              "udp broadcast 10.66.40.2>255.255.255.255 58149>47624 (59 bytes)");
    rig.adapter->feed(udp(kPeer, kLocal, 9, 9, "from the adapter"));
    EXPECT_EQ(payload_of(*game.take_frame()), "from the adapter");  // before the period is up
    // One millisecond short of the period gives nothing; at exactly 2000 ms the query is due.
    now += std::chrono::milliseconds(1999);
    EXPECT_FALSE(game.take_frame().has_value());
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(payload_of(*game.take_frame()), "DPN_MSGID_QUERY 1");  // no reply handed out yet

    // The peer's query is answered on the next take, ahead of the adapter's frames.
    ASSERT_TRUE(game.inject(udp(kLocal, kPeer, 58149, GAME_PORT, "  DPN_MSGID_QUERY 4 \n")).has_value());
    // The query went in with spaces and a newline around it, and is printed trimmed.
    EXPECT_NE(rig.out.str().find("  simulated game: answered a query from 10.66.40.3 (DPN_MSGID_QUERY 4)\n"),
              std::string::npos);
    // This frame waits in the adapter while the answer and the next query go ahead of it; it comes
    // out at the end of the test.
    rig.adapter->feed(udp(kPeer, kLocal, 9, 9, "adapter"));
    const auto answer = game.take_frame();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(payload_of(*answer), "DPN_MSGID_SESSIONLIST host=10.66.40.2 (DPN_MSGID_QUERY 4)");
    const auto summary = FrameSummary::parse(*answer);
    EXPECT_EQ(summary->destination, kPeer);
    EXPECT_EQ(summary->source, kLocal);
    // The answer goes straight to the asker with the ports swapped: 42 header bytes and 57 of text
    // make 99.
    EXPECT_EQ(summary->text(), "udp unicast 10.66.40.2>10.66.40.3 47624>58149 (99 bytes)");
    now += std::chrono::seconds(2);
    // The number has moved on to 2 now that one reply has been handed out.
    EXPECT_EQ(payload_of(*game.take_frame()), "DPN_MSGID_QUERY 2");

    // A session list is only reported. It calls for no reply, as the adapter's frame taken below
    // shows.
    ASSERT_TRUE(game.inject(udp(kLocal, kPeer, GAME_PORT, 58149, "DPN_MSGID_SESSIONLIST host=x")).has_value());
    EXPECT_NE(rig.out.str().find("  simulated game: the peer answered (DPN_MSGID_SESSIONLIST host=x)\n"),
              std::string::npos);

    // Too short to hold a game text: passed on, not answered.
    Bytes short_query = udp(kLocal, kPeer, 58149, GAME_PORT, "");
    // One byte less than the 42 bytes of headers.
    short_query.resize(41);
    const std::string before = rig.out.str();
    ASSERT_TRUE(game.inject(short_query).has_value());
    EXPECT_EQ(rig.out.str(), before);
    EXPECT_EQ(payload_of(*game.take_frame()), "adapter");
    // Every injected frame reached the adapter; the game's own frames were not logged.
    EXPECT_EQ(rig.adapter->take_injected().size(), 3u);
    // These two are the frames fed to the adapter.
    EXPECT_EQ(rig.log->kinds(FROM_GAME), (std::vector<std::string>{"ipv4 2"}));
}

}  // namespace
}  // namespace korvitane::netcheck
