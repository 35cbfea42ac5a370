// A record file is read at every start, whatever an earlier run, a crash or
// a person left in it: any bytes must read or fail cleanly, and a record that
// reads must write out and read back as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "networkd/src/state.hpp"

namespace state = korvitane::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto state = state::InstalledState::from_json(bytes);
    if (!state) return 0;
    auto again = state::InstalledState::from_json(state->to_json());
    if (!again || !(*again == *state)) __builtin_trap();
    return 0;
}
