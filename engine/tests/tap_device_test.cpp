// The TAP device's queues, threads and failures over a scripted device file,
// where the adapter's pace is in the test's hands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/src/l2/tap.hpp"

namespace korvitane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::uint32_t CANCELLED = 995;
constexpr std::uint32_t EIO_CODE = 5;
// Bounds the waits on a device thread in await(), on the wakeup and in the polling loops, so a
// thread that never gets there fails the test instead of hanging it there. A wait that succeeds
// ends early and does not use up the five seconds.
constexpr auto PATIENCE = 5s;

const std::string GUID = "{A1B2C3D4-0000-1111-2222-333344445555}";
const MacAddress ADAPTER_MAC{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const MacAddress ROOM_MAC{0x02, 0x4b, 0x56, 0x00, 0x00, 0x07};

// The number rides in the source MAC, so even a 14-byte frame carries it.
Bytes frame_with(std::uint32_t n, std::size_t size = 60) {
    Bytes f(size, 0);
    // Low byte first into bytes 6 to 9, the start of the source MAC: n = 513 is 0x0201 and gives
    // 01 02 00 00. The size must be at least 10 for this; the smallest used here is 14.
    for (int i = 0; i < 4; ++i) f[6 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return f;
}

// Reverses frame_with(). The at() calls throw on a frame shorter than ten bytes, so an empty or
// cut frame fails the test rather than yielding a wrong number.
std::uint32_t number_of(const Bytes& f) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(f.at(6 + i)) << (8 * i);
    return n;
}

// Reads answer from a script the test fills; writes complete only as far as
// the test allows them. cancel() releases everything, as CancelIoEx does.
class FakeFile final : public tap::TapFile {
public:
    std::expected<void, std::uint32_t> set_media_status(bool connected) override {
        std::lock_guard lock(mutex_);
        // Recorded before the error is looked at, so a refused call still shows in media_calls().
        // The error applies to switching on only; switching off succeeds even with media_error
        // set.
        media.push_back(connected);
        if (media_error && connected) return std::unexpected(*media_error);
        return {};
    }

    std::expected<std::size_t, std::uint32_t> read(std::span<std::uint8_t> buffer) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !script_.empty() || cancelled_; });
        if (cancelled_) return std::unexpected(CANCELLED);
        return next_read(buffer);
    }

    std::expected<std::size_t, std::uint32_t> write(ByteView frame) override {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so writes_started(n) turns true while the nth write is still
        // held back. That is how a test knows the writer has taken a frame off the device's queue.
        ++writes_started_;
        changed_.notify_all();
        // The limit is a running total, not a number of further writes: after allow_writes(1) the
        // first frame goes through and the second blocks until the total is raised.
        changed_.wait(lock, [&] { return written_.size() < allowed_writes_ || cancelled_; });
        if (cancelled_) return std::unexpected(CANCELLED);
        written_.emplace_back(frame.begin(), frame.end());
        changed_.notify_all();
        return frame.size();
    }

    // As a file whose frames can be taken at once, when the test says so
    // before the device opens.
    bool at_once = false;
    bool reads_at_once() const override { return at_once; }
    std::expected<bool, std::uint32_t> wait_readable() override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !script_.empty() || cancelled_; });
        if (cancelled_) return std::unexpected(CANCELLED);
        return false;
    }
    std::expected<std::optional<std::size_t>, std::uint32_t> read_now(std::span<std::uint8_t> buffer) override {
        std::lock_guard lock(mutex_);
        if (cancelled_) return std::unexpected(CANCELLED);
        if (script_.empty()) return std::nullopt;
        return next_read(buffer);
    }

    // How the file answers write_now(): as a file that cannot tell (the
    // default), or taking the frame, full, or failing.
    enum class Now { Unsupported, Take, Full, Fail };
    std::expected<bool, std::uint32_t> write_now(ByteView frame) override {
        std::lock_guard lock(mutex_);
        switch (now_) {
            case Now::Unsupported:
            case Now::Full: return false;
            case Now::Fail: return std::unexpected(EIO_CODE);
            case Now::Take: break;
        }
        written_.emplace_back(frame.begin(), frame.end());
        written_by_.push_back(std::this_thread::get_id());
        changed_.notify_all();
        return true;
    }
    void answer_now(Now now) {
        std::lock_guard lock(mutex_);
        now_ = now;
    }
    // The thread of each frame written at once, in order (none for the writer's).
    std::vector<std::thread::id> written_at_once_by() {
        std::lock_guard lock(mutex_);
        return written_by_;
    }

    void cancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }

    void deliver(std::expected<Bytes, std::uint32_t> read) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(read));
        changed_.notify_all();
    }
    void allow_writes(std::size_t n) {
        std::lock_guard lock(mutex_);
        allowed_writes_ = n;
        changed_.notify_all();
    }
    // Waits (bounded) until the condition holds; false when it never did.
    template <class F>
    bool await(F condition) {
        std::unique_lock lock(mutex_);
        // The condition runs with mutex_ held, so it must read the fields directly. Calling
        // written_frames() or another locking method from it would lock the same mutex twice.
        return changed_.wait_for(lock, PATIENCE, [&] { return condition(*this); });
    }
    // True once the last scripted answer has been taken, which is before read() has returned it.
    // The device may not have queued that frame yet, so a test that needs it queued must wait for
    // something later.
    bool all_read() { return await([](FakeFile& f) { return f.script_.empty(); }); }
    bool writes_started(std::size_t n) { return await([n](FakeFile& f) { return f.writes_started_ >= n; }); }
    bool written(std::size_t n) { return await([n](FakeFile& f) { return f.written_.size() >= n; }); }
    // Returns a copy made under the lock, so the test can look through it while the writer thread
    // goes on adding frames.
    std::vector<Bytes> written_frames() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    std::vector<bool> media_calls() {
        std::lock_guard lock(mutex_);
        return media;
    }
    std::size_t reads_taken() {
        std::lock_guard lock(mutex_);
        return reads_taken_;
    }

    // A test sets this without the lock, so it has to be set before the device is opened.
    std::optional<std::uint32_t> media_error;

