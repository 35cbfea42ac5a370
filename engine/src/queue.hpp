// The engine's per-member queue of sealed frames waiting for the path,
// bounded in age and bytes so that a stalled path costs neither memory nor
// stale traffic.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "engine/src/common.hpp"

namespace korvitane {

enum class PushOutcome {
    Queued,      // queued, nothing lost
    OverBudget,  // the byte budget cost at least one frame (an older one or this one)
};

struct QueuedFrame {
    Bytes frame;
    Instant queued_at;
};

// First in, first out. Stamps never decrease from front to back, which lets
// the age limit look at the front only.
class PendingQueue {
public:
    // Frames of at most `small_size` bytes are the ones `take_small` finds.
    PendingQueue(Duration max_age, std::uint64_t budget, std::size_t small_size = 0);

    // Drops frames from the front while they are at least max_age old.
    void expire(Instant now);
    // Queues the frame stamped `now`, evicting the oldest frames if the budget needs it.
    PushOutcome push(Bytes frame, Instant now);
    // Returns a frame the path could not take yet, keeping the stamp it was
    // first queued with: a frame deferred round after round must still age out.
    // It goes where its stamp places it (ahead of every frame queued after it;
    // for a frame just taken from the front, back to the front), so the order
    // of stamps holds and the frames leave in the order they were queued.
    PushOutcome push_back_deferred(Bytes frame, Instant queued_at);
    std::optional<QueuedFrame> pop_front();
    // The oldest small frame, taken out of its place; nothing when none waits.
    std::optional<QueuedFrame> take_small();
    // Drops every frame; the expired tally stays.
    void clear();

    std::uint64_t queued_bytes() const { return queued_bytes_; }
    std::uint64_t expired() const { return expired_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    Duration max_age() const { return max_age_; }
    std::uint64_t budget() const { return budget_; }

private:
    void drop_front();
    bool evict_for(std::uint64_t length);
    bool is_small(const Bytes& frame) const { return frame.size() <= small_size_; }

    std::deque<QueuedFrame> entries_;
    Duration max_age_;
    std::uint64_t budget_;
    std::size_t small_size_;
    std::size_t small_entries_ = 0;
    std::uint64_t queued_bytes_ = 0;
    std::uint64_t expired_ = 0;
};

}  // namespace korvitane
