// A system error reads the same whichever command meets it and whichever layer
// (the tool, the engine's QUIC path, the pipe client) turned it into text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>

#include "netcheck/src/ipc_command.hpp"
#include "netcheck/tests/support/tools_support.hpp"
#include "networkd/src/ipc/pipe.hpp"
#include "networkd/tests/support/scratch_dir.hpp"
#include "relay/src/transport.hpp"

namespace korvitane::netcheck {
namespace {

using ::testing::HasSubstr;
using testing::CommandRun;
using testing::loopback;
using testing::run_command;

// The deaf socket and the ipc command both start from this name, so they meet at the same socket
// file.
const std::string PIPE = "\\\\.\\pipe\\kv-error-text";

// A Unix socket file bound but never listening: connecting to it is refused.
class DeafSocketFile {
public:
    explicit DeafSocketFile(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure is zeroed and at most size - 1 bytes are copied, so the path always ends
        // in a zero byte. A longer path would be cut short.
        path.native().copy(address.sun_path, sizeof address.sun_path - 1);
        // bind is skipped when no socket could be made, and bound_ then stays false for the test
        // to check.
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    // Closing the descriptor does not remove the socket file from disk.
    ~DeafSocketFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

// Points LOCALAPPDATA into a scratch directory, so what the commands look up or store there stays
// apart from the user's own files.
class SystemErrorText : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied at once, because the pointer from getenv may no longer be valid
        // after setenv.
        if (const char* was = std::getenv("LOCALAPPDATA")) saved_ = was;
        ::setenv("LOCALAPPDATA", (root_ / "home").c_str(), 1);
    }
    void TearDown() override {
        if (saved_) ::setenv("LOCALAPPDATA", saved_->c_str(), 1);
        else ::unsetenv("LOCALAPPDATA");
    }

    test::ScratchDir scratch_{"error-text"};
    // Must come after scratch_: members are initialised in the order of declaration, and this one
    // reads scratch_.
    const std::filesystem::path root_ = scratch_.path();
    std::optional<std::string> saved_;
};

TEST_F(SystemErrorText, EveryCommandGivesTheSystemsWordsAndNumber) {
    // Kept open for the whole test, so every command told to bind this address finds it in use.
    auto held = BlockingUdp::bind(loopback(0));
    ASSERT_TRUE(held.has_value());
    const std::string taken = transport::address_text(held->local_address().value());

    ipc_client::ClientSettings settings;
    settings.runtime_dir = root_ / "run";
    // The folder must exist before the deaf socket can be bound to a file in it.
    std::filesystem::create_directories(settings.runtime_dir);
    const auto socket_file = ipc::socket_path(PIPE, settings.runtime_dir);
    ASSERT_TRUE(socket_file.has_value()) << socket_file.error();
    DeafSocketFile deaf(*socket_file);
    ASSERT_TRUE(deaf.bound());

    const std::string missing = (root_ / "missing.hex").string();
    // Well-formed dummies of 64 hex digits, so that a command gets past its argument checks and
    // reaches the system error.
    const std::string fingerprint(64, 'a');
    const std::string noise_key(64, 'b');

    struct Case {
        const char* name;
        std::function<CommandRun()> run;
        std::string line;
    };
    // The numbers are Linux's errno values: 98 is EADDRINUSE, 2 is ENOENT and 111 is ECONNREFUSED.
    // Each run is a callable, so nothing is started before the loop below reaches it.
    const Case cases[] = {
        {"stun: its own bind", [&] { return run_command(cmd_stun, {"--bind", taken, "--seconds", "1"}); },
         "cannot bind " + taken + ": Address already in use (os error 98)"},
        {"nat: its inside", [&] { return run_command(cmd_nat, {"--bind", taken, "--far", taken, "--seconds", "1"}); },
         "cannot bind " + taken + " as the inside of the NAT: Address already in use (os error 98)"},
        {"listen: the QUIC path's bind",
         [&] {
             return run_command(cmd_listen, {"--bind", taken, "--seconds", "1", "--allow-fingerprint", fingerprint,
                                             "--allow-noise-key", noise_key});
         },
         "cannot bind " + taken + ": Address already in use (os error 98)"},
        {"relay-probe: a missing secret file",
         [&] {
             // The endpoint only has to be a valid address here; the missing secret file is what
             // ends the run.
             return run_command(cmd_relay_probe,
                                {"--endpoint", taken, "--certificate", fingerprint, "--secret-file", missing});
         },
         "cannot read " + missing + ": No such file or directory (os error 2)"},
        {"ipc: a refused connection",
         [&] {
             // run_ipc also takes the client settings, so it does not fit run_command and its
             // streams are captured by hand. The short wait keeps the refused connection from
             // holding up the test.
             std::ostringstream out, err;
             Console console{out, err};
             const std::vector<std::string> args{"--pipe", PIPE, "--wait-ms", "50"};
             return CommandRun{run_ipc(args, console, settings), out.str(), err.str()};
         },
         "the network service is not reachable: " + PIPE + ": Connection refused (os error 111)"},
    };
    for (const Case& c : cases) {
        const CommandRun ran = c.run();
        EXPECT_NE(ran.status, 0) << c.name;
        // The newline is part of the match, so nothing may follow the error number on its line,
        // such as the same error in other words.
        EXPECT_THAT(ran.err, HasSubstr(c.line + "\n")) << c.name;
    }
}

}  // namespace
}  // namespace korvitane::netcheck
