/*
 * Does a TAP adapter's input and output with overlapped Windows calls, and reads the registry and
 * the IP Helper table that adapters are listed from. The file keeps one current read: start_read()
 * begins it on the file's own event or on an asio port, and the taking and waiting methods find
 * its outcome in read_, guarded by read_mutex_. A finished frame stays in the buffer until a take
 * copies it out and starts the next read. write() waits for its call to end, while write_now()
 * leaves a copied frame under way in a slot. After cancel(), new reads and writes are refused.
 */
#include "engine/src/l2/tap_windows.hpp"

#include <winsock2.h>
#include <iphlpapi.h>

#include <algorithm>
#include <array>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/random_access_handle.hpp>

#include "engine/src/net/shutdown_hooks.hpp"

namespace korvitane::tap {

namespace {

// A registry key name has at most 255 characters, so this holds the longest one with its
// terminator.
constexpr DWORD NAME_BUFFER_UNITS = 256;
constexpr std::uint32_t MEDIA_CONNECTED = 1;
constexpr std::uint32_t MEDIA_DISCONNECTED = 0;
// How often a wait for a call's end looks again, where its event is shared.
constexpr DWORD COLLECT_WAIT_MS = 1;

// Manual reset, so a signal stays up for every wait that looks at it, also one that begins after
// the signal; it starts unsignalled.
std::expected<win32::Handle, std::uint32_t> manual_event() {
    win32::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return std::unexpected(win32::last_error());
    return event;
}

// Little-endian, as the driver reads its 4-byte argument.
std::array<std::uint8_t, 4> media_value(bool connected) {
    // Shifted out byte by byte, so the order does not depend on the machine: connected gives 01 00
    // 00 00, disconnected four zeros.
    const std::uint32_t value = connected ? MEDIA_CONNECTED : MEDIA_DISCONNECTED;
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Keeps a completion that would go to the port off it (the low bit of an
// operation's event), so that only the port's own operations reach it.
HANDLE off_the_port(HANDLE event) {
    // Handle values are multiples of four, which leaves the low bit free for the tag: 0x1A4
    // becomes 0x1A5. Waits take the untagged handle.
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
}

// Waits for an overlapped call under way to end, with its untagged event;
// an event that others signal too is looked at again every `look` ms.
std::expected<std::size_t, std::uint32_t> collect(HANDLE file, OVERLAPPED& overlapped, HANDLE event,
                                                  DWORD look = COLLECT_WAIT_MS) {
    // The operation's own status decides, not the event: a signal raised for another operation
    // only leads to one more look, and a reset that hides this one's signal costs at most `look`
    // ms.
    for (;;) {
        DWORD count = 0;
        if (::GetOverlappedResult(file, &overlapped, &count, FALSE)) return static_cast<std::size_t>(count);
        const std::uint32_t error = win32::last_error();
        if (error != ERROR_IO_INCOMPLETE) return std::unexpected(error);
        ::WaitForSingleObject(event, look);
    }
}

}  // namespace

// Takes over `raw`, which goes into its win32::Handle before anything can fail. The file is
// enrolled only once a shared_ptr owns it, since the port watch gets a weak reference.
std::expected<std::shared_ptr<WindowsTapFile>, std::uint32_t> WindowsTapFile::adopt(HANDLE raw) {
    win32::Handle handle(raw);
    std::array<win32::Handle, 5> events;
    for (win32::Handle& event : events) {
        auto made = manual_event();
        if (!made) return std::unexpected(made.error());
        event = std::move(*made);
    }
    std::shared_ptr<WindowsTapFile> file(new WindowsTapFile(std::move(handle), std::move(events[0]),
                                                            std::move(events[1]), std::move(events[2]),
                                                            std::move(events[3]), std::move(events[4])));
    file->number_ = port_watch::enroll(std::weak_ptr<port_watch::Source>(file));
    return file;
}

std::expected<std::shared_ptr<WindowsTapFile>, std::uint32_t> WindowsTapFile::open(const std::string& device_path) {
    HANDLE handle = ::CreateFileW(win32::wide(device_path).c_str(), TAP_FILE_ACCESS, TAP_FILE_SHARING, nullptr,
                                  OPEN_EXISTING, TAP_FILE_FLAGS, nullptr);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not as null, so a null test would let
    // it through.
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error());
    return adopt(handle);
}

WindowsTapFile::WindowsTapFile(win32::Handle handle, win32::Handle read_event, win32::Handle write_event,
                               win32::Handle control_event, win32::Handle cancel_event, win32::Handle spare_event)
    : handle_(std::move(handle)),
      read_event_(std::move(read_event)),
      write_event_(std::move(write_event)),
      control_event_(std::move(control_event)),
      cancel_event_(std::move(cancel_event)),
      spare_event_(std::move(spare_event)),
      buffer_(std::make_shared<std::vector<std::uint8_t>>(READ_BUFFER)) {}

WindowsTapFile::~WindowsTapFile() {
    port_watch::withdraw(number_);
    // The system writes into the own read's and the writes' buffers until
    // their calls end; a port read's buffer is its handler's too.
    ::CancelIoEx(handle_.get(), nullptr);
    // own_read_ and the write slots are members, so each call still under way has to end before
    // they are destroyed. A port read is not waited for: its handler holds the buffer and only a
    // weak reference to the file.
    if (read_ == Read::OwnPending) (void)collect(handle_.get(), own_read_, read_event_.get());
    for (Write& w : writes_)
        if (w.started) (void)collect(handle_.get(), w.overlapped, spare_event_.get());
}

// Blocks until the call has ended, so that the caller may keep the OVERLAPPED and the data on its
// own stack. Any failure other than ERROR_IO_PENDING means that nothing was started and there is
// nothing to collect.
std::expected<std::size_t, std::uint32_t> WindowsTapFile::finish(BOOL started, OVERLAPPED& overlapped, HANDLE event) {
    if (!started) {
        const std::uint32_t error = win32::last_error();
        if (error != ERROR_IO_PENDING) return std::unexpected(error);
        const std::array<HANDLE, 2> waits{event, cancel_event_.get()};
        // With both events signalled the lower index wins, so a call that has completed is not
        // cancelled. The cancel event stays signalled, so a call started just after cancel() is
        // caught here too.
        const DWORD woken = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
        if (woken != WAIT_OBJECT_0) ::CancelIoEx(handle_.get(), &overlapped);
    }
    // The call is complete or cancelled by now; waiting here only collects it,
    // and the OVERLAPPED must outlive the operation.
    return collect(handle_.get(), overlapped, event, INFINITE);
}

// Does not look at cancelled_ or the cancel event, so it waits as long as the driver takes.
// TapDevice::close() calls it before cancel(), which would otherwise abort it along with
// everything else on the handle.
std::expected<void, std::uint32_t> WindowsTapFile::set_media_status(bool connected) {
    std::array<std::uint8_t, 4> in = media_value(connected);
    std::array<std::uint8_t, 4> out{};
    OVERLAPPED overlapped{};
    overlapped.hEvent = off_the_port(control_event_.get());
    const BOOL done = ::DeviceIoControl(handle_.get(), TAP_WIN_IOCTL_SET_MEDIA_STATUS, in.data(),
                                        static_cast<DWORD>(in.size()), out.data(), static_cast<DWORD>(out.size()),
                                        nullptr, &overlapped);
    if (!done) {
        const std::uint32_t error = win32::last_error();
        if (error != ERROR_IO_PENDING) return std::unexpected(error);
    }
    // Collected even when the call succeeded at once: `in`, `out` and `overlapped` are on this
    // stack and must not go while the driver may use them.
    auto collected = collect(handle_.get(), overlapped, control_event_.get(), INFINITE);
    if (!collected) return std::unexpected(collected.error());
    return {};
}

// Call with read_mutex_ held. Only Idle starts a read: a pending one already owns the buffer, Done
// holds a frame nobody has taken, and Failed is final, so later takes report the same error.
void WindowsTapFile::start_read() {
    if (read_ != Read::Idle) return;
    if (cancelled_.load()) {
        read_ = Read::Failed;
        error_ = ERROR_OPERATION_ABORTED;
        return;
    }
    std::vector<std::uint8_t>& buffer = *buffer_;
    if (port_) {
        // The handler holds the buffer strongly, since the system writes into it until the read
        // ends, but the file weakly, so that a read waiting for a frame does not keep the file
        // alive.
        asio::windows::overlapped_ptr operation(
            *port_, [weak = weak_from_this(), generation = generation_, hold = buffer_](const std::error_code& error,
                                                                                        std::size_t count) {
                if (auto file = weak.lock()) file->on_port_read(generation, error, count);
            });
        const BOOL started =
            ::ReadFile(handle_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, operation.get());
        const std::uint32_t error = win32::last_error();
        // Set after ReadFile, yet in time: a handler that already runs on another thread waits in
        // on_port_read() for the read_mutex_ held here.
        read_ = Read::PortPending;
        port_read_ = operation.get();
        if (!started && error != ERROR_IO_PENDING) {
            // The port hands the failure to the handler like any completion.
            port_read_ = nullptr;
            // complete() posts the handler to the port and does not run it here, where it would
            // need the mutex this thread holds.
            operation.complete(std::error_code(static_cast<int>(error), std::system_category()), 0);
        } else {
            // From here the port owns the operation. That goes for a read that succeeded at once
            // as well, because its completion is still queued to the port.
            operation.release();
        }
        return;
    }
    own_read_ = OVERLAPPED{};
    // Tagged because the handle stays tied to a port even after detach(), and this completion is
    // not one of asio's operations.
    own_read_.hEvent = off_the_port(read_event_.get());
    read_ = Read::OwnPending;
    const BOOL started = ::ReadFile(handle_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &own_read_);
    if (!started && win32::last_error() != ERROR_IO_PENDING) {
        read_ = Read::Failed;
        error_ = win32::last_error();
        return;
    }
    // A frame that was already waiting completes the read at once, so the caller sees Done without
    // a wait.
    collect_own_read(false);
}

// Moves a finished own read to its outcome; call with read_mutex_ held. Without `wait` a read
// still under way is left alone, with it the call blocks until the read has ended.
void WindowsTapFile::collect_own_read(bool wait) {
    if (read_ != Read::OwnPending) return;
    if (!wait && !HasOverlappedIoCompleted(&own_read_)) return;
    auto collected = collect(handle_.get(), own_read_, read_event_.get());
    if (collected) {
        read_ = Read::Done;
        length_ = *collected;
    } else if (collected.error() == ERROR_OPERATION_ABORTED && !cancelled_.load()) {
        // Given up for the port: nothing was read.
        read_ = Read::Idle;
    } else {
        read_ = Read::Failed;
        error_ = collected.error();
    }
}

void WindowsTapFile::on_port_read(std::uint64_t generation, const std::error_code& error, std::size_t count) {
    std::lock_guard lock(read_mutex_);
    // A read abandoned in generation 4 finds 5 here and changes nothing, so its late end cannot
    // pass for that of the read that replaced it.
    if (generation != generation_ || read_ != Read::PortPending) return;
    port_read_ = nullptr;
    if (!error) {
        read_ = Read::Done;
        length_ = count;
    } else {
        read_ = Read::Failed;
        error_ = static_cast<std::uint32_t>(error.value());
    }
    // A reader that waits on the file learns of it too.
    ::SetEvent(read_event_.get());
    // Called under read_mutex_, after read_ has its outcome. As detach() clears ready_ under the
    // same mutex, the callback is not running and will not run again once detach() has returned.
    if (ready_) ready_();
}

// Leaves the read to end by itself instead of waiting for it, so it can be called on the port's
// own thread. Needs read_mutex_.
void WindowsTapFile::abandon_port_read() {
    if (read_ != Read::PortPending) return;
    // The handler may run later (or be dropped with the port): it finds
    // another generation, and the buffer it holds is no longer the file's.
    if (port_read_ != nullptr) ::CancelIoEx(handle_.get(), port_read_);
    port_read_ = nullptr;
    ++generation_;
    // The cancelled read may still write into the old buffer until it ends; a new one keeps that
    // away from the next read.
    buffer_ = std::make_shared<std::vector<std::uint8_t>>(READ_BUFFER);
    read_ = Read::Idle;
}

void WindowsTapFile::give_up_port_read() {
    std::lock_guard lock(read_mutex_);
    abandon_port_read();
    port_.reset();
    ready_ = nullptr;
}

// Moves reading to `port`, or back to the file's own event when it is null. Starts no read itself:
// the next arm() or take does. On false the previous port is already let go, and the file reads on
// its own.
bool WindowsTapFile::attach(std::shared_ptr<asio::io_context> port, std::function<void()> ready) {
    std::lock_guard lock(read_mutex_);
    abandon_port_read();
    port_.reset();
    ready_ = nullptr;
    if (!port) return true;
    // Windows ties a handle to one completion port for good, so bound_ outlives detach(): the same
    // port can be attached again without a new tie, another one is refused.
    if (bound_ && bound_ != port) return false;
    if (!bound_) {
        // Tied through a duplicate of the handle: the tie is the file's, and
        // asio's handle would close what it was given.
        HANDLE duplicate = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), handle_.get(), ::GetCurrentProcess(), &duplicate, 0, FALSE,
                               DUPLICATE_SAME_ACCESS))
            return false;
        try {
            // Constructing the asio handle makes the tie; its destructor closes only the
            // duplicate, and the tie remains.
            asio::windows::random_access_handle tie(*port, duplicate);
        } catch (const std::system_error&) {
            return false;
        }
        // A port waits for every operation it knows of before it closes,
        // and a device's read may wait for a frame forever: its shutdown
        // gives up the read under way.
        asio::use_service<net::ShutdownHooks>(*port).add(weak_from_this(), [weak = weak_from_this()] {
            if (auto file = weak.lock()) file->give_up_port_read();
        });
        bound_ = port;
    }
    // A read of the file's own would complete where the port never sees it:
    // it is cancelled, and what it read stays for the next take.
    if (read_ == Read::OwnPending) {
        ::CancelIoEx(handle_.get(), &own_read_);
        // Waits for the cancelled read to end, so buffer_ is free before a port read can use it.
        // Had a frame landed first, read_ is Done and the frame is kept; otherwise it is Idle.
        collect_own_read(true);
    }
    port_ = std::move(port);
    ready_ = std::move(ready);
    return true;
}

