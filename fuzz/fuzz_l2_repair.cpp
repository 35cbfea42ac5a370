// Captured frames are whatever the local programs wrote to the adapter. The
// repair must take any bytes, change nothing when it reports nothing, touch
// only the two checksum fields, and find nothing more to do on a second pass.
#include <cstddef>
#include <cstdint>

#include "engine/src/common.hpp"
#include "engine/src/l2/l2.hpp"

namespace l2 = korvitane::l2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvitane::Bytes original(data, data + size);
    korvitane::Bytes frame = original;
    const auto first = l2::repair_checksums(frame);

    std::size_t changed = 0;
    for (std::size_t i = 0; i < size; ++i) changed += frame[i] != original[i];
    if (first == l2::ChecksumRepair::None && changed != 0) __builtin_trap();
    if (changed > 4) __builtin_trap();

    const korvitane::Bytes repaired = frame;
    if (l2::repair_checksums(frame) != l2::ChecksumRepair::None || frame != repaired) __builtin_trap();

    (void)l2::internet_checksum(original);
    return 0;
}
