// The round thread's wait while it watches a device's descriptor: it ends for
// a notification or a readable descriptor, and a broken descriptor is let go
// instead of ending every wait at once. A hinted socket's new datagrams end
// it too, and it then stays for the notification that follows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <functional>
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

// A wake-up watching the read end of a pipe.
class WakeupWatching : public ::testing::Test {
protected:
    void SetUp() override {
        wake.watch(pipe.fds[0]);
        ASSERT_TRUE(wake.watching());
    }
    Pipe pipe;
    Wakeup wake;
};

TEST_F(WakeupWatching, AReadableDescriptorOrANotificationEndsTheWaitAndNothingElseDoes) {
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

TEST_F(WakeupWatching, AHungUpDescriptorIsLetGoAndTheWaitsGoOnAtTheirLimit) {
    pipe.hang_up();
    (void)wake.wait_for(PATIENCE);
    EXPECT_FALSE(wake.watching());
    const auto start = Clock::now();
    EXPECT_FALSE(wake.wait_for(20ms));
    EXPECT_GE(Clock::now() - start, 15ms) << "the wait did not wait";
    wake.notify();
    EXPECT_TRUE(wake.wait_for(PATIENCE));
}

// CPU time of the calling thread that `wait` takes.
Duration cpu_of(const std::function<void()>& wait) {
    auto now = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto before = now();
    wait();
    return std::chrono::duration_cast<Duration>(now() - before);
}

TEST_F(WakeupWatching, AWaitAfterOneThatEndedOnWorkLooksAwhileAwakeAndAfterAnIdleOneSleepsAtOnce) {
    // A wait that sleeps still costs its thread some tens of microseconds
    // (more on a busy machine), and a look is bounded by the clock, so a
    // thread taken off its CPU shows less of it: each figure is the best of
    // a few tries, against a look of well over a hundred.
    auto idle_wait = [&] { return cpu_of([&] { EXPECT_FALSE(wake.wait_for(5ms)); }); };
    auto least_after = [&](const std::function<void()>& before) {
        Duration least = Duration::max();
        for (int attempt = 0; attempt < 5; ++attempt) {
            before();
            least = std::min(least, idle_wait());
        }
        return least;
    };
    auto most_after = [&](const std::function<void()>& before) {
        Duration most{};
        for (int attempt = 0; attempt < 20 && most < 120us; ++attempt) {
            before();
            most = std::max(most, idle_wait());
        }
        return most;
    };
    auto device_frame = [&] {
        pipe.put();
        EXPECT_TRUE(wake.wait_for(PATIENCE));
        pipe.take();
    };
    auto notification = [&] {
        std::thread notifier([&] {
            std::this_thread::sleep_for(1ms);
            wake.notify();
        });
        EXPECT_TRUE(wake.wait_for(PATIENCE));
        notifier.join();
    };

    EXPECT_LT(least_after([] {}), 75us) << "an idle wait did not sleep";
    EXPECT_GE(most_after(device_frame), 120us) << "the wait after the device's frame slept at once";
    EXPECT_GE(most_after(notification), 120us) << "the wait after a notification slept at once";
    // Once a look has found nothing, the waits after it sleep again.
    EXPECT_LT(least_after([] {}), 75us);
}

// Two UDP sockets on loopback, the first sending to the second.
struct UdpPair {
    int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    UdpPair() {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(rx, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
        socklen_t length = sizeof at;
        EXPECT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&at), &length), 0);
        EXPECT_EQ(::connect(tx, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    }
    ~UdpPair() {
        ::close(tx);
        ::close(rx);
    }
    void send() { ASSERT_EQ(::send(tx, "d", 1, 0), 1); }
};

// How long a wait took and what it answered.
std::pair<bool, Duration> timed_wait(Wakeup& wake, Duration limit) {
    const auto start = Clock::now();
    const bool woken = wake.wait_for(limit);
    return {woken, Clock::now() - start};
}

TEST(WakeupHint, ANewDatagramEndsTheWaitWhichStaysForTheNotificationThatFollows) {
    UdpPair udp;
    Wakeup wake;
    wake.hint(udp.rx);

    // The datagram ends the wait long before its limit; with no notification
    // after it, the wait answers that it was not notified.
    std::thread sender([&] {
        std::this_thread::sleep_for(20ms);
        udp.send();
    });
    auto [woken, took] = timed_wait(wake, PATIENCE);
    sender.join();
    EXPECT_FALSE(woken);
    EXPECT_LT(took, PATIENCE / 2);

    // Only new arrivals count: the datagram nobody read does not end the next wait.
    std::tie(woken, took) = timed_wait(wake, 50ms);
    EXPECT_FALSE(woken);
    EXPECT_GE(took, 40ms) << "a datagram already seen ended the wait again";

    // A reader that notifies right after the datagram it read: no
    // notification is lost, whether it comes while the wait stays for it or
    // after (then the next wait has it at once). Many rounds, so both come up.
    for (int round = 0; round < 50; ++round) {
        std::thread reader([&] {
            udp.send();
            wake.notify();
        });
        std::tie(woken, took) = timed_wait(wake, PATIENCE);
        reader.join();
        EXPECT_LT(took, PATIENCE / 2) << round;
        if (!woken) woken = wake.wait_for(PATIENCE);
        EXPECT_TRUE(woken) << round;
        EXPECT_FALSE(wake.wait_for(0ms)) << round << ": one notification was answered twice";
    }
}

// A wake-up watching a device and hinted of a socket whose datagrams the
// hint's action reads and notifies of, as the path's reader would.
struct Watching {
    Pipe pipe;
    UdpPair udp;
    Wakeup wake;
    Watching() {
        wake.watch(pipe.fds[0]);
        wake.hint(udp.rx);
    }
    // The action's part: the datagram read, and a notification for it.
    Wakeup::HintTaken read_one() {
        char byte;
        const bool read = ::recv(udp.rx, &byte, 1, 0) == 1;
        if (read) wake.notify();
        return {.read = read};
    }
};

// The hint's action runs on the waiting thread for each datagram that ends a
// wait, and a notification it makes ends the wait at once; notifications and
// a readable device do not run it.
TEST(WakeupHint, TheActionRunsForADatagramsWakeAndItsNotificationEndsTheWait) {
    Watching w;
    auto& [pipe, udp, wake] = w;
    int acted = 0;
    wake.on_hint([&] {
        ++acted;
        return w.read_one();
    });

    for (int round = 0; round < 20; ++round) {
        udp.send();
        auto [woken, took] = timed_wait(wake, PATIENCE);
        EXPECT_TRUE(woken) << round;
        EXPECT_LT(took, PATIENCE / 2) << round;
    }
    EXPECT_EQ(acted, 20);

    wake.notify();
    EXPECT_TRUE(wake.wait_for(PATIENCE));
    pipe.put();
    EXPECT_TRUE(wake.wait_for(PATIENCE));
    pipe.take();
    EXPECT_FALSE(wake.wait_for(5ms));
    EXPECT_EQ(acted, 20) << "a notification, the device or the limit ran the datagram's action";
}

// What the hint's action puts off runs before the next wait that would sleep,
// once, and never before a wait that finds the device or a notification ready.
TEST(WakeupHint, TheSleepActionRunsOnceBeforeTheNextWaitThatWouldSleep) {
    Watching w;
    auto& [pipe, udp, wake] = w;
    bool owe = true;
    int slept = 0;
    wake.on_hint([&] {
        Wakeup::HintTaken taken = w.read_one();
        taken.put_off = owe;
        return taken;
    });
    wake.on_sleep([&] { ++slept; });

    udp.send();
    EXPECT_TRUE(wake.wait_for(PATIENCE));
    EXPECT_EQ(slept, 0) << "the datagram's own wait ran it";
    pipe.put();
    EXPECT_TRUE(wake.wait_for(PATIENCE));
    EXPECT_EQ(slept, 0) << "a wait that found the device readable ran it";
    wake.notify();
    EXPECT_TRUE(wake.wait_for(PATIENCE));
    pipe.take();
    EXPECT_EQ(slept, 0) << "a wait that found a notification ran it";
    EXPECT_FALSE(wake.wait_for(5ms));
    EXPECT_EQ(slept, 1);
    EXPECT_FALSE(wake.wait_for(5ms));
    EXPECT_EQ(slept, 1) << "it ran twice for one datagram";

    owe = false;
    udp.send();
    EXPECT_TRUE(wake.wait_for(PATIENCE));
    EXPECT_FALSE(wake.wait_for(5ms));
    EXPECT_EQ(slept, 1) << "it ran though the hint's action owed nothing";
}

}  // namespace
}  // namespace korvitane
