// The Linux host on a real TAP link in a namespace of the test's own, read
// back with the ip program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tests/support/netns.hpp"
#include "networkd/src/host_linux.hpp"
#include "networkd/src/nft_linux.hpp"
#include "networkd/src/session.hpp"
#include "networkd/tests/support/session_fakes.hpp"

namespace korvitane::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Written as the alias of the TAP link, which is how the host finds the link that belongs to a
// GUID.
constexpr const char* GUID = "{6b1e0f15-0000-4000-8000-000000000015}";
constexpr const char* TAP = "kvlh0";
// A second TAP link without a GUID alias. It plays the part of the machine's other network and
// must come through the host's work unchanged.
constexpr const char* OTHER = "kvlh1";
constexpr const char* NFT = "/usr/sbin/nft";
const asio::ip::address_v4 ROOM_ADDRESS = asio::ip::make_address_v4("10.66.0.1");

// Each test gets two TAP links in a fresh namespace. The host changes them, and the ip program
// reads the result back, so the checks don't depend on the host's own view of the system.
class LinuxHostOnTap : public ::testing::Test {
protected:
    void SetUp() override {
        // Making a namespace needs rights that a build machine may not give, so the tests are
        // skipped with the reason there.
        if (auto why = testing::netns_unavailable()) GTEST_SKIP() << *why;
        ns_.emplace("lhost");
        ASSERT_TRUE(ns_->error().empty()) << ns_->error();
        // This link is left down and without an address, so that set_address has to do both. The
        // other one is brought up here, because routes are put on it later.
        ASSERT_DONE(ns_->ip({"tuntap", "add", "dev", TAP, "mode", "tap"}));
        ASSERT_DONE(ns_->ip({"link", "set", TAP, "alias", GUID}));
        ASSERT_DONE(ns_->ip({"tuntap", "add", "dev", OTHER, "mode", "tap"}));
        ASSERT_DONE(ns_->ip({"link", "set", OTHER, "up"}));
        // Entered last, once the links exist. From here on the calls of host_ act on the namespace
        // and not on the machine's own network.
        auto inside = ns_->enter();
        ASSERT_TRUE(inside.has_value()) << inside.error();
        inside_.emplace(std::move(*inside));
    }

    // {"10.66.0.1/16 brd 10.66.255.255 metric 25", ...} as `ip -j addr` shows them.
    std::vector<std::string> addresses(const char* link) {
        auto out = ns_->ip({"-j", "addr", "show", "dev", link});
        // The error text is returned as the one entry, so a failed command shows up in the
        // matcher's message instead of passing for an empty list.
        if (!out) return {out.error()};
        const nlohmann::json links = nlohmann::json::parse(*out);
        std::vector<std::string> shown;
        for (const auto& entry : links.at(0).at("addr_info")) {
            // A link that is up can get an IPv6 link-local address of its own, which would upset
            // the exact lists the tests expect.
            if (entry.at("family") != "inet") continue;
            shown.push_back(fmt::format("{}/{} brd {} metric {}", entry.at("local").get<std::string>(),
                                        entry.at("prefixlen").get<int>(), entry.value("broadcast", "-"),
                                        entry.value("metric", 0)));
        }
        return shown;
    }

    // "dev metric" of each route to the room subnet, best first as the kernel orders them.
    std::vector<std::string> routes() {
        auto out = ns_->ip({"-j", "route", "show", "10.66.0.0/16"});
        if (!out) return {out.error()};
        const nlohmann::json all = nlohmann::json::parse(*out);
        std::vector<std::string> shown;
        // A route shown without a metric is read as metric 0, which the refused case of the
        // ranking test relies on.
        for (const auto& route : all)
            shown.push_back(fmt::format("{} {}", route.at("dev").get<std::string>(), route.value("metric", 0)));
        return shown;
    }

    // Members are destroyed in reverse order, so the entry in inside_ is given up before the
    // namespace it belongs to.
    std::optional<testing::Netns> ns_;
    std::optional<testing::NetnsEntry> inside_;
    // Built before SetUp enters the namespace, so the tests rely on it reaching the network at
    // each call rather than through something opened in its constructor.
    LinuxHost host_{std::make_shared<nft::Table>()};
};

