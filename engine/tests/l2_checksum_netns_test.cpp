// The kernel's own checksums are the ground truth: frames that the kernel
// sends out of a TAP device in a namespace of our own are captured, their
// checksums spoilt, and the repair must give back the kernel's bytes exactly.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/common.hpp"
#include "engine/src/l2/l2.hpp"

extern char** environ;

namespace l2 = korvitane::l2;
using korvitane::Bytes;
using l2::ChecksumRepair;

namespace {

// The process id keeps test processes running at the same time from using the same namespace name.
const std::string NS = "kv-l2sum-" + std::to_string(::getpid());
const std::string TAP = "kvsum0";
constexpr const char* LOCAL_IP = "10.213.7.1";
constexpr const char* NEIGHBOUR_IP = "10.213.7.2";
constexpr const char* NEIGHBOUR_MAC = "02:00:5e:10:20:30";
constexpr std::uint16_t UDP_PORT = 40999;
constexpr std::uint16_t TCP_PORT = 40998;
// UDP payloads: small, odd, a full 1,514-byte frame, and one the kernel must cut into IPv4 fragments.
const std::vector<std::size_t> UDP_PAYLOADS = {1, 101, 1472, 3000};

// Runs a program found through PATH and waits for it. The result is its exit status, or -1 if it
// could not be started or waited for, or was ended by a signal. The arguments are taken by value
// because argv needs writable strings, and they have to live until the spawn call returns.
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Standard output alone goes to /dev/null; messages on standard error still reach the test
    // log.
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Puts "ip -n" and the namespace name in front of the arguments, so the command acts inside the
// test's namespace.
int ip(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", NS});
    return run(std::move(args));
}

// The namespace goes away with the test, whatever happened in it.
struct Namespace {
    // Stays false if the namespace could not be added, and the destructor then deletes nothing.
    bool made = run({"ip", "netns", "add", NS}) == 0;
    ~Namespace() {
        if (made) run({"ip", "netns", "del", NS});
    }
};

// Closes its descriptor on every way out of the capture. The TAP device is not made persistent, so
// it goes away when its descriptor is closed.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads a 16-bit word in network byte order; the caller has to make sure that both bytes exist.
std::uint16_t read16(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>((f[at] << 8) | f[at + 1]); }

// Filters out what the kernel sends on its own account, such as IPv6 neighbour discovery. A frame
// needs 14 bytes of Ethernet header and 20 of IPv4, hence 34; byte 23 is the protocol and bytes 30
// to 33 are the destination address.
bool is_ours(const Bytes& f) {
    if (f.size() < 34 || read16(f, 12) != 0x0800) return false;
    in_addr dst{};
    inet_pton(AF_INET, NEIGHBOUR_IP, &dst);
    return std::memcmp(&f[30], &dst, 4) == 0 && (f[23] == IPPROTO_UDP || f[23] == IPPROTO_TCP);
}

// Everything that touches the namespace runs on one thread that has entered
// it: the device is opened there and the sockets are made there.
std::expected<std::vector<Bytes>, std::string> capture_in_namespace() {
    Fd ns;
    ns.fd = ::open(("/var/run/netns/" + NS).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns.fd < 0) return std::unexpected("cannot open the namespace: " + std::string(std::strerror(errno)));
    // setns moves the calling thread alone, so the rest of the test process stays in its old
    // network namespace.
    if (::setns(ns.fd, CLONE_NEWNET) != 0) return std::unexpected("setns: " + std::string(std::strerror(errno)));

    Fd tap;
    tap.fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (tap.fd < 0) return std::unexpected("open /dev/net/tun: " + std::string(std::strerror(errno)));
    ifreq ifr{};
    // IFF_NO_PI leaves out the packet information prefix, so each read starts at the Ethernet
    // header and the fixed offsets used below hold.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, TAP.c_str(), IFNAMSIZ - 1);
    if (::ioctl(tap.fd, TUNSETIFF, &ifr) != 0) return std::unexpected("TUNSETIFF: " + std::string(std::strerror(errno)));
    // With checksum offload on, the kernel may hand a TAP reader checksums it
    // left for the device to finish; with it off it computes them all.
    if (::ioctl(tap.fd, TUNSETOFFLOAD, 0) != 0)
        return std::unexpected("TUNSETOFFLOAD: " + std::string(std::strerror(errno)));

    // The /24 makes the neighbour directly reachable. Nobody answers ARP on this device, so
    // without the permanent neighbour entry the kernel would hold the packets back and wait for a
    // MAC address.
    if (ip({"addr", "add", std::string(LOCAL_IP) + "/24", "dev", TAP}) != 0 ||
        ip({"link", "set", TAP, "up"}) != 0 ||
        ip({"neigh", "replace", NEIGHBOUR_IP, "lladdr", NEIGHBOUR_MAC, "dev", TAP, "nud", "permanent"}) != 0)
        return std::unexpected("the TAP device could not be configured with ip");

    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, NEIGHBOUR_IP, &to.sin_addr);

