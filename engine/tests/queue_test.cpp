#include "engine/src/queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using korvitane::Bytes;
using korvitane::Instant;
using korvitane::PendingQueue;
using korvitane::PushOutcome;
using std::chrono::milliseconds;

namespace {

// The limit is inclusive: a frame aged 29 ms stays and one aged 30 ms goes.
constexpr auto AGE = milliseconds(30);
constexpr std::uint64_t BUDGET = 262'144;
// An hour past the clock's epoch, so that the case 10 ms before T0 is still a time after the
// epoch.
const Instant T0 = Instant{} + std::chrono::hours(1);

// A frame whose first byte tells it apart.
Bytes frame(std::size_t len, std::uint8_t tag) {
    // With len 0 there is no first byte to hold the tag, so the frame comes back empty and the tag
    // is lost.
    Bytes b(len, 0);
    if (len > 0) b[0] = tag;
    return b;
}

// Pops until the queue is empty. An empty frame is reported as 0, which can't be told from a frame
// tagged 0.
std::vector<std::uint8_t> tags(PendingQueue& q) {
    std::vector<std::uint8_t> out;
    while (auto f = q.pop_front()) out.push_back(f->frame.empty() ? 0 : f->frame[0]);
    return out;
}

}  // namespace

TEST(PendingQueue, AgeLimit) {
    struct Case {
        std::string name;
        milliseconds later;
        // True moves time on by pushing a second frame of 50 bytes, false by calling expire. Both
        // must discard by the same limit.
        bool via_push;
        bool kept;
    };
    const Case cases[] = {
        {"expire at 29 ms keeps", milliseconds(29), false, true},
        {"expire at 30 ms discards", milliseconds(30), false, false},
        {"push at 29 ms keeps", milliseconds(29), true, true},
        {"push at 30 ms discards", milliseconds(30), true, false},
        {"expire at 5 s discards", milliseconds(5000), false, false},
        {"a clock before the stamp counts as age 0", milliseconds(-10), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingQueue q(AGE, BUDGET);
        ASSERT_EQ(q.push(frame(100, 1), T0), PushOutcome::Queued);
        if (c.via_push)
            q.push(frame(50, 2), T0 + c.later);
        else
            q.expire(T0 + c.later);
        EXPECT_EQ(q.expired(), c.kept ? 0u : 1u);
        // A push at 29 ms leaves 100 + 50 = 150 bytes. A push at 30 ms first drops the old frame
        // and leaves 50.
        EXPECT_EQ(q.queued_bytes(), (c.kept ? 100u : 0u) + (c.via_push ? 50u : 0u));
    }
}

TEST(PendingQueue, ExpireStopsAtTheFirstYoungFrame) {
    PendingQueue q(AGE, BUDGET);
    q.push(frame(10, 1), T0);
    q.push(frame(10, 2), T0 + milliseconds(10));
    q.push(frame(10, 3), T0 + milliseconds(20));
    // The ages are now 40, 30 and 20 ms, so the first two have reached the limit and the third has
    // not.
    q.expire(T0 + milliseconds(40));
    EXPECT_EQ(q.expired(), 2u);
    EXPECT_EQ(q.queued_bytes(), 10u);
    EXPECT_EQ(tags(q), (std::vector<std::uint8_t>{3}));
}

TEST(PendingQueue, ByteBudget) {
    struct Case {
        std::string name;
        std::size_t queued_frames;  // of 1,000 bytes each, before the push
        std::size_t push_len;
        // OverBudget says that something was dropped, not that the pushed frame was: in the first
        // case the new frame is queued and an older one pays for it.
        PushOutcome outcome;
        std::uint64_t bytes_after;
        std::size_t frames_after;
    };
    // The budget is inclusive. 262,000 + 144 is exactly 262,144 and fits, while 262,000 + 1,000 is
    // 263,000, so one old frame goes and 262,000 remain.
    const Case cases[] = {
        {"one more 1000-byte frame at 262000 evicts the oldest", 262, 1000, PushOutcome::OverBudget, 262000, 262},
        {"exactly the remaining budget is queued", 262, 144, PushOutcome::Queued, 262144, 263},
        {"longer than the budget into a full queue empties it for nothing", 5, 262145, PushOutcome::OverBudget, 0,
         0},
        {"longer than the budget into an empty queue drops only itself", 0, 262145, PushOutcome::OverBudget, 0, 0},
        {"exactly the budget into an empty queue", 0, 262144, PushOutcome::Queued, 262144, 1},
        {"an empty frame always fits", 262, 0, PushOutcome::Queued, 262000, 263},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingQueue q(AGE, BUDGET);
        // The tag wraps after 255, which does no harm because this test compares only sizes and
        // counts. One stamp for all frames keeps age out of the result.
        for (std::size_t i = 0; i < c.queued_frames; ++i)
            ASSERT_EQ(q.push(frame(1000, static_cast<std::uint8_t>(i)), T0), PushOutcome::Queued);
        EXPECT_EQ(q.push(frame(c.push_len, 0xFF), T0), c.outcome);
        EXPECT_EQ(q.queued_bytes(), c.bytes_after);
        EXPECT_EQ(q.size(), c.frames_after);
        EXPECT_EQ(q.expired(), 0u) << "evictions are not counted as expired";
    }
}

TEST(PendingQueue, EvictionTakesTheOldestFirst) {
    PendingQueue q(AGE, 3000);
    for (std::uint8_t t = 1; t <= 3; ++t) q.push(frame(1000, t), T0);
    // 3,000 + 1,500 is 4,500. Dropping frame 1 leaves 3,500, still over 3,000, so frame 2 has to
    // go as well, which gives 2,500.
    EXPECT_EQ(q.push(frame(1500, 4), T0), PushOutcome::OverBudget);
    EXPECT_EQ(q.queued_bytes(), 2500u);
    EXPECT_EQ(tags(q), (std::vector<std::uint8_t>{3, 4}));
}

TEST(PendingQueue, PopAndClear) {
    PendingQueue q(AGE, BUDGET);
    EXPECT_FALSE(q.pop_front().has_value());
    q.push(frame(10, 1), T0);
    q.push(frame(20, 2), T0 + milliseconds(1));
    auto first = q.pop_front();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frame[0], 1);
    EXPECT_EQ(first->queued_at, T0);
    EXPECT_EQ(q.queued_bytes(), 20u);

    // The stamp is older than that of frame 2, which stands ahead of it. At 31 ms their ages are
    // 30 and 31 ms, so both expire.
    q.push(frame(5, 3), T0);
    q.expire(T0 + milliseconds(31));
    ASSERT_EQ(q.expired(), 2u);
    // Gives clear a live frame to remove, so that an unchanged tally shows clearing is not counted
    // as expiry.
    q.push(frame(5, 4), T0 + milliseconds(31));
    q.clear();
    EXPECT_EQ(q.queued_bytes(), 0u);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.expired(), 2u) << "clearing keeps the tally";
}

