#include "netcheck/src/tap_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "engine/src/policy.hpp"
#include "engine/src/round_loop.hpp"
#include "netcheck/src/cli.hpp"
#include "netcheck/src/heard.hpp"
#include "netcheck/src/log_file.hpp"
#include "netcheck/src/stop.hpp"
#include "netcheck/src/tap_transport.hpp"

namespace korvitane::netcheck {

namespace {

// Fractions are cut off, so 2.9 s gives 2. The duration must not be negative: the cast to unsigned
// would turn it into a huge number.
std::uint64_t whole_seconds(Duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }

std::string_view ready_text(bool ready) { return ready ? "ready" : "not ready"; }

std::string joined_or_nothing(const std::vector<std::string>& items) {
    return items.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(items, ", "));
}

// Takes the raw byte a path snapshot carries, so a value outside the two named sources is possible
// and shows as a dash.
std::string_view source_text(std::uint8_t source) {
    switch (source) {
        case static_cast<std::uint8_t>(select::RttSource::Probe): return "probe";
        case static_cast<std::uint8_t>(select::RttSource::Transport): return "transport";
        default: return "-";
    }
}

// Compares before adding, because start plus a very large count would overflow the clock's signed
// representation. With room for 1000 s, a request for 999 gives start + 999 s, while 1000 or more
// gives Instant::max(), which the run loop's time check does not reach in practice.
Instant deadline_after(Instant start, std::uint64_t seconds) {
    // A deadline past what an instant holds means: run until stopped from outside.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - start).count();
    if (seconds >= static_cast<std::uint64_t>(room)) return Instant::max();
    return start + std::chrono::seconds(seconds);
}

// The session log: held until flushed, every write error ignored.
class SessionLog {
public:
    explicit SessionLog(LogFile file) : file_(std::move(file)) {}
    std::ostream& out() { return pending_; }
    void flush() {
        file_.write(pending_.view());
        pending_.str({});
    }

private:
    LogFile file_;
    std::ostringstream pending_;
};

std::expected<Engine, EngineError> build_engine(const Provisioned& p, std::unique_ptr<Device> device) {
    const TapOptions& o = p.options;
    if (p.identity.noise_private.size() != noise::DH_LEN || p.peer_noise_key.size() != noise::DH_LEN) {
        return std::unexpected(EngineError::session_failed(
            session::NoiseSessionError::key_rejected("a Noise static key must be 32 bytes")));
    }
    EngineConfig config;
    config.noise_private_key = noise::SecretKey(std::span<const std::uint8_t, noise::DH_LEN>(
        p.identity.noise_private.data(), noise::DH_LEN));
    config.pending_max_age = TAP_PENDING_MAX_AGE;
    config.pending_budget = TAP_PENDING_BUDGET;
    config.session_id = o.relay_session;
    config.local_peer_id = o.local_id;
    config.virtual_ip = o.engine_local_ip();
    config.epoch = o.epoch;
    config.virtual_mac = p.mac;
    // The peer's addresses here are defaults or the caller's word, and its
    // MAC is learnt from what arrives: nothing to hold its frames to.
    config.checks_sources = false;
    PeerConfig peer;
    std::copy(p.peer_noise_key.begin(), p.peer_noise_key.end(), peer.noise_public_key.begin());
    peer.peer_id = o.peer_id;
    peer.virtual_ip = o.engine_peer_ip();
    peer.virtual_mac = o.peer_mac;
    const PeerConfig peers[] = {peer};
    return Engine::create(std::move(config), std::move(device), peers);
}

}  // namespace

bool IdleNotice::round(bool anything_crossed, Instant now) {
    const Duration slept = saturating_since(now, previous_);
    previous_ = now;
    if (anything_crossed) {
        idle_rounds_ = 0;
        return false;
    }
    idle_rounds_ += std::max<std::uint64_t>(1, static_cast<std::uint64_t>(slept / TAP_ROUND_PAUSE));
    if (idle_rounds_ < IDLE_ROUNDS_PER_NOTICE || saturating_since(now, last_) < IDLE_NOTICE_EVERY) return false;
    idle_rounds_ = 0;
    last_ = now;
    return true;
}

