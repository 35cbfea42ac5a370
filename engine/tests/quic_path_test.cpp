/*
 * Checks two parts of the QUIC path that need no socket or second member: the wording of set-up
 * errors and the choice of a round-trip time from several estimates. Both tests walk a table of
 * inputs and expected results.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "engine/src/path/quic.hpp"

namespace korvitane {
namespace {

using namespace std::chrono;

TEST(QuicSetupErrorText, EachKindNamesWhatFailed) {
    const net::UdpAddress v4(asio::ip::make_address("127.0.0.1"), 4433);
    // An IPv6 address is put in brackets, so its own colons stay apart from the one before the
    // port.
    const net::UdpAddress v6(asio::ip::make_address("::1"), 9);
    const struct {
        QuicSetupError error;
        const char* text;
    } cases[] = {
        {QuicSetupError::bind(v4, std::make_error_code(std::errc::address_in_use), "Address already in use"),
         "cannot bind 127.0.0.1:4433: Address already in use"},
        {QuicSetupError::bind(v6, std::make_error_code(std::errc::permission_denied), "Permission denied"),
         "cannot bind [::1]:9: Permission denied"},
        {QuicSetupError::tls("the key does not match"), "TLS configuration failed: the key does not match"},
        {QuicSetupError::driver("Resource temporarily unavailable"),
         "driver failed: Resource temporarily unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(QuicPathRtt, TheSmallestEstimateInMillisecondsWins) {
    const struct {
        std::vector<Duration> estimates;
        std::optional<double> ms;
    } cases[] = {
        {{}, std::nullopt},
        {{microseconds(12'500), milliseconds(30)}, 12.5},
        {{milliseconds(30), microseconds(12'500)}, 12.5},
        {{nanoseconds(1)}, 0.000001},
        {{seconds(2), milliseconds(2'500)}, 2000.0},
    };
    for (const auto& c : cases) {
        auto got = quic::smallest_rtt_ms(c.estimates);
        // Stops before the comparison when only one side has a value. No estimates must give no
        // value, not 0, and 1 ns must survive as 0.000001 ms, not be cut to whole milliseconds.
        ASSERT_EQ(got.has_value(), c.ms.has_value());
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.ms);
        }
    }
}

}  // namespace
}  // namespace korvitane
