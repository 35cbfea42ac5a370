// The round thread's wait watches the TAP device's descriptor only while its
// reader runs: frames an ended reader leaves behind would otherwise end every
// wait at once and turn the rounds into a spin.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "engine/src/l2/tap.hpp"

namespace korvitane {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t BROKEN = 5;
const std::string GUID = "{A1B2C3D4-0000-1111-2222-333344445555}";
const MacAddress MAC{0x02, 0x4b, 0x56, 0x00, 0x00, 0x07};

// A file that reads at once and fails its first read; its descriptor is a
// pipe that always holds a byte, like a device with frames left on it.
class BrokenFile final : public tap::TapFile {
public:
    BrokenFile() {
        EXPECT_EQ(::pipe(fds_.data()), 0);
        EXPECT_EQ(::write(fds_[1], "x", 1), 1);
    }
    ~BrokenFile() override {
        for (int fd : fds_) ::close(fd);
    }
    std::expected<void, std::uint32_t> set_media_status(bool) override { return {}; }
    std::expected<std::size_t, std::uint32_t> read(std::span<std::uint8_t>) override {
        return std::unexpected(BROKEN);
    }
    std::expected<std::size_t, std::uint32_t> write(ByteView frame) override { return frame.size(); }
    void cancel() override {}
    bool reads_at_once() const override { return true; }
    std::expected<bool, std::uint32_t> wait_readable() override { return false; }
    std::expected<std::optional<std::size_t>, std::uint32_t> read_now(std::span<std::uint8_t>) override {
        return std::unexpected(BROKEN);
    }
    int ready_descriptor() const override { return fds_[0]; }

private:
    std::array<int, 2> fds_{-1, -1};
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

TEST(TapDeviceWatch, AnEndedReaderTakesTheDescriptorOutOfTheRoundsWait) {
    OnePlatform platform;
    auto device = TapDevice::open(platform, GUID, MAC);
    ASSERT_TRUE(device.has_value()) << device.error().text();
    auto wake = std::make_shared<Wakeup>();
    (*device)->set_wakeup(wake);
    for (auto start = Clock::now(); !(*device)->reader_end() && Clock::now() - start < 30s;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE((*device)->reader_end().has_value());

    EXPECT_FALSE((*device)->take_frame().has_value());
    EXPECT_FALSE(wake->watching());
    const auto start = Clock::now();
    EXPECT_FALSE(wake->wait_for(20ms));
    EXPECT_GE(Clock::now() - start, 15ms) << "the wait did not wait";
}

}  // namespace
}  // namespace korvitane
