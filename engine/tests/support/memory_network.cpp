/*
 * Moves frames between members' inboxes inside one process, applying scripted faults on the way. A
 * path's send goes through carry, which asks the direction's Link whether to refuse, lose, alter,
 * double or hold the frame; arrive then stamps a due time and appends it to the receiver's inbox,
 * where recv finds it. The network owns the paths and they refer back to it, so it must outlive
 * their use.
 */
#include "engine/tests/support/memory_network.hpp"

#include <algorithm>

namespace korvitane::test {

std::expected<void, PathError> MemoryPath::send(std::uint64_t member, ByteView frame) {
    if (closed_) return std::unexpected(PathError::failed("the memory path is closed"));
    return network_.carry(member_, member, frame);
}

std::optional<std::pair<std::uint64_t, Bytes>> MemoryPath::recv() {
    const Instant now = network_.now();
    // Searches past the front because delays can differ between links: a frame due at 50 must not
    // block one behind it due at 10. Among due frames, inbox order wins, not the earliest due
    // time.
    auto due = std::find_if(inbox_.begin(), inbox_.end(), [&](const Arrival& a) { return a.due <= now; });
    if (due == inbox_.end()) return std::nullopt;
    std::pair<std::uint64_t, Bytes> out{due->from, std::move(due->bytes)};
    inbox_.erase(due);
    return out;
}

bool MemoryPath::can_send(std::uint64_t member) { return network_.link(member_, member).can_send; }

std::optional<std::uint64_t> MemoryPath::connection_generation(std::uint64_t member) {
    return network_.link(member_, member).generation;
}

std::uint64_t MemoryPath::take_undelivered() { return std::exchange(undelivered_, 0); }

void MemoryPath::tick(Instant now) {
    ++ticks_;
    last_tick_ = now;
}

MemoryNetwork::MemoryNetwork(const ManualClock* clock, std::uint64_t seed) : clock_(clock), random_(seed) {}

MemoryPath& MemoryNetwork::path(std::uint64_t member) {
    auto& slot = paths_[member];
    if (!slot) slot = std::make_unique<MemoryPath>(*this, member);
    return *slot;
}

Link& MemoryNetwork::link(std::uint64_t from, std::uint64_t to) {
    auto [it, made] = links_.try_emplace({from, to});
    if (made) {
        // Replayed in the order they were registered, so a later setting overrides an earlier one
        // on new links too.
        for (const auto& change : link_defaults_) change(it->second);
    }
    return it->second;
}

void MemoryNetwork::for_each_link(const std::function<void(Link&)>& change) {
    for (auto& [key, link] : links_) change(link);
    link_defaults_.push_back(change);
}

void MemoryNetwork::deliver(std::uint64_t to, std::uint64_t from, Bytes bytes) {
    path(to).inbox_.push_back({from, std::move(bytes), Instant{}});
}

void MemoryNetwork::release_held() {
    auto held = std::exchange(held_, {});
    // The link's delay counts from the release, not the send: with a delay of 20, a frame released
    // at 100 is due at 120.
    for (auto& [key, bytes] : held) arrive(key.first, key.second, std::move(bytes), link(key.first, key.second));
}

std::size_t MemoryNetwork::in_flight() const {
    std::size_t n = held_.size();
    for (const auto& [member, path] : paths_) n += path->inbox_.size();
    return n;
}

std::expected<void, PathError> MemoryNetwork::carry(std::uint64_t from, std::uint64_t to, ByteView frame) {
    Link& l = link(from, to);
    if (!l.refuse_next.empty()) {
        PathError error = std::move(l.refuse_next.front());
        l.refuse_next.pop_front();
        ++l.refused;
        return std::unexpected(std::move(error));
    }
    if (l.refuse_all) {
        ++l.refused;
        return std::unexpected(*l.refuse_all);
    }
    if (l.refuse_longer && frame.size() > l.refuse_longer->first) {
        ++l.refused;
        return std::unexpected(l.refuse_longer->second);
    }
    ++l.accepted;
    if (l.record) l.sent.emplace_back(frame.begin(), frame.end());
    // A scripted loss short-circuits chance and so uses no random number. The sender still gets
    // success and learns of the loss only through take_undelivered.
    if (l.lose_next > 0 || chance(l.loss)) {
        if (l.lose_next > 0) --l.lose_next;
        ++l.lost;
        ++path(from).undelivered_;
        return {};
    }
    Bytes bytes(frame.begin(), frame.end());
    if (l.tamper) l.tamper(bytes);
    const bool twice = chance(l.duplicate);
    if (twice) ++l.duplicated;
    const std::pair key{from, to};
    // One frame at most is held per direction. If A is held, B skips the reorder draw and goes
    // first, giving B, A; a doubled A gives A, B, A. A lost B returns earlier and leaves A held.
    if (!held_.contains(key) && chance(l.reorder)) {
        if (twice) arrive(from, to, bytes, l);
        held_.emplace(key, std::move(bytes));
        return {};
    }
    if (twice) arrive(from, to, bytes, l);
    arrive(from, to, std::move(bytes), l);
    if (auto held = held_.find(key); held != held_.end()) {
        arrive(from, to, std::move(held->second), l);
        held_.erase(held);
    }
    return {};
}

void MemoryNetwork::arrive(std::uint64_t from, std::uint64_t to, Bytes bytes, Link& l) {
    expect_invariant(l.delay == Duration::zero() || clock_ != nullptr, "a delayed link needs the manual clock");
    const Instant due = l.delay == Duration::zero() ? Instant{} : now() + l.delay;
    path(to).inbox_.push_back({from, std::move(bytes), due});
}

bool MemoryNetwork::chance(double probability) {
    // No number is drawn for a fault that is off, so it leaves the seeded sequence untouched.
    if (probability <= 0.0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < probability;
}

Instant MemoryNetwork::now() const { return clock_ ? clock_->now() : Instant{}; }

}  // namespace korvitane::test
