// Running a check-tool command with captured streams, on the test's thread or
// in the background while the test plays the other side on loopback.
#pragma once

#include <cstdint>
#include <future>
#include <initializer_list>
#include <string>
#include <vector>

#include "netcheck/src/blocking_udp.hpp"
#include "engine/src/path/quic.hpp"
#include "netcheck/src/commands.hpp"
#include "netcheck/src/identity.hpp"

namespace korvitane::netcheck::testing {

struct CommandRun {
    int status = -1;
    std::string out;
    std::string err;
};

CommandRun run_command(Command command, std::vector<std::string> args);

// The command runs on a thread of its own from construction; `finish` joins it.
class BackgroundCommand {
public:
    BackgroundCommand(Command command, std::vector<std::string> args);
    CommandRun finish() { return result_.get(); }

private:
    std::future<CommandRun> result_;
};

SocketAddress loopback(std::uint16_t port);
// A loopback UDP port free at the moment of asking.
std::uint16_t free_loopback_port();
// A loopback socket with a short receive timeout, for the test's own side.
BlockingUdp loopback_socket();

// A fresh certificate and Noise key pair, kept nowhere.
Identity make_identity();
// A QUIC path on a free loopback port with the identity's certificate.
QuicPathConfig loopback_path(const Identity& identity, std::uint64_t member);

}  // namespace korvitane::netcheck::testing
