// Fragments come from members and only their seal is trusted, not their
// metadata. The input is read as a run of fragments (12 bytes of metadata, a
// length byte, a time step byte, then the piece); whatever they announce, the
// reassembler must keep its books: held bytes within the limits, equal to
// what its entries hold, and every completed frame exactly its total long.
#include <cstddef>
#include <cstdint>

#include "engine/src/fragment.hpp"

namespace fragment = korvitane::fragment;
namespace wire = korvitane::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvitane::ByteView in(data, size);
    fragment::Reassembly r;
    korvitane::Instant now{};
    // A small engine-wide budget lets the fuzzer reach that limit too.
    const std::uint64_t engine_budget = size > 0 ? std::uint64_t{data[0]} * 64 : 0;
    while (in.size() >= wire::FRAGMENT_META_LEN + 2) {
        const std::uint8_t* p = in.data();
        const wire::FragmentMeta meta{
            static_cast<std::uint32_t>(p[0] & 0x07),  // few ids, so that pieces meet
            static_cast<std::uint16_t>((p[4] << 8) | p[5]), static_cast<std::uint16_t>((p[6] << 8) | p[7]),
            (std::uint32_t{p[8]} << 24) | (std::uint32_t{p[9]} << 16) | (std::uint32_t{p[10]} << 8) | p[11]};
        const std::size_t length = p[12] * 8;
        now += std::chrono::milliseconds(p[13]);
        in = in.subspan(wire::FRAGMENT_META_LEN + 2);
        const auto piece = in.subspan(0, std::min(length, in.size()));
        in = in.subspan(piece.size());

        const std::uint64_t held = r.buffered();
        const std::uint64_t remaining = held >= engine_budget ? 0 : engine_budget - held;
        auto out = r.accept_fragment(meta, piece, now, remaining);
        if (out.kind == fragment::ReassemblyOutcome::Kind::Complete && out.frame.size() != meta.total)
            __builtin_trap();
        if (r.buffered() > fragment::MEMBER_BYTE_LIMIT) __builtin_trap();
        if (r.buffered() > held + piece.size()) __builtin_trap();
    }
    r.expire(now + fragment::REASSEMBLY_TIME_LIMIT);
    if (r.buffered() != 0 || r.entries() != 0) __builtin_trap();
    return 0;
}
