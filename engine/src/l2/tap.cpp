#include "engine/src/l2/tap.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/src/base/text.hpp"
#include "engine/src/net/os_thread.hpp"
#include "engine/src/os_error.hpp"

namespace korvitane {

namespace {

// The reader's storage handed back and not yet reused, at most.
constexpr std::size_t SPARE_FRAMES = 64;

// The writer is not joined, but close() waits this long for it to let go of
// the device file: the file stays attached to the adapter until its last
// holder drops it, and only then can the adapter be opened again.
constexpr auto WRITER_RELEASE_WAIT = std::chrono::seconds(1);
void name_this_thread(std::string_view name) { net::os_thread::name_current(name); }

std::string read_failure(std::uint32_t code) {
    return fmt::format("reading from the adapter failed: {}", os_error_text(static_cast<int>(code)));
}

}  // namespace

// What the device shares with its reader (and, for the flag, its writer).
struct TapDevice::Shared {
    std::mutex queue_mutex;
    std::deque<Bytes> inbound;
    // Storage of frames the round thread has taken, handed back for the
    // reader's next frames: neither thread then frees what the other
    // allocated, which makes the two contend for the allocator's lock.
    std::vector<Bytes> spare;
    WakeupSlot frame_ready;
    // Set once, by close(), before any input or output is cancelled.
    std::atomic<bool> closing{false};
    // Set once the reader has ended: the device then yields only what it queued.
    std::atomic<bool> reader_done{false};
    // Who takes a frame off a file that reads at once: nobody (0), the reader
    // (1) or the round thread (2). The reader queues what it took before it
    // lets go, so a frame taken later never gets ahead of one taken earlier.
    std::atomic<int> taking{0};
    // The round thread watches the file (`watched`) and, while `resting`,
    // takes every frame itself; both change under `rest_mutex`, and a
    // resting reader waits on `rest_changed` for the rest to end.
    std::mutex rest_mutex;
    std::condition_variable rest_changed;
    std::atomic<bool> watched{false};
    std::atomic<bool> resting{false};
    // Hands the file back to the reader; `unwatched` when the round thread
    // no longer watches it.
    void wake_reader(bool unwatched) {
        std::lock_guard lock(rest_mutex);
        if (unwatched) watched.store(false);
        resting.store(false);
        rest_changed.notify_all();
    }
    mutable std::mutex end_mutex;
    std::optional<std::string> reader_end;
};

// A bounded single-consumer channel to the writer.
struct TapDevice::Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Bytes> frames;
    bool sender_open = true;
    bool receiver_open = true;
    // The writer holds a frame it took from the channel.
    bool writing = false;
    // Storage of written frames, handed back for the next copies.
    std::vector<Bytes> spare;
    bool file_released = false;
};

std::expected<std::unique_ptr<TapDevice>, TapError> TapDevice::open(tap::TapPlatform& platform, std::string_view guid,
                                                                    std::optional<MacAddress> mac) {
    auto adapters = platform.list_adapters();
    if (!adapters) return std::unexpected(adapters.error());
    auto adapter = std::find_if(adapters->begin(), adapters->end(),
                                [&](const TapAdapter& a) { return base::equal_ignoring_ascii_case(a.guid, guid); });
    if (adapter == adapters->end()) return std::unexpected(TapError::no_adapter());
    // Decided before anything is opened.
    std::optional<MacAddress> device_mac = mac ? mac : adapter->mac;
    if (!device_mac) return std::unexpected(TapError::no_mac(std::string(guid)));

    auto file = platform.open(*adapter);
    if (!file) return std::unexpected(TapError::open(adapter->path, file.error()));
    if (auto on = (*file)->set_media_status(true); !on)
        return std::unexpected(TapError::control(std::string(tap::MEDIA_STATUS_CALL), on.error()));

    std::unique_ptr<TapDevice> device(new TapDevice(std::string(guid), *device_mac, std::move(*file)));
    auto start_failure = [](const std::system_error& e) {
        return TapError::control(std::string(tap::THREAD_START_CALL), static_cast<std::uint32_t>(e.code().value()));
    };
    try {
        device->reader_ = std::thread(run_reader, device->file_, device->shared_);
    } catch (const std::system_error& e) {
        device->close();
        return std::unexpected(start_failure(e));
    }
    try {
        device->writer_ = std::thread(run_writer, device->file_, device->shared_, device->channel_);
    } catch (const std::system_error& e) {
        // The reader already runs on the file: stop it and let the file go.
        device->close();
        return std::unexpected(start_failure(e));
    }
    return device;
}

