// The round thread's wait watches the TAP device's descriptor only while its
// reader runs: frames an ended reader leaves behind would otherwise end every
// wait at once and turn the rounds into a spin.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/src/l2/tap.hpp"

namespace korvitane {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t BROKEN = 5;
const std::string GUID = "{A1B2C3D4-0000-1111-2222-333344445555}";
const MacAddress MAC{0x02, 0x4b, 0x56, 0x00, 0x00, 0x07};

// A file that reads at once, whose descriptor is the read end of a pipe;
// its blocking read fails and writes all go through.
class PipeFile : public tap::TapFile {
public:
    PipeFile() { EXPECT_EQ(::pipe(fds_.data()), 0); }
    ~PipeFile() override {
        for (int fd : fds_) ::close(fd);
    }
    std::expected<void, std::uint32_t> set_media_status(bool) override { return {}; }
    std::expected<std::size_t, std::uint32_t> read(std::span<std::uint8_t>) override {
        return std::unexpected(BROKEN);
    }
    std::expected<std::size_t, std::uint32_t> write(ByteView frame) override { return frame.size(); }
    bool reads_at_once() const override { return true; }
    int ready_descriptor() const override { return fds_[0]; }

protected:
    std::array<int, 2> fds_{-1, -1};
};

// A file that fails its first read; its pipe always holds a byte, like a
// device with frames left on it.
class BrokenFile final : public PipeFile {
public:
    BrokenFile() { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }
    void cancel() override {}
    std::expected<bool, std::uint32_t> wait_readable() override { return false; }
    std::expected<std::optional<std::size_t>, std::uint32_t> read_now(std::span<std::uint8_t>) override {
        return std::unexpected(BROKEN);
    }
};

class OnePlatform final : public tap::TapPlatform {
public:
    std::expected<std::vector<TapAdapter>, TapError> list_adapters() override {
        return std::vector<TapAdapter>{{GUID, "TAP", tap::device_path(GUID), MAC}};
    }
    std::expected<std::shared_ptr<tap::TapFile>, std::uint32_t> open(const TapAdapter&) override {
        return std::shared_ptr<tap::TapFile>(std::make_shared<BrokenFile>());
    }
};

// A file that reads at once from frames the test delivers, noting which
// thread took each; its descriptor always polls readable (the test takes
// frames without waiting).
class ScriptedFile final : public PipeFile {
public:
    void cancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }
    std::expected<bool, std::uint32_t> wait_readable() override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !frames_.empty() || cancelled_; });
        if (cancelled_) return std::unexpected(BROKEN);
        return false;
    }
    std::expected<std::optional<std::size_t>, std::uint32_t> read_now(std::span<std::uint8_t> buffer) override {
        std::lock_guard lock(mutex_);
        if (cancelled_) return std::unexpected(BROKEN);
        if (frames_.empty()) return std::nullopt;
        std::copy(frames_.front().begin(), frames_.front().end(), buffer.begin());
        const std::size_t size = frames_.front().size();
        frames_.pop_front();
        read_by_.push_back(std::this_thread::get_id());
        changed_.notify_all();
        return size;
    }

    void deliver(std::size_t first, std::size_t count) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) frames_.push_back(numbered(first + i));
        changed_.notify_all();
    }
    bool drained() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return frames_.empty(); });
    }
    // How many frames threads other than `thread` took.
    std::size_t read_by_others(std::thread::id thread) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(read_by_.begin(), read_by_.end(),
                                                      [&](std::thread::id id) { return id != thread; }));
    }
    static Bytes numbered(std::size_t n) {
        Bytes frame(60, 0);
        frame[6] = static_cast<std::uint8_t>(n);
        frame[7] = static_cast<std::uint8_t>(n >> 8);
        return frame;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Bytes> frames_;
    std::vector<std::thread::id> read_by_;
    bool cancelled_ = false;
};

