#include "engine/src/fragment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/tests/support/heap.hpp"

namespace fragment = korvitane::fragment;
namespace wire = korvitane::wire;
using korvitane::Bytes;
using korvitane::ByteView;
using korvitane::Instant;
using korvitane::test::heap_in_use;
using fragment::Reassembly;
using fragment::ReassemblyOutcome;
using fragment::ReassemblyReason;
using Kind = ReassemblyOutcome::Kind;
using std::chrono::milliseconds;

namespace {

// Tests add milliseconds to this fixed instant, so no result depends on the real clock.
const Instant T0 = Instant{} + std::chrono::hours(1);
// The whole engine budget, passed wherever only a member's own limits should decide.
constexpr std::uint64_t PLENTY = fragment::ENGINE_BYTE_BUDGET;

Bytes ethernet_frame(std::size_t len) {
    Bytes f(len);
    // Multiplying by 7 alone would repeat every 256 bytes; the slow i / 251 term shifts the
    // pattern, so byte 0 is 0 but byte 256 is 1. A piece joined at the wrong offset therefore
    // shows up in the comparison.
    for (std::size_t i = 0; i < len; ++i) f[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return f;
}

}  // namespace

TEST(SplitFrame, CutsAtTheLengthsThePathBudgetGives) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> pieces;
    };
    // Each piece but the last is full, and the count rounds up: 1,789 bytes need 894 + 894 + 1.
    // Exact multiples such as 894 and 1,788 must not gain an empty piece at the end.
    const Case cases[] = {
        {907, {894, 13}},
        {1518, {894, 624}},
        {1788, {894, 894}},
        {1789, {894, 894, 1}},
        {894, {894}},
        {1, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes frame = ethernet_frame(c.length);
        const auto n = fragment::piece_count(c.length);
        // The count comes from piece_count and is passed on to split_frame, so the two must agree
        // on how many pieces a length gives.
        ASSERT_EQ(n, c.pieces.size());
        const auto pieces = fragment::split_frame(frame, fragment::PIECE_SIZE, 77, n, c.length);
        ASSERT_EQ(pieces.size(), c.pieces.size());
        std::size_t offset = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].meta, (wire::FragmentMeta{77, static_cast<std::uint16_t>(i), n,
                                                          static_cast<std::uint32_t>(c.length)}));
            ASSERT_EQ(pieces[i].bytes.size(), c.pieces[i]);
            // Equal addresses show that nothing was copied, so the frame must outlive its pieces.
            EXPECT_EQ(pieces[i].bytes.data(), frame.data() + offset) << "pieces borrow from the frame";
            offset += c.pieces[i];
        }
    }
    // Sealed, a full piece fills the direct path's 1,000-byte datagram, and so
    // does the longest frame that travels whole.
    constexpr std::size_t TAG = 16;
    EXPECT_EQ(wire::HEADER_LEN + wire::ROUTING_LEN + wire::FRAGMENT_META_LEN + fragment::PIECE_SIZE + TAG, 1000u);
    // A whole frame carries no fragment header, so the longest one is longer than a full piece by
    // exactly FRAGMENT_META_LEN. WHOLE_FRAME_LIMIT itself is the first length that no longer
    // travels whole.
    EXPECT_EQ(wire::HEADER_LEN + wire::ROUTING_LEN + (fragment::WHOLE_FRAME_LIMIT - 1) + TAG, 1000u);
}

TEST(SplitFrame, ACountBeyondTheFrameGivesEmptyPiecesNotOverreads) {
    const Bytes frame = ethernet_frame(900);
    // 900 bytes need only two pieces, 894 and 6. Pieces 2 and 3 would start at 1,788 and 2,682,
    // past the end of the frame, so they must come out empty.
    const auto pieces = fragment::split_frame(frame, fragment::PIECE_SIZE, 1, 4, 900);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[1].bytes.size(), 6u);
    EXPECT_TRUE(pieces[2].bytes.empty());
    EXPECT_TRUE(pieces[3].bytes.empty());
}

