// The service at work: a run builds the room session, learns the service's
// own identity, reads the record and cleans up what an earlier run left
// behind, creates the pipe server and serves it until it is told to stop,
// then shuts the room down. The console run prints its progress and stops at
// the end of standard input or at its deadline; the service run is started
// by the service manager and stops on its STOP.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "engine/src/command.hpp"
#include "engine/src/common.hpp"
#include "networkd/src/console.hpp"
#include "networkd/src/host.hpp"
#include "networkd/src/ipc/frame.hpp"
#include "networkd/src/ipc/pipe.hpp"
#include "networkd/src/ipc/protocol.hpp"
#include "networkd/src/session.hpp"
#include "networkd/src/state.hpp"
#include "networkd/src/status.hpp"

namespace korvitane {

struct RunError {
    enum class Kind { Pipe, State, Policy };
    Kind kind;
    std::optional<ipc::ProtocolError> pipe;  // Pipe
    std::optional<host::HostError> state;    // State
    std::string detail;                      // Policy

    static RunError pipe_failed(ipc::ProtocolError error) { return {Kind::Pipe, std::move(error), std::nullopt, {}}; }
    static RunError state_failed(host::HostError error) { return {Kind::State, std::nullopt, std::move(error), {}}; }
    static RunError policy(std::string text) { return {Kind::Policy, std::nullopt, std::nullopt, std::move(text)}; }

    std::string text() const;
};

// What a run that ended normally leaves behind.
struct RunReport {
    status::DiagnosticsReport diagnostics;   // taken after the shutdown
    std::optional<state::RecoveryReport> recovery;  // absent when recovery was off
    std::uint64_t served = 0;   // clients handled, admitted and refused alike
    std::uint64_t refused = 0;
    std::uint64_t failed = 0;  // connections closed by a failure of their own
};

// What a run is built from besides its options.
struct RunSetup {
    // The session's parts for these options; the service's own by default.
    std::function<room::SessionSettings(const Options&)> session_settings;
    ipc::PipeSettings pipe;
    // Where a console run's watcher reads standard input from.
    int stdin_fd = STDIN_FILENO;
    // Service run: told once the pipe server exists.
    std::function<void()> report_running;
};

namespace console {

// The programs the host operations and the firewall rules run, by the bare
// names the Windows side uses; none of them is looked up in the search path.
inline constexpr std::string_view PROGRAM_DIRECTORY = "/usr/libexec/korvitane";
inline constexpr std::string_view STDIN_THREAD_NAME = "korvitane-networkd-stdin";
inline constexpr std::string_view STDIN_THREAD_OS_NAME = "networkd-stdin";
inline constexpr std::string_view SERVING_LINE = "serving {}";
inline constexpr std::string_view START_LINE = "start: {}";
inline constexpr std::string_view STOPPED_LINE = "stopped: {} connections served, {} refused, session {}";

using StopFlag = std::atomic<bool>;

// Bare program name -> the absolute path the service starts for it: the
// system's own netsh and powershell.exe on Windows, the stand-ins in the
// program directory on Linux.
std::map<std::string, std::string> program_paths();

// The runner the service drives netsh and powershell.exe through.
std::shared_ptr<CommandRunner> system_runner();

// What korvitane-networkd's modes run on: the console run printing to `out`,
// the service dispatcher and the recovery over `setup` (which must outlive
// the seams), and this system's service manager.
Seams program_seams(const RunSetup& setup, std::shared_ptr<ServiceManager> manager, std::ostream& out);

// The service's own session parts: the TAP device opener, the host
// operations and netsh firewall rules over one runner, the options' record path.
room::SessionSettings service_session_settings(const Options& options, std::shared_ptr<CommandRunner> runner);

// This process's own identity, the third entry of the pipe's access list.
std::expected<ipc::ServiceIdentity, RunError> resolve_identity(const ipc::IdentityMapping& mapping);

// "Idle", "Prepared", "Connected"
std::string_view phase_word(status::Phase phase);

// Answers true once the flag is set.
ipc::StopCheck flag_reader(std::shared_ptr<const StopFlag> flag);
// The inner check, or the deadline once the monotonic clock has reached it.
ipc::StopCheck console_stop_check(ipc::StopCheck inner, std::optional<Instant> deadline);
// Set by the service control handler on STOP and SHUTDOWN; never cleared.
StopFlag& service_stop_requested();

// A STOP from the service manager, then the inner check, then the deadline.
ipc::StopCheck service_stop_check(ipc::StopCheck inner, std::optional<Instant> deadline);

// `now` plus the options' seconds; a deadline past what the clock can hold
// is never reached.
std::optional<Instant> deadline(const Options& options, Instant now);

// The flag reader over a new flag. A console run without a seconds value
// watches standard input on a detached thread that sets the flag; when that
// thread cannot be started the run goes on without it.
ipc::StopCheck stop_signal(const Options& options, int stdin_fd = STDIN_FILENO);

// Reads the descriptor line by line, throwing every line away, until its end,
// a read failure or a line that is not UTF-8; then sets the flag.
void stdin_watcher(int fd, std::shared_ptr<StopFlag> flag);

// The leftover recovery over the session's host and firewall.
state::RecoveryReport recover_leftovers(const room::SessionSettings& settings, const state::InstalledState& record);

// Reads the record the options name (none without a state path; a missing
// file is an empty record, a damaged one is set aside and said so first) and
// recovers over it, for the recover and uninstall modes, emptying the record
// once clean. A dry run lists the planned actions and changes nothing. Fails
// with the host error's text.
std::expected<RecoveryOutcome, std::string> recover_mode(const Options& options, const RunSetup& setup);

// The run's steps, for a console run (prints its lines to `out`) or, with no
// stream, the service run.
std::expected<RunReport, RunError> run_steps(const Options& options, const RunSetup& setup, std::ostream* out);

// The console run: once the pipe serves, "serving" and "start:" (when the
// recovery ran); at the end "stopped:".
std::expected<void, RunError> console_run(const Options& options, const RunSetup& setup, std::ostream& out);

// The service run; prints nothing.
std::expected<RunReport, RunError> run_service(const Options& options, const RunSetup& setup);

}  // namespace console

}  // namespace korvitane
