// A small in-memory network for N members: one Path per member, and what a
// member's path sends arrives at the addressed member's path. Every direction
// (from -> to) is a Link whose faults the test scripts between rounds: refused
// sends, loss, duplication, reordering, delay, tampering, connection
// generations. Used from one thread (the thread that runs the rounds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "engine/src/path.hpp"
#include "engine/tests/support/manual_clock.hpp"

namespace korvitane::test {

// The faults and the tallies of one direction; tests change the fields freely.
struct Link {
    // Answers for the next sends, used up one per send, before anything else.
    std::deque<PathError> refuse_next;
    // Answer for every send while set (after refuse_next is used up).
    std::optional<PathError> refuse_all;
    // Answer for every send of a frame longer than `refuse_longer.first` bytes
    // while set (after refuse_all).
    std::optional<std::pair<std::size_t, PathError>> refuse_longer;
    // What path::can_send answers for this direction.
    bool can_send = true;
    // What path::connection_generation answers (nothing: no notion of one).
    std::optional<std::uint64_t> generation;
    // Accepted sends that vanish and are reported by path::take_undelivered.
    std::size_t lose_next = 0;
    // Per accepted datagram: lost (reported as undelivered), delivered twice,
    // or held back until the next datagram on this link has been delivered.
    double loss = 0.0;
    double duplicate = 0.0;
    double reorder = 0.0;
    // Accepted datagrams arrive this long after the send (needs the clock).
    Duration delay{};
    // Changes a datagram's bytes in flight (after it was accepted).
    std::function<void(Bytes&)> tamper;
    // Keeps a copy of every accepted datagram in `sent`.
    bool record = false;

    // Tallies, never reset by the network.
    std::size_t accepted = 0;  // sends that succeeded
    std::size_t refused = 0;   // sends answered with a PathError
    std::size_t lost = 0;      // accepted, never delivered
    std::size_t duplicated = 0;
    std::vector<Bytes> sent;   // accepted datagrams when `record` is set

    // Moves the generation on (from nothing to 1).
    void bump_generation() { generation = generation.value_or(0) + 1; }
};

class MemoryNetwork;

class MemoryPath final : public Path {
public:
    MemoryPath(MemoryNetwork& network, std::uint64_t member) : network_(network), member_(member) {}

    std::expected<void, PathError> send(std::uint64_t member, ByteView frame) override;
    std::optional<std::pair<std::uint64_t, Bytes>> recv() override;
    bool can_send(std::uint64_t member) override;
    std::optional<std::uint64_t> connection_generation(std::uint64_t member) override;
    std::uint64_t take_undelivered() override;
    void tick(Instant now) override;
    std::optional<double> rtt_ms() override { return rtt_ms_; }
    void close() override { closed_ = true; }
    bool carries_probes() override { return true; }

    std::uint64_t member() const { return member_; }
    // Datagrams waiting for recv, whether due or not.
    std::size_t inbox_size() const { return inbox_.size(); }
    // How often path::tick was called, and the last instant it was given.
    std::size_t ticks() const { return ticks_; }
    std::optional<Instant> last_tick() const { return last_tick_; }
    // What path::rtt_ms reports.
    void set_rtt_ms(std::optional<double> rtt) { rtt_ms_ = rtt; }
    bool closed() const { return closed_; }

private:
    friend class MemoryNetwork;
    struct Arrival {
        std::uint64_t from;
        Bytes bytes;
        Instant due;
    };

    MemoryNetwork& network_;
    std::uint64_t member_;
    std::deque<Arrival> inbox_;
    std::uint64_t undelivered_ = 0;
    std::size_t ticks_ = 0;
    std::optional<Instant> last_tick_;
    std::optional<double> rtt_ms_;
    bool closed_ = false;
};

class MemoryNetwork {
public:
    // Without a clock every datagram is due at once and `Link::delay` is not
    // allowed; the seed fixes the random choices of loss, duplication, reorder.
    explicit MemoryNetwork(const ManualClock* clock = nullptr, std::uint64_t seed = 1);
    MemoryNetwork(const MemoryNetwork&) = delete;
    MemoryNetwork& operator=(const MemoryNetwork&) = delete;

    // The path of a member (made on first use; the reference stays valid).
    MemoryPath& path(std::uint64_t member);
    // The direction from one member to another (made on first use).
    Link& link(std::uint64_t from, std::uint64_t to);
    // The same settings on every existing and future link.
    void for_each_link(const std::function<void(Link&)>& change);
    // Puts a datagram straight into a member's inbox, as if `from` had sent it
    // (for forged, malformed or replayed datagrams); due at once.
    void deliver(std::uint64_t to, std::uint64_t from, Bytes bytes);
    // Releases every datagram held back for reordering.
    void release_held();
    // Datagrams accepted but neither delivered, lost nor held: in inboxes.
    std::size_t in_flight() const;

private:
    friend class MemoryPath;
    std::expected<void, PathError> carry(std::uint64_t from, std::uint64_t to, ByteView frame);
    void arrive(std::uint64_t from, std::uint64_t to, Bytes bytes, Link& link);
    bool chance(double probability);
    Instant now() const;

    const ManualClock* clock_;
    std::mt19937_64 random_;
    std::map<std::uint64_t, std::unique_ptr<MemoryPath>> paths_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Link> links_;
    std::vector<std::function<void(Link&)>> link_defaults_;
    // Per direction: a datagram held back for reordering.
    std::map<std::pair<std::uint64_t, std::uint64_t>, Bytes> held_;
};

}  // namespace korvitane::test