// A frame the path keeps refusing must still age out: it goes back with the
// stamp it was first queued with, not the time of the refusal.
TEST(PendingQueue, DeferredFrameKeepsItsStampAndAgesOut) {
    PendingQueue q(AGE, BUDGET);
    q.push(frame(100, 1), T0);
    q.push(frame(100, 2), T0 + milliseconds(5));
    // Rounds every 2 ms in which the path is not ready: take the front, give it back.
    for (auto now = T0; now <= T0 + milliseconds(40); now += milliseconds(2)) {
        // Frame 1 reaches 30 ms in the round at 30. Frame 2 is 29 ms old in the round at 34 and 31
        // ms old at 36, where the pop finds nothing and the loop ends before its limit of 40.
        q.expire(now);
        auto f = q.pop_front();
        if (!f) break;
        EXPECT_EQ(q.push_back_deferred(std::move(f->frame), f->queued_at), PushOutcome::Queued);
    }
    EXPECT_EQ(q.expired(), 2u) << "both frames age out despite being deferred";
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.queued_bytes(), 0u);
}

TEST(PendingQueue, DeferredFrameReturnsWhereItsStampPlacesIt) {
    struct Case {
        std::string name;
        milliseconds stamp;  // of the returned frame; the queue holds frames stamped 10, 20 and 20 ms
        std::vector<std::uint8_t> order;
    };
    const Case cases[] = {
        {"older than all: front", milliseconds(0), {9, 1, 2, 3}},
        {"equal to the front: ahead of it", milliseconds(10), {9, 1, 2, 3}},
        {"between: after the older ones", milliseconds(15), {1, 9, 2, 3}},
        {"newest: back", milliseconds(25), {1, 2, 3, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingQueue q(AGE, BUDGET);
        q.push(frame(10, 1), T0 + milliseconds(10));
        // Two frames share a stamp, so a frame stamped 15 ms has to land ahead of both of them.
        q.push(frame(10, 2), T0 + milliseconds(20));
        q.push(frame(10, 3), T0 + milliseconds(20));
        // The call gets a stamp but no current time, so only the order and the budget can matter
        // here.
        EXPECT_EQ(q.push_back_deferred(frame(10, 9), T0 + c.stamp), PushOutcome::Queued);
        EXPECT_EQ(q.queued_bytes(), 40u);
        EXPECT_EQ(tags(q), c.order);
    }
}

TEST(PendingQueue, DeferredFrameUnderTheBudget) {
    // Frames queued while the deferred one was out may have used its room:
    // the oldest give way first, and the deferred frame is the oldest.
    PendingQueue q(AGE, 2500);
    q.push(frame(1000, 1), T0);
    auto f = q.pop_front();
    q.push(frame(1000, 2), T0 + milliseconds(1));
    q.push(frame(1000, 3), T0 + milliseconds(2));
    // 2,000 bytes are queued and 1,000 come back, which is over 2,500. The returned frame has the
    // oldest stamp, so it is the one dropped.
    EXPECT_EQ(q.push_back_deferred(std::move(f->frame), f->queued_at), PushOutcome::OverBudget);
    EXPECT_EQ(q.queued_bytes(), 2000u);
    EXPECT_EQ(tags(q), (std::vector<std::uint8_t>{2, 3}));

    // A frame that could never fit is dropped without touching the others.
    q.push(frame(1000, 4), T0);
    // Unlike push, which empties the queue for a frame longer than the budget, this leaves frame 4
    // in place.
    EXPECT_EQ(q.push_back_deferred(frame(2501, 5), T0), PushOutcome::OverBudget);
    EXPECT_EQ(q.queued_bytes(), 1000u);
    EXPECT_EQ(q.expired(), 0u);
}

// The small frames are found in their order however the others leave: taken,
// popped, aged out, evicted, deferred back or cleared, none is found twice and
// none that has gone is found.
TEST(PendingQueue, TakeSmallFindsTheOldestSmallFrameThatIsStillQueued) {
    constexpr std::size_t SMALL = 100;
    PendingQueue q(AGE, 2'000, SMALL);
    EXPECT_FALSE(q.take_small());
    q.push(frame(500, 1), T0);
    q.push(frame(SMALL, 2), T0);
    q.push(frame(500, 3), T0 + milliseconds(10));
    q.push(frame(60, 4), T0 + milliseconds(10));
    q.push(frame(60, 5), T0 + milliseconds(20));
    auto small = q.take_small();
    ASSERT_TRUE(small);
    EXPECT_EQ(small->frame[0], 2);
    EXPECT_EQ(small->queued_at, T0);
    EXPECT_EQ(q.queued_bytes(), 500u + 500 + 60 + 60);

    // Deferred back, it is found again before the later ones.
    q.push_back_deferred(std::move(small->frame), small->queued_at);
    EXPECT_EQ(q.take_small()->frame[0], 2);
    q.expire(T0 + milliseconds(30));  // frame 1 goes
    EXPECT_EQ(q.take_small()->frame[0], 4);
    // 3 and 5 hold 560 bytes of the budget's 2,000: a large frame evicts both.
    q.push(frame(1'950, 6), T0 + milliseconds(30));
    EXPECT_FALSE(q.take_small());
    q.push(frame(60, 7), T0 + milliseconds(31));  // evicts 6
    EXPECT_EQ(tags(q), (std::vector<std::uint8_t>{7}));
    EXPECT_FALSE(q.take_small());

    q.push(frame(60, 8), T0 + milliseconds(40));
    q.clear();
    EXPECT_FALSE(q.take_small());
    EXPECT_EQ(q.queued_bytes(), 0u);
}
