// The check tool as a Windows program under Wine: its own loopback check
// ends healthy, and its ipc command is answered through the pipe of a
// running service program.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "engine/src/command.hpp"
#include "engine/tests/support/environment.hpp"
#include "engine/tests/support/tool_path.hpp"
#include "networkd/tests/support/scratch_dir.hpp"

#include "engine/src/win32.hpp"

namespace korvitane {
namespace {

// Long enough for Wine to start the service and the check tool to reach it;
// the service ends by itself after this.
constexpr int SERVICE_SECONDS = 30;
constexpr int PIPE_WAIT_MS = 20'000;

class NetcheckProgram : public ::testing::Test {
protected:
    void SetUp() override { test::set_variable("LOCALAPPDATA", scratch_.path().string()); }
    void TearDown() override { test::unset_variable("LOCALAPPDATA"); }

    CommandOutput run(const std::string& program, const std::vector<std::string>& arguments) {
        auto ran = runner_.run(program, arguments);
        EXPECT_TRUE(ran) << ran.error().text();
        return ran ? *ran : CommandOutput{};
    }

    test::ScratchDir scratch_{"netcheck-program"};
    SystemRunner runner_{std::map<std::string, std::string>{
        {"netcheck", test::windows_tool_path(KORVITANE_NETCHECK_PROGRAM)},
        {"networkd", test::windows_tool_path(KORVITANE_NETWORKD_PROGRAM)}}};
};

TEST_F(NetcheckProgram, SelfTestEndsHealthy) {
    const CommandOutput ran = run("netcheck", {"self-test"});
    EXPECT_TRUE(ran.success) << ran.stdout_text << ran.stderr_text;
    // "NOT HEALTHY" does not follow the verdict's colon this way; the line
    // ends in CR LF, as the standard streams of a Windows program write it.
    EXPECT_NE(ran.stdout_text.find("verdict           : HEALTHY\r\n"), std::string::npos)
        << ran.stdout_text << ran.stderr_text;
    // The two identities it made are where the tool keeps identities.
    for (const char* name : {"netcheck-self-listener.json", "netcheck-self-prober.json"})
        EXPECT_TRUE(std::filesystem::exists(scratch_.path() / "Korvitane" / name)) << name;
}

TEST_F(NetcheckProgram, IpcStatusIsAnsweredThroughARunningServicesPipe) {
    const std::string pipe = fmt::format("\\\\.\\pipe\\korvitane-netcheck-test-{}-{}", ::GetCurrentProcessId(),
                                         ::GetTickCount64());
    const std::string state = (scratch_.path() / "networkd-state.json").string();
    CommandOutput service;
    std::thread serving([&] {
        service = run("networkd",
                      {"--console", "--seconds", std::to_string(SERVICE_SECONDS), "--pipe", pipe, "--state", state});
    });
    const CommandOutput asked =
        run("netcheck", {"ipc", "--pipe", pipe, "--action", "status", "--wait-ms", std::to_string(PIPE_WAIT_MS)});
    serving.join();

    EXPECT_TRUE(asked.success) << asked.stdout_text << asked.stderr_text;
    EXPECT_NE(asked.stdout_text.find("\"phase\":\"idle\""), std::string::npos) << asked.stdout_text;
    EXPECT_TRUE(service.success) << service.stdout_text << service.stderr_text;
}

}  // namespace
}  // namespace korvitane
