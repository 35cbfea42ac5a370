// The TAP-Windows6 device file and adapter discovery on Windows: the driver's
// device opened for overlapped input and output, the network adapter class
// key of the registry and the IP helper's adapter list.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "engine/src/l2/adapters.hpp"
#include "engine/src/l2/tap.hpp"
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

// One device file opened for overlapped input and output. Only the reader
// reads and only the writer writes, so each direction has one event of its
// own; cancel() also signals an event both waits watch, so a read or write
// that starts just after the cancellation cannot wait forever.
class WindowsTapFile final : public TapFile {
public:
    // Takes over a handle opened with FILE_FLAG_OVERLAPPED; the error when
    // the events cannot be made (the handle is closed then).
    static std::expected<std::shared_ptr<WindowsTapFile>, std::uint32_t> adopt(HANDLE handle);
    static std::expected<std::shared_ptr<WindowsTapFile>, std::uint32_t> open(const std::string& device_path);

    std::expected<void, std::uint32_t> set_media_status(bool connected) override;
    std::expected<std::size_t, std::uint32_t> read(std::span<std::uint8_t> buffer) override;
    std::expected<std::size_t, std::uint32_t> write(ByteView frame) override;
    void cancel() override;

private:
    WindowsTapFile(win32::Handle handle, win32::Handle read_event, win32::Handle write_event,
                   win32::Handle control_event, win32::Handle cancel_event);
    // Waits for an overlapped call that started (or failed to start) with
    // `started`; a cancellation meanwhile cancels it and waits for its end.
    std::expected<std::size_t, std::uint32_t> finish(BOOL started, OVERLAPPED& overlapped);

    win32::Handle handle_;
    win32::Handle read_event_;
    win32::Handle write_event_;
    win32::Handle control_event_;
    win32::Handle cancel_event_;
    std::atomic<bool> cancelled_{false};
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
