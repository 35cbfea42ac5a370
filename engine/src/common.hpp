// Small vocabulary shared by every part of the overlay: byte buffers, monotonic
// instants with saturating differences, and the broken-invariant stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace korvitane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// Differences of instants never go negative: an earlier "later" gives zero.
inline Duration saturating_since(Instant later, Instant earlier) {
    return later > earlier ? later - earlier : Duration::zero();
}

// A broken invariant stops the process with a message naming the expectation.
[[noreturn]] inline void invariant_failed(std::string_view expectation) {
    std::fprintf(stderr, "broken invariant: %.*s\n", static_cast<int>(expectation.size()),
                 expectation.data());
    std::fflush(stderr);
    std::abort();
}

inline void expect_invariant(bool holds, std::string_view expectation) {
    if (!holds) invariant_failed(expectation);
}

}  // namespace korvitane
