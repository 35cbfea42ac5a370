/*
 * Checks the parts of the Linux host that work on plain values, with no link, namespace or system
 * file involved. Address lists become the networks and subnets outside the overlay; game ports are
 * sorted into those that can be blocked and those left open, with notes for the latter; and the
 * text of a port range is parsed. Each function gets its whole input as arguments, so the tests
 * share no state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "networkd/src/host_linux.hpp"

namespace korvitane {
// For the test's messages.
inline void PrintTo(const PortRange& range, std::ostream* out) { *out << range.low << "-" << range.high; }
}  // namespace korvitane

namespace korvitane::host {
namespace {

using ::testing::ElementsAreArray;

// Lets the tables below read as an address on a link.
InterfaceAddress on(std::string link, const char* address, std::uint8_t prefix) {
    return {std::move(link), asio::ip::make_address_v4(address), prefix};
}

TEST(OtherSubnetsOf, LeavesOutTheOverlayLinkLinkLocalAndLoopbackAndListsEachSubnetOnce) {
    const std::vector<InterfaceAddress> addresses{
        on("lo", "127.0.0.1", 8),           on("eth0", "192.168.1.23", 24), on("kvtap", "10.66.0.1", 16),
        on("eth0", "192.168.1.24", 24),     on("wlan0", "169.254.7.7", 16), on("wlan0", "172.16.5.9", 12),
        on("docker0", "127.5.0.1", 30),     on("eth1", "10.1.2.3", 32),     on("eth2", "0.0.0.0", 0),
    };
    EXPECT_THAT(other_subnets_of(addresses, "kvtap"),
                ElementsAreArray({"192.168.1.0/24", "172.16.0.0/12", "10.1.2.3/32", "0.0.0.0/0"}));
    // With no overlay link named, the overlay's own subnet is one of them.
    EXPECT_THAT(other_subnets_of(addresses, ""),
                ElementsAreArray({"192.168.1.0/24", "10.66.0.0/16", "172.16.0.0/12", "10.1.2.3/32", "0.0.0.0/0"}));
}

TEST(OtherNetworksOf, KeepEachAddressWithItsLink) {
    const std::vector<InterfaceAddress> addresses{on("eth0", "192.168.77.1", 24), on("kvtap", "10.66.0.1", 16),
                                                  on("eth0", "192.168.77.9", 24), on("lo", "127.0.0.1", 8)};
    // Unlike the subnets, the networks keep both addresses of eth0, since a refusal names the
    // exact address and link it ran into.
    EXPECT_THAT(other_networks_of(addresses, "kvtap"),
                ElementsAreArray({OtherNetwork{"eth0", asio::ip::make_address_v4("192.168.77.1"), 24},
                                  OtherNetwork{"eth0", asio::ip::make_address_v4("192.168.77.9"), 24}}));
}

// Only a local port outside the ephemeral range that no socket of the
// service holds can be told to be the game's.
TEST(AttributePorts, TheEphemeralRangeAndTheServicesOwnPortsStayOpen) {
    struct Case {
        const char* what;
        std::vector<PortRange> ports;
        std::vector<std::uint16_t> spared;
        std::vector<PortRange> blocked, ephemeral;
        std::vector<std::uint16_t> left_spared;
    };
    const PortRange EPHEMERAL{32768, 60999};
    // 30000-65535 is cut at both ends of the ephemeral range: 30000-32767 and 61000-65535 are
    // blocked, 32768-60999 stays open. Spared ports 6112 and 6120 leave 6113-6119 and 6121-6125 of
    // 6112-6125. Port 7000 lies outside the game's range, so it isn't reported. A spared port in
    // the ephemeral part is listed as ephemeral alone, because it would be open anyway.
    const std::vector<Case> cases = {
        {"all below", {{6112, 6125}}, {}, {{6112, 6125}}, {}, {}},
        {"one port inside", {{6073, 6073}, {47624, 47624}, {2300, 2400}}, {}, {{6073, 6073}, {2300, 2400}},
         {{47624, 47624}}, {}},
        {"straddling both ends", {{30000, 65535}}, {}, {{30000, 32767}, {61000, 65535}}, {{32768, 60999}}, {}},
        {"the edges", {{32767, 32768}, {60999, 61000}}, {}, {{32767, 32767}, {61000, 61000}},
         {{32768, 32768}, {60999, 60999}}, {}},
        {"a spared port splits a range", {{6112, 6125}}, {6112, 6120, 7000}, {{6113, 6119}, {6121, 6125}}, {},
         {6112, 6120}},
        {"a spared port in the ephemeral part is no note", {{47624, 47624}}, {47624}, {}, {{47624, 47624}}, {}},
        {"a one-port range spared", {{16000, 16000}}, {16000}, {}, {}, {16000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AttributedPorts got = attribute_ports(c.ports, EPHEMERAL, c.spared);
        EXPECT_EQ(got.blocked, c.blocked);
        EXPECT_EQ(got.ephemeral, c.ephemeral);
        EXPECT_EQ(got.spared, c.left_spared);
    }

    // One port of each kind, so both notes appear, the ephemeral one first. Port 6112 is blocked
    // and isn't mentioned.
    const AttributedPorts open = attribute_ports(std::vector<PortRange>{{47624, 47624}, {6112, 6113}}, EPHEMERAL,
                                                 std::vector<std::uint16_t>{6113});
    EXPECT_THAT(left_open_notes(open, EPHEMERAL),
                ElementsAreArray({"the block rules leave the game's ports 47624 open: they lie in this system's "
                                  "ephemeral range 32768-60999, from which any program's connections draw their ports",
                                  "the block rules leave the game's port 6113 open: the service's own socket is "
                                  "bound to it"}));
    EXPECT_THAT(left_open_notes(attribute_ports(std::vector<PortRange>{{6112, 6125}}, EPHEMERAL, {}), EPHEMERAL),
                ::testing::IsEmpty());
}

TEST(ParsePortRange, AsTheSystemShowsIt) {
    // Both ends are inclusive, so a range of one port is valid. Reversed ends, a missing end,
    // 65536 and trailing letters give no range at all rather than a corrected one.
    const std::pair<std::string_view, std::optional<PortRange>> cases[] = {
        {"32768\t60999\n", PortRange{32768, 60999}},
        {"1024 65535", PortRange{1024, 65535}},
        {"40000\t40000\n", PortRange{40000, 40000}},
        {"60999\t32768\n", std::nullopt},
        {"32768\n", std::nullopt},
        {"32768 65536", std::nullopt},
        {"32768 6x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_port_range(text), expected) << text;
}

}  // namespace
}  // namespace korvitane::host
