/*
 * Pins the exact words that path errors and Ethernet frame errors render, along with which of two
 * path errors may be retried. Each value comes from a named factory and is read back through
 * text(), so a rewording shows up here.
 */
#include <gtest/gtest.h>

#include "engine/src/l2/l2.hpp"
#include "engine/src/path.hpp"

namespace korvitane {
namespace {

TEST(PathErrorText, EachVariantRendersItsText) {
    EXPECT_EQ(PathError::not_ready("handshake").text(), "path is not ready: handshake");
    EXPECT_EQ(PathError::no_path(42).text(), "no path to peer 42");
    EXPECT_EQ(PathError::failed("closed").text(), "path failed: closed");
    // A peer without a path may gain one later, while a failed path is final.
    EXPECT_TRUE(PathError::no_path(1).is_retryable());
    EXPECT_FALSE(PathError::failed("x").is_retryable());
}

TEST(L2FrameErrorText, EachVariantRendersItsText) {
    EXPECT_EQ(l2::L2FrameError::too_short(6).text(), "frame of 6 bytes is shorter than an Ethernet header");
    EXPECT_EQ(l2::L2FrameError::too_long(1600).text(), "frame of 1600 bytes is longer than an Ethernet frame");
    EXPECT_EQ(l2::L2FrameError::refused("the adapter is not draining").text(),
              "device refused the frame: the adapter is not draining");
}

}  // namespace
}  // namespace korvitane
