// Cutting a full Ethernet frame into its pieces and joining them again, beside
// the baseline of copying the frame's bytes twice (what reassembly must copy).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/src/fragment.hpp"

namespace {

using korvitane::Bytes;
namespace fragment = korvitane::fragment;

constexpr std::size_t FULL_FRAME = 1518;

Bytes full_frame() {
    Bytes f(FULL_FRAME);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 13);
    return f;
}

void BM_CopyFrameTwice1518(benchmark::State& state) {
    const Bytes frame = full_frame();
    Bytes held(FULL_FRAME), joined(FULL_FRAME);
    for (auto _ : state) {
        std::memcpy(held.data(), frame.data(), FULL_FRAME);
        benchmark::ClobberMemory();
        std::memcpy(joined.data(), held.data(), FULL_FRAME);
        benchmark::DoNotOptimize(joined.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FULL_FRAME));
}
BENCHMARK(BM_CopyFrameTwice1518);

void BM_FragmentReassemble1518(benchmark::State& state) {
    const Bytes frame = full_frame();
    fragment::Reassembly reassembly;
    const auto now = korvitane::Clock::now();
    const auto count = fragment::piece_count(FULL_FRAME);
    std::uint32_t id = 1;
    for (auto _ : state) {
        const auto pieces = fragment::split_frame(frame, fragment::PIECE_SIZE, id, count, FULL_FRAME);
        id = fragment::next_frame_id(id);
        fragment::ReassemblyOutcome out;
        for (const auto& piece : pieces)
            out = reassembly.accept_fragment(piece.meta, piece.bytes, now, fragment::ENGINE_BYTE_BUDGET);
        if (out.kind != fragment::ReassemblyOutcome::Kind::Complete || out.frame.size() != FULL_FRAME) {
            std::fprintf(stderr, "the frame did not reassemble\n");
            std::abort();
        }
        benchmark::DoNotOptimize(out.frame.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FULL_FRAME));
}
BENCHMARK(BM_FragmentReassemble1518);

}  // namespace