TEST(FrameIds, SkipZeroAndBudgetSaturates) {
    EXPECT_EQ(fragment::next_frame_id(1), 2u);
    EXPECT_EQ(fragment::next_frame_id(4'294'967'294u), 4'294'967'295u);
    // After the largest 32-bit value the ids go on at 1, since 0 is skipped.
    EXPECT_EQ(fragment::next_frame_id(4'294'967'295u), 1u);
    EXPECT_EQ(fragment::remaining_budget(0), 8'388'608u);
    EXPECT_EQ(fragment::remaining_budget(8'388'000), 608u);
    EXPECT_EQ(fragment::remaining_budget(8'388'608), 0u);
    // More is in use than the budget allows. A plain unsigned subtraction would wrap to a huge
    // remainder, so the result has to stop at 0.
    EXPECT_EQ(fragment::remaining_budget(9'000'000), 0u);
}

TEST(Reassembly, JoinsPiecesInAnyOrder) {
    // Small piece sizes give many pieces: 1,518 bytes in hundreds make sixteen, the last of 18
    // bytes, and 14 bytes in ones make fourteen.
    const std::pair<std::size_t, std::size_t> cuts[] = {{907, fragment::PIECE_SIZE}, {1518, fragment::PIECE_SIZE},
                                                        {1518, 100}, {14, 1}};
    for (auto [length, piece_size] : cuts) {
        for (bool reverse : {false, true}) {
            SCOPED_TRACE(testing::Message() << length << " in pieces of " << piece_size
                                            << (reverse ? " reversed" : " in order"));
            const Bytes frame = ethernet_frame(length);
            auto pieces = fragment::split_frame(frame, piece_size, 5, fragment::piece_count(length, piece_size),
                                                static_cast<std::uint32_t>(length));
            // Reversed, the short last piece comes first, so neither arrival order nor the first
            // length seen can tell where a piece belongs.
            if (reverse) std::reverse(pieces.begin(), pieces.end());
            Reassembly r;
            // Holds back the final piece, so that each call in the loop must answer incomplete.
            for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
                EXPECT_EQ(r.accept_fragment(pieces[i].meta, pieces[i].bytes, T0, PLENTY).kind, Kind::Incomplete);
                // The same piece again changes and counts nothing.
                EXPECT_EQ(r.accept_fragment(pieces[i].meta, pieces[i].bytes, T0, PLENTY).kind, Kind::Incomplete);
            }
            auto last = r.accept_fragment(pieces.back().meta, pieces.back().bytes, T0, PLENTY);
            ASSERT_EQ(last.kind, Kind::Complete);
            EXPECT_EQ(last.frame, frame);
            // Completing a frame must also release its bytes and its entry.
            EXPECT_EQ(r.buffered(), 0u);
            EXPECT_EQ(r.entries(), 0u);
            EXPECT_EQ(r.completed(), 1u);
            // The counters are unsigned, so a sum of 0 means that each one is 0.
            EXPECT_EQ(r.malformed() + r.over_limit() + r.expired(), 0u);
        }
    }
}

namespace {

// One call to accept_fragment and the answer wanted. The length is that of the piece handed in and
// may disagree with the announced total, which is how malformed frames are staged.
struct Step {
    std::uint32_t frame_id;
    std::uint16_t index;
    std::uint16_t count;
    std::uint32_t total;
    std::size_t length;  // of the piece
    int at_ms;
    // The engine budget passed with this call. It may change from step to step within a scenario.
    std::uint64_t remaining;
    Kind kind;
    // Compared only when the step expects a drop; elsewhere the default has no effect.
    ReassemblyReason reason = ReassemblyReason::Malformed;  // when dropped
};

// The braces in the scenarios follow this order, so {0, 1, 0, 0, 13, 1} means one expired frame,
// 13 bytes held and one entry.
struct Tallies {
    std::uint64_t completed, expired, malformed, over_limit, buffered;
    std::size_t entries;
};

struct Scenario {
    std::string name;
    std::vector<Step> steps;
    Tallies after;
};

}  // namespace

TEST(Reassembly, OutcomesAndTallies) {
    constexpr auto IN = Kind::Incomplete;
    constexpr auto OK = Kind::Complete;
    constexpr auto DROP = Kind::Dropped;
    constexpr auto MAL = ReassemblyReason::Malformed;
    constexpr auto OVER = ReassemblyReason::OverLimit;
    const Scenario scenarios[] = {
        {"second piece at 249 ms still completes",
         {{1, 0, 2, 907, 894, 0, PLENTY, IN}, {1, 1, 2, 907, 13, 249, PLENTY, OK}},
         {1, 0, 0, 0, 0, 0}},
        {"second piece at 250 ms finds the entry gone and starts one that cannot complete",
         {{1, 0, 2, 907, 894, 0, PLENTY, IN}, {1, 1, 2, 907, 13, 250, PLENTY, IN}},
         {0, 1, 0, 0, 13, 1}},
        {"the new entry expires in turn",
         {{1, 0, 2, 907, 894, 0, PLENTY, IN}, {1, 1, 2, 907, 13, 250, PLENTY, IN}, {9, 0, 2, 907, 1, 500, PLENTY, IN}},
         {0, 2, 0, 0, 1, 1}},
        {"count 3 for an id under assembly with count 2",
         {{1, 0, 2, 907, 894, 0, PLENTY, IN}, {1, 1, 3, 907, 13, 1, PLENTY, DROP, MAL}},
         {0, 0, 1, 0, 0, 0}},
        {"another total for an id under assembly",
         {{1, 0, 2, 907, 894, 0, PLENTY, IN}, {1, 1, 2, 908, 13, 1, PLENTY, DROP, MAL}},
         {0, 0, 1, 0, 0, 0}},
        {"count over the limit", {{1, 0, 1025, 907, 10, 0, PLENTY, DROP, MAL}}, {0, 0, 1, 0, 0, 0}},
        {"total over the frame limit", {{1, 0, 2, 1519, 10, 0, PLENTY, DROP, MAL}}, {0, 0, 1, 0, 0, 0}},
        {"count 1024 and total 1518 are accepted", {{1, 0, 1024, 1518, 10, 0, PLENTY, IN}}, {0, 0, 0, 0, 10, 1}},
        {"an index outside the count is ignored but leaves its entry",
         {{1, 2, 2, 907, 10, 0, PLENTY, IN}},
         {0, 0, 0, 0, 0, 1}},
        {"pieces that do not add up to the total",
         {{1, 0, 2, 1000, 894, 0, PLENTY, IN}, {1, 1, 2, 1000, 13, 1, PLENTY, DROP, MAL}},
         {0, 0, 1, 0, 0, 0}},
        {"a single piece of the whole total", {{4, 0, 1, 20, 20, 0, PLENTY, OK}}, {1, 0, 0, 0, 0, 0}},
        {"nothing left of the engine budget",
         {{1, 0, 2, 907, 894, 0, 0, DROP, OVER}, {2, 0, 2, 907, 1, 0, 0, DROP, OVER}},
         {0, 0, 0, 2, 0, 0}},
        {"the engine budget counts this member's own bytes, and an older entry gives way",
         {{1, 0, 2, 1400, 894, 0, PLENTY, IN},
          {2, 0, 2, 1400, 500, 0, 1400, IN},
          {1, 1, 2, 1400, 506, 0, 1400, OK}},
         {1, 0, 0, 1, 0, 0}},
        {"the member's own entries are not enough to free the engine budget: they stay and complete",
         {{1, 0, 2, 1400, 300, 0, PLENTY, IN},
          {2, 0, 2, 1400, 894, 0, 500, DROP, OVER},
          {1, 1, 2, 1400, 1100, 0, PLENTY, OK}},
         {1, 0, 0, 1, 0, 0}},
        {"exactly the engine budget fits",
         {{1, 0, 2, 1400, 894, 0, PLENTY, IN}, {1, 1, 2, 1400, 506, 0, 1400, OK}},
         {1, 0, 0, 0, 0, 0}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        Reassembly r;
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            const Step& st = s.steps[i];
            const Bytes piece(st.length, static_cast<std::uint8_t>(i));
            auto got = r.accept_fragment({st.frame_id, st.index, st.count, st.total}, piece,
                                         T0 + milliseconds(st.at_ms), st.remaining);
            EXPECT_EQ(got.kind, st.kind) << "step " << i;
            if (st.kind == DROP) {
                EXPECT_EQ(got.reason, st.reason) << "step " << i;
            }
        }
        EXPECT_EQ(r.completed(), s.after.completed);
        EXPECT_EQ(r.expired(), s.after.expired);
        EXPECT_EQ(r.malformed(), s.after.malformed);
        EXPECT_EQ(r.over_limit(), s.after.over_limit);
        EXPECT_EQ(r.buffered(), s.after.buffered);
        EXPECT_EQ(r.entries(), s.after.entries);
    }
}

TEST(Reassembly, MemberByteLimit) {
    // 292 first pieces of 894 bytes and one of 652: 261,700 bytes held, as
    // pieces whose partners were lost leave them.
    const auto fill = [](Reassembly& r) {
        for (std::uint32_t id = 1; id <= 292; ++id)
            ASSERT_EQ(r.accept_fragment({id, 0, 2, 1518}, Bytes(894, 1), T0 + milliseconds(id / 2), PLENTY).kind,
                      Kind::Incomplete);
        ASSERT_EQ(r.accept_fragment({293, 0, 2, 1518}, Bytes(652, 1), T0 + milliseconds(150), PLENTY).kind,
                  Kind::Incomplete);
        ASSERT_EQ(r.buffered(), 261'700u);
    };
    const auto at = T0 + milliseconds(200);
    {
        SCOPED_TRACE("a new frame takes the room of the oldest entry, and completes");
        Reassembly r;
        fill(r);
        auto got = r.accept_fragment({500, 0, 2, 1518}, Bytes(894, 2), at, PLENTY);
        EXPECT_EQ(got.kind, Kind::Incomplete);
        EXPECT_EQ(got.evicted, 1u);
        EXPECT_EQ(r.over_limit(), 1u);
        EXPECT_EQ(r.buffered(), 261'700u);
        got = r.accept_fragment({500, 1, 2, 1518}, Bytes(624, 2), at, PLENTY);
        ASSERT_EQ(got.kind, Kind::Complete);
        EXPECT_EQ(got.frame.size(), 1518u);
        EXPECT_EQ(got.evicted, 1u);
        EXPECT_EQ(r.over_limit(), 2u);
        EXPECT_EQ(r.buffered(), 261'700u - 894u - 894u);  // frames 1 and 2 gone, 500 delivered
        // The oldest went first: frame 1's partner now starts an entry of its own.
        EXPECT_EQ(r.accept_fragment({1, 1, 2, 1518}, Bytes(624, 3), at, PLENTY).kind, Kind::Incomplete);
        EXPECT_EQ(r.accept_fragment({293, 1, 2, 1518}, Bytes(866, 3), at, PLENTY).kind, Kind::Complete);
    }
    {
        SCOPED_TRACE("the piece's own entry is kept though it is the oldest");
        Reassembly r;
        fill(r);
        auto got = r.accept_fragment({1, 1, 2, 1518}, Bytes(624, 2), at, PLENTY);
        ASSERT_EQ(got.kind, Kind::Complete);
        EXPECT_EQ(got.evicted, 1u);
        EXPECT_EQ(r.entries(), 291u);
        EXPECT_EQ(r.buffered(), 261'700u - 894u - 894u);
    }
    {
        SCOPED_TRACE("up to the limit exactly, nothing gives way");
        Reassembly r;
        fill(r);
        auto got = r.accept_fragment({500, 0, 2, 1518}, Bytes(444, 2), at, PLENTY);
        EXPECT_EQ(got.kind, Kind::Incomplete);
        EXPECT_EQ(got.evicted, 0u);
        EXPECT_EQ(r.buffered(), 262'144u);
        EXPECT_EQ(r.over_limit(), 0u);
    }
    {
        SCOPED_TRACE("a frame whose pieces alone pass the limit loses only itself");
        Reassembly r;
        std::uint32_t evicted = 0;
        ReassemblyOutcome got;
        for (std::uint16_t i = 0; i < 294; ++i) {
            got = r.accept_fragment({9, i, 1000, 1518}, Bytes(894, 4), at, PLENTY);
            evicted += got.evicted;
        }
        EXPECT_EQ(got.kind, Kind::Dropped);
        EXPECT_EQ(got.reason, ReassemblyReason::OverLimit);
        EXPECT_EQ(evicted, 0u);
        EXPECT_EQ(r.buffered(), 0u);
        EXPECT_EQ(r.entries(), 0u);
    }
}

TEST(Reassembly, ExpireRemoveAndClear) {
    Reassembly r;
    r.accept_fragment({1, 0, 2, 1518}, Bytes(100, 1), T0, PLENTY);
    r.accept_fragment({2, 0, 2, 1518}, Bytes(200, 1), T0 + milliseconds(100), PLENTY);
    r.accept_fragment({3, 0, 2, 1518}, Bytes(300, 1), T0 + milliseconds(200), PLENTY);
    EXPECT_EQ(r.expire(T0 + milliseconds(249)), 0u);
    // At 350 ms the three entries are 350, 250 and 150 ms old, so the first two go. The call
    // returns how many it removed, while expired() keeps the running total.
    EXPECT_EQ(r.expire(T0 + milliseconds(350)), 2u);
    EXPECT_EQ(r.buffered(), 300u);
    EXPECT_EQ(r.expired(), 2u);

    // Removing an entry by hand releases its bytes but does not count as an expiry; the final
    // total of 5 below leaves it out.
    r.remove(3);
    r.remove(42);  // unknown: nothing happens
    EXPECT_EQ(r.buffered(), 0u);
    EXPECT_EQ(r.entries(), 0u);

    // An id reused after its entry went is a new entry with its own age.
    r.accept_fragment({3, 0, 2, 1518}, Bytes(10, 1), T0 + milliseconds(400), PLENTY);
    // Started at 400 ms, the entry is 249 ms old here and reaches 250 ms at the next call.
    EXPECT_EQ(r.expire(T0 + milliseconds(649)), 0u);
    EXPECT_EQ(r.entries(), 1u);
    EXPECT_EQ(r.expire(T0 + milliseconds(650)), 1u);

    // An entry removed and made again while older ones still wait ages from
    // its new start, not the old one.
    r.accept_fragment({5, 0, 2, 1518}, Bytes(10, 1), T0 + milliseconds(700), PLENTY);
    r.accept_fragment({6, 0, 2, 1518}, Bytes(10, 1), T0 + milliseconds(800), PLENTY);
    r.remove(6);
    r.accept_fragment({6, 0, 2, 1518}, Bytes(10, 1), T0 + milliseconds(900), PLENTY);
    // Frame 5 is 350 ms old and goes. Frame 6 counts from 900 ms and is only 150 ms old; from its
    // first start at 800 ms it would have been 250 and gone as well.
    EXPECT_EQ(r.expire(T0 + milliseconds(1050)), 1u);
    EXPECT_EQ(r.entries(), 1u);
    EXPECT_EQ(r.expire(T0 + milliseconds(1150)), 1u);

    r.accept_fragment({4, 0, 2, 1518}, Bytes(10, 1), T0 + milliseconds(1200), PLENTY);
    r.clear();
    EXPECT_EQ(r.buffered(), 0u);
    EXPECT_EQ(r.entries(), 0u);
    // Two expired at 350 ms and one each at 650, 1,050 and 1,150 ms. The entry that clear()
    // dropped is not among them.
    EXPECT_EQ(r.expired(), 5u) << "clearing keeps the tallies";
    EXPECT_EQ(r.expire(T0 + milliseconds(9000)), 0u);
}

// A member may announce up to 1,024 pieces per frame; what we hold for it must
// follow what it sent, not what it announced.
TEST(Reassembly, AHugeAnnouncedCountCostsOnlyWhatCame) {
    constexpr std::uint32_t FRAMES = 2000;
    constexpr std::size_t PIECE = 8;
    Reassembly r;
    // The pieces are allocated before the first heap reading, so their own memory is not charged
    // to the reassembly.
    std::vector<Bytes> pieces(FRAMES, Bytes(PIECE, 0x5A));
    const std::size_t before = heap_in_use();
    // The index sent is the last of the 1,024 announced, so storage that grows up to the highest
    // index would be caught as well as storage sized by the count.
    for (std::uint32_t id = 1; id <= FRAMES; ++id)
        ASSERT_EQ(r.accept_fragment({id, 1023, 1024, 1518}, pieces[id - 1], T0, PLENTY).kind, Kind::Incomplete);
    const std::size_t used = heap_in_use() - before;
    // 2,000 pieces of 8 bytes make 16,000 bytes, far below the member limit, so none is refused.
    EXPECT_EQ(r.buffered(), FRAMES * PIECE);
    // A slot per announced piece would be well over 16 kB per frame.
    EXPECT_LT(used, FRAMES * 512u) << used << " bytes for " << FRAMES << " frames of one small piece";
}
