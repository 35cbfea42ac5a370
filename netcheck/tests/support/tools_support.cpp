/*
 * Runs a netcheck command with captured streams, and makes the loopback sockets, throwaway
 * identities and QUIC settings for the test's side. The background form wraps the same blocking
 * run in a thread, so output is handed over only once the command has returned. Sockets bind port
 * 0 to let the system choose a free port.
 */
#include "netcheck/tests/support/tools_support.hpp"

#include <sstream>

#include "engine/src/net/cert.hpp"
#include "engine/src/session.hpp"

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

// std::launch::async is needed: the default policy may put the command off until get(), and a test
// playing the other side would then wait for a command that has not started.
BackgroundCommand::BackgroundCommand(Command command, std::vector<std::string> args)
    : result_(std::async(std::launch::async, [command, args = std::move(args)] { return run_command(command, args); })) {}

SocketAddress loopback(std::uint16_t port) { return SocketAddress(asio::ip::make_address_v4("127.0.0.1"), port); }

// Returns 0 when no socket could be bound or its address not read.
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

Identity make_identity() {
    auto credentials = net::generate_self_signed({"korvitane-netcheck"});
    auto keys = session::generate_static_keypair();
    expect_invariant(credentials.has_value() && keys.has_value(), "test identities can be made");
    // The key bytes are copied into the identity because keys ends with this function.
    const auto secret = keys->private_key.bytes();
    Identity made;
    made.certificate = credentials->certificate;
    made.private_key = credentials->private_key;
    made.noise_private = Bytes(secret.begin(), secret.end());
    made.noise_public = Bytes(keys->public_key.begin(), keys->public_key.end());
    return made;
}

QuicPathConfig loopback_path(const Identity& identity, std::uint64_t member) {
    QuicPathConfig config;
    config.certificate = identity.certificate;
    config.private_key = identity.private_key;
    config.bind = *parse_socket_address("127.0.0.1:0");
    config.local_peer_id = member;
    config.idle_timeout = std::chrono::seconds(5);
    return config;
}

}  // namespace korvitane::netcheck::testing
