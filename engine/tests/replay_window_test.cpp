/*
 * Checks that a replay window accepts a nonce once and rejects it if repeated or too far below the
 * highest accepted. A table of nonce sequences covers the edges, and two further tests cover slot
 * reuse and reset. Each check_and_update call changes the window, so order matters throughout.
 */
#include "engine/src/replay_window.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using korvitane::ReplayWindow;

TEST(ReplayWindow, Sequences) {
    struct Step {
        std::uint64_t nonce;
        bool accepted;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // The window spans 4096 nonces ending at the highest accepted one. After 5000 the lowest still
    // allowed is 5000 - 4095 = 905, so 904 is refused though never seen.
    const Case cases[] = {
        {"replay of the first and the window's lower edge",
         {{5000, true}, {5000, false}, {4000, true}, {4000, false}, {904, false}, {905, true}, {905, false}}},
        {"a jump of a whole window forgets everything below",
         {{10, true}, {20000, true}, {10, false}, {19999, true}, {19999, false}, {20000, false}}},
        {"out of order within the window", {{0, true}, {2, true}, {1, true}, {1, false}, {0, false}, {2, false}}},
        {"nonce 0 first, then a replay of it", {{0, true}, {0, false}}},
        {"a short jump clears only the slots jumped over",
         // 4097 takes the slot of 1, which is now too old; 3 is still seen
         {{1, true}, {3, true}, {4097, true}, {3, false}, {4096, true}, {4095, true}, {1, false}}},
        {"a jump of 4095 keeps the lowest nonce of the window",
         {{100, true}, {4195, true}, {100, false}, {99, false}, {101, true}}},
        {"a jump of exactly 4096", {{100, true}, {4196, true}, {100, false}, {101, true}, {101, false}}},
        {"the highest nonce of the range",
         {{UINT64_MAX - 1, true}, {UINT64_MAX, true}, {UINT64_MAX, false}, {UINT64_MAX - 1, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Steps within a case share one window, while each case starts with a fresh one.
        ReplayWindow w;
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(w.check_and_update(c.steps[i].nonce), c.steps[i].accepted)
                << "step " << i << " nonce " << c.steps[i].nonce;
    }
}

TEST(ReplayWindow, SlotsReusedAfterAShortJumpStartClear) {
    // Every nonce of one window, then a step forward of half a window: the
    // slots of the new nonces were full and must read as unseen.
    ReplayWindow w;
    for (std::uint64_t n = 0; n < 4096; ++n) ASSERT_TRUE(w.check_and_update(n));
    // The window now covers 2048 to 6143, so the next loop stops before 6143, which is already
    // used.
    ASSERT_TRUE(w.check_and_update(6143));
    for (std::uint64_t n = 4096; n < 6143; ++n) EXPECT_TRUE(w.check_and_update(n)) << n;
    // 2048 to 4095 must still be remembered from the first loop.
    for (std::uint64_t n = 2048; n < 6144; ++n) EXPECT_FALSE(w.check_and_update(n)) << n;
}

TEST(ReplayWindow, ResetStartsAfresh) {
    ReplayWindow w;
    ASSERT_TRUE(w.check_and_update(20000));
    // 10 is refused as too old, so its acceptance after reset shows the highest nonce was
    // forgotten.
    ASSERT_FALSE(w.check_and_update(10));
    w.reset();
    EXPECT_TRUE(w.check_and_update(10));
    EXPECT_FALSE(w.check_and_update(10));
    EXPECT_TRUE(w.check_and_update(11));
}