private:
    // The script's next read, under the lock.
    std::expected<std::size_t, std::uint32_t> next_read(std::span<std::uint8_t> buffer) {
        auto next = std::move(script_.front());
        script_.pop_front();
        ++reads_taken_;
        changed_.notify_all();
        if (!next) return std::unexpected(next.error());
        std::copy(next->begin(), next->end(), buffer.begin());
        return next->size();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::expected<Bytes, std::uint32_t>> script_;
    std::vector<bool> media;
    std::vector<Bytes> written_;
    std::size_t allowed_writes_ = SIZE_MAX;
    std::size_t writes_started_ = 0;
    std::size_t reads_taken_ = 0;
    bool cancelled_ = false;
    Now now_ = Now::Unsupported;
    std::vector<std::thread::id> written_by_;
};

class FakePlatform final : public tap::TapPlatform {
public:
    // The adapter the tests ask for is second, so a device that simply took the first entry would
    // show up in the path recorded by open().
    std::expected<std::vector<TapAdapter>, TapError> adapters = std::vector<TapAdapter>{
        {"{00000000-0000-0000-0000-000000000000}", "other", tap::device_path("{00000000-0000-0000-0000-000000000000}"),
         ADAPTER_MAC},
        {GUID, "TAP-Windows Adapter V9", tap::device_path(GUID), ADAPTER_MAC},
    };
    std::optional<std::uint32_t> open_error;
    std::shared_ptr<FakeFile> file = std::make_shared<FakeFile>();
    // Recorded even when the open is then refused, so an empty list proves that open() was not
    // reached.
    std::vector<std::string> opened;

    std::expected<std::vector<TapAdapter>, TapError> list_adapters() override { return adapters; }
    std::expected<std::shared_ptr<tap::TapFile>, std::uint32_t> open(const TapAdapter& adapter) override {
        opened.push_back(adapter.path);
        if (open_error) return std::unexpected(*open_error);
        // Gives the platform's own reference away instead of copying it. If the platform kept one,
        // the expired() checks on the file could not succeed while it lives. A second open on the
        // same platform would hand out a null file.
        return std::shared_ptr<tap::TapFile>(std::exchange(file, nullptr));
    }
};

