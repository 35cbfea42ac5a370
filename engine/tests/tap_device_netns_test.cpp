// The TAP device on a real persistent TAP interface inside a namespace of the
// test's own: carrier, exclusive opening, both threads, the inbound limit, a
// vanished interface, and closing while the writer is busy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/src/l2/netlink.hpp"
#include "engine/src/l2/tap.hpp"
#include "engine/tests/support/netns.hpp"

namespace korvitane {
namespace {

using namespace std::chrono_literals;

constexpr const char* LINK = "kvtap0";
constexpr std::uint16_t TEST_ETHERTYPE = 0x88B5;  // local experimental
constexpr auto PATIENCE = 5s;
// The process id fills the last twelve hex digits: pid 4660 ends in 000000001234. SetUp stores
// this string as the link's alias, and the tests open the device by it.
const std::string GUID = fmt::format("{{4B565441-0001-4000-8000-{:012X}}}", static_cast<unsigned>(::getpid()));
const MacAddress ADAPTER_MAC{0x02, 0x4b, 0x56, 0x00, 0x01, 0x01};
const MacAddress ROOM_MAC{0x02, 0x4b, 0x56, 0x00, 0x01, 0x02};
const MacAddress SENDER_MAC{0x02, 0x4b, 0x56, 0x00, 0x01, 0x99};

// A broadcast frame with its number in bytes 14 to 17, low byte first: 2100 (0x0834) gives 0x34,
// 0x08, 0, 0. The size must be at least 18; the default of 60 is Ethernet's minimum without the
// checksum.
Bytes test_frame(std::uint32_t n, const MacAddress& source, std::size_t size = 60) {
    Bytes f(size, 0);
    std::fill_n(f.begin(), 6, 0xFF);
    std::copy(source.begin(), source.end(), f.begin() + 6);
    f[12] = TEST_ETHERTYPE >> 8;
    f[13] = TEST_ETHERTYPE & 0xFF;
    for (int i = 0; i < 4; ++i) f[14 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return f;
}

// Reads back the number test_frame stored. Frames of another EtherType, or too short to hold a
// number, give nothing, which tells foreign traffic from the test's own.
std::optional<std::uint32_t> test_number(const Bytes& f) {
    if (f.size() < 18 || f[12] != (TEST_ETHERTYPE >> 8) || f[13] != (TEST_ETHERTYPE & 0xFF)) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(f[14 + i]) << (8 * i);
    return n;
}

// Gives nothing both when the dump fails and when the link is missing, so a comparison with false
// also proves that the interface still exists.
std::optional<bool> carrier_of(const std::string& name) {
    auto links = tap::dump_links();
    if (!links) return std::nullopt;
    for (const auto& link : *links)
        if (link.name == name) return link.carrier;
    return std::nullopt;
}

// Tries the condition about every 2 ms until PATIENCE runs out, then once more, so a change during
// the last sleep still counts. It stops at the first success, which lets a condition take a frame
// out of the queue without losing a later one.
template <class F>
bool eventually(F condition) {
    for (auto start = Clock::now(); Clock::now() - start < PATIENCE; std::this_thread::sleep_for(2ms))
        if (condition()) return true;
    return condition();
}

// A raw socket on the TAP interface: what it sends, the TAP's reader gets;
// what the device's writer writes, it receives.
class PacketSocket {
public:
    explicit PacketSocket(const std::string& link) {
        // ETH_P_ALL takes in every EtherType, including the experimental one used here; sending
        // through this raw socket needs complete frames, header included.
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(ETH_P_ALL);
        addr.sll_ifindex = static_cast<int>(::if_nametoindex(link.c_str()));
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            // Makes ok() report the failed bind and keeps the destructor from closing the number a
            // second time.
            fd_ = -1;
        }
    }
    ~PacketSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const Bytes& frame) { return ::send(fd_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size()); }
    // The next frame that arrived on the interface (not one sent from here).
    std::optional<Bytes> receive(std::chrono::milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Short waits of 10 ms bring the loop back to the deadline check, also after frames
            // that are skipped below.
            if (::poll(&p, 1, 10) <= 0) continue;
            Bytes buf(4096);
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            // A packet socket for all protocols is also shown frames leaving the interface. Only
            // those coming in were written by the device's writer.
            if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
};

// Gives each test a fresh namespace with one TAP link and keeps the test's thread inside it, so
// the device and sockets it opens find that link. A test's own device and sockets are local
// variables and are gone before TearDown runs.
class TapDeviceNetns : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns before anything is made; TearDown then resets two empty optionals.
        if (auto why = testing::netns_unavailable()) GTEST_SKIP() << *why;
        ns_.emplace("tapdev");
        ASSERT_EQ(ns_->error(), "");
        // The link gets ADAPTER_MAC while open_device asks for ROOM_MAC by default, so a test can
        // tell which of the two a device uses.
        ASSERT_DONE(ns_->add_tap(LINK, policy_mac(ADAPTER_MAC), GUID));
        auto entry = ns_->enter();
        ASSERT_TRUE(entry.has_value()) << entry.error();
        inside_.emplace(std::move(*entry));
    }
    void TearDown() override {
        // The thread leaves first: a network namespace stays alive as long as a thread is in it,
        // even after its name is deleted.
        inside_.reset();
        ns_.reset();
    }
    static std::string policy_mac(const MacAddress& m) {
        return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
    }
    // A failed open is recorded without ending the test and gives a null pointer, so callers
    // assert on the result before using it.
    std::unique_ptr<TapDevice> open_device(std::optional<MacAddress> mac = ROOM_MAC) {
        auto device = TapDevice::open(GUID, mac);
        EXPECT_TRUE(device.has_value()) << device.error().text();
        return device ? std::move(*device) : nullptr;
    }

