// The Device that exchanges the room's Ethernet frames with one TAP adapter,
// found as l2/adapters.hpp lists them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/src/common.hpp"
#include "engine/src/device.hpp"
#include "engine/src/l2/adapters.hpp"
#include "engine/src/l2/tap_error.hpp"

namespace korvitane {

namespace tap {

// The device and its threads.
inline constexpr std::size_t READ_BUFFER = 2048;
inline constexpr std::size_t INBOUND_QUEUE_LIMIT = 2048;
inline constexpr std::size_t WRITER_CHANNEL_CAPACITY = 512;
// Frames the round thread takes straight off a watched file, one after
// another without the file running dry, before the reader comes back to help.
inline constexpr std::size_t FRAMES_BEFORE_HELP = 32;
inline constexpr std::string_view READER_THREAD = "korvitane-tap-reader";
inline constexpr std::string_view WRITER_THREAD = "korvitane-tap-writer";
// TAP_IOCTL_SET_MEDIA_STATUS: a 4-byte little-endian value in and out, 1
// connected, 0 disconnected. On Linux the carrier (TUNSETCARRIER) stands in.
inline constexpr std::string_view MEDIA_STATUS_CALL = "TAP_IOCTL_SET_MEDIA_STATUS";
inline constexpr std::uint32_t MEDIA_STATUS_CONTROL_CODE = 0x220018;
inline constexpr std::string_view THREAD_START_CALL = "CreateThread";
inline constexpr std::string_view NO_WRITER = "this device has no writer thread";
inline constexpr std::string_view NOT_DRAINING = "the adapter is not draining";
inline constexpr std::string_view WRITER_STOPPED = "the writer thread has stopped";
inline constexpr std::string_view CLOSED = "the device was closed";

// The device file of one adapter, opened for reading and writing. The device
// and both its threads share it; it closes when the last of them lets go, so
// no thread ever reads or writes a closed (or reused) descriptor.
class TapFile {
public:
    virtual ~TapFile() = default;
    virtual std::expected<void, std::uint32_t> set_media_status(bool connected) = 0;
    // Waits for one frame; 0 bytes is an empty read. An error ends the reader,
    // the cancellation from cancel() among them.
    virtual std::expected<std::size_t, std::uint32_t> read(std::span<std::uint8_t> buffer) = 0;
    virtual std::expected<std::size_t, std::uint32_t> write(ByteView frame) = 0;
    // Writes one frame only if the adapter takes it without waiting: true once
    // written, false when it would have to wait (and for a file that cannot
    // tell), an error when the write failed.
    virtual std::expected<bool, std::uint32_t> write_now(ByteView frame) {
        (void)frame;
        return false;
    }
    // A file whose frames can also be taken without waiting (the Linux TAP)
    // splits read() into these two, so that the device decides which of its
    // threads takes each frame off the file and none gets ahead of another's.
    virtual bool reads_at_once() const { return false; }
    // Waits until a frame may be there: true when woken by an error or a
    // hang-up rather than by a frame; an error as read() has them.
    virtual std::expected<bool, std::uint32_t> wait_readable() { return std::unexpected(std::uint32_t{0}); }
    // One frame if one is there now, nothing when none is; never waits.
    virtual std::expected<std::optional<std::size_t>, std::uint32_t> read_now(std::span<std::uint8_t> buffer) {
        (void)buffer;
        return std::nullopt;
    }
    // A descriptor that polls readable while a frame waits, for the round
    // thread's wait; -1 where there is none.
    virtual int ready_descriptor() const { return -1; }
    // Ends every read and write under way and makes later ones fail at once.
    virtual void cancel() = 0;
};

// What a TAP device needs of the machine.
class TapPlatform {
public:
    virtual ~TapPlatform() = default;
    virtual std::expected<std::vector<TapAdapter>, TapError> list_adapters() = 0;
    // The adapter's device file; the platform's error code when it cannot be opened.
    virtual std::expected<std::shared_ptr<TapFile>, std::uint32_t> open(const TapAdapter& adapter) = 0;
};

// This machine's (on Linux: /dev/net/tun, l2/tun_linux.hpp).
TapPlatform& system_platform();

}  // namespace tap

// The Device of one TAP adapter. A reader thread moves every frame the adapter
// delivers into the inbound queue (at most 2,048, the oldest dropped); a
// writer thread writes the frames handed to inject(), which waits in a channel
// of at most 512. Neither take_frame() nor inject() waits on the adapter: when
// the writer is idle and the file takes a frame at once (write_now), inject()
// writes the round's first itself and spares the writer's wake-up, while the
// writer writes the rest beside the round thread. Likewise take_frame()
// takes one frame a capture straight off a file that reads at once when the
// queue is empty, and the round thread's wait watches the file. While it
// watches, the reader rests and the round thread takes every frame itself
// (a reader woken for each frame would cost it a wake-up ahead of the round
// thread's, or in the middle of its round); the reader comes back to drain
// the file when the round thread falls behind (FRAMES_BEFORE_HELP), when a
// read fails (it reports the failure) and when the watch ends. Frames keep
// their order.
class TapDevice final : public Device {
public:
    // guid: the adapter's NetCfgInstanceId as discovery lists it, braces
    // included, letter case ignored. mac: replaces the adapter's own address.
    static std::expected<std::unique_ptr<TapDevice>, TapError> open(std::string_view guid,
                                                                    std::optional<MacAddress> mac);
    static std::expected<std::unique_ptr<TapDevice>, TapError> open(tap::TapPlatform& platform, std::string_view guid,
                                                                    std::optional<MacAddress> mac);

    TapDevice(const TapDevice&) = delete;
    TapDevice& operator=(const TapDevice&) = delete;
    ~TapDevice() override;

    MacAddress mac() const override { return mac_; }
    std::optional<Bytes> take_frame() override;
    std::expected<void, l2::L2FrameError> inject(ByteView frame) override;
    void set_wakeup(std::shared_ptr<Wakeup> wake) override;

    // Media off, outstanding input and output cancelled, the reader joined,
    // the writer let go. Runs on destruction; a second call does nothing.
    void close();

    const std::string& guid() const { return guid_; }

    // Why the reader thread ended, once it has; nothing while it runs. Frames
    // it queued before are still taken; after them the device yields nothing.
    std::optional<std::string> reader_end() const;

private:
    struct Shared;
    struct Channel;

    TapDevice(std::string guid, MacAddress mac, std::shared_ptr<tap::TapFile> file);
    static void run_reader(std::shared_ptr<tap::TapFile> file, std::shared_ptr<Shared> shared);
    std::optional<Bytes> take_queued();
    static void run_writer(std::shared_ptr<tap::TapFile> file, std::shared_ptr<Shared> shared,
                           std::shared_ptr<Channel> channel);

    std::string guid_;
    MacAddress mac_;
    std::shared_ptr<tap::TapFile> file_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Channel> channel_;
    std::thread reader_;
    std::thread writer_;
    // The round thread's wake-up, while it watches the file.
    std::shared_ptr<Wakeup> watching_;
    // take_frame()'s buffer for frames read at once, and whether it may read
    // one: not again before it has answered nothing, the end of a capture;
    // likewise whether inject() may write one.
    std::vector<std::uint8_t> read_buffer_;
    bool take_at_once_ = true;
    bool write_at_once_ = true;
    // Frames taken off the file in a row while the reader rests.
    std::size_t taken_in_a_row_ = 0;
    // The storage of the frame last taken from the queue, for the reader.
    Bytes spent_;
    bool closed_ = false;
};

}  // namespace korvitane
