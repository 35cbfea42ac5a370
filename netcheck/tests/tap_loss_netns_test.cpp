// Two members of a room through the overlay, each `korvitane-netcheck tap` in
// a namespace of its own, over an underlay that drops 5% of UDP datagrams
// each way: a TCP transfer through the overlay and pings beside it. The
// inner TCP reacts to the loss itself; the overlay must not fall silent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "engine/src/net/cert.hpp"
#include "engine/src/path/fingerprint.hpp"
#include "engine/src/session.hpp"
#include "engine/tests/support/netns.hpp"
#include "netcheck/src/tap_command.hpp"
#include "netcheck/src/tap_run.hpp"
#include "netcheck/tests/support/fresh_machine.hpp"

namespace korvitane::netcheck {
namespace {

using namespace std::chrono_literals;

constexpr const char* PING = "/usr/bin/ping";
constexpr const char* NFT = "/usr/sbin/nft";
constexpr int TAP_SECONDS = 20;
constexpr auto TRANSFER = 8s;
constexpr std::uint16_t TCP_PORT = 47998;

using MemberMachine = testing::FreshMachine;

struct Member {
    std::string under;    // the underlay address on the veth pair
    std::string overlay;  // the address on its TAP
    std::string mac;
    std::string guid;
    std::unique_ptr<korvitane::testing::Netns> ns;
    MemberMachine machine;
};

// The longest time without an answer, from `start` to `end`, in `ping -D` output.
double longest_silence(const std::string& output, double start, double end) {
    std::vector<double> stamps{start, end};
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // "[1767400000.123456] 64 bytes from ...: icmp_seq=3 ..."
        if (line.starts_with("[") && line.find("icmp_seq=") != std::string::npos) stamps.push_back(std::stod(line.substr(1)));
    }
    std::sort(stamps.begin(), stamps.end());
    double longest = 0;
    for (std::size_t i = 1; i < stamps.size(); ++i) longest = std::max(longest, stamps[i] - stamps[i - 1]);
    return longest;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(TapLossNetns, FivePercentLossBothWaysLeavesNoSecondOfSilenceDuringATransfer) {
    if (auto why = korvitane::testing::netns_unavailable()) GTEST_SKIP() << *why;
    if (::access(PING, X_OK) != 0 || ::access(NFT, X_OK) != 0) GTEST_SKIP() << "the test needs " << PING << " and " << NFT;
    Member members[2];
    for (int i = 0; i < 2; ++i) {
        Member& m = members[i];
        m.under = fmt::format("192.168.213.{}", i + 1);
        m.overlay = fmt::format("10.213.0.{}", i + 1);
        m.mac = fmt::format("02:4b:56:d0:00:0{}", i + 1);
        m.guid = fmt::format("{{4B56544C-0000-4000-8000-{:08X}{:04X}}}", static_cast<unsigned>(::getpid()), i);
        m.ns = std::make_unique<korvitane::testing::Netns>(fmt::format("loss{}", i));
        ASSERT_EQ(m.ns->error(), "");
    }
    ASSERT_DONE(members[0].ns->ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth0", "netns",
                                   members[1].ns->name()}));
    for (Member& m : members) {
        ASSERT_DONE(m.ns->ip({"link", "set", "lo", "up"}));
        ASSERT_DONE(m.ns->ip({"addr", "add", m.under + "/24", "dev", "veth0"}));
        ASSERT_DONE(m.ns->ip({"link", "set", "veth0", "up"}));
        ASSERT_DONE(m.ns->add_tap("kvtap0", m.mac, m.guid));
        ASSERT_DONE(m.ns->ip({"addr", "add", m.overlay + "/24", "dev", "kvtap0"}));
        // What reaches the member over the underlay loses 5% of its UDP
        // datagrams, one by one: a batch sent in one call is cut into its
        // datagrams on the way out instead of crossing as one packet.
        ASSERT_DONE(m.ns->ip({"link", "set", "veth0", "gso_max_segs", "1"}));
        for (std::vector<std::string> nft : {std::vector<std::string>{NFT, "add", "table", "inet", "kvloss"},
                                             {NFT, "add", "chain", "inet", "kvloss", "input",
                                              "{ type filter hook input priority -10; }"},
                                             {NFT, "add", "rule", "inet", "kvloss", "input", "iifname", "veth0", "meta",
                                              "l4proto", "udp", "numgen", "random", "mod", "100", "lt", "5", "drop"}}) {
            auto done = m.ns->exec(nft);
            ASSERT_TRUE(done && done->success) << (done ? done->stderr_text : done.error());
        }
    }