// Members are destroyed in reverse order, so the device goes first while the test's reference
// still keeps the fake file alive.
struct Opened {
    std::shared_ptr<FakeFile> file;
    std::unique_ptr<TapDevice> device;
};

Opened open_fake(FakePlatform& platform, std::optional<MacAddress> mac = ROOM_MAC) {
    // Copied before the open, because a successful FakePlatform::open() leaves platform.file
    // empty.
    std::shared_ptr<FakeFile> file = platform.file;
    auto device = TapDevice::open(platform, GUID, mac);
    // The message is evaluated only when the check fails, so error() is not called on a device
    // that did open.
    EXPECT_TRUE(device.has_value()) << device.error().text();
    return {file, device ? std::move(*device) : nullptr};
}

TEST(TapDeviceOpen, FindsTheAdapterByGuidIgnoringCaseOnly) {
    struct Case {
        std::string guid;
        bool found;
    } cases[] = {
        {GUID, true},
        {"{a1b2c3d4-0000-1111-2222-333344445555}", true},
        {"A1B2C3D4-0000-1111-2222-333344445555", false},
        {" " + GUID, false},
        {"", false},
    };
    for (const Case& c : cases) {
        FakePlatform platform;
        auto device = TapDevice::open(platform, c.guid, ROOM_MAC);
        EXPECT_EQ(device.has_value(), c.found) << c.guid;
        if (device) {
            // The device reports the GUID as the caller spelled it, while the path that was opened
            // comes from the adapter list and keeps the list's spelling.
            EXPECT_EQ((*device)->guid(), c.guid);
            EXPECT_THAT(platform.opened, ElementsAre(tap::device_path(GUID)));
        } else {
            EXPECT_EQ(device.error(), TapError::no_adapter()) << c.guid;
            EXPECT_TRUE(platform.opened.empty());
        }
    }
}

TEST(TapDeviceOpen, MacIsTheGivenOneElseTheAdapters) {
    FakePlatform given;
    EXPECT_EQ(open_fake(given, ROOM_MAC).device->mac(), ROOM_MAC);
    FakePlatform own;
    EXPECT_EQ(open_fake(own, std::nullopt).device->mac(), ADAPTER_MAC);
}

// Takes the steps of an open in the order they can fail: listing, finding a MAC, opening the file,
// switching the media on.
TEST(TapDeviceOpen, Failures) {
    FakePlatform listing;
    listing.adapters = std::unexpected(TapError::config(5));
    EXPECT_EQ(TapDevice::open(listing, GUID, ROOM_MAC).error(), TapError::config(5));

    FakePlatform no_mac;
    no_mac.adapters->at(1).mac.reset();
    const std::string lower = "{a1b2c3d4-0000-1111-2222-333344445555}";
    // The error names the GUID in the caller's lower-case spelling, not in the one from the
    // adapter list.
    EXPECT_EQ(TapDevice::open(no_mac, lower, std::nullopt).error(), TapError::no_mac(lower));
    EXPECT_TRUE(no_mac.opened.empty()) << "nothing is opened without a MAC";

    FakePlatform refused;
    refused.open_error = 2;
    EXPECT_EQ(TapDevice::open(refused, GUID, ROOM_MAC).error(), TapError::open(tap::device_path(GUID), 2));

    FakePlatform media;
    media.file->media_error = 31;
    // Only a weak reference is held here and the platform gives up its own during the open, so
    // expired() shows that the failed open released the file.
    std::weak_ptr<FakeFile> file = media.file;
    EXPECT_EQ(TapDevice::open(media, GUID, ROOM_MAC).error(), TapError::control("TAP_IOCTL_SET_MEDIA_STATUS", 31));
    EXPECT_TRUE(file.expired()) << "the device file is left open";
}

