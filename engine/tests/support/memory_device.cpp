/*
 * Passes frames between a test and an engine through two queues under one mutex: feed fills the
 * first and take empties it, inject fills the second and take_injected empties it. The
 * DeviceControl methods here each lock that mutex and never call one another, as it is not
 * recursive.
 */
#include "engine/tests/support/memory_device.hpp"

#include <utility>

namespace korvitane::test {

void DeviceControl::feed(Bytes frame) {
    std::lock_guard lock(mutex_);
    outgoing_.push_back(std::move(frame));
}

std::size_t DeviceControl::waiting() const {
    std::lock_guard lock(mutex_);
    return outgoing_.size();
}

std::vector<Bytes> DeviceControl::take_injected() {
    std::lock_guard lock(mutex_);
    return std::exchange(injected_, {});
}

std::size_t DeviceControl::injected_count() const {
    std::lock_guard lock(mutex_);
    return injected_total_;
}

std::size_t DeviceControl::taken_count() const {
    std::lock_guard lock(mutex_);
    return taken_total_;
}

void DeviceControl::set_mac(MacAddress mac) {
    std::lock_guard lock(mutex_);
    mac_ = mac;
}

MacAddress DeviceControl::mac() const {
    std::lock_guard lock(mutex_);
    return mac_;
}

void DeviceControl::set_inject_filter(InjectFilter filter) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
}

bool DeviceControl::device_dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::optional<Bytes> DeviceControl::take() {
    std::lock_guard lock(mutex_);
    if (outgoing_.empty()) return std::nullopt;
    Bytes frame = std::move(outgoing_.front());
    outgoing_.pop_front();
    ++taken_total_;
    return frame;
}

std::expected<void, l2::L2FrameError> DeviceControl::inject(ByteView frame) {
    std::lock_guard lock(mutex_);
    // The filter runs with the mutex held, so it must not call back into this DeviceControl. A
    // refused frame is neither kept nor counted.
    if (filter_) {
        if (auto refusal = filter_(frame)) return std::unexpected(std::move(*refusal));
    }
    injected_.emplace_back(frame.begin(), frame.end());
    ++injected_total_;
    return {};
}

void DeviceControl::mark_dropped() {
    std::lock_guard lock(mutex_);
    dropped_ = true;
}

// Only sets a flag; the control is shared and lives on while the test holds it.
MemoryDevice::~MemoryDevice() { control_->mark_dropped(); }

}  // namespace korvitane::test
