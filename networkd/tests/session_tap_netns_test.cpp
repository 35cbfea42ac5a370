// Two room sessions on real TAP devices in one network namespace of the
// test's own, their devices opened by the service's own opener and their
// direct path on the namespace's loopback. An ARP question the kernel sends
// out of one member's TAP arrives on the other's.
#include <gtest/gtest.h>

#include "engine/tests/support/netns.hpp"
#include "networkd/src/session.hpp"
#include "networkd/tests/support/session_fakes.hpp"
#include "networkd/tests/support/session_members.hpp"

namespace korvitane::room {
namespace {

using namespace std::chrono_literals;

constexpr const char* PING = "/usr/bin/ping";

struct TapMember {
    std::uint64_t id;
    std::string link;
    std::string guid;
    test::SessionFakes fakes;
    std::shared_ptr<Session> session;
    status::PrepareReport prepared;

    // `guid` is built from the member `id`, so `id` must stay declared before it.
    TapMember(std::uint64_t member_id, std::string tap_link)
        : id(member_id), link(std::move(tap_link)), guid(fmt::format("{{5e55{:04x}-0000-4000-8000-00000000000{}}}", id, id)) {}

    std::string mac() const { return fmt::format("02:4b:00:00:00:{:02x}", id); }
    asio::ip::address_v4 ip() const { return asio::ip::make_address_v4(fmt::format("10.66.0.{}", id)); }

    plan::PrepareRequest plan() const {
        auto out = test::prepare_request();
        out.overlay_address = ip();
        out.virtual_mac = mac();
        out.adapter.guid = guid;
        return out;
    }

    // Prepared over fakes, with the real TAP opener.
    void prepare() {
        // The adapter list is faked, so it has to repeat the guid, link and MAC of the device that
        // the test adds to the namespace.
        fakes.host->adapter_answers = {
            std::vector<host::HostAdapter>{test::tap_adapter(guid, link, plan::parse_mac(mac()))}};
        auto settings = fakes.settings();
        settings.device_opener = std::make_shared<TapDeviceOpener>();
        session = Session::create(std::move(settings));
        auto report = session->prepare(plan());
        // Must come before the dereference below, which needs a value.
        expect_invariant(report.has_value(), "the member can be prepared");
        prepared = *report;
    }

    // Reads the other member's key and fingerprint from its prepare report, so both members must
    // be prepared before either plan is built. The address may be left out for the side that is
    // contacted first.
    plan::ConnectRequest connect_plan(const TapMember& other, std::optional<SocketAddress> address) const {
        plan::ConnectRequest out;
        out.session_id = test::TEST_SESSION_ID;
        out.epoch = test::TEST_EPOCH;
        out.local_peer_id = id;
        out.bind = test::loopback();
        out.peers = {plan::RoomMember{.user_id = fmt::format("user-{}", other.id),
                                      .device_id = "device",
                                      .peer_id = other.id,
                                      .virtual_ip = other.ip(),
                                      .virtual_mac = other.mac(),
                                      .noise_public_key = other.prepared.noise_public_key,
                                      .certificate_fingerprint = other.prepared.certificate_fingerprint,
                                      .address = address}};
        return out;
    }
};

// A TAP's rx side counts frames that a process wrote into the device. Missing statistics read as
// 0.
std::uint64_t received_packets(testing::Netns& ns, const std::string& link) {
    auto stats = ns.link_stats(link);
    if (!stats) return 0;
    return stats->at("rx").at("packets").get<std::uint64_t>();
}

TEST(SessionOnTap, AFrameFromOneMembersKernelReachesTheOthersTap) {
    if (auto why = testing::netns_unavailable()) GTEST_SKIP() << *why;
    if (::access(PING, X_OK) != 0) GTEST_SKIP() << "needs " << PING;
    testing::Netns ns("session");
    ASSERT_TRUE(ns.error().empty()) << ns.error();
    TapMember alice(1, "kvsess1");
    TapMember bob(2, "kvsess2");
    ASSERT_DONE(ns.add_tap(alice.link, alice.mac(), alice.guid));
    ASSERT_DONE(ns.add_tap(bob.link, bob.mac(), bob.guid));
    ASSERT_DONE(ns.ip({"link", "set", "lo", "up"}));
    ASSERT_DONE(ns.ip({"addr", "add", "10.66.0.1/16", "dev", alice.link}));

    {
        // Devices and sockets belong to the namespace they are opened in, so prepare and connect
        // have to run inside this block. The polling further down only reads session state and
        // needs no entry.
        auto inside = ns.enter();
        ASSERT_TRUE(inside.has_value()) << inside.error();
        alice.prepare();
        bob.prepare();
        // Bob goes first without an address for alice, because the local address he reports is
        // what alice's plan needs.
        auto bob_status = bob.session->connect(bob.connect_plan(alice, std::nullopt));
        ASSERT_TRUE(bob_status.has_value()) << bob_status.error().text();
        auto alice_status = alice.session->connect(alice.connect_plan(bob, bob_status->path.local_addr));
        ASSERT_TRUE(alice_status.has_value()) << alice_status.error().text();
    }
    // Waits for both sides, so the frame is not sent before either session can carry it.
    ASSERT_TRUE(test::wait_until([&] { return alice.session->status().ready && bob.session->status().ready; }))
        << alice.session->status().reason;

    const std::uint64_t before = received_packets(ns, bob.link);
    // Bob's TAP has no address: the kernel's ARP question for it goes out of
    // alice's TAP, across both sessions, and in at bob's.
    (void)ns.exec({PING, "-c", "1", "-W", "1", "10.66.0.2"});
    // Nobody answers the ping, so its result is ignored and arrival is judged by bob's rx count.
    // The two counters below then show that the frame went through the sessions.
    EXPECT_TRUE(test::wait_until([&] { return received_packets(ns, bob.link) > before; }, 5s, 20ms));
    EXPECT_GT(alice.session->status().counters.sent, 0u);
    EXPECT_GT(bob.session->status().counters.injected, 0u);

    alice.session->disconnect();
    bob.session->disconnect();
    // Disconnecting ends the session but keeps the room.
    EXPECT_EQ(alice.session->phase(), status::Phase::Prepared);
}

}  // namespace
}  // namespace korvitane::room