void WindowsTapFile::detach() {
    std::lock_guard lock(read_mutex_);
    abandon_port_read();
    port_.reset();
    ready_ = nullptr;
}

// Makes sure a read is under way and tells how it stands, without taking the frame. Ready repeats
// until a take empties the buffer, and Broken is permanent.
port_watch::Source::State WindowsTapFile::arm() {
    std::lock_guard lock(read_mutex_);
    collect_own_read(false);
    start_read();
    switch (read_) {
        case Read::Done: return State::Ready;
        case Read::Failed: return State::Broken;
        default: return State::Pending;
    }
}

bool WindowsTapFile::pending() const {
    std::lock_guard lock(read_mutex_);
    // An own read that has ended but is not yet collected counts as no longer pending; a port read
    // stays pending until its handler has run.
    if (read_ == Read::OwnPending) return !HasOverlappedIoCompleted(&own_read_);
    return read_ == Read::PortPending;
}

std::expected<std::optional<std::size_t>, std::uint32_t> WindowsTapFile::read_now(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(read_mutex_);
    if (cancelled_.load()) return std::unexpected(static_cast<std::uint32_t>(ERROR_OPERATION_ABORTED));
    collect_own_read(false);
    start_read();
    if (read_ == Read::Failed) return std::unexpected(error_);
    if (read_ != Read::Done) return std::nullopt;
    // A frame longer than the caller's buffer is cut: 1,514 bytes into a span of 1,000 gives
    // 1,000, and the rest is lost when the next read starts.
    const std::size_t n = std::min(length_, buffer.size());
    std::copy_n(buffer_->begin(), n, buffer.begin());
    read_ = Read::Idle;
    // The next frame lands while the caller works on this one.
    start_read();
    // If the read just started has failed, this frame is still delivered and the next call reports
    // the error.
    return n;
}

