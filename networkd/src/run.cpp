#include "networkd/src/run.hpp"

#include <cerrno>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "engine/src/base/utf8.hpp"
#include "engine/src/net/os_thread.hpp"
#include "engine/src/policy.hpp"
#include "networkd/src/ipc/caller.hpp"
#include "networkd/src/ipc/dispatch.hpp"
#include "networkd/src/platform.hpp"
#include "networkd/src/service_run.hpp"

namespace korvitane {

namespace {

constexpr std::string_view PIPE_PREFIX = "the pipe could not be served: ";
constexpr std::string_view STATE_PREFIX = "the recorded state could not be used: ";
constexpr std::string_view POLICY_PREFIX = "the caller policy could not be resolved: ";
constexpr std::size_t STDIN_CHUNK = 4096;
// A line longer than this is checked in pieces, so a stream without line
// ends cannot make the watcher hold all of it.
constexpr std::size_t STDIN_LINE_HOLD = 65'536;

// The bytes up to the last code point that starts before the end, so a
// sequence cut by the piece's end is checked with its rest.
std::size_t complete_prefix(std::string_view bytes) {
    // A last code point of several bytes is held back even when it is whole: the bytes 61 C3 A9
    // give 1, while an ASCII ending gives the full size. Four continuation bytes in a row cannot
    // be valid, so the full size is returned and the caller's check fails on them.
    std::size_t cut = bytes.size();
    for (std::size_t back = 0; back < 4 && cut > 0; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[cut - 1]);
        if ((byte & 0xC0) != 0x80) return byte < 0x80 ? bytes.size() : cut - 1;
        --cut;
    }
    return bytes.size();
}

}  // namespace

std::string RunError::text() const {
    switch (kind) {
        case Kind::Pipe: return fmt::format("{}{}", PIPE_PREFIX, pipe ? pipe->text() : std::string());
        case Kind::State:
            // The host error of a record already says so; it is not said twice.
            if (state && state->kind == host::HostError::Kind::State) return state->text();
            return fmt::format("{}{}", STATE_PREFIX, state ? state->text() : std::string());
        case Kind::Policy: return fmt::format("{}{}", POLICY_PREFIX, detail);
    }
    return {};
}