TapDevice::TapDevice(std::string guid, MacAddress mac, std::shared_ptr<tap::TapFile> file)
    : guid_(std::move(guid)),
      mac_(mac),
      file_(std::move(file)),
      shared_(std::make_shared<Shared>()),
      channel_(std::make_shared<Channel>()) {}

TapDevice::~TapDevice() { close(); }

void TapDevice::run_reader(std::shared_ptr<tap::TapFile> file, std::shared_ptr<Shared> shared) {
    name_this_thread(tap::READER_THREAD);
    std::string end(tap::CLOSED);
    try {
        std::vector<std::uint8_t> buffer(tap::READ_BUFFER);
        Bytes next;  // the next frame's storage: a spare handed back, or new
        auto enqueue = [&](std::size_t n) {
            next.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(n, buffer.size())));
            std::lock_guard lock(shared->queue_mutex);
            if (shared->inbound.size() >= tap::INBOUND_QUEUE_LIMIT) shared->inbound.pop_front();
            shared->inbound.push_back(std::exchange(next, Bytes{}));
            if (!shared->spare.empty()) {
                next = std::move(shared->spare.back());
                shared->spare.pop_back();
            }
        };
        const bool at_once = file->reads_at_once();
        while (!shared->closing.load()) {
            if (at_once) {
                if (shared->resting.load()) {
                    std::unique_lock lock(shared->rest_mutex);
                    shared->rest_changed.wait(lock,
                                              [&] { return !shared->resting.load() || shared->closing.load(); });
                    continue;
                }
                // Called back while the round thread watches: it drains what
                // is there without waiting, then rests again.
                const bool draining = shared->watched.load();
                std::expected<bool, std::uint32_t> woken = false;
                if (!draining) woken = file->wait_readable();
                if (shared->closing.load()) break;
                if (!woken) {
                    end = read_failure(woken.error());
                    break;
                }
                int nobody = 0;
                if (!shared->taking.compare_exchange_strong(nobody, 1)) {
                    // The round thread is taking one frame; then it is ours again.
                    std::this_thread::yield();
                    continue;
                }
                auto n = file->read_now(buffer);
                const bool got = n && *n && **n > 0;
                if (got) enqueue(**n);
                shared->taking.store(0);
                if (!n) {
                    if (!shared->closing.load()) end = read_failure(n.error());
                    break;
                }
                // Nothing there: taken by the round thread, or woken for an
                // error or a hang-up with nothing to read, when the device is
                // gone or broken and waiting again would only spin.
                if (!*n && *woken) {
                    end = read_failure(EIO);
                    break;
                }
                if (!got) {
                    std::lock_guard lock(shared->rest_mutex);
                    if (shared->watched.load()) shared->resting.store(true);
                    continue;
                }
            } else {
                auto n = file->read(buffer);
                if (shared->closing.load()) break;
                if (!n) {
                    end = read_failure(n.error());
                    break;
                }
                if (*n == 0) continue;
                enqueue(*n);
            }
            shared->frame_ready.notify();
        }
    } catch (const std::exception& e) {
        end = fmt::format("the reader failed: {}", e.what());
    }
    shared->reader_done.store(true);
    file.reset();
    std::lock_guard lock(shared->end_mutex);
    shared->reader_end = std::move(end);
}

