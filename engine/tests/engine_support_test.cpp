// The in-memory network and device that the engine's tests (and the path and
// relay tests) stand on: scripted faults must do exactly what they say.
#include <gtest/gtest.h>

#include <thread>

#include "engine/tests/support/manual_clock.hpp"
#include "engine/tests/support/memory_device.hpp"
#include "engine/tests/support/memory_network.hpp"
#include "engine/tests/support/test_frames.hpp"

namespace korvitane::test {
namespace {

using namespace std::chrono_literals;

// Scripts faults on the links of a MemoryNetwork, sends numbered datagrams and compares what comes
// out at the far end, in order. It also feeds a MemoryDevice from a second thread and checks when
// a test frame still yields its tag. Each datagram is ten copies of its number, so the first byte
// alone tells drain which one arrived. Links have a direction: a fault set on 1 to 2 leaves 2 to 1
// alone.
Bytes datagram(std::uint8_t n) { return Bytes(10, n); }

// Reading consumes the datagrams, so a second drain returns only what arrived since the first. The
// cap of 100 reads ends the loop even if recv keeps returning data.
std::vector<std::uint8_t> drain(MemoryPath& path, std::uint64_t expected_sender) {
    std::vector<std::uint8_t> firsts;
    for (int i = 0; i < 100; ++i) {
        auto got = path.recv();
        if (!got) break;
        EXPECT_EQ(got->first, expected_sender);
        firsts.push_back(got->second.front());
    }
    return firsts;
}

TEST(MemoryNetwork, ScriptedAnswersComeFirstThenThePersistentOne) {
    MemoryNetwork net;
    auto& a = net.path(1);
    // The queue is used up one answer per send: datagrams 1 and 2 are refused in this order, and 3
    // finds it empty and passes.
    net.link(1, 2).refuse_next = {PathError::not_ready("warming"), PathError::no_path(2)};
    EXPECT_EQ(a.send(2, datagram(1)).error().kind, PathError::Kind::NotReady);
    EXPECT_EQ(a.send(2, datagram(2)).error().kind, PathError::Kind::NoPath);
    EXPECT_TRUE(a.send(2, datagram(3)).has_value());
    net.link(1, 2).refuse_all = PathError::failed("down");
    EXPECT_EQ(a.send(2, datagram(4)).error().kind, PathError::Kind::Failed);
    // The other direction and other members are untouched.
    EXPECT_TRUE(net.path(2).send(1, datagram(5)).has_value());
    EXPECT_EQ(drain(net.path(2), 1), (std::vector<std::uint8_t>{3}));
    EXPECT_EQ(net.link(1, 2).accepted, 1u);
    // Two scripted refusals plus the persistent one make 3; datagram 5 went the other way and
    // counts on neither line here.
    EXPECT_EQ(net.link(1, 2).refused, 3u);
}

TEST(MemoryNetwork, LossIsReportedAsUndeliveredOnceAndDuplicatesArriveTwice) {
    MemoryNetwork net;
    auto& a = net.path(1);
    // A lost datagram still gets a successful send; the loss shows only through take_undelivered,
    // which resets its count when read.
    net.link(1, 2).lose_next = 2;
    for (std::uint8_t n = 1; n <= 3; ++n) ASSERT_TRUE(a.send(2, datagram(n)));
    EXPECT_EQ(a.take_undelivered(), 2u);
    EXPECT_EQ(a.take_undelivered(), 0u);
    net.link(1, 2).duplicate = 1.0;
    ASSERT_TRUE(a.send(2, datagram(4)));
    EXPECT_EQ(drain(net.path(2), 1), (std::vector<std::uint8_t>{3, 4, 4}));
}

TEST(MemoryNetwork, ReorderHoldsOneDatagramBehindTheNext) {
    MemoryNetwork net;
    auto& a = net.path(1);
    // With 1.0 the outcome is certain: 1 is held, 2 passes and lets 1 follow, then 3 and 4 do the
    // same.
    net.link(1, 2).reorder = 1.0;
    for (std::uint8_t n = 1; n <= 4; ++n) ASSERT_TRUE(a.send(2, datagram(n)));
    EXPECT_EQ(drain(net.path(2), 1), (std::vector<std::uint8_t>{2, 1, 4, 3}));
    // An odd datagram has no successor to free it, so it stays in flight until release_held.
    ASSERT_TRUE(a.send(2, datagram(5)));
    EXPECT_EQ(net.in_flight(), 1u);
    net.release_held();
    EXPECT_EQ(drain(net.path(2), 1), (std::vector<std::uint8_t>{5}));
}

TEST(MemoryNetwork, DelayedDatagramsWaitForTheClock) {
    ManualClock clock;
    MemoryNetwork net(&clock);
    net.link(1, 2).delay = 10ms;
    ASSERT_TRUE(net.path(1).send(2, datagram(1)));
    // The delay ends exactly at 10 ms: nothing at 9, delivery at 9 + 1.
    clock.advance(9ms);
    EXPECT_FALSE(net.path(2).recv());
    clock.advance(1ms);
    EXPECT_EQ(drain(net.path(2), 1), (std::vector<std::uint8_t>{1}));
}

TEST(MemoryNetwork, DefaultsReachLinksMadeLaterAndGenerationsBump) {
    MemoryNetwork net;
    // No link has been used yet, so the setting must also reach links created afterwards.
    net.for_each_link([](Link& l) { l.can_send = false; });
    EXPECT_FALSE(net.path(1).can_send(7));
    EXPECT_EQ(net.path(1).connection_generation(7), std::nullopt);
    net.link(1, 7).bump_generation();
    EXPECT_EQ(net.path(1).connection_generation(7), 1u);
    net.link(1, 7).bump_generation();
    EXPECT_EQ(net.path(1).connection_generation(7), 2u);
    EXPECT_EQ(net.path(7).connection_generation(1), std::nullopt);
}

TEST(MemoryDevice, FeedsFromAnotherThreadInOrderAndSurvivesItsOwner) {
    auto device = std::make_unique<MemoryDevice>(member_mac(1));
    auto control = device->control();
    constexpr std::uint64_t frames = 500;
    std::thread feeder([&] {
        for (std::uint64_t i = 0; i < frames; ++i) control->feed(tagged_frame(BROADCAST_MAC, member_mac(2), 60, i));
    });
    std::uint64_t next = 0;
    // The consumer polls while the feeder is still running; the spin limit turns a missing frame
    // into a failed count instead of a hang.
    for (int spins = 0; next < frames && spins < 10'000'000; ++spins) {
        if (auto f = device->take_frame()) {
            ASSERT_EQ(intact_tag(*f), next);
            ++next;
        }
    }
    feeder.join();
    EXPECT_EQ(next, frames);
    // A returned error refuses the frame and nullopt lets it in, so only the 60-byte frame is
    // counted as injected.
    control->set_inject_filter([](ByteView f) -> std::optional<l2::L2FrameError> {
        if (f.size() < 14) return l2::L2FrameError::too_short(f.size());
        return std::nullopt;
    });
    EXPECT_FALSE(device->inject(Bytes(10)).has_value());
    EXPECT_TRUE(device->inject(Bytes(60)).has_value());
    EXPECT_EQ(control->injected_count(), 1u);
    device.reset();
    EXPECT_TRUE(control->device_dropped());
}

TEST(TestFrames, AnAlteredOrCutFrameLosesItsTag) {
    Bytes f = tagged_frame(member_mac(3), member_mac(4), 100, 77);
    EXPECT_EQ(intact_tag(f), 77u);
    f[60] ^= 1;
    EXPECT_EQ(intact_tag(f), std::nullopt);
    // 21 bytes leave 7 after the 14-byte Ethernet header, fewer than the 8 of a 64-bit tag.
    EXPECT_EQ(intact_tag(Bytes(tagged_frame(member_mac(3), member_mac(4), 21, 1))), std::nullopt);
}

}  // namespace
}  // namespace korvitane::test
