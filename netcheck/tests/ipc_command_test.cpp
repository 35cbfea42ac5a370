/*
 * Runs the ipc command's option reader and its refusals against fixed inputs, with no pipe opened.
 * The option tests are tables whose rows pair an argument list with the values it must give. The
 * usage test writes small plan files into a scratch directory, passes their paths to run_ipc with
 * a console made of string streams, and compares the exit status and both texts exactly.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/src/os_error.hpp"
#include "netcheck/src/ipc_command.hpp"
#include "netcheck/tests/support/system_codes.hpp"
#include "networkd/tests/support/scratch_dir.hpp"

namespace korvitane::netcheck {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With no usable --timeout-ms the limit is 10,000 ms, except for prepare, which gets 120,000. The
// wait defaults to 5,000 whatever the action. Action names are kept as typed, so "Connect" passes
// through unchanged here and is left for run_ipc to refuse.
TEST(IpcOptionsTest, DefaultsFollowTheAction) {
    struct Case {
        std::vector<std::string> args;
        std::string action;
        std::uint64_t wait_ms;
        std::uint64_t timeout_ms;
    };
    // "+7" and "007" both read as 7. "abc", "-5" and 18446744073709551616, one past the largest
    // 64-bit value, fall back to the default instead of failing. An --action with no word after it
    // counts as absent.
    const Case cases[] = {
        {{"--pipe", "p"}, "status", 5'000, 10'000},
        {{"--pipe", "p", "--action", "prepare"}, "prepare", 5'000, 120'000},
        {{"--action", "connect", "--timeout-ms", "+7", "--wait-ms", "007"}, "connect", 7, 7},
        {{"--action", "Connect"}, "Connect", 5'000, 10'000},
        {{"--wait-ms", "abc", "--timeout-ms", "-5"}, "status", 5'000, 10'000},
        {{"--action", "diagnostics", "--timeout-ms", "18446744073709551616"}, "diagnostics", 5'000, 10'000},
        {{"--action"}, "status", 5'000, 10'000},
    };
    for (const auto& c : cases) {
        const IpcOptions options = read_ipc_options(c.args);
        EXPECT_EQ(options.action, c.action) << c.args.size();
        EXPECT_EQ(options.wait_ms, c.wait_ms) << c.action;
        EXPECT_EQ(options.timeout_ms, c.timeout_ms) << c.action;
    }
}

// A count too large for Duration is clamped to its maximum; a wrapped value could come out
// negative and end a wait at once.
TEST(IpcOptionsTest, MillisecondsBecomeDurations) {
    EXPECT_EQ(from_millis(1'500), 1'500ms);
    EXPECT_EQ(from_millis(0), Duration::zero());
    EXPECT_EQ(from_millis(UINT64_MAX), Duration::max());
}

class IpcUsageTest : public ::testing::Test {
protected:
    void SetUp() override { settings_.runtime_dir = root_ / "run"; }
    // Binary mode keeps the bytes exactly as given. The stream is a temporary, so it is flushed
    // and closed before the path is returned.
    std::string file(const std::string& name, const std::string& content) {
        const auto path = (root_ / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Must stay above root_, which is initialised from it: members are set up in the order they
    // are declared.
    test::ScratchDir scratch_{"ipc"};
    const fs::path root_ = scratch_.path();
    ipc_client::ClientSettings settings_;
};

// None of these reaches for the pipe: a try would answer 1 and its own text.
TEST_F(IpcUsageTest, WhatCannotRunAsGivenExitsWithTwo) {
    const std::string json_plan = file("plan.json", R"({"room_id":"r"})");
    const std::string broken = file("broken.json", "{\"room_id\":");
    // In UTF-8 the byte e9 opens a three-byte sequence, but a quote follows it, so the text is
    // invalid.
    const std::string latin1 = file("latin1.json", "{\"room_id\":\"\xe9\"}");
    const std::string missing = (root_ / "missing.json").string();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{}, "ipc needs --pipe NAME (for example \\\\.\\pipe\\korvitane-networkd)\n"},
        {{"--action", "status", "--pipe"}, "ipc needs --pipe NAME (for example \\\\.\\pipe\\korvitane-networkd)\n"},
        {{"--pipe", "p", "--action", "connect"}, "--action connect needs --plan PATH\n"},
        // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
        {{"--pipe", "p", "--plan", missing}, "cannot read --plan " + missing + ": " + os_error_text(2) + "\n"},
        {{"--pipe", "p", "--plan", root_.string()},
         "cannot read --plan " + root_.string() + ": " + os_error_text(testing::DIRECTORY_AS_FILE) + "\n"},
        {{"--pipe", "p", "--plan", latin1}, "cannot read --plan " + latin1 + ": stream did not contain valid UTF-8\n"},
        // A device that never ends is read no further than any plan could be.
        {{"--pipe", "p", "--plan", "/dev/zero"},
         "cannot read --plan /dev/zero: it holds more than 4194304 bytes, far more than a plan\n"},
        {{"--pipe", "p", "--action", "Status", "--plan", json_plan},
         "--action must be prepare, connect, status, disconnect or diagnostics, got Status\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        Console console{out, err};
        EXPECT_EQ(run_ipc(c.args, console, settings_), 2) << c.err;
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(out.str(), "");
    }

    std::ostringstream out, err;
    Console console{out, err};
    EXPECT_EQ(run_ipc(std::vector<std::string>{"--pipe", "p", "--action", "prepare", "--plan", broken}, console,
                      settings_),
              2);
    // Just the start is compared, since the rest is the JSON parser's own wording.
    EXPECT_TRUE(err.str().starts_with("--plan " + broken + " is not JSON: ")) << err.str();
}

}  // namespace
}  // namespace korvitane::netcheck
