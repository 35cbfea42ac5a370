/*
 * Backs the abstract adapter tables and the device file with Win32 calls: registry reads,
 * GetAdaptersAddresses and overlapped I/O on the TAP handle. WindowsTapFile keeps separate events
 * for reading, writing and control calls, so one of each can be in flight at the same time, while
 * a common cancel event breaks the waits of read() and write(). Cancellation is permanent, and it
 * reaches calls that start before, during or after it. The free functions at the end join these
 * classes to the portable discovery code and hand out one platform object for the whole process.
 */
#include "engine/src/l2/tap_windows.hpp"

#include <winsock2.h>
#include <iphlpapi.h>

#include <algorithm>
#include <array>
#include <vector>

namespace korvitane::tap {

namespace {

constexpr DWORD NAME_BUFFER_UNITS = 256;
constexpr std::uint32_t MEDIA_CONNECTED = 1;
constexpr std::uint32_t MEDIA_DISCONNECTED = 0;

// Manual reset matters twice. The cancel event has to stay signalled so that the reader and the
// writer both see it, and finish() waits on an I/O event before GetOverlappedResult consults the
// same event, which an automatic reset would already have cleared.
std::expected<win32::Handle, std::uint32_t> manual_event() {
    win32::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return std::unexpected(win32::last_error());
    return event;
}

// Little-endian, as the driver reads its 4-byte argument.
std::array<std::uint8_t, 4> media_value(bool connected) {
    const std::uint32_t value = connected ? MEDIA_CONNECTED : MEDIA_DISCONNECTED;
    // Shifting fixes the byte order whatever the host uses: connected gives 01 00 00 00.
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

}  // namespace

std::expected<std::shared_ptr<WindowsTapFile>, std::uint32_t> WindowsTapFile::adopt(HANDLE raw) {
    // Takes ownership before the first step that can fail, so the early returns below need not
    // deal with the raw handle.
    win32::Handle handle(raw);
    auto read_event = manual_event();
    if (!read_event) return std::unexpected(read_event.error());
    auto write_event = manual_event();
    if (!write_event) return std::unexpected(write_event.error());
    auto control_event = manual_event();
    if (!control_event) return std::unexpected(control_event.error());
    auto cancel_event = manual_event();
    if (!cancel_event) return std::unexpected(cancel_event.error());
    return std::shared_ptr<WindowsTapFile>(new WindowsTapFile(std::move(handle), std::move(*read_event),
                                                              std::move(*write_event), std::move(*control_event),
                                                              std::move(*cancel_event)));
}

std::expected<std::shared_ptr<WindowsTapFile>, std::uint32_t> WindowsTapFile::open(const std::string& device_path) {
    HANDLE handle = ::CreateFileW(win32::wide(device_path).c_str(), TAP_FILE_ACCESS, TAP_FILE_SHARING, nullptr,
                                  OPEN_EXISTING, TAP_FILE_FLAGS, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE rather than null, so this is tested
    // before the handle is adopted.
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error());
    return adopt(handle);
}

WindowsTapFile::WindowsTapFile(win32::Handle handle, win32::Handle read_event, win32::Handle write_event,
                               win32::Handle control_event, win32::Handle cancel_event)
    : handle_(std::move(handle)),
      read_event_(std::move(read_event)),
      write_event_(std::move(write_event)),
      control_event_(std::move(control_event)),
      cancel_event_(std::move(cancel_event)) {}

// Completes a ReadFile or WriteFile call and returns its byte count. It must run on the thread
// that started the call, directly afterwards, because it reads that thread's last error.
std::expected<std::size_t, std::uint32_t> WindowsTapFile::finish(BOOL started, OVERLAPPED& overlapped) {
    if (!started) {
        const std::uint32_t error = win32::last_error();
        // Any other error means the operation never started, so there is nothing to wait for or
        // collect.
        if (error != ERROR_IO_PENDING) return std::unexpected(error);
        const std::array<HANDLE, 2> waits{overlapped.hEvent, cancel_event_.get()};
        const DWORD woken = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
        // The I/O event has index 0 and the lowest signalled index is reported, so a transfer that
        // is already complete wins over a cancellation. Passing this OVERLAPPED cancels only this
        // operation and leaves the other direction alone.
        if (woken != WAIT_OBJECT_0) ::CancelIoEx(handle_.get(), &overlapped);
    }
    // The call is complete or cancelled by now; waiting here only collects it,
    // and the OVERLAPPED must outlive the operation.
    DWORD count = 0;
    // A cancelled operation normally ends here with ERROR_OPERATION_ABORTED. If it finished before
    // the cancellation took hold, its byte count is returned as usual.
    if (!::GetOverlappedResult(handle_.get(), &overlapped, &count, TRUE)) return std::unexpected(win32::last_error());
    return static_cast<std::size_t>(count);
}

// Waits for the driver without watching the cancel event or the cancelled flag. The control event
// is shared by all such calls on this file, so only one may run at a time.
std::expected<void, std::uint32_t> WindowsTapFile::set_media_status(bool connected) {
    std::array<std::uint8_t, 4> in = media_value(connected);
    std::array<std::uint8_t, 4> out{};
    OVERLAPPED overlapped{};
    overlapped.hEvent = control_event_.get();
    DWORD returned = 0;
    const BOOL done = ::DeviceIoControl(handle_.get(), TAP_WIN_IOCTL_SET_MEDIA_STATUS, in.data(),
                                        static_cast<DWORD>(in.size()), out.data(), static_cast<DWORD>(out.size()),
                                        &returned, &overlapped);
    if (!done) {
        const std::uint32_t error = win32::last_error();
        if (error != ERROR_IO_PENDING) return std::unexpected(error);
    }
    // Waits until the driver has finished, because in, out and overlapped all live on this stack
    // frame.
    if (!::GetOverlappedResult(handle_.get(), &overlapped, &returned, TRUE)) return std::unexpected(win32::last_error());
    return {};
}

std::expected<std::size_t, std::uint32_t> WindowsTapFile::read(std::span<std::uint8_t> buffer) {
    // Turns away calls made after cancel(). If cancel() runs between this check and ReadFile, its
    // event is still signalled, so finish() stops waiting and cancels the read itself.
    if (cancelled_.load()) return std::unexpected(static_cast<std::uint32_t>(ERROR_OPERATION_ABORTED));
    OVERLAPPED overlapped{};
    // There is a single read event, so only one read may be in flight.
    overlapped.hEvent = read_event_.get();
    const BOOL started = ::ReadFile(handle_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped);
    return finish(started, overlapped);
}

std::expected<std::size_t, std::uint32_t> WindowsTapFile::write(ByteView frame) {
    if (cancelled_.load()) return std::unexpected(static_cast<std::uint32_t>(ERROR_OPERATION_ABORTED));
    OVERLAPPED overlapped{};
    // Its own event keeps a write from being mistaken for a finished read while both threads use
    // the handle.
    overlapped.hEvent = write_event_.get();
    const BOOL started = ::WriteFile(handle_.get(), frame.data(), static_cast<DWORD>(frame.size()), nullptr, &overlapped);
    return finish(started, overlapped);
}

void WindowsTapFile::cancel() {
    // Set first, so a thread whose I/O is cancelled below finds its next call refused. The event
    // is never reset, and CancelIoEx with a null OVERLAPPED reaches operations started by any
    // thread on this handle.
    cancelled_.store(true);
    ::SetEvent(cancel_event_.get());
    ::CancelIoEx(handle_.get(), nullptr);
}

RegistryAdapterStore::~RegistryAdapterStore() {
    if (key_ != nullptr) ::RegCloseKey(key_);
}

std::expected<void, std::uint32_t> RegistryAdapterStore::open() {
    // A second open keeps the existing key, which would leak if it were overwritten.
    if (key_ != nullptr) return {};
    const LSTATUS status =
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::wide(ADAPTER_CLASS_KEY).c_str(), 0, KEY_READ_ACCESS, &key_);
    if (status != ERROR_SUCCESS) {
        // Null marks the key as unopened for the other methods and for the destructor.
        key_ = nullptr;
        return std::unexpected(static_cast<std::uint32_t>(status));
    }
    return {};
}

std::optional<std::u16string> RegistryAdapterStore::subkey_name(std::uint32_t index) {
    if (key_ == nullptr) return std::nullopt;
    std::array<wchar_t, NAME_BUFFER_UNITS> name{};
    // Goes in as the buffer size and comes back as the name length without the terminating zero.
    // Registry key names have at most 255 characters, so 256 units hold one with its zero.
    DWORD length = static_cast<DWORD>(name.size());
    if (::RegEnumKeyExW(key_, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::u16string(name.begin(), name.begin() + std::min<DWORD>(length, NAME_BUFFER_UNITS));
}

std::optional<RegistryValue> RegistryAdapterStore::value(std::string_view subkey, std::string_view name) {
    if (key_ == nullptr) return std::nullopt;
    // Every value opens and closes its subkey anew.
    HKEY sub = nullptr;
    if (::RegOpenKeyExW(key_, win32::wide(subkey).c_str(), 0, KEY_READ_ACCESS, &sub) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const std::wstring value_name = win32::wide(name);
    DWORD type = 0;
    DWORD size = 0;
    std::optional<RegistryValue> result;
    // The first query asks only for the size and the second fetches the data. A value that grows
    // in between makes the second query fail and counts as missing; one that shrinks is trimmed to
    // the bytes actually read.
    if (::RegQueryValueExW(sub, value_name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size > 0) {
        Bytes data(size);
        DWORD read = size;
        if (::RegQueryValueExW(sub, value_name.c_str(), nullptr, &type, data.data(), &read) == ERROR_SUCCESS) {
            data.resize(std::min(read, size));
            result = RegistryValue{static_cast<std::uint32_t>(type), std::move(data)};
        }
    }
    ::RegCloseKey(sub);
    return result;
}

std::expected<std::vector<InterfaceRecord>, InterfaceTableShortfall> IpHelperInterfaceTable::read(std::size_t capacity) {
    // ULONG-aligned, zeroed, as the records are read in place.
    std::vector<ULONGLONG> buffer((capacity + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG) + 1, 0);
    // The call is told just the requested capacity. For 16384 bytes the buffer has 2049 eight-byte
    // elements, one more than needed, which also keeps it from being empty when the capacity is 0.
    ULONG size = static_cast<ULONG>(capacity);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    const ULONG status = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST_AND_MULTICAST, nullptr, first, &size);
    if (status != ERROR_SUCCESS) {
        InterfaceTableShortfall shortfall{static_cast<std::uint32_t>(status), 0};
        // Only an overflow reports a usable size, which windows_interface() passes to its second
        // attempt.
        if (status == ERROR_BUFFER_OVERFLOW) shortfall.needed = size;
        return std::unexpected(shortfall);
    }
    std::vector<InterfaceRecord> records;
    // The entries and their strings lie inside buffer, so everything is copied out before it is
    // freed on return.
    for (const IP_ADAPTER_ADDRESSES* entry = first; entry != nullptr; entry = entry->Next) {
        InterfaceRecord record;
        if (entry->AdapterName != nullptr) record.adapter_name = std::string(entry->AdapterName);
        if (entry->FriendlyName != nullptr) {
            const std::wstring_view friendly(entry->FriendlyName);
            record.friendly_name = std::u16string(friendly.begin(), friendly.end());
        }
        // Clamped to the size of the fixed array in the record, so the copy cannot run past it.
        const ULONG length = std::min<ULONG>(entry->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
        record.physical_address.assign(entry->PhysicalAddress, entry->PhysicalAddress + length);
        records.push_back(std::move(record));
    }
    return records;
}

std::expected<std::vector<TapAdapter>, TapError> list_adapters() {
    // Both tables are created anew for each call, so nothing is cached and the registry key is
    // closed on return.
    RegistryAdapterStore class_key;
    IpHelperInterfaceTable interfaces;
    return list_adapters(class_key, interfaces);
}

std::optional<WindowsInterface> windows_interface(std::string_view guid) {
    IpHelperInterfaceTable interfaces;
    return windows_interface(interfaces, guid);
}

std::expected<std::vector<TapAdapter>, TapError> WindowsTapPlatform::list_adapters() { return tap::list_adapters(); }

std::expected<std::shared_ptr<TapFile>, std::uint32_t> WindowsTapPlatform::open(const TapAdapter& adapter) {
    auto file = WindowsTapFile::open(adapter.path);
    if (!file) return std::unexpected(file.error());
    return std::shared_ptr<TapFile>(std::move(*file));
}

TapPlatform& system_platform() {
    // Created on first use, once even if several threads call at the same time, so the reference
    // can be kept.
    static WindowsTapPlatform platform;
    return platform;
}

}  // namespace korvitane::tap

namespace korvitane {

std::expected<std::unique_ptr<TapDevice>, TapError> TapDevice::open(std::string_view guid,
                                                                    std::optional<MacAddress> mac) {
    return open(tap::system_platform(), guid, mac);
}

}  // namespace korvitane
