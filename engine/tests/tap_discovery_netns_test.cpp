// Discovery on Linux: one link dump of the calling thread's network namespace
// finds the TAP devices an installer provisioned (alias "{GUID}", a MAC).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "engine/src/l2/adapters.hpp"
#include "engine/src/l2/netlink.hpp"
#include "engine/tests/support/netns.hpp"

namespace korvitane {
namespace {

using ::testing::ElementsAre;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave the helper and the test would go on.
#define SKIP_WITHOUT_NETNS()                                                    \
    if (auto why = testing::netns_unavailable()) GTEST_SKIP() << *why

// The process id as twelve hex digits keeps the aliases of test processes running side by side
// apart: pid 4660 ends in 000000001234. The doubled braces are fmt's way of writing single ones.
const std::string GUID = fmt::format("{{4B565441-0000-4000-8000-{:012X}}}", static_cast<unsigned>(::getpid()));
const MacAddress MAC{0x02, 0x4b, 0x56, 0x00, 0x00, 0x01};

TEST(TapDiscoveryNetns, FindsTheAliasedTapOfTheCallersNamespaceOnly) {
    SKIP_WITHOUT_NETNS();
    testing::Netns ns("disc");
    ASSERT_EQ(ns.error(), "");
    ASSERT_DONE(ns.add_tap("kvtap0", "02:4b:56:00:00:01", GUID));
    // A real TAP device with a MAC but no alias. It must stay out of the list, since the alias is
    // what supplies the GUID.
    ASSERT_DONE(ns.add_tap("kvtap1", "02:4b:56:00:00:02", std::nullopt));
    // Neither a TUN device nor a veth pair is a TAP adapter, alias or not.
    ASSERT_DONE(ns.ip({"tuntap", "add", "dev", "kvtun0", "mode", "tun"}));
    ASSERT_DONE(ns.ip({"link", "set", "kvtun0", "alias", "{TUN}"}));
    ASSERT_DONE(ns.ip({"link", "add", "kvveth0", "type", "veth", "peer", "name", "kvveth1"}));
    ASSERT_DONE(ns.ip({"link", "set", "kvveth0", "alias", "{VETH}"}));
    testing::Netns empty("disc-empty");
    ASSERT_EQ(empty.error(), "");

    {
        auto inside = ns.enter();
        ASSERT_TRUE(inside.has_value()) << inside.error();
        auto adapters = tap::list_adapters();
        ASSERT_TRUE(adapters.has_value()) << adapters.error().text();
        EXPECT_THAT(*adapters, ElementsAre(TapAdapter{GUID, "tap link kvtap0", "\\\\.\\Global\\" + GUID + ".tap", MAC}));

        // Drops both braces and lowers the case, so the lookup succeeds only if it ignores both
        // differences.
        std::string lower_bare = GUID.substr(1, GUID.size() - 2);
        for (char& c : lower_bare) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(tap::windows_interface(lower_bare), (WindowsInterface{"kvtap0", MAC}));
        EXPECT_EQ(tap::windows_interface("{TUN}"), std::nullopt);  // no hardware address

        auto links = tap::dump_links();
        ASSERT_TRUE(links.has_value());
        EXPECT_EQ(tap::tap_link_name(*links, GUID), "kvtap0");
        for (const auto& link : *links) {
            if (link.name == "kvtap0") {
                EXPECT_TRUE(link.tun_persist);
            }
        }
    }
    {
        auto inside = empty.enter();
        ASSERT_TRUE(inside.has_value()) << inside.error();
        // The same calls find nothing here while kvtap0 still exists in the other namespace, which
        // shows that the lookup follows the calling thread.
        EXPECT_EQ(tap::list_adapters().error(), TapError::no_adapter());
        EXPECT_EQ(tap::windows_interface(GUID), std::nullopt);
    }
}

}  // namespace
}  // namespace korvitane
