// One Ethernet frame from one engine's device to the other engine's device:
// capture, seal, queue, flush through the in-memory path, receive, open,
// replay check, reassembly when fragmented, inject. BM_RawAead in noise.cpp
// (one seal and one open) is the baseline of the same run.
//
// The counting operator new below counts for the whole program; each
// benchmark reports the allocations of its own timed loop per frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "engine/src/engine.hpp"
#include "engine/tests/support/engine_room.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Both halves of the pair below use malloc and free; GCC cannot see that
// through the replaced global operators once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace korvitane;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
        std::abort();
    }
}

// Hands out the same frame whenever the loop arms it and only counts what
// arrives, so the device costs what the interface makes it cost: the copy
// that take_frame returns.
class BenchDevice final : public Device {
public:
    BenchDevice(MacAddress mac, Bytes frame) : mac_(mac), frame_(std::move(frame)) {}
    MacAddress mac() const override { return mac_; }
    std::optional<Bytes> take_frame() override {
        if (!armed_) return std::nullopt;
        armed_ = false;
        return frame_;
    }
    std::expected<void, l2::L2FrameError> inject(ByteView frame) override {
        ++injected_;
        injected_bytes_ += frame.size();
        return {};
    }
    void arm() { armed_ = true; }
    std::uint64_t injected() const { return injected_; }

private:
    MacAddress mac_;
    Bytes frame_;
    bool armed_ = false;
    std::uint64_t injected_ = 0;
    std::uint64_t injected_bytes_ = 0;
};

void BM_EngineRoundTrip(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const test::RoomSettings settings;
    const auto one = test::make_identity(1);
    const auto two = test::make_identity(2);
    const Bytes frame = test::tagged_frame(two.mac, one.mac, size, 7);

    auto device_one = std::make_unique<BenchDevice>(one.mac, frame);
    auto device_two = std::make_unique<BenchDevice>(two.mac, frame);
    BenchDevice& sender = *device_one;
    BenchDevice& receiver = *device_two;
    const PeerConfig peer_two[] = {test::peer_config(two)};
    const PeerConfig peer_one[] = {test::peer_config(one)};
    auto a = Engine::create(test::engine_config(one, settings), std::move(device_one), peer_two);
    auto b = Engine::create(test::engine_config(two, settings), std::move(device_two), peer_one);
    check(a && b, "engines");

    test::ManualClock clock;
    test::MemoryNetwork network(&clock);
    Path& path_one = network.path(1);
    Path& path_two = network.path(2);
    auto round = [&](Instant now) {
        a->capture_local(now);
        check(a->pump(now, path_one).has_value(), "pump one");
        b->capture_local(now);
        check(b->pump(now, path_two).has_value(), "pump two");
    };
    for (int i = 0; i < 10 && !(a->is_ready() && b->is_ready()); ++i) round(clock.advance(std::chrono::milliseconds(1)));
    check(a->is_ready() && b->is_ready(), "handshake");

    // One reading of the clock for the whole loop keeps keepalives and ages out of it.
    const Instant now = clock.now();
    const std::uint64_t allocations_before = allocations.load();
    for (auto _ : state) {
        sender.arm();
        a->capture_local(now);
        if (!a->pump(now, path_one) || !b->pump(now, path_two)) {
            state.SkipWithError("pump failed");
            break;
        }
    }
    const std::uint64_t allocated = allocations.load() - allocations_before;
    if (receiver.injected() != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a frame did not arrive");
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(allocated), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EngineRoundTrip)->Arg(100)->Arg(1200);

// What the round trip cannot do without: one seal and one open per datagram
// the frame travels in (a frame of 907 bytes or more is cut in two), each of
// routing block, fragment metadata when cut, and piece.
void BM_EngineCryptoFloor(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const test::RoomSettings settings;
    const auto one = test::make_identity(1);
    const auto two = test::make_identity(2);
    auto sender = engine::start_handshake(test::engine_config(one, settings), test::peer_config(two));
    auto receiver = engine::start_handshake(test::engine_config(two, settings), test::peer_config(one));
    check(sender && receiver, "sessions");
    auto first = sender->write_handshake();
    check(first && *first && receiver->read_handshake(**first), "message 1");
    auto second = receiver->write_handshake();
    check(second && *second && sender->read_handshake(**second).value_or(false), "message 2");

    std::vector<std::size_t> plaintexts;
    if (size < fragment::WHOLE_FRAME_LIMIT) {
        plaintexts.push_back(wire::ROUTING_LEN + size);
    } else {
        for (std::size_t at = 0; at < size; at += fragment::PIECE_SIZE) {
            plaintexts.push_back(wire::ROUTING_LEN + wire::FRAGMENT_META_LEN + std::min(fragment::PIECE_SIZE, size - at));
        }
    }
    const Bytes plain(wire::FRAME_BUDGET, 0x5a);
    Bytes sealed(wire::FRAME_BUDGET), opened(wire::FRAME_BUDGET);
    for (auto _ : state) {
        for (std::size_t length : plaintexts) {
            const ByteView input(plain.data(), length);
            const std::span<std::uint8_t> output(sealed.data(), length + session::TAG_LEN);
            auto nonce = sender->seal_into(input, output);
            if (!nonce || !receiver->open_into(*nonce, output, opened)) {
                state.SkipWithError("seal or open failed");
                return;
            }
        }
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EngineCryptoFloor)->Arg(100)->Arg(1200);

}  // namespace
