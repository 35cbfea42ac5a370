// The service's named pipe under Wine: requests and replies round trip for
// Wine's user, an administrator, also after a caller that left before the
// server waited for it; a client process whose token carries the
// Administrators group only as deny-only is refused with nothing sent back.
// The clients are child processes, so each has a token of its own.
#include <gtest/gtest.h>

#include <string>

#include "engine/tests/support/tool_path.hpp"
#include "networkd/src/ipc/pipe.hpp"

#include "engine/src/win32.hpp"

namespace korvitane::ipc {
namespace {

constexpr DWORD CHILD_PATIENCE_MS = 60'000;
constexpr int REPLIED = 0;
constexpr int CLOSED_WITHOUT_REPLY = 3;

std::string unique_pipe_name() {
    return "\\\\.\\pipe\\korvitane-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(::GetTickCount64());
}

// This process's token with the Administrators group made deny-only.
win32::Handle restricted_token() {
    HANDLE own = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) return {};
    win32::Handle token(own);
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size)) return {};
    SID_AND_ATTRIBUTES deny{administrators, 0};
    HANDLE restricted = nullptr;
    if (!::CreateRestrictedToken(token.get(), 0, 1, &deny, 0, nullptr, 0, nullptr, &restricted)) return {};
    return win32::Handle(restricted);
}

// Starts the caller tool on the pipe, with `token` when one is given.
win32::Handle start_caller(const std::string& pipe_name, HANDLE token) {
    const std::wstring program = win32::wide(test::windows_tool_path(KORVITANE_TOOL_PIPE_CALLER_WINDOWS));
    std::wstring line = L"\"" + program + L"\" " + win32::wide(pipe_name);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL started =
        token != nullptr
            ? ::CreateProcessAsUserW(token, program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                     &startup, &process)
            : ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process);
    if (!started) return {};
    ::CloseHandle(process.hThread);
    return win32::Handle(process.hProcess);
}

class WindowsPipe : public ::testing::Test {
protected:
    void SetUp() override {
        // The service runs as SYSTEM here, so Wine's user is admitted only
        // through its Administrators group.
        auto created = PipeServer::create([](ByteView) { return Bytes{0, 3, '{', '}'}; },
                                          ServiceIdentity::of_user("S-1-5-18"), name_);
        ASSERT_TRUE(created) << created.error().text();
        server_.emplace(std::move(*created));
    }

    // Serves until the child has ended; its exit code.
    int serve_until_exit(HANDLE child) {
        const auto ended = [&] { return ::WaitForSingleObject(child, 0) == WAIT_OBJECT_0; };
        const ULONGLONG give_up = ::GetTickCount64() + CHILD_PATIENCE_MS;
        while (!ended() && ::GetTickCount64() < give_up) {
            auto served = server_->serve_next([&] { return ended() || ::GetTickCount64() >= give_up; });
            if (!served) {
                ADD_FAILURE() << served.error().text();
                break;
            }
        }
        if (!ended()) ::TerminateProcess(child, 99);
        ::WaitForSingleObject(child, INFINITE);
        DWORD code = 0;
        ::GetExitCodeProcess(child, &code);
        return static_cast<int>(code);
    }

    std::string name_ = unique_pipe_name();
    std::optional<PipeServer> server_;
};

TEST_F(WindowsPipe, AnAdministratorsRequestIsAnswered) {
    win32::Handle child = start_caller(name_, nullptr);
    ASSERT_TRUE(child);
    EXPECT_EQ(serve_until_exit(child.get()), REPLIED);
    EXPECT_EQ(server_->refused(), 0u);
    EXPECT_NE(server_->last_caller().find("allowed as an administrator"), std::string::npos) << server_->last_caller();
}

TEST_F(WindowsPipe, ADenyOnlyAdministratorsGroupIsRefusedWithNothingSent) {
    win32::Handle token = restricted_token();
    ASSERT_TRUE(token) << "CreateRestrictedToken failed with " << ::GetLastError();
    win32::Handle child = start_caller(name_, token.get());
    ASSERT_TRUE(child) << "CreateProcessAsUserW failed with " << ::GetLastError();
    EXPECT_EQ(serve_until_exit(child.get()), CLOSED_WITHOUT_REPLY);
    EXPECT_EQ(server_->refused(), 1u);
    EXPECT_NE(server_->last_caller().find(": refused: the caller is not the user this service runs for"),
              std::string::npos)
        << server_->last_caller();
}

// The caller opens and closes the listening instance before the server waits
// on it: its own loss, and the next caller is served.
TEST_F(WindowsPipe, ACallerGoneBeforeTheWaitDoesNotEndTheServing) {
    HANDLE gone = ::CreateFileW(win32::wide(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(gone, INVALID_HANDLE_VALUE) << "CreateFileW failed with " << ::GetLastError();
    ::CloseHandle(gone);
    win32::Handle child = start_caller(name_, nullptr);
    ASSERT_TRUE(child);
    EXPECT_EQ(serve_until_exit(child.get()), REPLIED);
    EXPECT_EQ(server_->refused(), 0u);
    EXPECT_EQ(server_->failed(), 0u);
}

TEST_F(WindowsPipe, AStopBeforeAnyCallerReturnsStopped) {
    auto served = server_->serve_next([] { return true; });
    ASSERT_TRUE(served) << served.error().text();
    EXPECT_EQ(*served, Served::Stopped);
}

TEST(WindowsPipeAccessList, AnSddlTextWindowsRefusesIsReportedWithItsNumber) {
    auto created = PipeServer::with_sddl([](ByteView) { return Bytes{}; }, ServiceIdentity::of_user("S-1-5-18"),
                                         "D:(A;;GA;;;not-a-sid)", unique_pipe_name(), {});
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().text().find("the pipe ACL could not be built: the security descriptor was refused "
                                            "with Windows error ") != std::string::npos)
        << created.error().text();
}

}  // namespace
}  // namespace korvitane::ipc
