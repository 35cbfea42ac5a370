// The host operations through real child processes on Windows: a stand-in
// netsh.exe and powershell.exe placed where the runner's table says, so each
// argument, a whole script among them, is seen to arrive as the system
// splits the command line, whatever quotes, blanks and backslashes it holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "engine/tests/support/tool_path.hpp"
#include "networkd/src/windows_host.hpp"
#include "networkd/tests/support/fake_adapters.hpp"

#include "engine/src/win32.hpp"

namespace korvitane::host {
namespace {

using ::testing::ElementsAre;

const std::string GUID = "{5F3A0C1E-0000-4000-8000-00AA00BB00CC}";
// Typographic quotes, a blank run, a backslash and an apostrophe.
const std::string ALIAS = "O'Neil \xE2\x80\x9CLAN\xE2\x80\x9D  \\ \xE2\x80\x98x\xE2\x80\x99";

class HostPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps apart test processes that run at once, and the tick count a later
        // one that gets the same id.
        dir_ = std::filesystem::temp_directory_path() /
               fmt::format("korvitane-stand-in-{}-{}", ::GetCurrentProcessId(), ::GetTickCount64());
        std::filesystem::create_directories(dir_);
        // On Windows a path made from a narrow string is read in the active code page, so this one
        // is built from wide text.
        const std::filesystem::path tool(win32::wide(test::windows_tool_path(KORVITANE_TOOL_STAND_IN_SHELL_WINDOWS)));
        for (const char* name : {"netsh.exe", "powershell.exe"}) std::filesystem::copy_file(tool, dir_ / name);
        ::SetEnvironmentVariableW(L"KORVITANE_STAND_IN_DIR", dir_.c_str());
        // The keys are the bare names the host asks for, while the files end in .exe, which is the
        // form the recorded calls begin with.
        auto runner = std::make_shared<SystemRunner>(std::map<std::string, std::string>{
            {"netsh", (dir_ / "netsh.exe").string()}, {"powershell.exe", (dir_ / "powershell.exe").string()}});
        auto adapters = std::make_shared<test::FakeAdapters>();
        adapters->interfaces[GUID] = {ALIAS, {0x02, 0, 0, 0, 0, 1}};
        host_ = std::make_unique<WindowsHost>(runner, HostSettings{"C:\\Data\\bind-order.json"}, adapters);
    }
    void TearDown() override {
        ::SetEnvironmentVariableW(L"KORVITANE_STAND_IN_DIR", nullptr);
        // With an error code remove_all reports failure instead of throwing, so a file still held
        // open leaves the directory behind without failing the test.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    void answer(int call, int exit_code, std::string_view out = {}) {
        std::ofstream(dir_ / fmt::format("{}.exit", call)) << exit_code;
        // Binary mode keeps the given bytes; in text mode Windows would write each CR LF as CR CR
        // LF.
        std::ofstream(dir_ / fmt::format("{}.out", call), std::ios::binary) << out;
    }

    // Gives one entry per record in the order written, and an empty list when no calls file
    // exists, since the stream then stays empty.
    std::vector<std::vector<std::string>> calls() const {
        std::ifstream in(dir_ / "calls", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::vector<std::vector<std::string>> out;
        std::string record;
        std::istringstream records(s.str());
        while (std::getline(records, record, '\x1e')) {
            std::vector<std::string> fields;
            std::string field;
            std::istringstream parts(record);
            while (std::getline(parts, field, '\0')) fields.push_back(field);
            out.push_back(fields);
        }
        return out;
    }

    std::filesystem::path dir_;
    std::unique_ptr<WindowsHost> host_;
};

TEST_F(HostPrograms, TheExactArgumentVectorsArrive) {
    answer(2, BIND_NOT_LISTED_EXIT, "not listed");
    ASSERT_TRUE(host_->rank_first(GUID));
    auto seen = calls();
    // Stops the test on a wrong count, as the indexing below would otherwise run past the end.
    ASSERT_EQ(seen.size(), 3u);
    // The alias holds two blanks in a row and a backslash, so one field equal to the whole text
    // shows that quoting kept it in one piece.
    EXPECT_THAT(seen[0], ElementsAre("netsh.exe", "interface", "ipv4", "set", "interface", "interface=" + ALIAS,
                                     "metric=1"));
    EXPECT_THAT(seen[1], ElementsAre("powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                     "-Command", interface_metric_script(ALIAS)));
    // The bind order script is built from the GUID, not from the alias.
    EXPECT_EQ(seen[2].back(), bind_order_script(GUID, "C:\\Data\\bind-order.json"));
}

TEST_F(HostPrograms, AFailingNetshReportsItsOutputAndSubnetsAreParsedFromPowerShell) {
    answer(0, 1, "\r\nThe object already exists.\r\n\r\n");
    auto set = host_->set_address(GUID, asio::ip::make_address_v4("10.66.0.2"), 24);
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().text().find("failed: The object already exists."), std::string::npos) << set.error().text();

    answer(1, 0, "10.1.2.3/8 Ethernet\r\n192.168.7.77/24 Wi-Fi 2\r\n");
    EXPECT_THAT(subnets_of(host_->other_networks(ALIAS)), ElementsAre("10.0.0.0/8", "192.168.7.0/24"));
    EXPECT_EQ(calls().at(1).back(), other_networks_script(ALIAS));
}

}  // namespace
}  // namespace korvitane::host