void TapDevice::run_writer(std::shared_ptr<tap::TapFile> file, std::shared_ptr<Shared> shared,
                           std::shared_ptr<Channel> channel) {
    name_this_thread(tap::WRITER_THREAD);
    try {
        std::unique_lock lock(channel->mutex);
        while (true) {
            channel->writing = false;
            channel->changed.wait(lock, [&] { return !channel->frames.empty() || !channel->sender_open; });
            if (channel->frames.empty()) break;
            Bytes frame = std::move(channel->frames.front());
            channel->frames.pop_front();
            channel->writing = true;
            lock.unlock();
            if (shared->closing.load()) break;
            // A failed write loses this frame only.
            (void)file->write(frame);
            lock.lock();
            if (channel->spare.size() < SPARE_FRAMES) channel->spare.push_back(std::move(frame));
        }
    } catch (const std::exception&) {
        // Ends the writer like a closed channel: later injections are refused.
    }
    {
        std::lock_guard lock(channel->mutex);
        channel->receiver_open = false;
        channel->writing = false;
        channel->frames.clear();
    }
    file.reset();
    std::lock_guard lock(channel->mutex);
    channel->file_released = true;
    channel->changed.notify_all();
}

std::optional<Bytes> TapDevice::take_queued() {
    Bytes queued;
    {
        std::lock_guard lock(shared_->queue_mutex);
        if (spent_.capacity() != 0 && shared_->spare.size() < SPARE_FRAMES)
            shared_->spare.push_back(std::exchange(spent_, Bytes{}));
        if (shared_->inbound.empty()) return std::nullopt;
        queued = std::move(shared_->inbound.front());
        shared_->inbound.pop_front();
    }
    // The frame leaves in storage of this thread's own; the reader's goes
    // back to it with the next take.
    Bytes frame(queued.begin(), queued.end());
    spent_ = std::move(queued);
    return frame;
}

std::optional<Bytes> TapDevice::take_frame() {
    if (auto frame = take_queued()) return frame;
    // Nothing queued: one frame a round that the reader has not yet been
    // woken for is taken here and now, one wake-up fewer on its way. The rest
    // is the reader's, which reads on while the round thread seals.
    const bool alone = shared_->resting.load();
    const bool may_take = take_at_once_ || alone;
    take_at_once_ = true;
    write_at_once_ = true;
    if (shared_->reader_done.load() && watching_) {
        // Frames the ended reader left on the file would end every wait at once.
        watching_->unwatch();
        watching_.reset();
    }
    if (watching_ && !watching_->watching()) {
        // The wait let the file go (an error or a hang-up): the reader's again.
        watching_.reset();
        shared_->wake_reader(true);
    }
    if (!may_take || !file_ || !file_->reads_at_once() || shared_->closing.load() || shared_->reader_done.load())
        return std::nullopt;
    // The loop's wait found the file empty: no read to learn it again.
    if (alone && watching_ && !watching_->may_be_readable()) {
        taken_in_a_row_ = 0;
        return std::nullopt;
    }
    int nobody = 0;
    // The reader has a frame in hand: it queues it and wakes this thread.
    if (!shared_->taking.compare_exchange_strong(nobody, 2)) return std::nullopt;
    // It may have queued one just before letting go.
    if (auto frame = take_queued()) {
        shared_->taking.store(0);
        return frame;
    }
    if (read_buffer_.empty()) read_buffer_.resize(tap::READ_BUFFER);
    auto n = file_->read_now(read_buffer_);
    shared_->taking.store(0);
    if (!n || !*n || **n == 0) {
        taken_in_a_row_ = 0;
        // A failure is the reader's to see and report.
        if (!n && alone) shared_->wake_reader(false);
        return std::nullopt;
    }
    if (alone && ++taken_in_a_row_ >= tap::FRAMES_BEFORE_HELP) {
        // Falling behind: the reader drains the file beside this thread.
        taken_in_a_row_ = 0;
        shared_->wake_reader(false);
    }
    take_at_once_ = false;
    return Bytes(read_buffer_.begin(),
                 read_buffer_.begin() + static_cast<std::ptrdiff_t>(std::min(**n, read_buffer_.size())));
}