    std::string errors[2];
    int statuses[2] = {-1, -1};
    std::thread taps[2];
    for (int i = 0; i < 2; ++i) {
        taps[i] = std::thread([&, i] {
            Member& self = members[i];
            Member& other = members[1 - i];
            auto inside = self.ns->enter();
            if (!inside) {
                errors[i] = inside.error();
                return;
            }
            const std::vector<std::string> args{
                "--adapter", self.guid, "--seconds", std::to_string(TAP_SECONDS), "--bind", self.under + ":40001",
                "--peer", other.under + ":40001", "--peer-mac", other.mac, "--local-id", std::to_string(i + 1),
                "--peer-id", std::to_string(2 - i), "--fingerprint", other.machine.fingerprint(), "--noise-key",
                other.machine.noise_key()};
            std::ostringstream out, err;
            Console console{out, err};
            statuses[i] = run_tap(args, console, self.machine);
            errors[i] = err.str();
        });
    }
    struct Join {
        std::thread* taps;
        ~Join() {
            for (int i = 0; i < 2; ++i)
                if (taps[i].joinable()) taps[i].join();
        }
    } join{taps};

    const std::string to = members[1].overlay;
    bool ready = false;
    for (int i = 0; i < 20 && !ready; ++i) {
        auto ping = members[0].ns->exec({PING, "-c", "1", "-W", "0.5", "-q", to});
        ready = ping && ping->success;
    }
    ASSERT_TRUE(ready) << "no ping through the overlay";

    // The transfer: as fast as TCP goes, from the first member to the second.
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> listening{false};
    std::thread sink([&] {
        auto inside = members[1].ns->enter();
        if (!inside) return;
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(TCP_PORT);
        ::inet_pton(AF_INET, to.c_str(), &at.sin_addr);
        timeval limit{2, 0};
        ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && ::listen(listener, 1) == 0) {
            listening = true;
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                char buffer[65536];
                while (!stop.load()) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n == 0) break;
                    if (n > 0) received += static_cast<std::uint64_t>(n);
                }
                ::close(fd);
            }
        }
        ::close(listener);
    });
    std::thread source([&] {
        auto inside = members[0].ns->enter();
        if (!inside) return;
        const auto until = std::chrono::steady_clock::now() + TRANSFER;
        while (!listening.load() && !stop.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(TCP_PORT);
        ::inet_pton(AF_INET, to.c_str(), &at.sin_addr);
        timeval limit{1, 0};
        // The lossy underlay may take the SYN or its answer, and the send
        // limit bounds connect too: connect again until the transfer's end.
        int fd = -1;
        while (fd < 0 && !stop.load() && std::chrono::steady_clock::now() < until) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        if (fd < 0) return;
        const std::vector<char> chunk(65536, 'x');
        while (!stop.load() && std::chrono::steady_clock::now() < until)
            (void)::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        ::close(fd);
    });

    const double start = wall_seconds();
    const auto pinged = members[0].ns->exec({PING, "-D", "-n", "-i", "0.1", "-c", "75", "-W", "2", to});
    const double end = start + 7.5;
    stop = true;
    source.join();
    sink.join();

    ASSERT_TRUE(pinged.has_value()) << pinged.error();
    EXPECT_LE(longest_silence(pinged->stdout_text, start, end), 1.0) << pinged->stdout_text;
    EXPECT_GT(received.load(), 1'000'000u) << "the transfer barely moved";
    for (std::thread& tap : taps) tap.join();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(statuses[i], 0) << errors[i];
}

}  // namespace
}  // namespace korvitane::netcheck