TEST(TapDeviceInject, ShortFramesAreRefusedAndTheRestWritten) {
    FakePlatform platform;
    auto [file, device] = open_fake(platform);
    // An Ethernet header is 14 bytes, two 6-byte addresses and a 2-byte type, so 13 is the longest
    // frame refused and 14 below the shortest accepted.
    EXPECT_EQ(device->inject(Bytes(13, 0)).error().text(), "frame of 13 bytes is shorter than an Ethernet header");
    EXPECT_EQ(device->inject(Bytes(0, 0)).error().kind, l2::L2FrameError::Kind::TooShort);
    ASSERT_TRUE(device->inject(frame_with(1, 14)).has_value());
    ASSERT_TRUE(device->inject(frame_with(2, 9000)).has_value());  // no upper bound here
    ASSERT_TRUE(file->written(2));
    EXPECT_THAT(file->written_frames(), ElementsAre(frame_with(1, 14), frame_with(2, 9000)));
}

TEST(TapDeviceInject, AStalledAdapterRefusesTheFrameBeyond512) {
    FakePlatform platform;
    auto [file, device] = open_fake(platform);
    file->allow_writes(0);
    ASSERT_TRUE(device->inject(frame_with(0)).has_value());
    // Without this wait frame 0 could still be in the queue, and the loop below would reach the
    // limit one frame early. With it, 513 frames are accepted: one held by the writer and 512
    // queued.
    ASSERT_TRUE(file->writes_started(1));  // the writer holds frame 0
    for (std::uint32_t n = 1; n <= 512; ++n) ASSERT_TRUE(device->inject(frame_with(n)).has_value()) << n;
    auto refused = device->inject(frame_with(9999));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "device refused the frame: the adapter is not draining");

    file->allow_writes(1);  // frame 0 done: the writer takes frame 1 and stalls on it
    ASSERT_TRUE(file->writes_started(2));
    // Taking frame 1 freed exactly one place, so 513 fits and the next frame is refused again.
    EXPECT_TRUE(device->inject(frame_with(513)).has_value());
    EXPECT_FALSE(device->inject(frame_with(9999)).has_value());

    file->allow_writes(SIZE_MAX);
    // Frames 0 to 513 were accepted, 514 in all. The two numbered 9999 were refused, so neither
    // may turn up in the sequence checked below.
    ASSERT_TRUE(file->written(514));
    auto written = file->written_frames();
    ASSERT_EQ(written.size(), 514u);
    for (std::uint32_t n = 0; n < written.size(); ++n) EXPECT_EQ(number_of(written[n]), n);
}

// With the writer idle, the first frame of a round that the file takes at
// once is written on the caller's thread; the round's others, and any while
// the writer holds or waits on frames, queue behind them, so the adapter sees
// every frame in the order injected. A round ends where take_frame() answers
// nothing.
TEST(TapDeviceInject, AFrameTheFileTakesAtOnceIsWrittenByTheCallerBehindAnyTheWriterHolds) {
    FakePlatform platform;
    auto [file, device] = open_fake(platform);
    file->answer_now(FakeFile::Now::Take);
    ASSERT_TRUE(device->inject(frame_with(0)).has_value());
    EXPECT_EQ(file->written_frames().size(), 1u) << "not written before inject returned";
    ASSERT_FALSE(device->take_frame().has_value());

    file->answer_now(FakeFile::Now::Full);  // the adapter would make it wait: the writer takes it
    file->allow_writes(0);
    ASSERT_TRUE(device->inject(frame_with(1)).has_value());
    ASSERT_TRUE(file->writes_started(1));  // frame 1 in the writer's hands, stalled
    file->answer_now(FakeFile::Now::Take);
    ASSERT_TRUE(device->inject(frame_with(2)).has_value());
    ASSERT_TRUE(device->inject(frame_with(3)).has_value());
    EXPECT_EQ(file->written_frames().size(), 1u) << "a frame got ahead of the one the writer holds";
    file->allow_writes(SIZE_MAX);
    ASSERT_TRUE(file->written(4));

    // Once the writer has let go of the last frame, the caller writes again;
    // a write that fails loses that frame only.
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(device->take_frame().has_value());
    file->answer_now(FakeFile::Now::Fail);
    EXPECT_TRUE(device->inject(frame_with(4)).has_value());
    ASSERT_FALSE(device->take_frame().has_value());
    file->answer_now(FakeFile::Now::Take);
    ASSERT_TRUE(device->inject(frame_with(5)).has_value());
    ASSERT_TRUE(device->inject(frame_with(6)).has_value());  // the round's second: the writer's
    ASSERT_TRUE(file->written(6));
    auto written = file->written_frames();
    ASSERT_EQ(written.size(), 6u);
    std::vector<std::uint32_t> numbers;
    for (const Bytes& f : written) numbers.push_back(number_of(f));
    EXPECT_THAT(numbers, ElementsAre(0, 1, 2, 3, 5, 6));
    EXPECT_THAT(file->written_at_once_by(), ElementsAre(std::this_thread::get_id(), std::this_thread::get_id()));
}