// The result is never true here: a broken device comes back as an error, and false means that a
// read_now() is worth trying. With a port attached it returns false at once, without a wait.
std::expected<bool, std::uint32_t> WindowsTapFile::wait_readable() {
    for (;;) {
        {
            std::lock_guard lock(read_mutex_);
            if (cancelled_.load()) return std::unexpected(static_cast<std::uint32_t>(ERROR_OPERATION_ABORTED));
            // The port's loop waits for its own reads.
            if (port_) return false;
            collect_own_read(false);
            start_read();
            if (read_ == Read::Failed) return std::unexpected(error_);
            if (read_ == Read::Done) return false;
        }
        // Waits with the mutex released, so that attach() and cancel() can go ahead; the loop then
        // judges the state afresh, whichever event woke it.
        const std::array<HANDLE, 2> waits{read_event_.get(), cancel_event_.get()};
        ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
    }
}

// The blocking take, which works with own and port reads alike: on_port_read() signals the same
// event that an own read completes on.
std::expected<std::size_t, std::uint32_t> WindowsTapFile::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        {
            std::lock_guard lock(read_mutex_);
            if (cancelled_.load()) return std::unexpected(static_cast<std::uint32_t>(ERROR_OPERATION_ABORTED));
            collect_own_read(false);
            start_read();
            if (read_ == Read::Failed) return std::unexpected(error_);
            if (read_ == Read::Done) {
                const std::size_t n = std::min(length_, buffer.size());
                std::copy_n(buffer_->begin(), n, buffer.begin());
                read_ = Read::Idle;
                start_read();
                return n;
            }
            // A port read's handler signals the event under this lock.
            if (read_ == Read::PortPending) ::ResetEvent(read_event_.get());
        }
        const std::array<HANDLE, 2> waits{read_event_.get(), cancel_event_.get()};
        ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
    }
}

