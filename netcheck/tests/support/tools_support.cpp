#include "netcheck/tests/support/tools_support.hpp"

#include <sstream>

namespace korvitane::netcheck::testing {

CommandRun run_command(Command command, std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    Console console{out, err};
    CommandRun run;
    run.status = command(args, console);
    run.out = out.str();
    run.err = err.str();
    return run;
}

BackgroundCommand::BackgroundCommand(Command command, std::vector<std::string> args)
    : result_(std::async(std::launch::async, [command, args = std::move(args)] { return run_command(command, args); })) {}

SocketAddress loopback(std::uint16_t port) { return SocketAddress(asio::ip::make_address_v4("127.0.0.1"), port); }

std::uint16_t free_loopback_port() {
    auto socket = BlockingUdp::bind(loopback(0));
    if (!socket) return 0;
    auto local = socket->local_address();
    return local ? local->port() : 0;
}

BlockingUdp loopback_socket() {
    auto socket = BlockingUdp::bind(loopback(0));
    expect_invariant(socket.has_value(), "a loopback socket binds");
    (void)socket->set_receive_timeout(std::chrono::milliseconds(300));
    return std::move(*socket);
}

}  // namespace korvitane::netcheck::testing
