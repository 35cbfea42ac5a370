// The host operations through real child processes: a stand-in netsh and
// PowerShell behind the system runner, so each argument (a whole script
// among them) is seen to arrive as one argument, byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "networkd/src/windows_host.hpp"
#include "networkd/tests/support/fake_adapters.hpp"
#include "networkd/tests/support/scratch_dir.hpp"

namespace korvitane::host {
namespace {

using ::testing::ElementsAre;

const std::string GUID = "{5F3A0C1E-0000-4000-8000-00AA00BB00CC}";

class HostPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"netsh", "powershell.exe"})
            std::filesystem::create_symlink(KORVITANE_TOOL_STAND_IN_SHELL, dir_ / name);
        ::setenv("KORVITANE_STAND_IN_DIR", dir_.c_str(), 1);
        auto runner = std::make_shared<SystemRunner>(std::map<std::string, std::string>{
            {"netsh", (dir_ / "netsh").string()}, {"powershell.exe", (dir_ / "powershell.exe").string()}});
        auto adapters = std::make_shared<test::FakeAdapters>();
        // The tests hand the host this GUID and expect O'Neil LAN in the netsh arguments, so the
        // name comes from this entry. Its apostrophe and blank exercise the quoting.
        adapters->interfaces[GUID] = {"O'Neil LAN", {0x02, 0, 0, 0, 0, 1}};
        host_ = std::make_unique<WindowsHost>(runner, HostSettings{"C:\\Data\\bind-order.json"}, adapters);
    }
    void TearDown() override { ::unsetenv("KORVITANE_STAND_IN_DIR"); }

    // Sets the exit code and output of one call, counted from 0 across both programs, and must run
    // before the host makes that call. Each temporary stream closes at the end of its statement,
    // so the files are complete by then.
    void answer(int call, int exit_code, std::string_view out = {}) {
        std::ofstream(dir_ / fmt::format("{}.exit", call)) << exit_code;
        std::ofstream(dir_ / fmt::format("{}.out", call), std::ios::binary) << out;
    }

    // Each call as its program name followed by its arguments.
    std::vector<std::vector<std::string>> calls() const {
        std::ifstream in(dir_ / "calls", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::vector<std::vector<std::string>> out;
        std::string record;
        std::istringstream records(s.str());
        // getline takes its delimiter as an end mark, so a record of "netsh", NUL, "x", NUL gives
        // two fields and no empty third, while an empty argument between two NULs is kept.
        while (std::getline(records, record, '\x1e')) {
            std::vector<std::string> fields;
            std::string field;
            std::istringstream parts(record);
            while (std::getline(parts, field, '\0')) fields.push_back(field);
            out.push_back(fields);
        }
        return out;
    }

    test::ScratchDir scratch_{"stand-in"};
    // Has to stay below scratch_: members are initialised in declaration order, and this
    // initialiser calls path() on it.
    const std::filesystem::path& dir_ = scratch_.path();
    std::unique_ptr<WindowsHost> host_;
};

TEST_F(HostPrograms, RankFirstSucceedsThoughTheBindOrderScriptEndsWithThree) {
    // Call 2 is the third one, the bind order script; this exit code must not make rank_first
    // fail.
    answer(2, BIND_NOT_LISTED_EXIT, "not listed");
    ASSERT_TRUE(host_->rank_first(GUID));
    auto seen = calls();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_THAT(seen[0], ElementsAre("netsh", "interface", "ipv4", "set", "interface", "interface=O'Neil LAN", "metric=1"));
    EXPECT_THAT(seen[1], ElementsAre("powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                     "-Command", interface_metric_script("O'Neil LAN")));
    EXPECT_THAT(seen[2].back(), bind_order_script(GUID, "C:\\Data\\bind-order.json"));
}

TEST_F(HostPrograms, AFailingNetshReportsItsOutputAndSubnetsAreParsedFromPowerShell) {
    answer(0, 1, "\r\nThe object already exists.\r\n\r\n");
    auto set = host_->set_address(GUID, asio::ip::make_address_v4("10.66.0.2"), 24);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(),
              "a command failed: netsh interface ipv4 set address name=O'Neil LAN source=static address=10.66.0.2 "
              "mask=255.255.255.0 failed: The object already exists.");

    answer(1, 0, "10.1.2.3/8 Ethernet\r\n192.168.7.77/24 Wi-Fi 2\r\n");
    EXPECT_THAT(subnets_of(host_->other_networks("O'Neil LAN")), ElementsAre("10.0.0.0/8", "192.168.7.0/24"));
    EXPECT_EQ(calls().at(1).back(), other_networks_script("O'Neil LAN"));
}

}  // namespace
}  // namespace korvitane::host
