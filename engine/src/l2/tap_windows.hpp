// The TAP-Windows6 device file and adapter discovery on Windows: the driver's
// device opened for overlapped input and output, the network adapter class
// key of the registry and the IP helper's adapter list.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "engine/src/l2/adapters.hpp"
#include "engine/src/l2/tap.hpp"
#include "engine/src/port_watch_windows.hpp"
#include "engine/src/win32.hpp"

#include <winioctl.h>

namespace korvitane::tap {

// The driver's media-status control: CTL_CODE(FILE_DEVICE_UNKNOWN, 6,
// METHOD_BUFFERED, FILE_ANY_ACCESS). mingw-w64 ships no TAP header.
inline constexpr DWORD TAP_WIN_IOCTL_SET_MEDIA_STATUS = CTL_CODE(FILE_DEVICE_UNKNOWN, 6, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(TAP_WIN_IOCTL_SET_MEDIA_STATUS == MEDIA_STATUS_CONTROL_CODE);

inline constexpr DWORD TAP_FILE_ACCESS = GENERIC_READ | GENERIC_WRITE;
inline constexpr DWORD TAP_FILE_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;
inline constexpr DWORD TAP_FILE_FLAGS = FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_SYSTEM;

// Frames written without waiting for the adapter, each from a buffer of
// its own until the write completes; a write finding them all under way
// waits in write().
inline constexpr std::size_t WRITE_SLOTS = 16;

// One device file opened for overlapped input and output. One read is under
// way at a time, into the file's buffer: it completes into the member loop's
// completion port while the loop waits on the file (the loop then takes the
// frame and starts the next read itself, on its own thread), and signals the
// read event otherwise, for the device's reader or the loop's event wait.
// Frames leave from the caller's thread: write_now() starts a write and
// returns, write() waits for its write. cancel() also signals an event every
// wait watches, so a read or write that starts just after the cancellation
// cannot wait forever. Every operation that is not the port's carries an
// event whose low bit is set, so that none of them ever completes into the
// port, which knows only its own.
class WindowsTapFile final : public TapFile,
                             public port_watch::Source,
                             public std::enable_shared_from_this<WindowsTapFile> {
public:
    // Takes over a handle opened with FILE_FLAG_OVERLAPPED; the error when
    // the events cannot be made (the handle is closed then).
    static std::expected<std::shared_ptr<WindowsTapFile>, std::uint32_t> adopt(HANDLE handle);
    static std::expected<std::shared_ptr<WindowsTapFile>, std::uint32_t> open(const std::string& device_path);
    ~WindowsTapFile() override;

    std::expected<void, std::uint32_t> set_media_status(bool connected) override;
    std::expected<std::size_t, std::uint32_t> read(std::span<std::uint8_t> buffer) override;
    std::expected<std::size_t, std::uint32_t> write(ByteView frame) override;
    std::expected<bool, std::uint32_t> write_now(ByteView frame) override;
    bool reads_at_once() const override { return true; }
    std::expected<bool, std::uint32_t> wait_readable() override;
    std::expected<std::optional<std::size_t>, std::uint32_t> read_now(std::span<std::uint8_t> buffer) override;
    int ready_descriptor() const override { return number_; }
    void cancel() override;

    bool attach(std::shared_ptr<asio::io_context> port, std::function<void()> ready) override;
    void detach() override;
    State arm() override;
    bool pending() const override;
    HANDLE event() const override { return read_event_.get(); }

    // What the port's shutdown does: a read under way in it is given up, so
    // the port need not wait for a frame that may never come.
    void give_up_port_read();

private:
    // The state of the one read.
    enum class Read { Idle, OwnPending, PortPending, Done, Failed };
    struct Write {
        OVERLAPPED overlapped{};
        Bytes frame;
        bool started = false;
    };

    WindowsTapFile(win32::Handle handle, win32::Handle read_event, win32::Handle write_event,
                   win32::Handle control_event, win32::Handle cancel_event, win32::Handle spare_event);
    // Waits for an overlapped call that started (or failed to start) with
    // `started`; a cancellation meanwhile cancels it and waits for its end.
    std::expected<std::size_t, std::uint32_t> finish(BOOL started, OVERLAPPED& overlapped, HANDLE event);
    // With `read_mutex_` held.
    void start_read();
    void collect_own_read(bool wait);
    void on_port_read(std::uint64_t generation, const std::error_code& error, std::size_t count);
    void abandon_port_read();

    win32::Handle handle_;
    win32::Handle read_event_;
    win32::Handle write_event_;
    win32::Handle control_event_;
    win32::Handle cancel_event_;
    win32::Handle spare_event_;  // the writes that write_now() started
    std::atomic<bool> cancelled_{false};
    int number_ = -1;

    mutable std::mutex read_mutex_;
    Read read_ = Read::Idle;
    OVERLAPPED own_read_{};
    // The read's buffer; a port read's handler keeps its own hold, so a read
    // given up may still complete into it.
    std::shared_ptr<std::vector<std::uint8_t>> buffer_;
    std::size_t length_ = 0;
    std::uint32_t error_ = 0;
    // Counts the port reads given up: their handlers find another number.
    std::uint64_t generation_ = 0;
    OVERLAPPED* port_read_ = nullptr;
    std::shared_ptr<asio::io_context> port_;  // attached to now
    std::shared_ptr<asio::io_context> bound_;  // the port the file completes into, for good
    std::function<void()> ready_;

    std::mutex write_mutex_;
    std::array<Write, WRITE_SLOTS> writes_;
};

// The class key under HKEY_LOCAL_MACHINE.
class RegistryAdapterStore final : public AdapterStore {
public:
    RegistryAdapterStore() = default;
    RegistryAdapterStore(const RegistryAdapterStore&) = delete;
    RegistryAdapterStore& operator=(const RegistryAdapterStore&) = delete;
    ~RegistryAdapterStore() override;

    std::expected<void, std::uint32_t> open() override;
    std::optional<std::u16string> subkey_name(std::uint32_t index) override;
    std::optional<RegistryValue> value(std::string_view subkey, std::string_view name) override;

private:
    HKEY key_ = nullptr;
};

// GetAdaptersAddresses.
class IpHelperInterfaceTable final : public InterfaceTable {
public:
    std::expected<std::vector<InterfaceRecord>, InterfaceTableShortfall> read(std::size_t capacity) override;
};

class WindowsTapPlatform final : public TapPlatform {
public:
    std::expected<std::vector<TapAdapter>, TapError> list_adapters() override;
    std::expected<std::shared_ptr<TapFile>, std::uint32_t> open(const TapAdapter& adapter) override;
};

}  // namespace korvitane::tap