std::string status_line(const StatusView& v) {
    const auto& c = v.counters;
    return fmt::format(
        "  t+{:>4}s  session {}  peer {}  policy {}  transport {}  {}  captured {}  sent {}  received {}  injected {}  "
        "| dropped decrypt {} replay {} malformed {} policy {} unknown-dst {} no-session {} foreign-mac {} expired {} "
        "limit {} path {} | {} repaired {} device {}",
        v.seconds, ready_text(v.ready), v.peer_established ? "established" : "not established",
        v.policy_satisfied ? "satisfied" : "incomplete", v.transport, v.heard, c.captured, c.sent, c.received, c.injected,
        c.dropped_decrypt_failed, c.dropped_replay, c.dropped_malformed, c.dropped_policy,
        c.dropped_unknown_destination, c.dropped_no_session, c.dropped_foreign_mac, c.dropped_expired, c.dropped_limit,
        c.dropped_path,
        c.device_errors == 0 ? "adapter-ok" : "adapter-refused", c.repaired, c.device_errors);
}

std::string log_status_line(std::string_view wall_clock, const StatusView& v) {
    return fmt::format("{} t+{}s session {} captured {} sent {} received {} injected {} {}", wall_clock, v.seconds,
                       ready_text(v.ready), v.counters.captured, v.counters.sent, v.counters.received,
                       v.counters.injected, v.heard);
}

std::string wall_clock_text() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return fmt::format("{}s", seconds < 0 ? 0 : seconds);
}

std::string path_text(const select::PathSnapshot& s) {
    if (s.rtt && s.score) return fmt::format("{} {:.2f}ms/{:.0f} {}", s.name, *s.rtt, *s.score, source_text(s.rtt_source));
    if (s.rtt) return fmt::format("{} {:.2f}ms/{}", s.name, *s.rtt, source_text(s.rtt_source));
    return fmt::format("{} -", s.name);
}

std::string selector_transport_text(const std::string& connection, const select::PathSelector& selector,
                                    const std::optional<std::string>& active) {
    std::vector<std::string> paths;
    for (const auto& snapshot : selector.snapshot()) paths.push_back(path_text(snapshot));
    const auto& counters = selector.counters();
    const std::string last = selector.last_reason() ? fmt::format(" last {}", *selector.last_reason()) : "";
    return fmt::format("{} [{} probes {}/{} score-switches {} sent-to-silent-path {}{} | {}]", connection,
                       active.value_or("no path"), counters.probes_sent, counters.probes_answered,
                       counters.score_switches, counters.sent_to_silent_path, last, fmt::join(paths, " "));
}

std::string result_block(bool ready, const EngineCounters& c, const FrameLog& log,
                         const std::optional<std::string>& last_error, bool simulated_game) {
    std::string out = "\n================ result ================\n";
    out += fmt::format("session            : {}\n", ready_text(ready));
    out += fmt::format("frames captured    : {}\n", c.captured);
    out += fmt::format("frames sent        : {}\n", c.sent);
    out += fmt::format("frames received    : {}\n", c.received);
    out += fmt::format("frames injected    : {}\n", c.injected);
    out += fmt::format("checksums repaired : {} ({})\n", c.repaired,
                       simulated_game ? "the simulated game's frames, built without checksums"
                                      : "frames the adapter left to hardware that never computed them");
    out += fmt::format("fragments sent/recv: {} / {}\n", c.fragments_sent, c.fragments_received);
    out += fmt::format(
        "dropped            : decrypt {} replay {} malformed {} policy {} expired {} unknown destination {} "
        "no session {} foreign mac {} limit {} path {}\n",
        c.dropped_decrypt_failed, c.dropped_replay, c.dropped_malformed, c.dropped_policy, c.dropped_expired,
        c.dropped_unknown_destination, c.dropped_no_session, c.dropped_foreign_mac, c.dropped_limit, c.dropped_path);
    out += fmt::format("what the game sent  : {}\n", joined_or_nothing(log.kinds(FROM_GAME)));
    out += fmt::format("what the peer sent  : {}\n", joined_or_nothing(log.kinds(FROM_PEER)));
    if (const auto ports = log.ports(FROM_GAME, RESULT_PORTS_LIMIT); !ports.empty())
        out += fmt::format("game ports          : {}\n", fmt::join(ports, ", "));
    if (const auto ports = log.ports(FROM_PEER, RESULT_PORTS_LIMIT); !ports.empty())
        out += fmt::format("peer ports          : {}\n", fmt::join(ports, ", "));
    if (c.captured == 0) {
        out += "\nNo frame reached the adapter: check that the game is running and that it uses this\n";
        out += "adapter (a machine with another adapter up may pick that one instead).\n";
        if (c.injected != 0) out += "\nFrames arrived from the peer but the game sent nothing: the peers can see each other.\n";
    }
    if (last_error) out += fmt::format("last path error    : {}\n", *last_error);
    return out;
}