TEST_F(LinuxHostOnTap, TheRoomAddressIsTheOnlyOneTheTapKeepsAndClearingItTwiceIsFine) {
    ASSERT_TRUE(host_.set_address(GUID, ROOM_ADDRESS, 16).has_value());
    // A /16 leaves the last two bytes to hosts, hence the broadcast 10.66.255.255. 25 is the
    // metric of a TAP that isn't ranked first.
    EXPECT_THAT(addresses(TAP), ElementsAre("10.66.0.1/16 brd 10.66.255.255 metric 25"));
    auto listed = host_.list_adapters();
    ASSERT_TRUE(listed.has_value());
    // The second TAP link has no GUID alias, so it isn't listed.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().alias, TAP);
    EXPECT_EQ(listed->front().address, ROOM_ADDRESS);
    EXPECT_EQ(listed->front().prefix_len, 16);
    // SetUp never brought this link up, so the flag shows that set_address did.
    auto up = ns_->ip({"-j", "link", "show", TAP});
    ASSERT_TRUE(up.has_value());
    EXPECT_THAT(*up, HasSubstr("\"UP\""));

    // Upper-case GUID, a new address of another room: the old one goes.
    std::string upper = GUID;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(host_.set_address(upper, asio::ip::make_address_v4("10.67.3.4"), 24).has_value());
    EXPECT_THAT(addresses(TAP), ElementsAre("10.67.3.4/24 brd 10.67.3.255 metric 25"));

    ASSERT_TRUE(host_.clear_address(GUID, asio::ip::make_address_v4("10.67.3.4")).has_value());
    EXPECT_THAT(addresses(TAP), ElementsAre());
    // Clearing an address that is already gone succeeds, so a cleanup can be repeated.
    EXPECT_TRUE(host_.clear_address(GUID, asio::ip::make_address_v4("10.67.3.4")).has_value());
    EXPECT_THAT(addresses(OTHER), ElementsAre());
}

TEST_F(LinuxHostOnTap, RankingPutsTheSubnetRouteBeforeEveryOtherAndUnrankingRestoresIt) {
    ASSERT_TRUE(host_.set_address(GUID, ROOM_ADDRESS, 16).has_value());
    ASSERT_TRUE(host_.rank_first(GUID).has_value());
    EXPECT_THAT(routes(), ElementsAre("kvlh0 1"));
    host_.unrank(GUID);
    EXPECT_THAT(routes(), ElementsAre("kvlh0 25"));

    struct Case {
        int other_metric;
        std::string ranked;
    };
    // Against a route of metric 9 the usual 1 is low enough. Against one of metric 1 the host has
    // to go down to 0. The second round starts from the ranking of the first, so this also covers
    // ranking a TAP that is already ranked.
    for (const Case& c : {Case{9, "kvlh0 1"}, Case{1, "kvlh0 0"}}) {
        SCOPED_TRACE(c.other_metric);
        const std::string metric = std::to_string(c.other_metric);
        // Appended: a route of the same metric on another link is allowed beside ours.
        ASSERT_DONE(ns_->ip({"route", "append", "10.66.0.0/16", "dev", OTHER, "metric", metric}));
        auto ranked = host_.rank_first(GUID);
        ASSERT_TRUE(ranked.has_value()) << ranked.error().text();
        EXPECT_THAT(routes(), ElementsAre(c.ranked, fmt::format("{} {}", OTHER, metric)));
        // Taken away again so that the next round faces a single rival.
        ASSERT_DONE(ns_->ip({"route", "del", "10.66.0.0/16", "dev", OTHER, "metric", metric}));
    }

    // Back to 25 first, so the check at the end can tell that a refused ranking left the route as
    // it was.
    host_.unrank(GUID);
    // No metric is lower than 0, so the TAP can't be put first and the host has to refuse.
    ASSERT_DONE(ns_->ip({"route", "add", "10.66.0.0/16", "dev", OTHER, "metric", "0"}));
    auto refused = host_.rank_first(GUID);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().text(), HasSubstr("metric 0"));
    EXPECT_THAT(routes(), ElementsAre(fmt::format("{} 0", OTHER), "kvlh0 25"));
}

TEST_F(LinuxHostOnTap, OtherSubnetsAreTheNamespacesOwnButTheOverlays) {
    ASSERT_DONE(ns_->ip({"link", "set", "lo", "up"}));
    ASSERT_DONE(ns_->ip({"addr", "add", "192.168.7.9/24", "dev", OTHER}));
    ASSERT_DONE(ns_->ip({"addr", "add", "192.168.7.10/24", "dev", OTHER}));
    ASSERT_DONE(ns_->ip({"addr", "add", "169.254.3.3/16", "dev", OTHER}));
    ASSERT_TRUE(host_.set_address(GUID, ROOM_ADDRESS, 16).has_value());
    const auto networks = host_.other_networks(TAP);
    EXPECT_THAT(networks, ElementsAre(OtherNetwork{OTHER, asio::ip::make_address_v4("192.168.7.9"), 24},
                                      OtherNetwork{OTHER, asio::ip::make_address_v4("192.168.7.10"), 24}));
    EXPECT_THAT(subnets_of(networks), ElementsAre("192.168.7.0/24"));
}

