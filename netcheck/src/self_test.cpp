/*
 * Runs a listener and a prober of the transport check against each other over loopback and turns
 * the prober's result into the exit status. cmd_self_test loads an identity for each side and
 * holds the stop handler; run_self_test then picks a port, starts the listener on its own thread
 * and runs the prober on the calling thread. Each side is given the other's certificate
 * fingerprint and noise key before it starts. The listener's report comes back through a future
 * that is read once its thread has been joined.
 */
#include "netcheck/src/self_test.hpp"

#include <ostream>
#include <syncstream>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "engine/src/os_error.hpp"
#include "netcheck/src/cli.hpp"
#include "netcheck/src/stop.hpp"

namespace korvitane::netcheck {

namespace {

// Both sides may print at once, so the text is gathered in the osyncstream and reaches the stream
// in one piece when `whole` is destroyed. The flush is held back until then too. This keeps lines
// apart only from other writers that also go through an osyncstream on the same buffer.
void write_out(std::ostream& stream, const std::string& text) {
    std::osyncstream whole(stream);
    whole << text << std::flush;
}

// A port that was free a moment ago; the listener binds it again just after.
std::expected<std::uint16_t, std::string> pick_loopback_port() {
    // Port 0 asks the system to choose a free port, which local_address() then reads back.
    auto socket = BlockingUdp::bind(*parse_socket_address("127.0.0.1:0"));
    if (!socket) return std::unexpected(fmt::format("cannot pick a free port: {}", os_error_text(socket.error())));
    auto local = socket->local_address();
    return local ? local->port() : SELF_TEST_FALLBACK_PORT;
}

net::UdpAddress loopback(std::uint16_t port) { return *parse_socket_address(fmt::format("127.0.0.1:{}", port)); }

}  // namespace

std::expected<CheckReport, std::string> self_test_listener(std::uint16_t port, const Identity& listener,
                                                           const Fingerprint& prober_fingerprint,
                                                           const Bytes& prober_noise_key, std::uint64_t seconds,
                                                           Console& console) {
    CheckSide side;
    side.prober = false;
    side.bind = loopback(port);
    side.peer_fingerprint = prober_fingerprint;
    side.peer_noise_key = prober_noise_key;
    side.seconds = seconds;
    return run_check_side(side, listener, console);
}

int run_self_test(std::uint64_t seconds, const Identity& listener, const Identity& prober, Console& console) {
    const Fingerprint prober_fingerprint = Fingerprint::of_bytes(prober.certificate);
    const Bytes prober_key = prober.noise_public;
    const Fingerprint listener_fingerprint = Fingerprint::of_bytes(listener.certificate);
    const Bytes listener_key = listener.noise_public;

    auto port = pick_loopback_port();
    if (!port) {
        write_out(console.err, port.error() + "\n");
        return EXIT_FAILED;
    }
    // Adding the extra seconds could wrap around for a huge --seconds value and give the listener
    // a very short run, so the sum stops at UINT64_MAX. An ordinary 10 becomes 14.
    const std::uint64_t listener_seconds =
        seconds > UINT64_MAX - SELF_TEST_LISTENER_EXTRA_SECONDS ? UINT64_MAX : seconds + SELF_TEST_LISTENER_EXTRA_SECONDS;
    // The identity, fingerprint and key are captured by copy because the thread can be detached
    // and outlive this call's locals. Only the two streams are shared by pointer, and they must
    // stay alive as long as the listener may print.
    std::packaged_task<std::expected<CheckReport, std::string>()> listen_task(
        // The streams, not the caller's Console: a released listener may
        // still print after this command has returned.
        [port = *port, listener, prober_fingerprint, prober_key, listener_seconds, out = &console.out,
         err = &console.err] {
            Console own{*out, *err};
            return self_test_listener(port, listener, prober_fingerprint, prober_key, listener_seconds, own);
        });
    // The future has to be taken before the task is moved into the thread, since the moved-from
    // task no longer holds the result.
    std::future<std::expected<CheckReport, std::string>> listened = listen_task.get_future();
    std::thread listener_thread(std::move(listen_task));

    std::this_thread::sleep_for(SELF_TEST_LISTENER_HEAD_START);
    CheckSide side;
    side.prober = true;
    side.bind = *parse_socket_address(ANY_PORT_BIND);
    side.peer = loopback(*port);
    side.peer_fingerprint = listener_fingerprint;
    side.peer_noise_key = listener_key;
    side.seconds = seconds;
    auto probed = run_check_side(side, prober, console);
    if (!probed) {
        write_out(console.err, probed.error() + "\n");
        // The listener ends with the process; nobody waits for it.
        listener_thread.detach();
        return EXIT_FAILED;
    }
    print_report(*probed, console.out);

    // The listener runs a little longer than the prober, so this can wait some seconds after the
    // prober's report is printed. Once it returns, get() below does not block.
    listener_thread.join();
    std::optional<CheckReport> listened_report;
    try {
        // get() rethrows whatever the listener threw. A listener that returned an error leaves the
        // report empty as well, so both cases print the same line.
        if (auto result = listened.get()) listened_report = std::move(*result);
    } catch (...) {
        // A listener that ended abnormally did not finish.
    }
    if (!listened_report) {
        write_out(console.out, "\nlistener side     : did not finish\n");
    } else {
        write_out(console.out, fmt::format("\nlistener side     : connection {} session {} probes answered {}\n",
                                      listened_report->quic_established ? "established" : "FAILED",
                                      listened_report->session_ready ? "ready" : "FAILED",
                                      listened_report->echoes_received));
    }
    // Only the prober's report decides the status; the listener's line is information for the
    // reader.
    return is_healthy(*probed) ? EXIT_OK : EXIT_FAILED;
}

int cmd_self_test(Args args, Console& console) {
    const std::uint64_t seconds = option_u64(args, "--seconds", SELF_TEST_SECONDS);
    auto listener = identity::load_or_create_named(SELF_TEST_LISTENER_IDENTITY);
    if (!listener) {
        write_out(console.err, listener.error().text() + "\n");
        return EXIT_FAILED;
    }
    auto prober = identity::load_or_create_named(SELF_TEST_PROBER_IDENTITY);
    if (!prober) {
        write_out(console.err, prober.error().text() + "\n");
        return EXIT_FAILED;
    }
    identity::print_notices(*listener, console);
    identity::print_notices(*prober, console);
    const StopSignals stop_on_ctrl_c;
    return run_self_test(seconds, *listener, *prober, console);
}

}  // namespace korvitane::netcheck
