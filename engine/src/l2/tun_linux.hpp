// The Linux stand-in for a TAP-Windows6 device file: an existing persistent
// TAP interface attached through /dev/net/tun. The media status is the
// interface's carrier; a read waits in poll() on the device together with an
// eventfd that cancel() signals.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "engine/src/l2/tap.hpp"

namespace korvitane::tap {

inline constexpr const char* TUN_CLONE_DEVICE = "/dev/net/tun";

class TunFile final : public TapFile {
public:
    // Attaches to the TAP interface of this name. Refuses (ENODEV) to leave a
    // device behind when the name turns out not to be a persistent TAP, since
    // attaching to a missing name creates a fresh one; EBUSY when another
    // holder is already attached.
    static std::expected<std::shared_ptr<TunFile>, std::uint32_t> attach(const std::string& interface_name);

    TunFile(const TunFile&) = delete;
    TunFile& operator=(const TunFile&) = delete;
    ~TunFile() override;

    std::expected<void, std::uint32_t> set_media_status(bool connected) override;
    std::expected<std::size_t, std::uint32_t> read(std::span<std::uint8_t> buffer) override;
    std::expected<std::size_t, std::uint32_t> write(ByteView frame) override;
    std::expected<bool, std::uint32_t> write_now(ByteView frame) override;
    bool reads_at_once() const override { return true; }
    std::expected<bool, std::uint32_t> wait_readable() override;
    std::expected<std::optional<std::size_t>, std::uint32_t> read_now(std::span<std::uint8_t> buffer) override;
    int ready_descriptor() const override { return fd_; }
    void cancel() override;

private:
    TunFile(int fd, int cancel_fd) : fd_(fd), cancel_fd_(cancel_fd) {}
    // Waits until the device is ready for `events` or cancel() was called.
    std::expected<short, std::uint32_t> wait(short events);

    const int fd_;
    const int cancel_fd_;
    std::atomic<bool> cancelled_{false};
};

// Lists adapters from the link dump and opens the TAP link whose alias is the
// adapter's GUID.
class LinuxTapPlatform final : public TapPlatform {
public:
    std::expected<std::vector<TapAdapter>, TapError> list_adapters() override;
    std::expected<std::shared_ptr<TapFile>, std::uint32_t> open(const TapAdapter& adapter) override;
};

}  // namespace korvitane::tap
