// The loop's wait while it watches a device's descriptor: it ends for a
// notification or a readable descriptor, and a broken descriptor is let go
// instead of ending every wait at once; no wait polls, after work or not.
// Driving a runtime, the wait sleeps in that runtime's kernel wait and runs
// its handlers on the waiting thread.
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

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "engine/src/net/quic.hpp"
#include "engine/src/wakeup.hpp"
#include "engine/tests/support/threads.hpp"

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

TEST_F(WakeupWatching, EveryWaitSleepsAtOnceAfterWorkAsAfterNone) {
    // A wait that sleeps still costs its thread some tens of microseconds
    // (more on a busy machine): each figure is the best of a few tries,
    // against the 5 ms a polling wait would burn.
    auto least_after = [&](const std::function<void()>& before) {
        Duration least = Duration::max();
        for (int attempt = 0; attempt < 5; ++attempt) {
            before();
            least = std::min(least, cpu_of([&] { EXPECT_FALSE(wake.wait_for(5ms)); }));
        }
        return least;
    };
    auto device_frame = [&] {
        pipe.put();
        EXPECT_TRUE(wake.wait_for(PATIENCE));
        pipe.take();
    };
    auto notification = [&] {
        std::thread notifier([&] { wake.notify(); });
        notifier.join();
        EXPECT_TRUE(wake.wait_for(PATIENCE));
    };
    EXPECT_LT(least_after([] {}), 500us) << "an idle wait did not sleep";
    EXPECT_LT(least_after(device_frame), 500us) << "the wait after the device's frame did not sleep";
    EXPECT_LT(least_after(notification), 500us) << "the wait after a notification did not sleep";
}

std::size_t threads_named(std::string_view name) {
    const auto names = test::thread_names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// A wake-up driving a runtime handed over to it, watching a pipe.
class WakeupDriving : public ::testing::Test {
protected:
    void SetUp() override {
        before = threads_named("loopdrive");
        auto started = net::Runtime::start("korvitane-loopdrive", 2);
        ASSERT_TRUE(started.has_value());
        runtime = std::move(*started);
        driver = runtime->hand_over();
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(runtime->hand_over(), driver) << "a second hand-over answers the same driver";
        wake.drive(driver);
        wake.watch(pipe.fds[0]);
        ASSERT_TRUE(wake.watching());
    }
    std::size_t before = 0;
    Pipe pipe;
    std::unique_ptr<net::Runtime> runtime;
    std::shared_ptr<WaitDriver> driver;
    Wakeup wake;
};

TEST_F(WakeupDriving, TheWaitsRunTheRuntimesHandlersOnTheWaitingThreadAndItsWorkersAreGone) {
    EXPECT_EQ(threads_named("loopdrive"), before) << "the workers outlived the hand-over";
    const auto self = std::this_thread::get_id();
    // A timer of the runtime fires within a wait that then runs on to its limit.
    asio::steady_timer timer(runtime->context());
    std::optional<std::thread::id> fired_on;
    timer.expires_after(2ms);
    timer.async_wait([&](const asio::error_code&) { fired_on = std::this_thread::get_id(); });
    const Instant start = Clock::now();
    EXPECT_FALSE(wake.wait_for(30ms));
    EXPECT_GE(Clock::now() - start, 25ms) << "a timer's expiry ended the wait";
    EXPECT_EQ(fired_on, self);

    // A datagram for a socket of the runtime: its handler runs here, and its
    // notification ends the wait.
    asio::ip::udp::socket rx(runtime->context(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::udp::socket tx(runtime->context(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::array<char, 16> buffer{};
    std::optional<std::thread::id> read_on;
    for (int round = 0; round < 20; ++round) {
        read_on.reset();
        rx.async_receive(asio::buffer(buffer), [&](const asio::error_code& ec, std::size_t) {
            if (!ec) read_on = std::this_thread::get_id();
            wake.notify();
        });
        std::thread sender([&] { tx.send_to(asio::buffer("d", 1), rx.local_endpoint()); });
        sender.join();
        EXPECT_TRUE(wake.wait_for(PATIENCE)) << round;
        EXPECT_EQ(read_on, self) << round;
    }

    // The watched descriptor and notifications from elsewhere end it as well.
    pipe.put();
    EXPECT_TRUE(wake.wait_for(PATIENCE));
    EXPECT_TRUE(wake.wait_for(PATIENCE)) << "readable for as long as something is there";
    pipe.take();
    for (int round = 0; round < 50; ++round) {
        std::thread notifier([&] { wake.notify(); });
        EXPECT_TRUE(wake.wait_for(PATIENCE)) << round;
        notifier.join();
    }
    EXPECT_FALSE(wake.wait_for(1ms));
}

TEST_F(WakeupDriving, AHungUpDescriptorIsLetGoAndAShutDownRuntimeLeavesThePlainWait) {
    pipe.hang_up();
    (void)wake.wait_for(5ms);
    (void)wake.wait_for(5ms);
    EXPECT_FALSE(wake.watching());
    const Instant start = Clock::now();
    EXPECT_FALSE(wake.wait_for(20ms));
    EXPECT_GE(Clock::now() - start, 15ms) << "the wait did not wait";

    runtime->shutdown();
    EXPECT_EQ(driver->context(), nullptr);
    std::thread notifier([&] { wake.notify(); });
    EXPECT_TRUE(wake.wait_for(PATIENCE));
    notifier.join();
    EXPECT_FALSE(wake.wait_for(5ms));
}

}  // namespace
}  // namespace korvitane