class ScriptedPlatform final : public tap::TapPlatform {
public:
    std::shared_ptr<ScriptedFile> file = std::make_shared<ScriptedFile>();
    std::expected<std::vector<TapAdapter>, TapError> list_adapters() override {
        return std::vector<TapAdapter>{{GUID, "TAP", tap::device_path(GUID), MAC}};
    }
    std::expected<std::shared_ptr<tap::TapFile>, std::uint32_t> open(const TapAdapter&) override { return file; }
};

// Takes the next frame as a round thread would, within a bound.
std::optional<Bytes> next_frame(TapDevice& device) {
    for (auto start = Clock::now(); Clock::now() - start < 5s;) {
        if (auto frame = device.take_frame()) return frame;
    }
    return std::nullopt;
}

// While the round thread watches the file, the reader rests (after at most
// the frame it was already waiting for) and the round thread takes each
// frame itself; falling behind brings the reader back to drain the file,
// after which it rests again. Every frame arrives once, in order.
TEST(TapDeviceWatch, TheReaderRestsWhileTheRoundThreadWatchesAndHelpsWhenItFallsBehind) {
    ScriptedPlatform platform;
    auto file = platform.file;
    auto device = TapDevice::open(platform, GUID, MAC);
    ASSERT_TRUE(device.has_value()) << device.error().text();
    auto wake = std::make_shared<Wakeup>();
    (*device)->set_wakeup(wake);
    ASSERT_TRUE(wake->watching());
    const auto here = std::this_thread::get_id();
    std::size_t expected = 0;
    auto take_in_order = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++expected) {
            auto frame = next_frame(**device);
            ASSERT_TRUE(frame.has_value()) << expected;
            ASSERT_EQ(*frame, ScriptedFile::numbered(expected));
        }
    };

    // One frame a round, each round's capture ending on the dry file.
    auto rounds_of_one = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            file->deliver(expected, 1);
            take_in_order(1);
            EXPECT_FALSE((*device)->take_frame().has_value());
        }
    };
    rounds_of_one(40);
    EXPECT_LE(file->read_by_others(here), 1u) << "the reader went on reading beside the round thread";

    // A backlog the round thread takes alone up to the bound; the reader then
    // drains the rest beside it.
    const std::size_t before = file->read_by_others(here);
    constexpr std::size_t LEFT = 20;
    file->deliver(expected, tap::FRAMES_BEFORE_HELP + LEFT);
    take_in_order(tap::FRAMES_BEFORE_HELP);
    ASSERT_TRUE(file->drained()) << "the reader did not come back";
    EXPECT_EQ(file->read_by_others(here), before + LEFT);
    take_in_order(LEFT);

    std::this_thread::sleep_for(50ms);
    rounds_of_one(20);
    EXPECT_EQ(file->read_by_others(here), before + LEFT) << "the reader did not rest again";
    EXPECT_FALSE((*device)->take_frame().has_value());
}

TEST(TapDeviceWatch, AnEndedReaderTakesTheDescriptorOutOfTheRoundsWait) {
    OnePlatform platform;
    auto device = TapDevice::open(platform, GUID, MAC);
    ASSERT_TRUE(device.has_value()) << device.error().text();
    auto wake = std::make_shared<Wakeup>();
    (*device)->set_wakeup(wake);
    // The round thread captures as it would; the failed read it meets is the
    // reader's to report, as the one the reader meets itself.
    for (auto start = Clock::now(); !(*device)->reader_end() && Clock::now() - start < 30s;) {
        EXPECT_FALSE((*device)->take_frame().has_value());
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE((*device)->reader_end().has_value());

    EXPECT_FALSE((*device)->take_frame().has_value());
    EXPECT_FALSE(wake->watching());
    const auto start = Clock::now();
    EXPECT_FALSE(wake->wait_for(20ms));
    EXPECT_GE(Clock::now() - start, 15ms) << "the wait did not wait";
}

}  // namespace
}  // namespace korvitane
