/*
 * Cuts a long frame into borrowed slices and, on the receiving side, joins the pieces again as
 * they arrive in whatever order. Held pieces live in a map by frame id, while a queue of birth
 * records gives their age order for expiry and eviction. Dropping an entry leaves its birth record
 * behind; a serial number tells such a leftover from a newer entry under the same id. The running
 * byte total must change together with the entries, since the limits and the engine's own gauge
 * are worked out from it.
 */
#include "engine/src/fragment.hpp"

#include <algorithm>
#include <limits>

namespace korvitane::fragment {

std::vector<Piece> split_frame(ByteView frame, std::size_t piece_size, std::uint32_t frame_id, std::uint16_t count,
                               std::uint32_t total) {
    std::vector<Piece> pieces;
    pieces.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        // Both ends are clamped to the frame, so the last piece may be short: 2,000 bytes at 894
        // give 0-894, 894-1,788 and 1,788-2,000.
        const std::size_t begin = std::min(piece_size * i, frame.size());
        const std::size_t end = std::min(begin + piece_size, frame.size());
        pieces.push_back({wire::FragmentMeta{frame_id, i, count, total}, frame.subspan(begin, end - begin)});
    }
    return pieces;
}

std::uint16_t piece_count(std::size_t length, std::size_t piece_size) {
    if (piece_size == 0) return 0;
    // Rounds up: 1,788 bytes at 894 make 2 pieces and 1,789 make 3. An empty frame makes none.
    const std::size_t n = (length + piece_size - 1) / piece_size;
    return static_cast<std::uint16_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint16_t>::max()));
}

std::uint32_t next_frame_id(std::uint32_t id) { return id == std::numeric_limits<std::uint32_t>::max() ? 1 : id + 1; }

std::uint64_t remaining_budget(std::uint64_t reassembly_bytes) {
    // The comparison comes first because the unsigned subtraction would wrap to a huge budget once
    // the held bytes exceed the limit.
    return reassembly_bytes >= ENGINE_BYTE_BUDGET ? 0 : ENGINE_BYTE_BUDGET - reassembly_bytes;
}

void Reassembly::erase(std::unordered_map<std::uint32_t, Entry>::iterator it) {
    buffered_ -= it->second.bytes;
    entries_.erase(it);
}

std::size_t Reassembly::expire(Instant now) {
    std::size_t dropped = 0;
    while (!births_.empty()) {
        const Birth& oldest = births_.front();
        auto it = entries_.find(oldest.frame_id);
        const bool gone = it == entries_.end() || it->second.serial != oldest.serial;
        if (!gone) {
            // Births are in creation order, so the first live entry still too young ends the scan.
            // An entry exactly 250 ms old is dropped.
            if (saturating_since(now, oldest.created) < REASSEMBLY_TIME_LIMIT) break;
            erase(it);
            ++expired_;
            ++dropped;
        }
        births_.pop_front();
    }
    return dropped;
}

std::optional<std::uint64_t> Reassembly::evict_oldest_but(std::uint32_t keep) {
    // Records of entries gone already leave as they are met, each once: the
    // kept entry's record steps aside and goes back in front.
    std::optional<Birth> kept;
    std::optional<std::uint64_t> freed;
    while (!births_.empty() && !freed) {
        const Birth birth = births_.front();
        births_.pop_front();
        auto it = entries_.find(birth.frame_id);
        if (it == entries_.end() || it->second.serial != birth.serial) continue;
        if (birth.frame_id == keep) {
            kept = birth;
            continue;
        }
        freed = it->second.bytes;
        erase(it);
        ++over_limit_;
    }
    if (kept) births_.push_front(*kept);
    return freed;
}

std::optional<Instant> Reassembly::next_expiry() const {
    for (const Birth& birth : births_) {
        auto it = entries_.find(birth.frame_id);
        // Being const, this steps over leftover records without removing them.
        if (it != entries_.end() && it->second.serial == birth.serial) return birth.created + REASSEMBLY_TIME_LIMIT;
    }
    return std::nullopt;
}

void Reassembly::remove(std::uint32_t frame_id) {
    auto it = entries_.find(frame_id);
    if (it != entries_.end()) erase(it);
}