TEST(TapDeviceRead, KeepsTheNewest2048FramesInOrderAndSkipsEmptyReads) {
    FakePlatform platform;
    auto [file, device] = open_fake(platform);
    constexpr std::uint32_t DELIVERED = 2100;
    for (std::uint32_t n = 0; n < DELIVERED; ++n) {
        // Lengths run from 14 to 1513 and start over at n = 1500, so a long read is followed by a
        // short one and leftover bytes in the buffer would show as a wrong length.
        file->deliver(frame_with(n, 14 + n % 1500));
        if (n % 100 == 0) file->deliver(Bytes{});  // an empty read
    }
    ASSERT_TRUE(file->all_read());
    // The reader has taken the last read; give it the moment to queue it.
    file->deliver(std::unexpected(std::uint32_t{38}));
    ASSERT_TRUE(file->all_read());
    // The reader handles one answer before it asks for the next, so once the failed read shows in
    // reader_end() the last frame is already queued.
    for (auto start = Clock::now(); !device->reader_end() && Clock::now() - start < PATIENCE;)
        std::this_thread::sleep_for(1ms);

    std::vector<std::uint32_t> numbers;
    while (auto f = device->take_frame()) {
        EXPECT_EQ(f->size(), 14 + number_of(*f) % 1500) << "each frame has the exact length read";
        numbers.push_back(number_of(*f));
    }
    ASSERT_EQ(numbers.size(), tap::INBOUND_QUEUE_LIMIT);
    // Of 2100 frames the oldest 52 give way, so the queue holds 52 to 2099. An empty read that had
    // been queued would take a place and break the sequence.
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], DELIVERED - 2048 + i);
}

// The round thread takes a frame straight off the file while the reader
// takes the rest: every frame arrives once, in the order the adapter gave it.
TEST(TapDeviceRead, FramesTakenAtOnceAndByTheReaderKeepTheAdaptersOrder) {
    FakePlatform platform;
    platform.file->at_once = true;
    auto [file, device] = open_fake(platform);
    constexpr std::uint32_t FRAMES = 2000;  // within the queue's bound: none dropped
    std::thread adapter([&] {
        for (std::uint32_t n = 0; n < FRAMES; ++n) file->deliver(frame_with(n));
    });
    std::vector<std::uint32_t> taken;
    const auto deadline = Clock::now() + PATIENCE;
    while (taken.size() < FRAMES && Clock::now() < deadline) {
        if (auto frame = device->take_frame()) taken.push_back(number_of(*frame));
    }
    adapter.join();
    ASSERT_EQ(taken.size(), FRAMES);
    for (std::uint32_t n = 0; n < FRAMES; ++n) ASSERT_EQ(taken[n], n) << "out of order at " << n;
    EXPECT_FALSE(device->take_frame().has_value());
}