    Fd udp;
    udp.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp.fd < 0) return std::unexpected("udp socket: " + std::string(std::strerror(errno)));
    to.sin_port = htons(UDP_PORT);
    for (std::size_t n : UDP_PAYLOADS) {
        Bytes payload(n);
        // The bytes depend on position and length: a payload of 101 bytes starts with 101, 108,
        // 115.
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + n);
        if (::sendto(udp.fd, payload.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(n))
            return std::unexpected("sendto: " + std::string(std::strerror(errno)));
    }

    Fd tcp;
    tcp.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (tcp.fd < 0) return std::unexpected("tcp socket: " + std::string(std::strerror(errno)));
    to.sin_port = htons(TCP_PORT);
    // No host will answer, so the non-blocking connect ends in EINPROGRESS, which is expected
    // here: the SYN is all the test wants.
    if (::connect(tcp.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
        return std::unexpected("connect: " + std::string(std::strerror(errno)));

    // The UDP datagrams make 1 + 1 + 1 + 3 frames; the connect makes a SYN.
    std::vector<Bytes> frames;
    // The payload of 3000 bytes gains a UDP header of 8. The resulting 3008 bytes are cut at the
    // 1480 that fit behind an IPv4 header in a 1500-byte packet: 1480, 1480 and 48, thus three
    // frames.
    std::size_t udp_frames = 0, tcp_frames = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while ((udp_frames < 6 || tcp_frames < 1) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{tap.fd, POLLIN, 0};
        // The short wait lets the loop look at its deadline again even when no frame arrives.
        if (::poll(&p, 1, 100) <= 0) continue;
        Bytes buf(65536);
        const ssize_t got = ::read(tap.fd, buf.data(), buf.size());
        if (got <= 0) continue;
        buf.resize(static_cast<std::size_t>(got));
        if (!is_ours(buf)) continue;
        (buf[23] == IPPROTO_UDP ? udp_frames : tcp_frames) += 1;
        frames.push_back(std::move(buf));
    }
    if (udp_frames < 6 || tcp_frames < 1)
        return std::unexpected("captured only " + std::to_string(udp_frames) + " UDP and " +
                               std::to_string(tcp_frames) + " TCP frames");
    return frames;
}

// A receiver's check of the captured frame, independent of the repair.
std::uint16_t ones_sum(const Bytes& f, std::size_t from, std::size_t n, std::uint32_t acc) {
    // The accumulator comes in with the pseudo header's sum, or with 0 for an IPv4 header. Over a
    // span that includes a right checksum the folded result is 0xFFFF.
    for (std::size_t i = 0; i + 1 < n; i += 2) acc += read16(f, from + i);
    if (n % 2) acc += f[from + n - 1] << 8;
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<std::uint16_t>(acc);
}

// The mask covers the more-fragments flag (0x2000) and the 13-bit offset. The don't-fragment flag
// (0x4000) is left out, since a whole packet may carry it.
bool is_fragment(const Bytes& f) { return (read16(f, 20) & 0x3FFF) != 0; }

// With a 20-byte IPv4 header the UDP checksum is at 14 + 20 + 6 = 40 and the TCP checksum at 14 +
// 20 + 16 = 50.
std::size_t transport_checksum_at(const Bytes& f) {
    return 14 + (f[14] & 0x0F) * 4u + (f[23] == IPPROTO_TCP ? 16 : 6);
}

bool kernel_checksums_complete(const Bytes& f) {
    const std::size_t ihl = (f[14] & 0x0F) * 4u;
    if (ones_sum(f, 14, ihl, 0) != 0xFFFF) return false;
    // A fragment's transport checksum covers the whole datagram, so it cannot be checked from one
    // frame.
    if (is_fragment(f)) return true;
    const std::size_t len = read16(f, 16) - ihl;
    // The pseudo header is the two addresses at bytes 26 to 33, the protocol and the transport
    // length.
    const std::uint32_t pseudo = ones_sum(f, 26, 8, 0) + f[23] + static_cast<std::uint32_t>(len);
    return ones_sum(f, 14 + ihl, len, pseudo) == 0xFFFF;
}

}  // namespace