// With a LAN route of metric 100, as DHCP gives it, a room over the LAN
// would rank its TAP route first and cut the LAN off.
TEST_F(LinuxHostOnTap, PrepareRefusesARoomOverAnotherLinksNetworkAndChangesNothing) {
    if (::access(NFT, X_OK) != 0) GTEST_SKIP() << "needs " << NFT;
    ASSERT_DONE(ns_->ip({"addr", "add", "192.168.77.1/24", "dev", OTHER, "metric", "100"}));
    // The host and the firewall are given the same table object, so both work on one set of
    // nftables state.
    auto table = std::make_shared<nft::Table>();
    test::SessionFakes fakes;
    auto settings = fakes.settings();
    settings.host = std::make_shared<LinuxHost>(table);
    settings.firewall = std::make_shared<nft::NftablesFirewall>(table);
    auto session = room::Session::create(std::move(settings));

    const auto route_dev = [&] {
        auto out = ns_->ip({"-j", "route", "get", "192.168.77.2"});
        if (!out) return out.error();
        return nlohmann::json::parse(*out).at(0).at("dev").get<std::string>();
    };
    struct Case {
        const char* subnet;
        std::uint8_t prefix_len;
        const char* address;
        const char* error;
    };
    for (const Case& c : {Case{"192.168.77.0", 24, "192.168.77.5", "it overlaps the network 192.168.77.0/24 of the adapter kvlh1"},
                          Case{"192.168.77.128", 25, "192.168.77.130", "it overlaps the network 192.168.77.0/24 of the adapter kvlh1"},
                          Case{"192.168.0.0", 16, "192.168.77.1", "the adapter kvlh1 carries it (192.168.77.1/24)"}}) {
        SCOPED_TRACE(c.subnet);
        auto plan = test::prepare_request();
        plan.adapter.guid = GUID;
        plan.subnet = asio::ip::make_address_v4(c.subnet);
        plan.prefix_len = c.prefix_len;
        plan.overlay_address = asio::ip::make_address_v4(c.address);
        auto refused = session->prepare(plan);
        ASSERT_FALSE(refused.has_value());
        EXPECT_THAT(refused.error().text(), HasSubstr(c.error));
        // A refusal must come before the first change: no address on the TAP, the LAN route in
        // place, and no nftables table created.
        EXPECT_THAT(addresses(TAP), ElementsAre());
        EXPECT_EQ(route_dev(), OTHER);
        auto tables = ns_->exec({NFT, "list", "tables"});
        ASSERT_TRUE(tables.has_value());
        EXPECT_EQ(tables->stdout_text, "");
    }

    auto plan = test::prepare_request();
    plan.adapter.guid = GUID;
    auto prepared = session->prepare(plan);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    // Metric 1 instead of 25 shows that prepare ranked the TAP first as well as giving it the
    // address.
    EXPECT_THAT(addresses(TAP), ElementsAre("10.66.0.3/16 brd 10.66.255.255 metric 1"));
    EXPECT_EQ(route_dev(), OTHER);
    session->shutdown();
    EXPECT_THAT(addresses(TAP), ElementsAre());
}

TEST_F(LinuxHostOnTap, AGuidNoTapCarriesIsNoAdapter) {
    constexpr const char* UNKNOWN = "{00000000-0000-4000-8000-000000000000}";
    const HostError expected = HostError::no_adapter(UNKNOWN);
    EXPECT_EQ(host_.set_address(UNKNOWN, ROOM_ADDRESS, 16).error(), expected);
    EXPECT_EQ(host_.clear_address(UNKNOWN, ROOM_ADDRESS).error(), expected);
    EXPECT_EQ(host_.rank_first(UNKNOWN).error(), expected);
    // unrank has no result to report, so an unknown GUID simply has no effect.
    host_.unrank(UNKNOWN);
    // This GUID does belong to a TAP, and removing the adapter is refused all the same.
    EXPECT_EQ(host_.remove_adapter(GUID).error().kind, HostError::Kind::Refused);
    // A TAP without an address has no route to rank.
    EXPECT_THAT(host_.rank_first(GUID).error().text(), HasSubstr("no IPv4 address"));
}

}  // namespace
}  // namespace korvitane::host
