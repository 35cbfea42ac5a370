// The advice of a Linux machine: its firewall and its TAP devices, never
// Windows' netsh or TAP-Windows6.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netcheck/src/system_advice.hpp"
#include "netcheck/src/tap_command.hpp"

namespace korvitane::netcheck {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SystemAdvice, LinuxWords) {
    const TapAdapter adapter{"kvtap0", "TAP adapter", "/dev/net/tun", std::nullopt};
    SystemTapMachine machine;
    struct Case {
        const char* name;
        std::string text;
        std::string says;
    };
    const Case cases[] = {
        {"firewall", advice::firewall(51820, std::string("/usr/bin/korvitane-netcheck")),
         "\n  nft add rule inet filter input udp dport 51820 accept\n"},
        {"address", machine.address_advice("kvtap0", {10, 66, 0, 2}, 16), "  ip address add 10.66.0.2/16 dev kvtap0\n"},
        {"adapter down", machine.adapter_down_advice(adapter), "bring it up first: ip link set kvtap0 up"},
        {"no adapter", machine.no_adapter_advice(TapError::no_adapter()),
         "ip tuntap add dev kvtap0 mode tap user <user> && ip link set kvtap0 up"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(c.text, HasSubstr(c.says)) << c.name;
        for (const char* windows : {"netsh", "Windows", "TAP-Windows6", "administrator"})
            EXPECT_THAT(c.text, Not(HasSubstr(windows))) << c.name;
    }
    // Other adapter errors keep their own text.
    EXPECT_EQ(machine.no_adapter_advice(TapError::config(5)), TapError::config(5).text());
}

}  // namespace
}  // namespace korvitane::netcheck