TEST(TapDeviceRead, EachQueuedFrameWakesTheRoundThread) {
    FakePlatform platform;
    auto [file, device] = open_fake(platform);
    auto wake = std::make_shared<Wakeup>();
    device->set_wakeup(wake);
    for (std::uint32_t n = 0; n < 3; ++n) {
        file->deliver(frame_with(n, 60));
        // The next frame is delivered only after this one was taken, so one wake-up cannot stand
        // for two frames and a missing one ends in a timeout.
        ASSERT_TRUE(wake->wait_for(PATIENCE)) << n;
        // Woken only once the frame is there to take.
        auto taken = device->take_frame();
        ASSERT_TRUE(taken.has_value()) << n;
        EXPECT_EQ(number_of(*taken), n);
    }
}

TEST(TapDeviceRead, AFailedReadEndsTheReaderAndKeepsItsReason) {
    FakePlatform platform;
    auto [file, device] = open_fake(platform);
    file->deliver(frame_with(1));
    ASSERT_TRUE(file->all_read());
    EXPECT_EQ(device->reader_end(), std::nullopt) << "the reader still runs";
    file->deliver(std::unexpected(std::uint32_t{5}));
    file->deliver(frame_with(2));  // never read
    std::optional<std::string> end;
    for (auto start = Clock::now(); !(end = device->reader_end()) && Clock::now() - start < PATIENCE;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(end.has_value());
    EXPECT_THAT(*end, ::testing::StartsWith("reading from the adapter failed: "));
    EXPECT_THAT(*end, ::testing::EndsWith("(os error 5)"));
    // Three answers were delivered but only the frame and the failure were taken: the reader stops
    // at the failure.
    EXPECT_EQ(file->reads_taken(), 2u);
    auto queued = device->take_frame();
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(number_of(*queued), 1u);
    EXPECT_EQ(device->take_frame(), std::nullopt);
    device->close();
    EXPECT_EQ(device->reader_end(), end) << "closing keeps the first reason";
}

TEST(TapDeviceClose, SwitchesMediaOffStopsTheThreadsAndLetsTheFileGo) {
    FakePlatform platform;
    auto [file, device] = open_fake(platform);
    std::weak_ptr<FakeFile> watched = file;
    // Drops the test's reference, so from here only the device or one of its threads can keep the
    // file alive.
    file.reset();
    device->close();  // reader waiting on a read, writer waiting for a frame
    EXPECT_TRUE(watched.expired()) << "a thread still holds the device file";
    EXPECT_EQ(device->reader_end(), "the device was closed");
    EXPECT_EQ(device->inject(frame_with(1)).error().text(), "device refused the frame: this device has no writer thread");
    EXPECT_EQ(device->take_frame(), std::nullopt);
    // A second close must be accepted even though the file is already gone.
    device->close();
}

TEST(TapDeviceClose, MediaGoesOnAtOpenAndOffAtClose) {
    FakePlatform platform;
    auto [file, device] = open_fake(platform);
    EXPECT_THAT(file->media_calls(), ElementsAre(true));
    // Destroying the device switches the media off without an explicit close().
    device.reset();
    EXPECT_THAT(file->media_calls(), ElementsAre(true, false));
}

// The writer holds a frame in a write that has not completed when the device
// closes: the write is cancelled, nothing more is written, and the writer lets
// go of the file before close returns, so it cannot reach a descriptor that
// was closed under it.
TEST(TapDeviceClose, AWriteUnderWayIsCancelledAndNothingMoreIsWritten) {
    FakePlatform platform;
    auto [file, device] = open_fake(platform);
    file->allow_writes(0);
    for (std::uint32_t n = 0; n < 5; ++n) ASSERT_TRUE(device->inject(frame_with(n)).has_value());
    ASSERT_TRUE(file->writes_started(1));
    std::weak_ptr<FakeFile> watched = file;
    // Keeps the file alive past close() so its record can still be read. After kept.reset() it
    // expires only if the device holds no reference either.
    std::shared_ptr<FakeFile> kept = std::move(file);
    device->close();
    EXPECT_TRUE(kept->written_frames().empty());
    kept->allow_writes(SIZE_MAX);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(kept->written_frames().empty()) << "a frame was written after close";
    kept.reset();
    EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace korvitane
