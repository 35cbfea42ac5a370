// The round thread's wake-up: nothing is lost between a notification and the
// wait that follows it, and a wait without one ends at its limit.
#include <gtest/gtest.h>

#include <thread>

#include "engine/src/wakeup.hpp"

namespace korvitane {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached when the wake-up works.
constexpr Duration PATIENCE = 30s;

TEST(Wakeup, ANotificationBeforeTheWaitIsKeptAndManyCountAsOne) {
    Wakeup wake;
    wake.notify();
    wake.notify();
    wake.notify();
    EXPECT_TRUE(wake.wait_for(PATIENCE));
    EXPECT_FALSE(wake.wait_for(0ms)) << "the wait took the notification";
    EXPECT_FALSE(wake.wait_for(1ms));
}

TEST(Wakeup, ANotificationFromAnotherThreadEndsTheWait) {
    Wakeup wake;
    for (int round = 0; round < 200; ++round) {
        std::thread producer([&] { wake.notify(); });
        EXPECT_TRUE(wake.wait_for(PATIENCE)) << round;
        producer.join();
    }
}

TEST(WakeupSlot, NotifiesWhatWasSetAndNothingBefore) {
    WakeupSlot slot;
    slot.notify();  // nothing set: nothing happens
    auto wake = std::make_shared<Wakeup>();
    slot.set(wake);
    EXPECT_FALSE(wake->wait_for(0ms));
    slot.notify();
    EXPECT_TRUE(wake->wait_for(PATIENCE));
    slot.set(nullptr);
    slot.notify();
    EXPECT_FALSE(wake->wait_for(0ms));
}

}  // namespace
}  // namespace korvitane