    // Declared before inside_, so that destruction without TearDown also leaves the namespace
    // before deleting it.
    std::optional<testing::Netns> ns_;
    std::optional<testing::NetnsEntry> inside_;
};

TEST_F(TapDeviceNetns, CarrierFollowsOpenAndCloseAndOnlyOneHolderAtATime) {
    auto device = open_device(std::nullopt);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->mac(), ADAPTER_MAC) << "without a MAC the adapter's own is used";
    EXPECT_EQ(carrier_of(LINK), true);

    // The first device is still open here, so the second open must fail with EBUSY even though it
    // asks for another MAC.
    auto second = TapDevice::open(GUID, ROOM_MAC);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), TapError::open(tap::device_path(GUID), EBUSY));

    device.reset();
    // The TAP is persistent: closing its holder takes the carrier away but leaves the link, so the
    // answer is false and not empty.
    EXPECT_EQ(carrier_of(LINK), false);

    auto again = open_device();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->mac(), ROOM_MAC);
    EXPECT_EQ(carrier_of(LINK), true);
    // Unlike the reset above, this closes the device while the object lives on; the carrier must
    // drop without waiting for the destructor.
    again->close();
    EXPECT_EQ(carrier_of(LINK), false);
}

TEST_F(TapDeviceNetns, FramesPassBothWays) {
    auto device = open_device();
    ASSERT_TRUE(device);
    PacketSocket wire(LINK);
    ASSERT_TRUE(wire.ok());

    const Bytes out = test_frame(7, SENDER_MAC);
    ASSERT_TRUE(wire.send(out));
    std::optional<Bytes> taken;
    // The assignment inside the condition keeps the frame, since taking it removes it from the
    // queue.
    ASSERT_TRUE(eventually([&] { return (taken = device->take_frame()).has_value(); }));
    EXPECT_EQ(*taken, out);

    // 1514 bytes are the 14-byte header plus a full 1500-byte payload.
    const Bytes in = test_frame(8, ROOM_MAC, 1514);
    ASSERT_TRUE(device->inject(in).has_value());
    auto received = wire.receive(PATIENCE);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, in);
}

