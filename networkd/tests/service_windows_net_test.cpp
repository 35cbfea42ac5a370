// The service under Wine's service control manager, driven as an
// administrator drives it: --install registers and starts it, --status sees
// it running, its pipe answers a status request, and --uninstall stops and
// removes it so that the manager knows nothing of it any more.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/src/command.hpp"
#include "engine/tests/support/tool_path.hpp"
#include "networkd/src/console.hpp"
#include "networkd/src/service.hpp"
#include "networkd/src/service_windows.hpp"

#include "engine/src/win32.hpp"

namespace korvitane {
namespace {

using namespace std::chrono_literals;

constexpr int STATUS_POLLS = 200;
constexpr auto STATUS_POLL_INTERVAL = 100ms;

class InstalledService : public ::testing::Test {
protected:
    void TearDown() override { (void)networkd({"--uninstall"}); }

    CommandOutput networkd(std::vector<std::string> arguments) {
        auto ran = runner_.run("networkd", arguments);
        EXPECT_TRUE(ran) << ran.error().text();
        return ran ? *ran : CommandOutput{};
    }

    SystemRunner runner_{std::map<std::string, std::string>{
        {"networkd", test::windows_tool_path(KORVITANE_NETWORKD_PROGRAM)},
        {"caller", test::windows_tool_path(KORVITANE_TOOL_PIPE_CALLER_WINDOWS)}}};
};

TEST_F(InstalledService, InstallStatusPipeAndUninstall) {
    WindowsServiceManager manager;
    auto before = manager.query(service::SERVICE_NAME);
    ASSERT_TRUE(before) << before.error().text();
    ASSERT_FALSE(*before) << "a KorvitaneNetworkd entry is installed already";

    const CommandOutput installed = networkd({"--install"});
    ASSERT_TRUE(installed.success) << installed.stdout_text << installed.stderr_text;
    EXPECT_NE(installed.stdout_text.find("installing KorvitaneNetworkd as \""), std::string::npos)
        << installed.stdout_text;

    std::string status;
    for (int poll = 0; poll < STATUS_POLLS; ++poll) {
        status = networkd({"--status"}).stdout_text;
        if (status.find("KorvitaneNetworkd is running") != std::string::npos) break;
        std::this_thread::sleep_for(STATUS_POLL_INTERVAL);
    }
    ASSERT_NE(status.find("KorvitaneNetworkd is running"), std::string::npos) << status;

    auto entry = manager.query(service::SERVICE_NAME);
    ASSERT_TRUE(entry && *entry) << (entry ? "not installed" : entry.error().text());
    EXPECT_EQ((*entry)->state, service::STATE_RUNNING);
    ASSERT_TRUE((*entry)->binary);
    EXPECT_EQ(*(*entry)->binary, test::windows_tool_path(KORVITANE_NETWORKD_PROGRAM));

    // Exit code 0: a reply frame came back through the service's pipe.
    auto answered = runner_.run("caller", {std::string(console::DEFAULT_PIPE)});
    ASSERT_TRUE(answered) << answered.error().text();
    EXPECT_TRUE(answered->success);

    const CommandOutput removed = networkd({"--uninstall"});
    EXPECT_TRUE(removed.success) << removed.stdout_text << removed.stderr_text;
    // A deleted entry goes once the service has stopped, which the stop
    // does not wait for.
    for (int poll = 0; poll < STATUS_POLLS; ++poll) {
        status = networkd({"--status"}).stdout_text;
        if (status.find("KorvitaneNetworkd is not installed") != std::string::npos) break;
        std::this_thread::sleep_for(STATUS_POLL_INTERVAL);
    }
    EXPECT_NE(status.find("KorvitaneNetworkd is not installed"), std::string::npos) << status;
    auto after = manager.query(service::SERVICE_NAME);
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_FALSE(*after);
}

TEST(WindowsServiceManager, OperationsOnAServiceThatIsNotInstalled) {
    WindowsServiceManager manager;
    const std::string name = "KorvitaneTestAbsent" + std::to_string(::GetCurrentProcessId());
    auto found = manager.query(name);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_FALSE(*found);
    EXPECT_TRUE(manager.delete_service(name));
    EXPECT_EQ(manager.start(name), std::unexpected(scm::not_installed(name)));
    EXPECT_EQ(manager.stop(name), std::unexpected(scm::not_installed(name)));
}

}  // namespace
}  // namespace korvitane
