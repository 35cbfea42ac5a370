// Overlay frames arrive from the network before anything has authenticated
// them: every decoder must take any bytes. What decodes must encode back to
// the very bytes it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/src/wire.hpp"

namespace wire = korvitane::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvitane::ByteView bytes(data, size);

    auto frame = wire::decode_frame(bytes);
    if (frame) {
        const korvitane::Bytes again = wire::encode_frame(*frame);
        if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) __builtin_trap();
    } else {
        (void)frame.error().text();
    }

    auto routing = wire::decode_routing(bytes);
    if (routing) {
        korvitane::Bytes out;
        wire::encode_routing(*routing, out);
        if (out.size() != wire::ROUTING_LEN || !std::equal(out.begin(), out.end(), bytes.begin())) __builtin_trap();
    } else {
        (void)routing.error().text();
    }

    auto meta = wire::decode_fragment_meta(bytes);
    if (meta) {
        if (meta->count == 0 || meta->index >= meta->count || meta->count > wire::FRAGMENT_COUNT_LIMIT ||
            meta->total > wire::OVERLAY_FRAME_LIMIT)
            __builtin_trap();
        korvitane::Bytes out;
        wire::encode_fragment_meta(*meta, out);
        if (!std::equal(out.begin(), out.end(), bytes.begin())) __builtin_trap();
    } else {
        (void)meta.error().text();
    }
    return 0;
}
