/*
 * Checks how a plain list of interface addresses becomes the subnets outside the overlay, with
 * hand-made addresses and no real links.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "networkd/src/host_linux.hpp"

namespace korvitane::host {
namespace {

using ::testing::ElementsAreArray;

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

}  // namespace
}  // namespace korvitane::host