int run_tap_engine(Provisioned p, std::unique_ptr<WatchedPath> path, Console& console, TapMachine& machine) {
    const TapOptions& o = p.options;
    auto log = std::make_shared<FrameLog>(o.frames, o.log.has_value());
    auto peer_mac = std::make_shared<PeerMacState>();
    auto logged = std::make_unique<FrameLogDevice>(std::move(p.device), log, peer_mac, console.out);
    std::unique_ptr<Device> device;
    if (o.sim_game) device = std::make_unique<SimulatedGame>(std::move(logged), o.sim_local_ip(), o.sim_peer_ip(), console.out);
    else device = std::move(logged);

    auto built = build_engine(p, std::move(device));
    if (!built) {
        console.err << fmt::format("cannot start the engine: {}\n", built.error().text());
        path->close_path();
        return EXIT_FAILED;
    }
    Engine engine = std::move(*built);
    std::optional<RuleCheck> policy;
    if (!p.rules.empty()) {
        policy = machine.firewall().check(p.rules);
        engine.set_policy(*policy);
    }
    const bool policy_satisfied = !policy || policy->is_complete();

    console.out << fmt::format("running for {}s; start the game now, it sees a normal LAN on this adapter\n\n", o.seconds);

    std::optional<SessionLog> session_log;
    if (o.log) {
        auto opened = LogFile::open(*o.log);
        if (!opened) {
            console.err << fmt::format("cannot write the log file {}: {}\n", *o.log, opened.error());
        } else {
            session_log.emplace(std::move(*opened));
            console.out << fmt::format("writing a session log to {}\n\n", *o.log);
            session_log->out() << fmt::format("# korvitane tap session, started {}\n", wall_clock_text())
                               << fmt::format("# local mac {} peer mac {}\n", policy::format_mac(p.mac),
                                              policy::format_mac(o.peer_mac));
            session_log->flush();
        }
    }

    auto watch = std::make_shared<RoundWatch>();
    std::thread(tap_watchdog, watch).detach();

    const Instant start = Clock::now();
    const Instant deadline = deadline_after(start, o.seconds);
    Instant last_status = start;
    IdleNotice idle(start);
    std::optional<std::string> remembered = path->active_name();

    LastHeard heard;
    bool ever_ready = false;
    auto transport_text = [&](Instant now) {
        const std::string connection =
            live_connection_text(path->connected_peers(), path->last_error(), now, heard, TAP_KEEP_ALIVE);
        if (auto* selector = path->selector()) {
            std::string text = selector_transport_text(connection, *selector, path->active_name());
            if (auto forced = path->forced_but_unusable())
                text += fmt::format("  (forced {} cannot carry traffic yet)", *forced);
            return text;
        }
        return connection;
    };

    bool failed = false;
    // Each round's reports: slow rounds, path switches, the status line
    // every two seconds and the idle notice.
    auto report_round = [&](const Round& round) {
        if (!round.pumped) {
            console.err << fmt::format("engine error: {}\n", round.pumped.error().text());
            failed = true;
            return false;
        }
        const Instant t0 = round.start;
        if (round.pumped_at - t0 > SLOW_TICK) {
            console.out << fmt::format("  ... slow tick: capture {:.1f}s, pump {:.1f}s\n",
                                       seconds_of(round.captured_at - t0),
                                       seconds_of(round.pumped_at - round.captured_at));
        }
        const Instant t3 = Clock::now();
        watch->phase.store(PHASE_REPORT, std::memory_order_relaxed);
        // Only to take the path's locks: a lock held elsewhere shows up here.
        (void)path->connected_peers();
        (void)path->last_error();
        if (const Duration took = Clock::now() - t3; took > SLOW_TICK)
            console.out << fmt::format("  ... slow tick: diagnostics {:.1f}s (a lock is held elsewhere)\n", seconds_of(took));
        if (const Peer* record = engine.peer(o.peer_id)) heard.observe(record->last_heard);
        if (engine.is_ready()) ever_ready = true;

        const auto learnt = peer_mac->get();
        if (learnt.kind == PeerMacState::Kind::Changed && engine.peer_mac(o.peer_id) != learnt.mac)
            engine.set_peer_mac(o.peer_id, learnt.mac);

        if (path->selector()) {
            const auto now_name = path->active_name();
            if (now_name != remembered) {
                const auto& reason = path->selector()->last_reason();
                console.out << fmt::format("  path switch    : {} -> {} at t+{}s (session {}, member {} at {}){}\n",
                                           remembered.value_or("nothing"), now_name.value_or("nothing"),
                                           whole_seconds(t0 - start), ready_text(engine.is_ready()),
                                           policy::format_mac(p.mac), ipv4_text(o.engine_local_ip()),
                                           reason ? fmt::format("  by {}", *reason) : std::string());
                remembered = now_name;
            }
        }

        const EngineCounters counters = engine.counters();
        if (saturating_since(t0, last_status) >= STATUS_EVERY) {
            StatusView view{whole_seconds(t0 - start), engine.is_ready(), engine.is_peer_established(o.peer_id),
                            policy_satisfied, transport_text(t0), heard_text(t0, heard), counters};
            console.out << status_line(view) << '\n';
            if (session_log) {
                session_log->out() << log_status_line(wall_clock_text(), view) << '\n';
                session_log->flush();
            }
            watch->phase.store(PHASE_FRAME_LOG, std::memory_order_relaxed);
            const auto lines = log->take_pending();
            for (std::size_t i = 0; i < lines.size() && i < FRAME_LINES_PRINTED; ++i) console.out << lines[i] << '\n';
            if (lines.size() > FRAME_LINES_PRINTED) {
                console.out << fmt::format("  ... {} more frames this interval were counted, not printed\n",
                                           lines.size() - FRAME_LINES_PRINTED);
            }
            last_status = t0;
        }

        if (idle.round(counters.captured != 0 || counters.injected != 0, t0)) {
            console.out << fmt::format(
                "  ... nothing has crossed this adapter yet after {}s: if the game is running, it is not using it\n",
                whole_seconds(t0 - start));
        }
        watch->phase.store(PHASE_NONE, std::memory_order_relaxed);
        return true;
    };
    RoundHooks hooks;
    hooks.begin = [&](Instant now) {
        if (now >= deadline || stop_requested()) return false;
        watch->rounds.fetch_add(1);
        watch->phase.store(PHASE_CAPTURE, std::memory_order_relaxed);
        return true;
    };
    hooks.pumping = [&] { watch->phase.store(PHASE_PUMP, std::memory_order_relaxed); };
    hooks.end = report_round;
    hooks.due = [&](Instant now) {
        return std::optional(std::min({deadline, last_status + STATUS_EVERY, now + STOP_LOOK_EVERY}));
    };
    RoundLoop(engine, *path, TAP_ROUND_PAUSE).run(hooks);
    if (failed) {
        path->close_path();
        return EXIT_FAILED;
    }

    if (stop_requested())
        console.out << fmt::format("\nstopped at t+{}s: the run ends here as at its deadline\n",
                                   whole_seconds(Clock::now() - start));
    const EngineCounters counters = engine.counters();
    const auto last_error = path->last_error();
    console.out << result_block(engine.is_ready(), counters, *log, last_error, o.sim_game);
    if (session_log) {
        log->write_footer(session_log->out());
        session_log->out() << fmt::format("# final: session {} captured {} sent {} received {} injected {}\n",
                                          ready_text(engine.is_ready()), counters.captured, counters.sent,
                                          counters.received, counters.injected);
        session_log->flush();
        console.out << fmt::format("session log        : {}\n", *o.log);
    }
    path->close_path();
    if (!ever_ready) {
        console.out << "\nthe session with the peer never came up: nothing could cross, so nothing was tested\n";
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int run_tap(Args args, Console& console, TapMachine& machine) {
    const StopSignals stop_on_ctrl_c;
    auto provisioned = provision(args, console, machine);
    if (!provisioned) return provisioned.error();
    auto path = choose_transport(*provisioned, console);
    if (!path) return path.error();
    return run_tap_engine(std::move(*provisioned), std::move(*path), console, machine);
}

}  // namespace korvitane::netcheck
