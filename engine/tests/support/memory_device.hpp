// An in-memory frame device. The engine owns the MemoryDevice; the test keeps
// its DeviceControl, which stays usable after the device is gone and may be
// used from another thread while the engine runs.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/src/device.hpp"

namespace korvitane::test {

// Decides whether an injected frame is refused; nothing means accepted.
using InjectFilter = std::function<std::optional<l2::L2FrameError>(ByteView frame)>;

class DeviceControl {
public:
    explicit DeviceControl(MacAddress mac) : mac_(mac) {}

    // Queues a frame for the engine's next capture (oldest taken first).
    void feed(Bytes frame);
    // Frames fed and not yet taken by the engine.
    std::size_t waiting() const;
    // Frames the engine injected since the last call, oldest first.
    std::vector<Bytes> take_injected();
    // Frames injected over the device's life (take_injected does not reset it).
    std::size_t injected_count() const;
    // Frames the engine has taken from the device.
    std::size_t taken_count() const;
    // Changes what device::mac reports.
    void set_mac(MacAddress mac);
    MacAddress mac() const;
    // Installs a rule that may refuse injected frames; an empty rule accepts all.
    void set_inject_filter(InjectFilter filter);
    // True once the MemoryDevice has been destroyed (its owner dropped it).
    bool device_dropped() const;

private:
    friend class MemoryDevice;
    std::optional<Bytes> take();
    std::expected<void, l2::L2FrameError> inject(ByteView frame);
    void mark_dropped();

    mutable std::mutex mutex_;
    MacAddress mac_;
    std::deque<Bytes> outgoing_;
    std::vector<Bytes> injected_;
    std::size_t injected_total_ = 0;
    std::size_t taken_total_ = 0;
    InjectFilter filter_;
    bool dropped_ = false;
};

class MemoryDevice final : public Device {
public:
    explicit MemoryDevice(MacAddress mac) : control_(std::make_shared<DeviceControl>(mac)) {}
    ~MemoryDevice() override;
    MemoryDevice(const MemoryDevice&) = delete;
    MemoryDevice& operator=(const MemoryDevice&) = delete;

    // The test's handle on this device.
    std::shared_ptr<DeviceControl> control() const { return control_; }

    MacAddress mac() const override { return control_->mac(); }
    std::optional<Bytes> take_frame() override { return control_->take(); }
    std::expected<void, l2::L2FrameError> inject(ByteView frame) override { return control_->inject(frame); }

private:
    std::shared_ptr<DeviceControl> control_;
};

}  // namespace korvitane::test
