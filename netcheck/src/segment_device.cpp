/*
 * Hands out queued frames oldest first and copies injected ones into a separate list, so an
 * injected frame never returns through take_frame.
 */
#include "netcheck/src/segment_device.hpp"

namespace korvitane::netcheck {

std::optional<Bytes> SegmentDevice::take_frame() {
    if (queue_.empty()) return std::nullopt;
    Bytes frame = std::move(queue_.front());
    queue_.pop_front();
    return frame;
}

std::expected<void, l2::L2FrameError> SegmentDevice::inject(ByteView frame) {
    received_.emplace_back(frame.begin(), frame.end());
    return {};
}

}  // namespace korvitane::netcheck
