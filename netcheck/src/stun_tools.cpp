/*
 * Implements the two STUN commands over a blocking UDP socket. cmd_stun loops over short receives,
 * so that it can look at its time limit and the stop request between them, and answers what
 * answer_binding accepts. cmd_stun_probe sends one request and then keeps listening, telling its
 * own answer from other traffic by the transaction id made in probe_transaction_id. Both count
 * their run in whole seconds of the same clock.
 */
#include "netcheck/src/stun_tools.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "engine/src/os_error.hpp"
#include "netcheck/src/blocking_udp.hpp"
#include "netcheck/src/cli.hpp"
#include "netcheck/src/stop.hpp"
#include "netcheck/src/relay_probe.hpp"
#include "relay/src/transport.hpp"

namespace korvitane::netcheck {

namespace {

using std::chrono::seconds;
using transport::address_text;

// Whole seconds since `start`, which the run limits are counted in.
std::uint64_t whole_seconds_since(Clock::time_point start) {
    // The fraction is cut off, so 5.9 seconds count as 5 and a limit of 6 is reached only once six
    // full seconds have passed.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(saturating_since(Clock::now(), start)).count());
}

// A receive timeout the socket can hold: a day at most, and never zero.
std::chrono::milliseconds receive_wait(std::uint64_t secs) {
    constexpr std::uint64_t longest = 24 * 60 * 60;
    // Zero becomes the probe's shortest run, so 0 gives 6000 ms. A value of 100000 is cut to 86400
    // seconds, which also keeps the multiplication by 1000 from overflowing.
    const std::uint64_t bounded = secs == 0 ? STUN_PROBE_MIN_RUN_SECONDS : std::min(secs, longest);
    return std::chrono::milliseconds(bounded * 1000);
}

}  // namespace

stun::TransactionId probe_transaction_id(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    std::uint64_t nanos = 1;
    if (since.count() > 0)
        nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    stun::TransactionId id{};
    // The most significant byte goes first: i = 0 shifts by 56 and i = 7 by 0. A count of 0x0102
    // therefore ends up as 01 in byte 6 and 02 in byte 7. The bytes after these keep the zeros
    // from the initialisation above.
    for (int i = 0; i < 8; ++i) id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(nanos >> (56 - 8 * i));
    return id;
}

int cmd_stun(Args args, Console& console) {
    const std::string bind_text = option_value(args, "--bind").value_or(std::string(STUN_BIND));
    const auto bind = parse_socket_address(bind_text);
    if (!bind) {
        console.err << "--bind must be an address\n";
        return EXIT_USAGE;
    }
    const std::uint64_t run_seconds = option_u64(args, "--seconds", STUN_SECONDS);
    auto socket = BlockingUdp::bind(*bind);
    if (!socket) {
        console.err << fmt::format("cannot bind {}: {}\n", address_text(*bind), os_error_text(socket.error()));
        return EXIT_FAILED;
    }
    console.out << fmt::format("stun server    : {}\n", socket->local_text(address_text(*bind)));
    console.out << fmt::format("running for {}s; every request is answered with the address it came from\n",
                               run_seconds);
    (void)socket->set_receive_timeout(STUN_RESPONDER_WAIT);

    const auto start = Clock::now();
    std::uint64_t answered = 0;
    std::array<std::uint8_t, STUN_RECEIVE_BUFFER> buffer{};
    const StopSignals stop_on_ctrl_c;
    // The conditions are looked at only between receives, so the end of the run or a stop request
    // can be noticed up to one STUN_RESPONDER_WAIT late. With --seconds 0 the loop is never
    // entered and the command reports no answers.
    while (whole_seconds_since(start) < run_seconds && !stop_requested()) {
        auto got = socket->receive(buffer);
        // A timeout lands here as well and is the normal way back to the loop's conditions on a
        // quiet socket.
        if (!got) continue;
        auto answer = answer_binding(ByteView(buffer.data(), got->size), got->from);
        if (!answer) continue;
        // send_to returns an error code that is true on failure, so a request whose answer could
        // not be sent is neither counted nor printed.
        if (socket->send_to(got->from, *answer)) continue;
        ++answered;
        const std::string from = address_text(got->from);
        console.out << fmt::format("  request {} from {}, answered with {}\n", answered, from, from);
    }
    console.out << fmt::format("answered {} request(s)\n", answered);
    return EXIT_OK;
}

int cmd_stun_probe(Args args, Console& console) {
    const auto peer_text = option_value(args, "--peer");
    if (!peer_text) {
        console.err << "stun-probe needs --peer HOST:PORT, the STUN server to ask\n";
        return EXIT_USAGE;
    }
    const auto server = resolve_endpoint(*peer_text, "--peer");
    if (!server) {
        console.err << server.error() << '\n';
        return endpoint_failure_status(*peer_text);
    }
    const std::uint64_t wait_seconds = option_u64(args, "--seconds", STUN_PROBE_SECONDS);
    // The same socket sends the request and receives everything after it, because the reflexive
    // address belongs to this socket's local port.
    auto socket = BlockingUdp::bind(*parse_socket_address(ANY_PORT_BIND));
    if (!socket) {
        console.err << fmt::format("cannot bind a local socket: {}\n", os_error_text(socket.error()));
        return EXIT_FAILED;
    }
    const std::string local = socket->local_text("?");

    stun::StunMessage request;
    request.kind = stun::StunClass::Request;
    request.transaction_id = probe_transaction_id(std::chrono::system_clock::now());
    const std::string server_text = address_text(*server);
    if (auto ec = socket->send_to(*server, stun::encode_message(request))) {
        console.err << fmt::format("cannot send the binding request to {}: {}\n", server_text, os_error_text(ec));
        return EXIT_FAILED;
    }
    console.out << fmt::format("stun probe     : asked {} from local {}\n", server_text, local);
    // A zero wait cannot be set on a socket, and an unbounded one is no
    // probe: zero waits as long as the shortest run.
    const std::chrono::milliseconds wait = receive_wait(wait_seconds);
    (void)socket->set_receive_timeout(wait);

    // There are two separate limits: `wait` bounds one silent receive, while run_limit bounds the
    // whole loop. With --seconds 2 a receive gives up after 2 seconds of silence, but traffic that
    // keeps arriving is shown for up to 6.
    const std::uint64_t run_limit = std::max(wait_seconds, STUN_PROBE_MIN_RUN_SECONDS);
    const auto start = Clock::now();
    bool answered = false;
    std::array<std::uint8_t, STUN_RECEIVE_BUFFER> buffer{};
    for (;;) {
        // Every datagram starts a new receive wait, so on a busy socket this check is what ends
        // the probe. It runs only between receives, and one begun just before the limit can still
        // last its full wait.
        if (whole_seconds_since(start) >= run_limit) {
            if (answered) return EXIT_OK;
            console.err << fmt::format("no answer from {}\n", server_text);
            return EXIT_FAILED;
        }
        auto got = socket->receive(buffer);
        if (!got) {
            // Silence after an answer is the normal end of a successful probe; silence before one
            // is the failure.
            if (answered) return EXIT_OK;
            // The wait the socket kept, which is not the option's value for 0.
            console.err << fmt::format("no answer from {} within {}s\n", server_text,
                                       std::chrono::duration_cast<seconds>(wait).count());
            return EXIT_FAILED;
        }
        auto message = stun::parse_message(ByteView(buffer.data(), got->size));
        // Bytes that are not a STUN message are shown as a punch and do not end the run.
        if (!message) {
            console.out << fmt::format("punch          : {} bytes arrived from {}\n", got->size,
                                       address_text(got->from));
            continue;
        }
        // An answer must carry the id of our own request, must not itself be a request, and must
        // hold a mapped address. Other STUN messages are dropped without a line. The loop goes on
        // after a match so that later punches still show.
        if (message->transaction_id == request.transaction_id && message->kind != stun::StunClass::Request &&
            message->mapped_address) {
            console.out << fmt::format("reflexive      : {}\n", address_text(*message->mapped_address));
            console.out << fmt::format("answer came from: {}\n", address_text(got->from));
            answered = true;
        }
    }
}

}  // namespace korvitane::netcheck