// The frame is not copied, as finish() returns only once the system is done with it. Calls must
// not overlap, because they share write_event_; in TapDevice only the writer thread calls this.
std::expected<std::size_t, std::uint32_t> WindowsTapFile::write(ByteView frame) {
    if (cancelled_.load()) return std::unexpected(static_cast<std::uint32_t>(ERROR_OPERATION_ABORTED));
    OVERLAPPED overlapped{};
    overlapped.hEvent = off_the_port(write_event_.get());
    const BOOL started = ::WriteFile(handle_.get(), frame.data(), static_cast<DWORD>(frame.size()), nullptr, &overlapped);
    return finish(started, overlapped, write_event_.get());
}

std::expected<bool, std::uint32_t> WindowsTapFile::write_now(ByteView frame) {
    if (cancelled_.load()) return std::unexpected(static_cast<std::uint32_t>(ERROR_OPERATION_ABORTED));
    std::lock_guard lock(write_mutex_);
    // Slots are reclaimed while searching. Completion is read from each OVERLAPPED, since the
    // slots share spare_event_ and its signal does not tell which write ended.
    auto free = std::find_if(writes_.begin(), writes_.end(), [](Write& w) {
        if (w.started && HasOverlappedIoCompleted(&w.overlapped)) w.started = false;
        return !w.started;
    });
    // Every slot is still being written: the caller has to hand the frame to the writer instead.
    if (free == writes_.end()) return false;
    // Copied because the write may go on after the return, when the caller's bytes may be gone.
    free->frame.assign(frame.begin(), frame.end());
    free->overlapped = OVERLAPPED{};
    free->overlapped.hEvent = off_the_port(spare_event_.get());
    const BOOL started = ::WriteFile(handle_.get(), free->frame.data(), static_cast<DWORD>(free->frame.size()),
                                     nullptr, &free->overlapped);
    // The slot was not marked started, so a write refused at once leaves it free.
    if (!started && win32::last_error() != ERROR_IO_PENDING) return std::unexpected(win32::last_error());
    // Its end is collected when the slot is wanted again, or at the file's end.
    free->started = true;
    // The system has accepted the frame, though the write may still be under way; a failure after
    // this point is not reported.
    return true;
}