namespace console {

std::shared_ptr<CommandRunner> system_runner() { return std::make_shared<SystemRunner>(program_paths()); }

Seams program_seams(const RunSetup& setup, std::shared_ptr<ServiceManager> manager, std::ostream& out) {
    Seams seams;
    seams.manager = std::move(manager);
    // The lambdas keep `setup` and `out` by reference, so both must outlive the returned seams.
    seams.console_run = [&setup, &out](const Options& options) -> std::expected<void, std::string> {
        auto ran = console_run(options, setup, out);
        if (!ran) return std::unexpected(ran.error().text());
        return {};
    };
    seams.run_service_dispatcher = [&setup](const Options& options) { return run_service_dispatcher(options, setup); };
    seams.recover = [&setup](const Options& options) { return recover_mode(options, setup); };
    return seams;
}

room::SessionSettings service_session_settings(const Options& options, std::shared_ptr<CommandRunner> runner) {
    room::SessionSettings settings;
    settings.state_path = options.state;
    settings.device_opener = std::make_shared<room::TapDeviceOpener>();
    auto parts = platform::system_host(std::move(runner));
    settings.host = std::move(parts.host);
    settings.firewall = std::move(parts.firewall);
    return settings;
}

std::expected<ipc::ServiceIdentity, RunError> resolve_identity(const ipc::IdentityMapping& mapping) {
    auto identity = ipc::ServiceIdentity::current(mapping);
    if (!identity) return std::unexpected(RunError::policy(identity.error().text()));
    return std::move(*identity);
}

std::string_view phase_word(status::Phase phase) {
    switch (phase) {
        case status::Phase::Idle: return "Idle";
        case status::Phase::Prepared: return "Prepared";
        case status::Phase::Connected: return "Connected";
    }
    return "Idle";
}

// The acquire load pairs with the watcher's release store. The check owns a share of the flag, so
// it stays valid after stop_signal has returned.
ipc::StopCheck flag_reader(std::shared_ptr<const StopFlag> flag) {
    return [flag = std::move(flag)] { return flag->load(std::memory_order_acquire); };
}

ipc::StopCheck console_stop_check(ipc::StopCheck inner, std::optional<Instant> deadline) {
    return [inner = std::move(inner), deadline] { return inner() || (deadline && Clock::now() >= *deadline); };
}

namespace {
// Set from a signal handler too: a lock-free atomic that needs no start-up.
constinit StopFlag stop_requested{false};
static_assert(StopFlag::is_always_lock_free);
}  // namespace

StopFlag& service_stop_requested() { return stop_requested; }

// Unlike the console's check, this one also reads the process-wide flag, so code that has no hold
// on the run can end it.
ipc::StopCheck service_stop_check(ipc::StopCheck inner, std::optional<Instant> deadline) {
    return [inner = std::move(inner), deadline] {
        return service_stop_requested().load(std::memory_order_acquire) || inner() ||
               (deadline && Clock::now() >= *deadline);
    };
}

std::optional<Instant> deadline(const Options& options, Instant now) {
    if (!options.seconds) return std::nullopt;
    using Rep = Clock::duration::rep;
    // The room left on the clock is measured first, because adding too many seconds would
    // overflow. A count beyond it, such as the largest 64-bit value, gives no deadline, just as an
    // absent option does; 60 gives `now` plus 60 seconds.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - now).count();
    if (*options.seconds > static_cast<std::uint64_t>(room)) return std::nullopt;
    return now + std::chrono::seconds(static_cast<Rep>(*options.seconds));
}

void stdin_watcher(int fd, std::shared_ptr<StopFlag> flag) {
    std::string line;
    char chunk[STDIN_CHUNK];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(chunk, static_cast<std::size_t>(n));
        bool valid = true;
        for (std::size_t end; valid && (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
            valid = utf8::is_valid(std::string_view(line).substr(0, end));
        }
        if (valid && line.size() > STDIN_LINE_HOLD) {
            const std::size_t cut = complete_prefix(line);
            valid = utf8::is_valid(std::string_view(line).substr(0, cut));
            line.erase(0, cut);
        }
        if (!valid) break;
    }
    flag->store(true, std::memory_order_release);
}

ipc::StopCheck stop_signal(const Options& options, int stdin_fd) {
    auto flag = std::make_shared<StopFlag>(false);
    // A time limit turns the watcher off: with `seconds` set, the end of standard input does not
    // stop the run.
    if (options.watch_stdin && !options.seconds) {
        try {
            std::thread watcher([stdin_fd, flag] {
                net::os_thread::name_current(STDIN_THREAD_OS_NAME);
                stdin_watcher(stdin_fd, flag);
            });
            // The thread may sit in a blocking read for as long as input stays open, so joining it
            // could hang the stop. Its own copy of `flag` keeps the flag alive if it outlasts the
            // run.
            watcher.detach();
        } catch (const std::system_error&) {
            // Without the watcher only a deadline or a STOP ends the run.
        }
    }
    return flag_reader(std::move(flag));
}

state::RecoveryReport recover_leftovers(const room::SessionSettings& settings, const state::InstalledState& record) {
    return state::recover_leftovers(*settings.host, *settings.firewall, record);
}

namespace {

// No record without a path; a damaged one is set aside and read as empty.
std::expected<state::LoadedRecord, host::HostError> read_record(const Options& options) {
    if (!options.state) return state::LoadedRecord{};
    return state::load_state(*options.state);
}

// What a recovery would do, carried out nowhere.
RecoveryOutcome planned_recovery(const room::SessionSettings& settings, const state::InstalledState& record) {
    RecoveryOutcome outcome;
    auto adapters = settings.host->list_adapters();
    if (!adapters) {
        state::RecoveryReport report;
        report.failures.push_back("the adapters could not be read, so nothing could be planned: " +
                                  adapters.error().text());
        outcome.summary = state::print_recovery(report);
        outcome.clean = false;
        return outcome;
    }
    const std::vector<state::RecoveryAction> plan = state::plan_recovery(record, *adapters);
    for (const auto& action : plan) outcome.actions.push_back(fmt::format("would {}", action.text()));
    outcome.summary = plan.empty() ? state::print_recovery({})
                                   : fmt::format("{} cleanup actions planned, nothing changed", plan.size());
    return outcome;
}

room::SessionSettings settings_for(const Options& options, const RunSetup& setup) {
    if (setup.session_settings) return setup.session_settings(options);
    return service_session_settings(options, system_runner());
}

}  // namespace

std::expected<RecoveryOutcome, std::string> recover_mode(const Options& options, const RunSetup& setup) {
    const room::SessionSettings settings = settings_for(options, setup);
    auto record = read_record(options);
    if (!record) return std::unexpected(record.error().text());
    RecoveryOutcome outcome;
    if (options.dry_run) {
        outcome = planned_recovery(settings, record->state);
    } else {
        const state::RecoveryReport report = recover_leftovers(settings, record->state);
        for (const auto& action : report.actions) outcome.actions.push_back(action.text());
        outcome.summary = state::print_recovery(report);
        outcome.clean = report.is_clean();
        if (options.state && outcome.clean) (void)state::write_state(state::InstalledState{}, *options.state);
    }
    if (record->note) outcome.actions.insert(outcome.actions.begin(), *record->note);
    return outcome;
}

std::expected<RunReport, RunError> run_steps(const Options& options, const RunSetup& setup, std::ostream* out) {
    const bool console = out != nullptr;
    room::SessionSettings settings = settings_for(options, setup);
    auto session = room::Session::create(settings);

    auto identity = resolve_identity(setup.pipe.identities);
    if (!identity) return std::unexpected(identity.error());

    ipc::StopCheck flag = stop_signal(options, setup.stdin_fd);
    const std::optional<Instant> until = deadline(options, Clock::now());
    const ipc::StopCheck stop =
        console ? console_stop_check(std::move(flag), until) : service_stop_check(std::move(flag), until);

    // Read even when recovery is off: a record that cannot be read at all
    // stops the run before anything is changed.
    auto record = read_record(options);
    if (!record) return std::unexpected(RunError::state_failed(record.error()));

    RunReport report;
    std::vector<std::string> start_lines;
    if (record->note) {
        session->add_notes({*record->note});
        start_lines.push_back(*record->note);
    }
    if (options.recover) {
        report.recovery = recover_leftovers(settings, record->state);
        // Once clean, the next start has nothing to recover; should the write
        // fail, it recovers the same record again.
        if (options.state && report.recovery->is_clean()) (void)state::write_state(state::InstalledState{}, *options.state);
        const std::string start = fmt::format(fmt::runtime(START_LINE), state::print_recovery(*report.recovery));
        start_lines.push_back(start);
        // Kept where diagnostics show it for as long as the service runs.
        session->add_notes({start});
        session->add_notes(report.recovery->notes);
    }

    auto server = ipc::PipeServer::create(ipc::session_handler(session), *identity, options.pipe, setup.pipe);
    if (!server) return std::unexpected(RunError::pipe_failed(server.error()));
    if (setup.report_running) setup.report_running();
    if (console) {
        *out << fmt::format(fmt::runtime(SERVING_LINE), options.pipe) << '\n';
        for (const auto& line : start_lines) *out << line << '\n';
        *out << std::flush;
    }

    auto served = ipc::serve_until_stopped(
        [&server](const ipc::StopCheck& check) { return server->serve_next(check); }, stop);
    // The room stays as it is: the next start's recovery takes it away.
    if (!served) return std::unexpected(RunError::pipe_failed(served.error()));

    session->shutdown();
    report.diagnostics = session->diagnostics();
    report.served = *served;
    report.refused = server->refused();
    report.failed = server->failed();
    return report;
}

std::expected<void, RunError> console_run(const Options& options, const RunSetup& setup, std::ostream& out) {
    auto report = run_steps(options, setup, &out);
    if (!report) return std::unexpected(report.error());
    out << fmt::format(fmt::runtime(STOPPED_LINE), report->served, report->refused,
                       phase_word(report->diagnostics.phase))
        << '\n' << std::flush;
    return {};
}

// The null stream selects service mode, and the report goes back to the caller instead of being
// printed.
std::expected<RunReport, RunError> run_service(const Options& options, const RunSetup& setup) {
    return run_steps(options, setup, nullptr);
}

}  // namespace console

}  // namespace korvitane
