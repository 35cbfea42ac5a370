#include "netcheck/src/check_side.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <ostream>
#include <syncstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/src/engine.hpp"
#include "engine/src/os_error.hpp"
#include "engine/src/path/quic.hpp"
#include "engine/src/round_loop.hpp"
#include "netcheck/src/probe.hpp"
#include "netcheck/src/cli.hpp"
#include "netcheck/src/heard.hpp"
#include "netcheck/src/stop.hpp"
#include "networkd/src/plan.hpp"
#include "relay/src/transport.hpp"

namespace korvitane::netcheck {

namespace {

// One line at a time: the self-test's two sides share one console.
void say(std::ostream& out, const std::string& line) {
    // The line collects in a private buffer and reaches the console in one piece when this object
    // is destroyed, so two threads cannot mix their text within a line.
    std::osyncstream whole(out);
    whole << line << '\n' << std::flush;
}


// An enormous run time ends at the end of time instead of wrapping round.
Instant deadline_after(Instant start, std::uint64_t seconds) {
    using Seconds = std::chrono::duration<std::int64_t>;
    // The comparison is made in whole seconds, since converting a huge count to clock ticks could
    // itself overflow. With 100 s of room, 40 gives start plus 40 s, while 100 or more gives
    // Instant::max().
    const auto room = std::chrono::duration_cast<Seconds>(Instant::max() - start).count();
    if (seconds >= static_cast<std::uint64_t>(room)) return Instant::max();
    return start + Seconds(static_cast<std::int64_t>(seconds));
}

double milliseconds_of(Duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // Whole seconds and the remainder are converted apart and then joined: 1500000000 ns gives 1 +
    // 0.5 s, so 1500.0 ms.
    return (static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9) * 1000.0;
}

std::uint64_t whole_seconds_since(Instant now, Instant start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(saturating_since(now, start)).count());
}

std::uint64_t whole_ms(Duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string key_length_error(std::string_view which, std::size_t length) {
    // The engine's own error type is built just for its text, so a bad key reads the same whether
    // it is caught here or there. Only the length is passed on, never key bytes.
    return EngineError::session_failed(session::NoiseSessionError::key_rejected(
                                           fmt::format("the {} noise key is {} bytes, not {}", which, length,
                                                       noise::DH_LEN)))
        .text();
}

// Starts the path in one of three ways. A prober configures its peer before the start; a plain
// listener starts without peers and admits the expected one afterwards; a listener behind a
// forwarder also moves its endpoint onto the socket that registered. In each case the peer is tied
// to the fingerprint given for this side.
std::expected<std::unique_ptr<QuicPath>, std::string> start_path(const CheckSide& side, const Identity& identity,
                                                                  std::ostream& out, std::uint64_t own_member,
                                                                  std::uint64_t peer_member) {
    QuicPeer peer{.address = {}, .peer_id = peer_member, .fingerprint = side.peer_fingerprint};
    QuicPathConfig config;
    config.certificate = identity.certificate;
    config.private_key = identity.private_key;
    config.idle_timeout = CHECK_IDLE_TIMEOUT;
    config.keep_alive = CHECK_KEEP_ALIVE;
    config.bind = side.bind;
    config.local_peer_id = own_member;

    if (side.prober) {
        peer.address = side.peer.value_or(net::UdpAddress{});
        config.peers.push_back(peer);
        auto path = QuicPath::start(std::move(config));
        if (!path) return std::unexpected(path.error().text());
        return std::move(*path);
    }
    if (!side.forwarder) {
        auto path = QuicPath::start(std::move(config));
        if (!path) return std::unexpected(path.error().text());
        // Admission never dials, so the address only fills the record.
        peer.address = (*path)->local_addr();
        (*path)->admit_peer(peer);
        return std::move(*path);
    }

    // The forwarder sees the address this datagram comes from, so the same socket has to carry the
    // QUIC traffic later. That is why it is kept open instead of being replaced by a new one on
    // the same port.
    auto socket = register_with_forwarder(side.bind, *side.forwarder);
    if (!socket) return std::unexpected(socket.error());
    // The endpoint first starts on a temporary port, because the registering socket already
    // occupies side.bind. The dereference relies on ANY_PORT_BIND being a numeric address that
    // parses.
    config.bind = *parse_socket_address(ANY_PORT_BIND);
    auto path = QuicPath::start(std::move(config));
    if (!path) return std::unexpected(path.error().text());
    // Releasing hands the handle over, so the wrapper's destructor no longer closes a socket that
    // the endpoint uses.
    auto moved = (*path)->rebind(socket->release());
    if (!moved)
        return std::unexpected(
            fmt::format("cannot move the endpoint onto the registering socket: {}", moved.error().text()));
    say(out, fmt::format("registered with the pairing forwarder at {} from {}", transport::address_text(*side.forwarder),
                    transport::address_text(*moved)));
    // The prober's own address is not known here, so the forwarder's address fills the record.
    peer.address = *side.forwarder;
    (*path)->admit_peer(peer);
    return std::move(*path);
}


}  // namespace

// The peer's run or ours ends at `at`: what was sent just before cannot
// have come back yet.
void ProbeBook::mark_in_flight(Instant at) {
    std::lock_guard lock(probes->mutex);
    for (const auto& [sequence, sent] : probes->sent_at)
        if (saturating_since(at, sent) < echo_allowance) in_flight.insert(sequence);
}

Duration echo_allowance_for(const std::vector<double>& rtt_ms) {
    if (rtt_ms.empty()) return PROBE_GRACE;
    std::vector<double> sorted = rtt_ms;
    std::sort(sorted.begin(), sorted.end());
    const auto index = static_cast<std::size_t>(std::round(0.95 * static_cast<double>(sorted.size() - 1)));
    const auto twice = std::chrono::duration<double, std::milli>(2.0 * sorted[std::min(index, sorted.size() - 1)]);
    return std::max<Duration>(PROBE_GRACE, std::chrono::duration_cast<Duration>(twice));
}

Duration quiet_tail(Duration run, Duration allowance) { return std::min(allowance, run / QUIET_TAIL_PART); }

std::string ProbeBook::interval_text(Instant now) {
    std::string rtt = "rtt -";
    if (!interval_rtts.empty()) {
        const auto [low, high] = std::minmax_element(interval_rtts.begin(), interval_rtts.end());
        double sum = 0.0;
        for (double sample : interval_rtts) sum += sample;
        rtt = fmt::format("rtt {:.2f}/{:.2f}/{:.2f} ms", *low, sum / static_cast<double>(interval_rtts.size()),
                          *high);
        interval_rtts.clear();
    }
    std::uint64_t lost = 0;
    std::uint64_t waiting = 0;
    {
        std::lock_guard lock(probes->mutex);
        for (const auto& [sequence, sent] : probes->sent_at) {
            if (in_flight.contains(sequence)) continue;
            if (saturating_since(now, sent) < echo_allowance) ++waiting;
            else ++lost;
        }
    }
    const std::uint64_t judged = report.probes_sent - std::min(report.probes_sent, waiting + in_flight.size());
    return fmt::format("{}  loss {:.1f}%", rtt, loss_percent(judged, judged - std::min(judged, lost)));
}

// Takes unanswered late probes out of the totals, so that they do not look lost: 50 sent with 2 in
// flight becomes 48 sent and 2 in flight. Call it once, after the last probe: the set is not
// cleared, so a second call would subtract again, and send_probe numbers probes from the same
// counter, so numbers would repeat.
void ProbeBook::uncount_in_flight() {
    for (std::uint64_t sequence : in_flight) {
        --report.probes_sent;
        if (sequence % PROBE_LARGE_EVERY == 0) --report.large_sent;
    }
    report.in_flight = in_flight.size();
}

void ProbeBook::send_probe(Instant now) {
    // The counter doubles as the sequence number, so the first probe is number 1, and every
    // PROBE_LARGE_EVERY-th one counts as large.
    const std::uint64_t sequence = ++report.probes_sent;
    if (sequence % PROBE_LARGE_EVERY == 0) ++report.large_sent;
    Bytes payload = probe_payload(sequence);
    Bytes frame = ethernet_frame(BROADCAST_MAC, own_mac, payload);
    // One lock covers all three changes, so whoever takes the frame under the mutex finds its send
    // time and expected payload already recorded.
    std::lock_guard lock(probes->mutex);
    probes->sent_at[sequence] = now;
    probes->expected[sequence] = std::move(payload);
    probes->outgoing.push_back(std::move(frame));
}

void ProbeBook::handle(ProbeEvent& event) {
    if (auto* probe = std::get_if<ProbeArrived>(&event)) {
        Bytes frame = ethernet_frame(probe->sender, own_mac, echo_payload(probe->payload));
        std::lock_guard lock(probes->mutex);
        probes->outgoing.push_back(std::move(frame));
        return;
    }
    auto& echo = std::get<EchoArrived>(event);
    ++report.echoes_received;
    in_flight.erase(echo.sequence);
    report.rtt_samples.push_back(milliseconds_of(echo.rtt));
    interval_rtts.push_back(report.rtt_samples.back());
    echo_allowance = echo_allowance_for(report.rtt_samples);
    std::optional<Bytes> sent;
    {
        std::lock_guard lock(probes->mutex);
        if (auto found = probes->expected.find(echo.sequence); found != probes->expected.end()) {
            sent = std::move(found->second);
            probes->expected.erase(found);
        }
    }
    if (!sent) return;
    if (*sent != echo.payload)
        ++report.damaged;
    else if (echo.payload.size() > INTACT_LARGE_ABOVE)
        ++report.large_intact;
}

std::vector<ProbeEvent> ProbeBook::take_events() {
    std::vector<ProbeEvent> events;
    std::lock_guard lock(probes->mutex);
    // Swapping empties the shared queue in one short step. The caller then handles the events
    // without the lock, which handle needs to take for itself.
    events.swap(probes->events);
    return events;
}

std::expected<CheckReport, std::string> run_check_side(const CheckSide& side, const Identity& identity,
                                                       Console& console) {
    std::ostream& out = console.out;
    const std::uint64_t own_member = side.prober ? PROBER_MEMBER : LISTENER_MEMBER;
    const std::uint64_t peer_member = side.prober ? LISTENER_MEMBER : PROBER_MEMBER;
    const MacAddress own_mac = side.prober ? PROBER_MAC : LISTENER_MAC;
    const MacAddress peer_mac = side.prober ? LISTENER_MAC : PROBER_MAC;

    auto started = start_path(side, identity, out, own_member, peer_member);
    if (!started) return std::unexpected(started.error());
    std::unique_ptr<QuicPath> path = std::move(*started);
    say(out, fmt::format("{}: {}", side.prober ? "sending from      " : "listening on      ",
                         transport::address_text(path->local_addr())));
    if (side.prober && side.peer) say(out, fmt::format("connecting to     : {}", transport::address_text(*side.peer)));

    ProbeBook run;
    run.own_mac = own_mac;
    run.probes = std::make_shared<ProbeState>(own_mac);

    // Keys of another length cannot enter the engine; say so as it would.
    auto private_key = noise::SecretKey::from(identity.noise_private);
    if (!private_key) return std::unexpected(key_length_error("own private", identity.noise_private.size()));
    if (side.peer_noise_key.size() != noise::DH_LEN)
        return std::unexpected(key_length_error("peer's public", side.peer_noise_key.size()));
    PeerConfig peer{.noise_public_key = {},
                    .peer_id = peer_member,
                    .virtual_ip = side.prober ? LISTENER_IP : PROBER_IP,
                    .virtual_mac = peer_mac};
    std::copy(side.peer_noise_key.begin(), side.peer_noise_key.end(), peer.noise_public_key.begin());
    EngineConfig config{.noise_private_key = *private_key,
                        .pending_max_age = CHECK_PENDING_MAX_AGE,
                        .session_id = CHECK_SESSION_ID,
                        .local_peer_id = own_member,
                        .pending_budget = CHECK_PENDING_BUDGET,
                        .virtual_ip = side.prober ? PROBER_IP : LISTENER_IP,
                        .epoch = CHECK_EPOCH,
                        .virtual_mac = own_mac};
    auto built = Engine::create(std::move(config), std::make_unique<MemoryDevice>(run.probes, own_mac),
                                std::span<const PeerConfig>(&peer, 1));
    if (!built) return std::unexpected(built.error().text());
    std::optional<Engine> engine(std::move(*built));

    const Instant start = Clock::now();
    const Instant deadline = deadline_after(start, side.seconds);
    const Duration run_length = saturating_since(deadline, start);
    Instant next_probe = start;
    Instant last_line = start;
    CheckReport& report = run.report;
    bool peer_was_connected = false;
    bool peer_left = false;
    bool ready_as_peer_left = false;
    LastHeard heard;
    std::optional<std::string> pump_error;
    RoundHooks hooks;
    // Probes leave from the rounds' start; the rounds carry them.
    hooks.begin = [&](Instant now) {
        if (now >= deadline || stop_requested()) return false;
        const bool peer_connected = path->is_peer_connected(peer_member);
        if (!report.setup_ms && peer_connected) {
            report.setup_ms = whole_ms(saturating_since(now, start));
            say(out, fmt::format("connection established after {} ms", *report.setup_ms));
        }
        if (peer_connected) {
            report.quic_established = true;
            peer_left = false;
        }
        if (peer_was_connected && !peer_connected) {
            run.mark_in_flight(now);
            // The session was the peer's until it left; what the engine makes
            // of the silence afterwards says nothing about the run.
            peer_left = true;
            ready_as_peer_left = engine->is_ready();
            const auto how = path->last_error();
            say(out, fmt::format("  t+{:>3}s  the peer closed the connection{}", whole_seconds_since(now, start),
                                 how ? fmt::format(" ({})", *how) : std::string()));
        }
        peer_was_connected = peer_connected;
        // The session outlives the peer's run: only a connected peer answers.
        const bool probing =
            peer_connected && saturating_since(deadline, now) > quiet_tail(run_length, run.echo_allowance);
        if (probing && engine->is_ready() && now >= next_probe) {
            next_probe = now + PROBE_INTERVAL;
            run.send_probe(now);
        }
        for (ProbeEvent& event : run.take_events()) run.handle(event);
        return true;
    };
    hooks.end = [&](const Round& round) {
        if (!round.pumped) {
            pump_error = round.pumped.error().text();
            return false;
        }
        const Instant now = round.start;
        if (const Peer* record = engine->peer(peer_member)) heard.observe(record->last_heard);
        if (saturating_since(now, last_line) >= INTERVAL_LINE_EVERY) {
            say(out, fmt::format("  t+{:>3}s  sent {:>4}  echoes {:>4}  {}  session {}  {}",
                                 whole_seconds_since(now, start), report.probes_sent, report.echoes_received,
                                 run.interval_text(now), engine->is_ready() ? "ready" : "not ready",
                                 heard.silent(now, CHECK_KEEP_ALIVE) ? silent_text(now, heard) : heard_text(now, heard)));
            last_line = now;
        }
        return true;
    };
    hooks.due = [&](Instant now) {
        Instant due = std::min({deadline, last_line + INTERVAL_LINE_EVERY, now + STOP_LOOK_EVERY});
        if (engine->is_ready() && next_probe > now) due = std::min(due, next_probe);
        return std::optional(due);
    };
    RoundLoop(*engine, *path, ROUND_PAUSE).run(hooks);
    if (pump_error) return std::unexpected(*pump_error);
    const bool stopped = stop_requested();
    const Instant ended = Clock::now();
    if (stopped) say(out, fmt::format("\nstopped at t+{}s: the run ends here as at its deadline", whole_seconds_since(ended, start)));
    run.mark_in_flight(ended);
    run.uncount_in_flight();

    if (report.quic_established && !path->is_peer_connected(peer_member)) {
        const auto how = path->last_error();
        say(out, how ? fmt::format("\nthe peer closed the connection before this run ended ({})", *how)
                     : std::string("\nthe peer closed the connection before this run ended"));
    }
    report.session_ready = peer_left ? ready_as_peer_left : engine->is_ready();
    report.counters = engine->counters();
    report.last_path_error = path->last_error();
    // An attempt that failed (a refused certificate, say) did reach the socket:
    // neither the firewall nor a missing prober is the cause then.
    const bool nothing_arrived = !report.quic_established && !report.last_path_error;
    if (!side.prober && nothing_arrived) {
        firewall_hint(path->local_addr().port(), out);
        say(out, "\nNo probe arrived: the listener only answers, so start the probe on the other machine.");
    }
    engine.reset();
    path.reset();
    return report;
}

int cmd_check(Args args, Console& console, bool prober) {
    const std::uint64_t seconds = option_u64(args, "--seconds", prober ? PROBE_SECONDS : LISTEN_SECONDS);
    auto identity = identity::from_args(args);
    if (!identity) {
        console.err << identity.error().text() << '\n';
        return identity::exit_status(identity.error());
    }
    identity::print_notices(*identity, console);
    say(console.out, fmt::format("this certificate  : {}", Fingerprint::of_certificate(identity->certificate).to_hex()));
    say(console.out, fmt::format("this noise key    : {}", plan::to_hex(identity->noise_public)));
    say(console.out, fmt::format("running for       : {}s\n", seconds));

    const std::string_view fingerprint_option = prober ? "--fingerprint" : "--allow-fingerprint";
    const std::string_view key_option = prober ? "--noise-key" : "--allow-noise-key";
    CheckSide side;
    side.prober = prober;
    side.seconds = seconds;
    const auto fingerprint = option_value(args, fingerprint_option).and_then(Fingerprint::from_hex);
    if (!fingerprint) {
        console.err << fmt::format("{} must be the peer's 64 hex character certificate fingerprint\n",
                                   fingerprint_option);
        return EXIT_USAGE;
    }
    side.peer_fingerprint = *fingerprint;
    auto key = option_value(args, key_option).and_then([](const std::string& text) { return decode_hex(text); });
    if (!key) {
        console.err << fmt::format("{} must be the peer's noise public key in hex\n", key_option);
        return EXIT_USAGE;
    }
    side.peer_noise_key = std::move(*key);

    if (prober) {
        side.peer = option_value(args, "--peer").and_then(parse_socket_address);
        if (!side.peer) {
            console.err << "--peer must be the listener's address, for example 1.2.3.4:51820\n";
            return EXIT_USAGE;
        }
        side.bind = transport::any_port_toward(*side.peer);
    } else {
        side.bind = option_value(args, "--bind")
                        .and_then(parse_socket_address)
                        .value_or(*parse_socket_address(LISTEN_BIND));
    }
    if (auto text = option_value(args, "--register")) {
        side.forwarder = parse_socket_address(*text);
        if (!side.forwarder) {
            console.err << fmt::format("--register must be an address, got {}\n", *text);
            return EXIT_USAGE;
        }
        // Only a listener registers: a prober dials the address it is given.
        if (prober) side.forwarder.reset();
    }

    const StopSignals stop_on_ctrl_c;
    auto report = run_check_side(side, *identity, console);
    if (!report) {
        console.err << report.error() << '\n';
        return EXIT_FAILED;
    }
    print_report(*report, console.out);
    return is_healthy(*report) ? EXIT_OK : EXIT_FAILED;
}

int cmd_listen(Args args, Console& console) { return cmd_check(args, console, false); }
int cmd_probe(Args args, Console& console) { return cmd_check(args, console, true); }

// Sends a single registration datagram and returns the socket it left from, so that the caller can
// go on using the same local port. Success means only that the datagram was sent, as UDP gives no
// sign of its arrival; if sending fails, the socket is closed on return.
std::expected<BlockingUdp, std::string> register_with_forwarder(const net::UdpAddress& bind,
                                                                const net::UdpAddress& forwarder) {
    auto socket = BlockingUdp::bind(bind);
    if (!socket)
        return std::unexpected(fmt::format("cannot bind {} to register with the forwarder: {}",
                                           transport::address_text(bind), os_error_text(socket.error())));
    const ByteView hello(reinterpret_cast<const std::uint8_t*>(REGISTRATION_DATAGRAM.data()),
                         REGISTRATION_DATAGRAM.size());
    if (auto failed = socket->send_to(forwarder, hello))
        return std::unexpected(
            fmt::format("cannot register with {}: {}", transport::address_text(forwarder), os_error_text(failed)));
    return std::move(*socket);
}

}  // namespace korvitane::netcheck