TEST(ChecksumRepairAgainstTheKernel, SpoiltChecksumsComeBackAsTheKernelWroteThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace and a TAP device";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/net/tun on this machine";
    if (run({"ip", "-V"}) != 0) GTEST_SKIP() << "the ip program of iproute2 is missing";

    Namespace ns;
    ASSERT_TRUE(ns.made) << "ip netns add " << NS << " failed";

    std::expected<std::vector<Bytes>, std::string> captured;
    // The worker's change of namespace ends with the thread. Its result is read after the join, so
    // no lock is needed.
    std::thread worker([&] { captured = capture_in_namespace(); });
    worker.join();
    ASSERT_TRUE(captured.has_value()) << captured.error();

    std::size_t fragments = 0, whole_udp = 0, tcp = 0;
    for (const Bytes& kernel : *captured) {
        const bool fragment = is_fragment(kernel);
        SCOPED_TRACE(testing::Message() << (kernel[23] == IPPROTO_TCP ? "TCP" : "UDP") << " frame of "
                                        << kernel.size() << " bytes" << (fragment ? ", a fragment" : ""));
        ASSERT_TRUE(kernel_checksums_complete(kernel)) << "the kernel left checksums unfinished";
        fragments += fragment;
        whole_udp += !fragment && kernel[23] == IPPROTO_UDP;
        tcp += kernel[23] == IPPROTO_TCP;

        Bytes f = kernel;
        // A frame with right checksums must be reported as such and must not change by a single
        // byte.
        EXPECT_EQ(l2::repair_checksums(f), ChecksumRepair::None);
        EXPECT_EQ(f, kernel);

        // Byte 24 is the high byte of the IPv4 header checksum, 10 bytes into the header. The
        // transport checksum stays right.
        f[24] ^= 0x5A;
        EXPECT_EQ(l2::repair_checksums(f), ChecksumRepair::Ipv4Header);
        EXPECT_EQ(f, kernel);

        const std::size_t at = transport_checksum_at(kernel);
        if (fragment) {
            // A fragment's transport bytes are not the repair's business.
            if (read16(kernel, 20) & 0x1FFF) continue;
            // Reached by the first fragment alone, which holds the UDP header. The flip in the
            // checksum's high byte changes the word by 0x1100, and that change must still be there
            // after the call.
            f[at] ^= 0x11;
            EXPECT_EQ(l2::repair_checksums(f), ChecksumRepair::None);
            EXPECT_EQ(read16(f, at), read16(kernel, at) ^ 0x1100);
            continue;
        }
        const auto transport = kernel[23] == IPPROTO_TCP ? ChecksumRepair::Tcp : ChecksumRepair::Udp;
        f[at] ^= 0x11;
        f[at + 1] ^= 0x22;
        EXPECT_EQ(l2::repair_checksums(f), transport);
        EXPECT_EQ(f, kernel);

        // With both checksums zeroed, both are repaired, but the result names the IPv4 header.
        f[24] = 0;
        f[25] = 0;
        f[at] = 0;
        f[at + 1] = 0;
        EXPECT_EQ(l2::repair_checksums(f), ChecksumRepair::Ipv4Header);
        EXPECT_EQ(f, kernel);
    }
    // The payloads of 1, 101 and 1472 bytes stay whole and the one of 3000 gives the fragments.
    // The TCP count is a lower bound because the kernel may repeat an unanswered SYN during the
    // capture.
    EXPECT_EQ(whole_udp, 3u);
    EXPECT_EQ(fragments, 3u);
    EXPECT_GE(tcp, 1u);
}