void WindowsTapFile::cancel() {
    // Set before anything is aborted: collect_own_read() takes an aborted read for one given up to
    // the port while this is false, and the file would start reading again.
    cancelled_.store(true);
    ::SetEvent(cancel_event_.get());
    ::CancelIoEx(handle_.get(), nullptr);
}

RegistryAdapterStore::~RegistryAdapterStore() {
    if (key_ != nullptr) ::RegCloseKey(key_);
}

std::expected<void, std::uint32_t> RegistryAdapterStore::open() {
    // A second open() keeps the key it has, so no handle is lost.
    if (key_ != nullptr) return {};
    const LSTATUS status =
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::wide(ADAPTER_CLASS_KEY).c_str(), 0, KEY_READ_ACCESS, &key_);
    if (status != ERROR_SUCCESS) {
        // Null marks the store as closed: subkey_name() and value() then answer nothing, and the
        // destructor closes nothing.
        key_ = nullptr;
        return std::unexpected(static_cast<std::uint32_t>(status));
    }
    return {};
}

// Nothing stands for the end of the list as well as for a failure; the two are not told apart.
std::optional<std::u16string> RegistryAdapterStore::subkey_name(std::uint32_t index) {
    if (key_ == nullptr) return std::nullopt;
    std::array<wchar_t, NAME_BUFFER_UNITS> name{};
    DWORD length = static_cast<DWORD>(name.size());
    if (::RegEnumKeyExW(key_, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // On return `length` leaves out the terminator, so the name ends up without one.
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
    // Asks for the size first. A value that exists but is empty counts as absent.
    if (::RegQueryValueExW(sub, value_name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size > 0) {
        Bytes data(size);
        DWORD read = size;
        if (::RegQueryValueExW(sub, value_name.c_str(), nullptr, &type, data.data(), &read) == ERROR_SUCCESS) {
            // The value may change between the two queries: one that shrank from 80 to 40 bytes is
            // cut to 40, one that grew fails the second query and counts as absent.
            data.resize(std::min(read, size));
            result = RegistryValue{static_cast<std::uint32_t>(type), std::move(data)};
        }
    }
    ::RegCloseKey(sub);
    return result;
}

// `capacity` is in bytes. The buffer is rounded up to whole ULONGLONGs plus one: 100 bytes give 14
// of them, and 0 still gives one, so `first` points at real storage.
std::expected<std::vector<InterfaceRecord>, InterfaceTableShortfall> IpHelperInterfaceTable::read(std::size_t capacity) {
    // ULONG-aligned, zeroed, as the records are read in place.
    std::vector<ULONGLONG> buffer((capacity + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG) + 1, 0);
    ULONG size = static_cast<ULONG>(capacity);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    const ULONG status = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST_AND_MULTICAST, nullptr, first, &size);
    if (status != ERROR_SUCCESS) {
        InterfaceTableShortfall shortfall{static_cast<std::uint32_t>(status), 0};
        // Only an overflow says how much room is needed; with other errors `needed` stays 0, as a
        // larger buffer would not help.
        if (status == ERROR_BUFFER_OVERFLOW) shortfall.needed = size;
        return std::unexpected(shortfall);
    }
    std::vector<InterfaceRecord> records;
    // The entries and their strings lie inside `buffer`, which goes on return, so everything kept
    // is copied out.
    for (const IP_ADAPTER_ADDRESSES* entry = first; entry != nullptr; entry = entry->Next) {
        InterfaceRecord record;
        if (entry->AdapterName != nullptr) record.adapter_name = std::string(entry->AdapterName);
        if (entry->FriendlyName != nullptr) {
            const std::wstring_view friendly(entry->FriendlyName);
            // wchar_t is a UTF-16 unit on Windows, so units are copied one to one, without
            // conversion.
            record.friendly_name = std::u16string(friendly.begin(), friendly.end());
        }
        // Bounded by the size of the array in the entry. An Ethernet adapter gives 6 bytes, an
        // interface without a hardware address an empty one.
        const ULONG length = std::min<ULONG>(entry->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
        record.physical_address.assign(entry->PhysicalAddress, entry->PhysicalAddress + length);
        records.push_back(std::move(record));
    }
    return records;
}

std::expected<std::vector<TapAdapter>, TapError> list_adapters() {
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
    // Created on the first call, which C++ makes safe across threads, and kept until the program
    // ends, so the reference can be held.
    static WindowsTapPlatform platform;
    return platform;
}

}  // namespace korvitane::tap

namespace korvitane {

// The overload without a platform: it supplies this machine's own and leaves all the work to the
// other open().
std::expected<std::unique_ptr<TapDevice>, TapError> TapDevice::open(std::string_view guid,
                                                                    std::optional<MacAddress> mac) {
    return open(tap::system_platform(), guid, mac);
}

}  // namespace korvitane
