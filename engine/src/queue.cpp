#include "engine/src/queue.hpp"

#include <algorithm>

namespace korvitane {

PendingQueue::PendingQueue(Duration max_age, std::uint64_t budget, std::size_t small_size)
    : max_age_(max_age), budget_(budget), small_size_(small_size) {}

void PendingQueue::drop_front() {
    queued_bytes_ -= entries_.front().frame.size();
    if (is_small(entries_.front().frame)) --small_entries_;
    entries_.pop_front();
}

void PendingQueue::expire(Instant now) {
    while (!entries_.empty() && saturating_since(now, entries_.front().queued_at) >= max_age_) {
        drop_front();
        ++expired_;
    }
}

// Evicts from the front until `length` more bytes fit or nothing is left;
// true when anything was evicted.
bool PendingQueue::evict_for(std::uint64_t length) {
    bool evicted = false;
    while (!entries_.empty() && queued_bytes_ + length > budget_) {
        drop_front();
        evicted = true;
    }
    return evicted;
}

PushOutcome PendingQueue::push(Bytes frame, Instant now) {
    expire(now);
    const std::uint64_t length = frame.size();
    const bool evicted = evict_for(length);
    if (queued_bytes_ + length > budget_) return PushOutcome::OverBudget;
    queued_bytes_ += length;
    if (is_small(frame)) ++small_entries_;
    entries_.push_back({std::move(frame), now});
    return evicted ? PushOutcome::OverBudget : PushOutcome::Queued;
}

PushOutcome PendingQueue::push_back_deferred(Bytes frame, Instant queued_at) {
    const std::uint64_t length = frame.size();
    if (length > budget_) return PushOutcome::OverBudget;
    auto at = std::lower_bound(entries_.begin(), entries_.end(), queued_at,
                               [](const QueuedFrame& e, Instant t) { return e.queued_at < t; });
    if (is_small(frame)) ++small_entries_;
    entries_.insert(at, {std::move(frame), queued_at});
    queued_bytes_ += length;
    // The oldest frames give way first, and the returned frame may be the oldest.
    bool evicted = false;
    while (queued_bytes_ > budget_) {
        drop_front();
        evicted = true;
    }
    return evicted ? PushOutcome::OverBudget : PushOutcome::Queued;
}

std::optional<QueuedFrame> PendingQueue::pop_front() {
    if (entries_.empty()) return std::nullopt;
    QueuedFrame front = std::move(entries_.front());
    queued_bytes_ -= front.frame.size();
    if (is_small(front.frame)) --small_entries_;
    entries_.pop_front();
    return front;
}

std::optional<QueuedFrame> PendingQueue::take_small() {
    if (small_entries_ == 0) return std::nullopt;
    auto at = std::find_if(entries_.begin(), entries_.end(), [this](const QueuedFrame& e) { return is_small(e.frame); });
    if (at == entries_.end()) {
        small_entries_ = 0;
        return std::nullopt;
    }
    QueuedFrame taken = std::move(*at);
    entries_.erase(at);
    queued_bytes_ -= taken.frame.size();
    --small_entries_;
    return taken;
}

void PendingQueue::clear() {
    entries_.clear();
    queued_bytes_ = 0;
    small_entries_ = 0;
}

}  // namespace korvitane
