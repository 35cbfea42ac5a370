// The round thread's wait while it watches a device's descriptor: it ends for
// a notification or a readable descriptor, and a broken descriptor is let go
// instead of ending every wait at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "engine/src/wakeup.hpp"

namespace korvitane {
namespace {

using namespace std::chrono_literals;

constexpr Duration PATIENCE = 30s;

struct Pipe {
    std::array<int, 2> fds{-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds.data()), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    void put() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
    void take() {
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
    }
    void hang_up() {
        ::close(fds[1]);
        fds[1] = -1;
    }
};

TEST(WakeupWatching, AReadableDescriptorOrANotificationEndsTheWaitAndNothingElseDoes) {
    Pipe pipe;
    Wakeup wake;
    wake.watch(pipe.fds[0]);
    ASSERT_TRUE(wake.watching());
    EXPECT_FALSE(wake.wait_for(5ms));

    for (int round = 0; round < 100; ++round) {
        std::thread producer([&] { round % 2 ? pipe.put() : wake.notify(); });
        EXPECT_TRUE(wake.wait_for(PATIENCE)) << round;
        producer.join();
        if (round % 2) pipe.take();
        EXPECT_FALSE(wake.wait_for(0ms)) << round << ": the wait kept what it reported";
    }

    // Readable for as long as something is there, whether or not notified.
    pipe.put();
    EXPECT_TRUE(wake.wait_for(PATIENCE));
    EXPECT_TRUE(wake.wait_for(PATIENCE));
    pipe.take();
    wake.unwatch();
    pipe.put();
    EXPECT_FALSE(wake.wait_for(5ms)) << "an unwatched descriptor ended the wait";
}

TEST(WakeupWatching, AHungUpDescriptorIsLetGoAndTheWaitsGoOnAtTheirLimit) {
    Pipe pipe;
    Wakeup wake;
    wake.watch(pipe.fds[0]);
    pipe.hang_up();
    (void)wake.wait_for(PATIENCE);
    EXPECT_FALSE(wake.watching());
    const auto start = Clock::now();
    EXPECT_FALSE(wake.wait_for(20ms));
    EXPECT_GE(Clock::now() - start, 15ms) << "the wait did not wait";
    wake.notify();
    EXPECT_TRUE(wake.wait_for(PATIENCE));
}

}  // namespace
}  // namespace korvitane