void Reassembly::clear() {
    entries_.clear();
    births_.clear();
    // The serial counter is not reset, so serials stay unique across a clear.
    buffered_ = 0;
}

ReassemblyOutcome Reassembly::accept_fragment(const wire::FragmentMeta& meta, ByteView piece, Instant now,
                                              std::uint64_t remaining) {
    // Runs before the lookup, so a late fragment cannot join an entry past its time limit under
    // the same id.
    expire(now);
    if (meta.count > wire::FRAGMENT_COUNT_LIMIT || meta.total > FRAME_LIMIT) {
        ++malformed_;
        return ReassemblyOutcome::dropped(ReassemblyReason::Malformed);
    }

    auto it = entries_.find(meta.frame_id);
    if (it == entries_.end()) {
        const std::uint64_t serial = next_serial_++;
        it = entries_.emplace(meta.frame_id, Entry{{}, meta.count, meta.total, 0, now, serial}).first;
        births_.push_back({now, meta.frame_id, serial});
    }
    Entry& entry = it->second;
    // The first fragment to arrive, whatever its index, fixed count and total; one that disagrees
    // discards the whole entry.
    if (entry.count != meta.count || entry.total != meta.total) {
        erase(it);
        ++malformed_;
        return ReassemblyOutcome::dropped(ReassemblyReason::Malformed);
    }

    auto slot = std::lower_bound(entry.pieces.begin(), entry.pieces.end(), meta.index,
                                 [](const HeldPiece& p, std::uint16_t index) { return p.index < index; });
    const bool duplicate = slot != entry.pieces.end() && slot->index == meta.index;
    // The copy that came first stays, and no byte is counted twice.
    if (meta.index >= entry.count || duplicate) return ReassemblyOutcome::incomplete();

    // The engine-wide figure already counts this member's own bytes, so what
    // an eviction frees is free there too. Dropping other entries leaves
    // `it`, `entry` and `slot` as they were.
    std::uint32_t evicted = 0;
    const auto with_evicted = [&](ReassemblyOutcome outcome) {
        outcome.evicted = evicted;
        return outcome;
    };
    const auto fits = [&] {
        const std::uint64_t after = buffered_ + piece.size();
        return after <= MEMBER_BYTE_LIMIT && after <= remaining;
    };
    // Only when dropping every other entry would make room: a piece refused
    // all the same must not take other frames with it.
    const std::uint64_t alone = entry.bytes + piece.size();
    // With 262,000 bytes held, an 894-byte piece would reach 262,894, above the member limit of
    // 262,144; evicting an entry of 894 bytes brings that to 262,000.
    const bool room_to_make = alone <= MEMBER_BYTE_LIMIT && alone <= remaining + (buffered_ - entry.bytes);
    while (room_to_make && !fits()) {
        const auto freed = evict_oldest_but(meta.frame_id);
        if (!freed) break;
        // The caller updates its gauge only after this call returns, so the local figure has to
        // follow the evictions.
        remaining += *freed;
        ++evicted;
    }
    if (!fits()) {
        // The frame cannot complete without this piece, so what it already holds is released too.
        erase(it);
        ++over_limit_;
        return with_evicted(ReassemblyOutcome::dropped(ReassemblyReason::OverLimit));
    }

    entry.pieces.insert(slot, HeldPiece{meta.index, Bytes(piece.begin(), piece.end())});
    entry.bytes += piece.size();
    buffered_ += piece.size();
    // Indexes are unique and below count, so reaching count means none is missing.
    if (entry.pieces.size() < entry.count) return with_evicted(ReassemblyOutcome::incomplete());

    Bytes frame;
    frame.reserve(entry.total);
    for (const HeldPiece& p : entry.pieces) frame.insert(frame.end(), p.bytes.begin(), p.bytes.end());
    // Taken before the erase, which destroys the entry that `entry` refers to.
    const bool whole = frame.size() == entry.total;
    erase(it);
    if (!whole) {
        ++malformed_;
        return with_evicted(ReassemblyOutcome::dropped(ReassemblyReason::Malformed));
    }
    ++completed_;
    return with_evicted(ReassemblyOutcome::complete(std::move(frame)));
}

}  // namespace korvitane::fragment
