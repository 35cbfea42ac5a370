// Cutting Ethernet frames too large for one path datagram into pieces, and
// joining them again per member under a time limit and byte limits per member
// and for the whole engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/src/common.hpp"
#include "engine/src/wire.hpp"

namespace korvitane::fragment {

// A whole data frame is header + routing + L + tag = L + 94 bytes: it fits the
// 1,000-byte path datagram up to L = 906.
inline constexpr std::size_t WHOLE_FRAME_LIMIT = 907;  // frames this long or longer are cut
// A fragment frame is header + routing + metadata + piece + tag = piece + 106 bytes.
inline constexpr std::size_t PIECE_SIZE = 894;
inline constexpr Duration REASSEMBLY_TIME_LIMIT = std::chrono::milliseconds(250);
inline constexpr std::uint64_t MEMBER_BYTE_LIMIT = 262'144;
inline constexpr std::uint32_t FRAME_LIMIT = wire::OVERLAY_FRAME_LIMIT;
inline constexpr std::uint64_t ENGINE_BYTE_BUDGET = 8'388'608;  // over all members

struct Piece {
    wire::FragmentMeta meta;
    ByteView bytes;  // borrowed from the frame that was split
};

// Piece i covers bytes piece_size * i up to piece_size * (i + 1) or the end.
std::vector<Piece> split_frame(ByteView frame, std::size_t piece_size, std::uint32_t frame_id, std::uint16_t count,
                               std::uint32_t total);
// How many pieces a frame of that length is cut into.
std::uint16_t piece_count(std::size_t length, std::size_t piece_size = PIECE_SIZE);
// The fragment frame id after `id`; 0 is never used.
std::uint32_t next_frame_id(std::uint32_t id);
// The part of the engine-wide budget still free, given the bytes held over all members.
std::uint64_t remaining_budget(std::uint64_t reassembly_bytes);

enum class ReassemblyReason { Malformed, OverLimit };

struct ReassemblyOutcome {
    enum class Kind { Complete, Incomplete, Dropped };
    Kind kind = Kind::Incomplete;
    Bytes frame;                                          // Complete
    ReassemblyReason reason = ReassemblyReason::Malformed;  // Dropped
    // Older entries of the member dropped to make room for this piece, each a
    // frame lost to the byte limits, whatever the outcome.
    std::uint32_t evicted = 0;

    static ReassemblyOutcome complete(Bytes frame) { return {Kind::Complete, std::move(frame)}; }
    static ReassemblyOutcome incomplete() { return {Kind::Incomplete, {}}; }
    static ReassemblyOutcome dropped(ReassemblyReason why) { return {Kind::Dropped, {}, why}; }
};

// One member's frames under assembly. An entry holds only the pieces that
// came, so what a member can make us hold is bounded by the byte limits,
// whatever count its fragments announce.
class Reassembly {
public:
    Reassembly() = default;

    // `remaining` is the part of the engine-wide budget still free. A piece
    // that does not fit the byte limits first takes the room of this member's
    // oldest other entries: under loss, the pieces of a frame come back to
    // back, so an entry that is not new has lost a piece and cannot complete,
    // while its bytes would keep every new frame out until its time limit.
    ReassemblyOutcome accept_fragment(const wire::FragmentMeta& meta, ByteView piece, Instant now,
                                      std::uint64_t remaining);
    // Drops every entry at least the time limit old; returns how many.
    std::size_t expire(Instant now);
    // When the oldest entry comes of that age; nothing while none is held.
    std::optional<Instant> next_expiry() const;
    void remove(std::uint32_t frame_id);
    // Drops every entry; the tallies stay.
    void clear();

    std::uint64_t buffered() const { return buffered_; }
    std::size_t entries() const { return entries_.size(); }
    std::uint64_t completed() const { return completed_; }
    std::uint64_t expired() const { return expired_; }
    std::uint64_t malformed() const { return malformed_; }
    std::uint64_t over_limit() const { return over_limit_; }

private:
    struct HeldPiece {
        std::uint16_t index;
        Bytes bytes;
    };
    struct Entry {
        std::vector<HeldPiece> pieces;  // sorted by index
        std::uint16_t count;
        std::uint32_t total;
        std::uint64_t bytes = 0;
        Instant created;
        std::uint64_t serial;  // tells this entry from a later one under the same id
    };
    // Entries in the order they were made, so that ageing looks at the oldest
    // only instead of walking the map; records of entries gone already are
    // skipped.
    struct Birth {
        Instant created;
        std::uint32_t frame_id;
        std::uint64_t serial;
    };

    void erase(std::unordered_map<std::uint32_t, Entry>::iterator it);
    // Drops the oldest entry other than `keep` and counts it over the limit;
    // the bytes it freed, nothing when there is no other entry.
    std::optional<std::uint64_t> evict_oldest_but(std::uint32_t keep);

    std::unordered_map<std::uint32_t, Entry> entries_;
    std::deque<Birth> births_;
    std::uint64_t next_serial_ = 0;
    std::uint64_t buffered_ = 0;
    std::uint64_t completed_ = 0;
    std::uint64_t expired_ = 0;
    std::uint64_t malformed_ = 0;
    std::uint64_t over_limit_ = 0;
};

}  // namespace korvitane::fragment
