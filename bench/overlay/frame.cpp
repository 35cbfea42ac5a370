// Cutting a full Ethernet frame into its pieces and joining them again, beside
// the baseline of copying the frame's bytes twice (what reassembly must copy);
// and the checksum repair of a full TCP frame, beside the baseline of one
// Internet checksum over the same packet (the one pass the repair must make).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/src/fragment.hpp"
#include "engine/src/l2/l2.hpp"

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

// Ethernet, IPv4 and TCP headers and a payload filling 1,518 bytes.
Bytes full_tcp_frame() {
    Bytes f = full_frame();
    f[12] = 0x08, f[13] = 0x00;
    const std::size_t ip = 14, total = FULL_FRAME - ip;
    f[ip] = 0x45;
    f[ip + 2] = static_cast<std::uint8_t>(total >> 8);
    f[ip + 3] = static_cast<std::uint8_t>(total);
    f[ip + 6] = 0x40, f[ip + 7] = 0x00;  // don't fragment
    f[ip + 9] = 6;
    f[ip + 32] = 0x50;  // TCP data offset: 20 bytes
    return f;
}

void BM_InternetChecksum1504(benchmark::State& state) {
    const Bytes frame = full_tcp_frame();
    const korvitane::ByteView packet = korvitane::ByteView(frame).subspan(14);
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.data());
        benchmark::DoNotOptimize(korvitane::l2::internet_checksum(packet));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_InternetChecksum1504);

void BM_RepairChecksums1518(benchmark::State& state) {
    Bytes frame = full_tcp_frame();
    if (korvitane::l2::repair_checksums(frame) == korvitane::l2::ChecksumRepair::None) {
        std::fprintf(stderr, "the benchmark frame was not looked into\n");
        std::abort();
    }
    for (auto _ : state) {
        frame[14 + 20 + 16] ^= 1;  // a wrong TCP checksum each time
        benchmark::DoNotOptimize(korvitane::l2::repair_checksums(frame));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FULL_FRAME));
}
BENCHMARK(BM_RepairChecksums1518);

}  // namespace
