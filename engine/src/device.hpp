// The frame device the engine reads local Ethernet frames from and delivers
// arriving frames to. The engine owns its device for its whole life.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "engine/src/common.hpp"
#include "engine/src/l2/l2.hpp"
#include "engine/src/wakeup.hpp"

namespace korvitane {

using MacAddress = std::array<std::uint8_t, 6>;

class Device {
public:
    virtual ~Device() = default;

    // The device's own Ethernet address. The engine takes its MAC from its
    // configuration and never calls this; hosting programs may.
    virtual MacAddress mac() const = 0;

    // The oldest frame waiting to be sent, or nothing. Never waits.
    virtual std::optional<Bytes> take_frame() = 0;

    // Hands one whole Ethernet frame over for local delivery. Never waits for
    // the delivery itself.
    virtual std::expected<void, l2::L2FrameError> inject(ByteView frame) = 0;

    // From now on `wake` is notified whenever a frame becomes ready to take.
    // A device whose frames come from the round thread itself needs none.
    virtual void set_wakeup(std::shared_ptr<Wakeup> wake) { (void)wake; }
};

}  // namespace korvitane
