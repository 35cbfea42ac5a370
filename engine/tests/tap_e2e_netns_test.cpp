// Two members end to end on real TAP devices: each in a network namespace of
// its own, found by discovery and opened as the room's device, with the two
// engines joined by the in-memory path. The kernels on both sides talk over
// the overlay (ping, a broadcast datagram, a datagram the overlay must cut),
// and every engine counter comes out exact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/src/engine.hpp"
#include "engine/src/l2/tap.hpp"
#include "engine/src/policy.hpp"
#include "engine/tests/support/engine_room.hpp"
#include "engine/tests/support/netns.hpp"

namespace korvitane {

// Shows which counter differs when a comparison fails.
void PrintTo(const EngineCounters& c, std::ostream* os) {
    for (const auto& r : c.reported()) *os << r.key << "=" << r.value << " ";
    *os << "flooded=" << c.flooded << " repaired=" << c.repaired << " rekeys=" << c.rekeys
        << " device_errors=" << c.device_errors << " reassembly_bytes=" << c.reassembly_bytes;
}

namespace {

using namespace std::chrono_literals;

constexpr const char* LINK = "kvtap0";
constexpr const char* PING = "/usr/bin/ping";
constexpr std::uint16_t PORT = 47999;
constexpr std::size_t LARGE_DATAGRAM = 1400;
constexpr int PINGS = 3;
// The engines' clock moves this much per round (about a millisecond of real
// time): keepalives (2 s) and restarts (8 s) never come due while the test
// runs, so every frame the counters see is one the test caused.
constexpr Duration ROUND_STEP = 100us;
constexpr auto PATIENCE = 5s;

std::string dotted(const Ipv4Bytes& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

int udp_socket(bool broadcast) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (broadcast) ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

sockaddr_in address(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// One side of the room: its namespace, its TAP device and identity.
struct Side {
    test::MemberIdentity identity;
    std::string guid;
    std::unique_ptr<testing::Netns> ns;
};

class TapEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::netns_unavailable()) GTEST_SKIP() << *why;
        if (::access(PING, X_OK) != 0) GTEST_SKIP() << "the end-to-end test needs " << PING << " (iputils-ping)";
        for (std::uint64_t id : {1u, 2u}) {
            Side side{test::make_identity(id),
                      fmt::format("{{4B565441-00E2-4E00-8000-{:08X}{:04X}}}", static_cast<unsigned>(::getpid()), id),
                      std::make_unique<testing::Netns>(fmt::format("e2e{}", id))};
            ASSERT_EQ(side.ns->error(), "");
            sides_.push_back(std::move(side));
        }
        for (std::size_t i = 0; i < 2; ++i) {
            Side& self = sides_[i];
            const Side& other = sides_[1 - i];
            ASSERT_DONE(self.ns->add_tap(LINK, policy::format_mac(self.identity.mac), self.guid));
            ASSERT_DONE(self.ns->ip({"addr", "add", dotted(self.identity.ip) + "/24", "brd", "+", "dev", LINK}));
            // A fixed neighbour: no address resolution, so only the test's
            // own frames cross the overlay.
            ASSERT_DONE(self.ns->ip({"neigh", "add", dotted(other.identity.ip), "lladdr",
                                     policy::format_mac(other.identity.mac), "dev", LINK, "nud", "permanent"}));
        }
    }

    void TearDown() override {
        stop_pump();
        engines_.clear();
        sides_.clear();
    }

    // Finds the side's TAP by discovery inside its namespace and opens it with
    // the member's MAC.
    std::unique_ptr<Device> open_tap(const Side& side) {
        auto inside = side.ns->enter();
        EXPECT_TRUE(inside.has_value()) << inside.error();
        if (!inside) return nullptr;
        auto adapters = tap::list_adapters();
        EXPECT_TRUE(adapters.has_value()) << adapters.error().text();
        if (!adapters) return nullptr;
        EXPECT_EQ(adapters->size(), 1u);
        EXPECT_EQ(adapters->front().guid, side.guid);
        EXPECT_EQ(adapters->front().mac, side.identity.mac);
        auto device = TapDevice::open(adapters->front().guid, side.identity.mac);
        EXPECT_TRUE(device.has_value()) << device.error().text();
        return device ? std::move(*device) : nullptr;
    }

