// A frame device that keeps frames in memory only: the `tap` command's
// rehearsal segment when no adapter is wanted. Owned and used by the engine's
// thread alone, so it has no lock.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "engine/src/device.hpp"

namespace korvitane::netcheck {

class SegmentDevice final : public Device {
public:
    explicit SegmentDevice(MacAddress mac) : mac_(mac) {}

    MacAddress mac() const override { return mac_; }
    std::optional<Bytes> take_frame() override;
    std::expected<void, l2::L2FrameError> inject(ByteView frame) override;

    // A frame for the engine to take, after those already queued.
    void queue_frame(Bytes frame) { queue_.push_back(std::move(frame)); }
    // Every frame the engine injected, in order.
    const std::vector<Bytes>& received() const { return received_; }

private:
    std::deque<Bytes> queue_;
    std::vector<Bytes> received_;
    MacAddress mac_;
};

}  // namespace korvitane::netcheck
