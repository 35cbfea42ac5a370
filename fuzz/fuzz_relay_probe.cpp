// Datagrams from the relay are unwrapped when they carry a probe word: any
// bytes must be taken, and what comes out must be a probe word that wraps
// into a frame giving the same word back.
#include <cstddef>
#include <cstdint>

#include "relay/src/client.hpp"

namespace relay = korvitane::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto word = relay::probe_in_envelope(korvitane::ByteView(data, size));
    if (!word) return 0;
    const auto again = relay::probe_envelope(*word, 1, 2, 3);
    if (!again || relay::probe_in_envelope(*again) != word) __builtin_trap();
    return 0;
}