TEST_F(TapDeviceNetns, TheInboundQueueDropsTheOldestFrameAt2048) {
    auto device = open_device();
    ASSERT_TRUE(device);
    PacketSocket wire(LINK);
    ASSERT_TRUE(wire.ok());
    constexpr std::uint32_t SENT = 2100;
    for (std::uint32_t n = 0; n < SENT; ++n) {
        ASSERT_TRUE(wire.send(test_frame(n, SENDER_MAC))) << n;
        // Paced so that the interface's own queue never overflows: only the
        // device's queue is meant to drop.
        if (n % 64 == 63) std::this_thread::sleep_for(2ms);
    }
    // The interface counts a frame as sent once the reader has read it; after
    // the last one the reader is one append away from done.
    ASSERT_TRUE(eventually([&] {
        // The counter is the interface's view: tx counts frames handed to the reader. IPv6 is off
        // on the link, so the kernel's own IPv6 traffic does not inflate it.
        auto stats = ns_->link_stats(LINK);
        return stats && stats->at("tx").at("packets").get<std::uint64_t>() >= SENT;
    })) << "the interface dropped frames: " << ns_->link_stats(LINK).value_or(nlohmann::json{}).dump();
    std::this_thread::sleep_for(20ms);
    std::vector<std::uint32_t> numbers;
    while (auto f = device->take_frame()) {
        auto n = test_number(*f);
        EXPECT_TRUE(n.has_value()) << "a frame the test did not send";
        if (n) numbers.push_back(*n);
    }
    ASSERT_EQ(numbers.size(), tap::INBOUND_QUEUE_LIMIT);
    // With a limit of 2048, frames 0 to 51 are dropped and 52 is the oldest left (2100 - 2048).
    EXPECT_EQ(numbers.front(), SENT - tap::INBOUND_QUEUE_LIMIT);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    // Sorted and without equal neighbours means strictly rising. 2048 such numbers starting at 52,
    // with 2099 the highest sent, leave no room for a gap.
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
}

TEST_F(TapDeviceNetns, ADeletedInterfaceEndsTheReaderAndTheReasonIsKept) {
    auto device = open_device();
    ASSERT_TRUE(device);
    PacketSocket wire(LINK);
    ASSERT_TRUE(wire.ok());
    ASSERT_TRUE(wire.send(test_frame(1, SENDER_MAC)));
    ASSERT_TRUE(eventually([&] { return carrier_of(LINK) == true; }));
    std::this_thread::sleep_for(20ms);  // the frame reaches the queue
    EXPECT_EQ(device->reader_end(), std::nullopt);

    // The device is still open at this point. Netns tries to delete the link again at the end and
    // ignores that failure.
    ASSERT_DONE(ns_->ip({"link", "del", LINK}));
    std::optional<std::string> end;
    ASSERT_TRUE(eventually([&] { return (end = device->reader_end()).has_value(); }));
    EXPECT_THAT(*end, ::testing::StartsWith("reading from the adapter failed: ")) << *end;
    auto queued = device->take_frame();
    ASSERT_TRUE(queued.has_value()) << "frames queued before the end are still taken";
    EXPECT_EQ(test_number(*queued), 1u);
    // The reader's end adds no frame of its own to the queue.
    EXPECT_EQ(device->take_frame(), std::nullopt);
    device.reset();  // closing a device whose interface is gone still works
}

// Descriptors of this process that name the TUN clone device.
int open_tun_descriptors() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may be closed between listing and reading its link; the error then gives an
        // empty path, which does not match.
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == "/dev/net/tun") ++n;
    }
    return n;
}

// Close while the writer is busy with a full channel. The descriptor numbers
// freed by the close are taken at once by pipes: a writer still writing with
// a closed descriptor's number would write into one of them.
TEST_F(TapDeviceNetns, ClosingWhileTheWriterIsBusyWritesNothingToAStaleDescriptor) {
    // Whether the writer is in the middle of a write at close depends on timing, so the race is
    // run ten times.
    for (int round = 0; round < 10; ++round) {
        auto device = open_device();
        ASSERT_TRUE(device);
        EXPECT_EQ(open_tun_descriptors(), 1);
        // As many frames as the channel holds, so each inject finds room even if the writer has
        // not taken one yet.
        for (std::uint32_t n = 0; n < tap::WRITER_CHANNEL_CAPACITY; ++n)
            ASSERT_TRUE(device->inject(test_frame(n, ROOM_MAC, 1514)).has_value());
        device.reset();

        // New descriptors get the lowest free numbers, so sixteen of them cover those the device
        // has just given up.
        std::vector<std::array<int, 2>> pipes(8);
        for (auto& p : pipes) ASSERT_EQ(::pipe2(p.data(), O_CLOEXEC), 0);
        EXPECT_EQ(open_tun_descriptors(), 0) << "the device file outlived close";
        // Time for a leftover writer to do its damage before the pipes are checked.
        std::this_thread::sleep_for(20ms);
        for (auto& p : pipes) {
            int pending = 0;
            // Counts the bytes waiting at the read end; a stray write to the pipe's other end
            // would show up here.
            ASSERT_EQ(::ioctl(p[0], FIONREAD, &pending), 0);
            EXPECT_EQ(pending, 0) << "a frame landed in a descriptor reused after close";
            ::close(p[0]);
            ::close(p[1]);
        }
    }
}

}  // namespace
}  // namespace korvitane