    void start_pump() {
        pump_ = std::thread([this] {
            while (!stop_.load()) {
                {
                    std::lock_guard lock(engines_mutex_);
                    const Instant now = clock_.advance(ROUND_STEP);
                    for (auto& [id, engine] : engines_) {
                        engine.capture_local(now);
                        if (auto pumped = engine.pump(now, network_.path(id)); !pumped)
                            pump_errors_.push_back(pumped.error().text());
                        engine.expire(now);
                    }
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    void stop_pump() {
        stop_.store(true);
        if (pump_.joinable()) pump_.join();
    }

    std::map<std::uint64_t, EngineCounters> counters() {
        std::lock_guard lock(engines_mutex_);
        std::map<std::uint64_t, EngineCounters> out;
        for (const auto& [id, engine] : engines_) out[id] = engine.counters();
        return out;
    }
    bool both_ready() {
        std::lock_guard lock(engines_mutex_);
        return engines_.at(1).is_ready() && engines_.at(2).is_ready();
    }

    // Both members' engines on their TAP devices, pumped until both are ready.
    void start_room() {
        for (std::size_t i = 0; i < 2; ++i) {
            auto device = open_tap(sides_[i]);
            ASSERT_TRUE(device);
            const auto& self = sides_[i].identity;
            const PeerConfig other = test::peer_config(sides_[1 - i].identity);
            auto engine = Engine::create(test::engine_config(self, test::RoomSettings{}), std::move(device),
                                         std::span<const PeerConfig>(&other, 1));
            ASSERT_TRUE(engine.has_value()) << engine.error().text();
            engines_.emplace(self.id, std::move(*engine));
        }
        start_pump();
        for (auto start = Clock::now(); !both_ready() && Clock::now() - start < PATIENCE;)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(both_ready()) << "the members never established their sessions";
    }

    std::vector<Side> sides_;
    test::ManualClock clock_;
    test::MemoryNetwork network_;
    std::mutex engines_mutex_;
    std::map<std::uint64_t, Engine> engines_;
    std::vector<std::string> pump_errors_;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

// The expected change of the counters: one side sends `frames` Ethernet
// frames that become `datagrams` overlay frames (`fragments` of them pieces),
// the other side receives and delivers them.
void expect_sent(EngineCounters& sender, EngineCounters& receiver, std::uint64_t frames, std::uint64_t datagrams,
                 std::uint64_t fragments) {
    sender.captured += frames;
    sender.sent += datagrams;
    sender.fragments_sent += fragments;
    receiver.received += datagrams;
    receiver.fragments_received += fragments;
    receiver.injected += frames;
}

TEST_F(TapEndToEnd, PingBroadcastAndACutDatagramCrossTheOverlay) {
    // Sockets belong to the namespace they are made in.
    int sender = -1, listener = -1;
    {
        auto inside = sides_[0].ns->enter();
        ASSERT_TRUE(inside.has_value()) << inside.error();
        sender = udp_socket(true);
    }
    {
        auto inside = sides_[1].ns->enter();
        ASSERT_TRUE(inside.has_value()) << inside.error();
        listener = udp_socket(false);
        sockaddr_in any = address("0.0.0.0", PORT);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    }
    struct Closer {
        int a, b;
        ~Closer() {
            ::close(a);
            ::close(b);
        }
    } closer{sender, listener};
    ASSERT_GE(sender, 0);
    ASSERT_GE(listener, 0);

    ASSERT_NO_FATAL_FAILURE(start_room());
    auto expected = counters();
    // The handshake alone: one message each way.
    EngineCounters handshake{};
    handshake.sent = 1;
    handshake.received = 1;
    EXPECT_EQ(expected[1], handshake);
    EXPECT_EQ(expected[2], handshake);
    const std::string ip_a = dotted(sides_[0].identity.ip), ip_b = dotted(sides_[1].identity.ip);

    // Ping from the first member to the second, and the answers back.
    auto ping = sides_[0].ns->exec({PING, "-c", std::to_string(PINGS), "-i", "0.2", "-W", "2", "-q", ip_b});
    ASSERT_TRUE(ping.has_value()) << ping.error();
    EXPECT_TRUE(ping->success) << ping->stdout_text << ping->stderr_text;
    EXPECT_THAT(ping->stdout_text, ::testing::HasSubstr(fmt::format("{} received", PINGS)));
    expect_sent(expected[1], expected[2], PINGS, PINGS, 0);
    expect_sent(expected[2], expected[1], PINGS, PINGS, 0);
    EXPECT_EQ(counters(), expected);

    // A broadcast datagram to the room's subnet.
    const std::string hello = "hello, room";
    sockaddr_in broadcast = address("10.77.0.255", PORT);
    ASSERT_EQ(::sendto(sender, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&broadcast), sizeof broadcast),
              static_cast<ssize_t>(hello.size()));
    std::string got(2048, '\0');
    ssize_t n = ::recv(listener, got.data(), got.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(hello.size())) << "the broadcast datagram did not arrive";
    EXPECT_EQ(got.substr(0, hello.size()), hello);
    expect_sent(expected[1], expected[2], 1, 1, 0);
    EXPECT_EQ(counters(), expected);

    // 1400 bytes of UDP make a 1442-byte Ethernet frame: the overlay cuts it.
    std::string large(LARGE_DATAGRAM, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    sockaddr_in unicast = address(ip_b, PORT);
    ASSERT_EQ(::sendto(sender, large.data(), large.size(), 0, reinterpret_cast<sockaddr*>(&unicast), sizeof unicast),
              static_cast<ssize_t>(large.size()));
    n = ::recv(listener, got.data(), got.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(LARGE_DATAGRAM)) << "the cut datagram did not arrive whole";
    EXPECT_EQ(got.substr(0, LARGE_DATAGRAM), large);
    const std::size_t frame_length = 14 + 20 + 8 + LARGE_DATAGRAM;
    const std::uint64_t pieces = fragment::piece_count(frame_length);
    EXPECT_EQ(pieces, 2u);
    expect_sent(expected[1], expected[2], 1, pieces, pieces);
    EXPECT_EQ(counters(), expected);

    stop_pump();
    EXPECT_THAT(pump_errors_, ::testing::IsEmpty());
    for (auto& [id, engine] : engines_) EXPECT_EQ(engine.last_device_error(), std::nullopt) << id;
}

// Member 1 tells member 2 that a third member's address is at member 1's MAC,
// as a hostile member's own stack would. Member 2's kernel knows the third
// member from earlier resolution; the reply never reaches it, and its entry
// stays as it was.
TEST_F(TapEndToEnd, AnArpReplyClaimingAnotherMembersAddressLeavesTheNeighbourAsItWas) {
    const Ipv4Bytes third_ip{10, 77, 0, 3};
    const MacAddress third_mac = test::member_mac(3);
    const auto& hostile = sides_[0].identity;
    const auto& victim = sides_[1].identity;
    // After the device opens: its carrier coming up flushes learnt entries.
    ASSERT_NO_FATAL_FAILURE(start_room());
    ASSERT_DONE(sides_[1].ns->ip({"neigh", "add", dotted(third_ip), "lladdr", policy::format_mac(third_mac), "dev",
                                  LINK, "nud", "stale"}));
    // The kernel takes a new address for an entry only once it is a second old.
    std::this_thread::sleep_for(1100ms);

    const Bytes reply = test::arp_frame(victim.mac, hostile.mac, test::ARP_REPLY, hostile.mac, third_ip, victim.mac,
                                        victim.ip);
    {
        auto inside = sides_[0].ns->enter();
        ASSERT_TRUE(inside.has_value()) << inside.error();
        const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(::if_nametoindex(LINK));
        to.sll_halen = 6;
        std::copy(victim.mac.begin(), victim.mac.end(), to.sll_addr);
        const auto sent = ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
        ASSERT_EQ(sent, static_cast<ssize_t>(reply.size()));
    }
    for (auto start = Clock::now(); counters()[2].dropped_spoofed == 0 && Clock::now() - start < PATIENCE;)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(counters()[2].dropped_spoofed, 1u);
    EXPECT_EQ(counters()[2].injected, 0u);

    const auto neighbour = sides_[1].ns->ip({"neigh", "show", dotted(third_ip), "dev", LINK});
    ASSERT_TRUE(neighbour.has_value()) << neighbour.error();
    EXPECT_THAT(*neighbour, ::testing::HasSubstr(policy::format_mac(third_mac)));
    EXPECT_THAT(*neighbour, ::testing::Not(::testing::HasSubstr(policy::format_mac(hostile.mac))));

    // The hostile member's own traffic still goes through.
    auto ping = sides_[0].ns->exec({PING, "-c", "1", "-W", "2", "-q", dotted(victim.ip)});
    ASSERT_TRUE(ping.has_value()) << ping.error();
    EXPECT_TRUE(ping->success) << ping->stdout_text << ping->stderr_text;
}

}  // namespace
}  // namespace korvitane
