// Frames reach the check tool's memory device from the peer: any bytes must be
// taken, and an echo must only ever match a probe that was sent.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "netcheck/src/probe.hpp"

namespace netcheck = korvitane::netcheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto state = std::make_shared<netcheck::ProbeState>(korvitane::MacAddress{2, 'K', 'V', 'N', 'C', 1});
    for (std::uint64_t sequence = 0; sequence < 4; ++sequence) state->sent_at[sequence] = korvitane::Clock::now();
    netcheck::MemoryDevice device(state, state->local_mac);
    const korvitane::ByteView frame(data, size);
    if (!device.inject(frame)) __builtin_trap();
    if (!device.inject(frame)) __builtin_trap();
    std::size_t echoes = 0;
    for (const auto& event : state->events) echoes += std::holds_alternative<netcheck::EchoArrived>(event);
    if (echoes > 1 || state->sent_at.size() + echoes != 4) __builtin_trap();
    return 0;
}
