#include "netcheck/src/segment_device.hpp"

#include <gtest/gtest.h>

namespace korvitane::netcheck {
namespace {

TEST(SegmentDevice, QueueInOrderAndKeepsWhatIsInjected) {
    const MacAddress mac{2, 0, 0, 0, 0, 9};
    SegmentDevice device(mac);
    EXPECT_EQ(device.mac(), mac);
    EXPECT_EQ(device.take_frame(), std::nullopt);
    device.queue_frame(Bytes{1});
    device.queue_frame(Bytes{2, 2});
    EXPECT_EQ(device.take_frame(), Bytes{1});
    EXPECT_EQ(device.take_frame(), (Bytes{2, 2}));
    EXPECT_EQ(device.take_frame(), std::nullopt);

    const Bytes frame{7, 7, 7};
    ASSERT_TRUE(device.inject(frame));
    ASSERT_TRUE(device.inject(Bytes{}));
    EXPECT_EQ(device.received(), (std::vector<Bytes>{frame, Bytes{}}));
}

}  // namespace
}  // namespace korvitane::netcheck