void TapDevice::set_wakeup(std::shared_ptr<Wakeup> wake) {
    if (watching_) watching_->unwatch();
    watching_.reset();
    if (wake && file_ && file_->reads_at_once() && file_->ready_descriptor() >= 0) {
        wake->watch(file_->ready_descriptor());
        if (wake->watching()) watching_ = wake;
    }
    if (watching_) {
        std::lock_guard lock(shared_->rest_mutex);
        shared_->watched.store(true);
        shared_->resting.store(true);
    } else {
        shared_->wake_reader(true);
    }
    shared_->frame_ready.set(std::move(wake));
}

std::expected<void, l2::L2FrameError> TapDevice::inject(ByteView frame) {
    if (frame.size() < l2::ETHERNET_HEADER_LEN) return std::unexpected(l2::L2FrameError::too_short(frame.size()));
    auto refusal = [&]() -> std::optional<l2::L2FrameError> {
        if (!channel_->sender_open) return l2::L2FrameError::refused(std::string(tap::NO_WRITER));
        if (!channel_->receiver_open) return l2::L2FrameError::refused(std::string(tap::WRITER_STOPPED));
        if (channel_->frames.size() >= tap::WRITER_CHANNEL_CAPACITY)
            return l2::L2FrameError::refused(std::string(tap::NOT_DRAINING));
        return std::nullopt;
    };
    bool writer_idle = false;
    Bytes copy;
    {
        std::lock_guard lock(channel_->mutex);
        if (auto refused = refusal()) return std::unexpected(std::move(*refused));
        writer_idle = channel_->frames.empty() && !channel_->writing;
        if (!channel_->spare.empty()) {
            copy = std::move(channel_->spare.back());
            channel_->spare.pop_back();
        }
    }
    // Only this thread fills the channel, so while the writer is idle nothing
    // can get ahead of a frame written here. One frame a round: the first of
    // a burst leaves at once, the rest are the writer's, which writes them
    // while this thread opens the next.
    if (writer_idle && write_at_once_ && !shared_->closing.load()) {
        auto written = file_->write_now(frame);
        // A failed write loses this frame only, as it does in the writer.
        if (!written || *written) {
            write_at_once_ = false;
            return {};
        }
    }
    copy.assign(frame.begin(), frame.end());
    bool was_empty = false;
    {
        std::lock_guard lock(channel_->mutex);
        if (auto refused = refusal()) return std::unexpected(std::move(*refused));
        was_empty = channel_->frames.empty();
        channel_->frames.push_back(std::move(copy));
    }
    // The writer sleeps only on an empty channel, and rechecks it under the
    // lock before it does. Notified outside the lock, so it does not wake
    // only to block on the lock this thread still holds.
    if (was_empty) channel_->changed.notify_one();
    return {};
}

void TapDevice::close() {
    if (closed_) return;
    closed_ = true;
    shared_->closing.store(true);
    shared_->wake_reader(true);
    // The file's descriptor goes with the file: no wait may watch it after.
    if (watching_) watching_->unwatch();
    watching_.reset();
    if (file_) {
        (void)file_->set_media_status(false);
        file_->cancel();
        file_.reset();
    }
    if (reader_.joinable()) reader_.join();
    const bool writer_started = writer_.joinable();
    if (writer_started) writer_.detach();
    std::unique_lock lock(channel_->mutex);
    channel_->sender_open = false;
    channel_->changed.notify_all();
    if (writer_started)
        channel_->changed.wait_for(lock, WRITER_RELEASE_WAIT, [&] { return channel_->file_released; });
}

std::optional<std::string> TapDevice::reader_end() const {
    std::lock_guard lock(shared_->end_mutex);
    return shared_->reader_end;
}

}  // namespace korvitane
