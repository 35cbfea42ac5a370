// The advice of a Windows machine keeps Windows' own words.
#include <gtest/gtest.h>

#include "netcheck/src/report.hpp"
#include "netcheck/src/system_advice.hpp"
#include "netcheck/src/tap_provision.hpp"

namespace korvitane::netcheck {
namespace {

TEST(SystemAdvice, WindowsWords) {
    const std::optional<std::string> program = std::string("C:\\Tools\\korvitane-netcheck.exe");
    EXPECT_EQ(advice::firewall(51820, program), firewall_hint_text(51820, program));
    EXPECT_EQ(advice::set_address("Korvitane LAN", {10, 66, 0, 2}, 16),
              "  netsh interface ip set address name=\"Korvitane LAN\" static 10.66.0.2 255.255.0.0\n");
    const TapAdapter adapter{"{A}", "TAP-Windows Adapter V9", "\\\\.\\Global\\{A}.tap", std::nullopt};
    EXPECT_EQ(advice::adapter_down(adapter),
              "adapter TAP-Windows Adapter V9 ({A}) is not up, so Windows does not report an address for it; enable "
              "it first");
    EXPECT_EQ(advice::no_adapter(TapError::no_adapter()), TapError::no_adapter().text());
}

}  // namespace
}  // namespace korvitane::netcheck
