// What a QUIC endpoint does with a descriptor that is no socket: only Linux
// hands out such descriptors this cheaply.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/src/path/quic.hpp"
#include "netcheck/tests/support/tools_support.hpp"

namespace korvitane::netcheck {
namespace {

using ::testing::HasSubstr;
using testing::loopback_path;
using testing::make_identity;

TEST(QuicPathRebind, ADescriptorThatIsNoSocketIsABindFailure) {
    auto path = QuicPath::start(loopback_path(make_identity(), 2));
    ASSERT_TRUE(path.has_value());
    const net::UdpAddress before = (*path)->local_addr();
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ::close(pipe_ends[1]);
    auto moved = (*path)->rebind(pipe_ends[0]);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().kind, QuicSetupError::Kind::Bind);
    EXPECT_THAT(moved.error().text(), HasSubstr("cannot bind 127.0.0.1:"));
    EXPECT_EQ((*path)->local_addr(), before);
}

}  // namespace
}  // namespace korvitane::netcheck
