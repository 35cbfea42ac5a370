// The service run under our service manager. On Windows the dispatcher
// connects the process to the service control manager, which starts the
// service main on a thread of its own and delivers controls to a handler on
// the process's main thread. Here the manager starts the entry's command line
// as a detached process, the leader of a session of its own, and its STOP is
// SIGTERM: the dispatcher refuses a process that no manager started, runs the
// service main on a second thread, and turns each SIGTERM into the STOP
// control on its own thread. The status reports a Windows service sends to
// the manager are kept as a record beside the pipe's socket, one JSON line
// per report, so whoever started the service can follow it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "networkd/src/console.hpp"
#include "networkd/src/run.hpp"
#include "networkd/src/service.hpp"

namespace korvitane::console {

// The Windows values of the controls and reports, without Windows' own names,
// which windows.h takes as macro names.
inline constexpr std::uint32_t ACCEPT_STOP = 0x1;
inline constexpr std::uint32_t ACCEPT_SHUTDOWN = 0x4;
inline constexpr std::uint32_t CONTROL_STOP = 1;
inline constexpr std::uint32_t CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t HANDLED = 0;  // NO_ERROR: every control is answered so
inline constexpr std::uint32_t PENDING_WAIT_HINT_MS = 1000;
// What StartServiceCtrlDispatcherW fails with in a process no manager started
// (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).
inline constexpr std::uint32_t NOT_STARTED_BY_MANAGER = 1063;
inline constexpr std::string_view STATUS_SUFFIX = ".status";
inline constexpr std::string_view COULD_NOT_RUN = "korvitane-networkd could not run: {}";

struct ServiceStatus {
    std::uint32_t service_type = service::OWN_PROCESS;
    std::uint32_t current_state = service::STATE_STOPPED;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t checkpoint = 0;
    std::uint32_t wait_hint_ms = 0;

    static ServiceStatus starting();
    static ServiceStatus running();
    static ServiceStatus stopping();
    static ServiceStatus stopped(bool failed);

    // One line of the status record.
    std::string to_json() const;

    bool operator==(const ServiceStatus&) const = default;
};

// The options of a service run the manager started without any kept: the
// default pipe and record, recovery on, no standard-input watcher.
Options default_service_options();

// What the dispatcher keeps for the service main: the first options and
// setup kept stay.
void keep_for_service(const Options& options, RunSetup setup);
// The kept options (the defaults when none were kept) and the kept setup.
std::pair<Options, RunSetup> kept_for_service();
// The service main's run once its starting report is out: `send` carries the
// running and the stopped reports; a failed run is written to standard error.
void run_and_report(Options options, RunSetup setup, void (*send)(const ServiceStatus&));

// Where a service run serving this pipe keeps its status reports; nothing
// when the pipe name names no socket file.
std::optional<std::filesystem::path> status_record_path(const Options& options, const ipc::PipeSettings& pipe);

// Removes the status record of a run on this pipe once the service is gone;
// a run that still reports there keeps it.
void forget_status_record(const Options& options, const ipc::PipeSettings& pipe);

// Keeps the options and the setup for the service main, then runs it under
// our manager until the service has stopped. Options kept by an earlier call
// stay.
std::expected<void, ServiceError> run_service_dispatcher(const Options& options, RunSetup setup);

// The service's entry point; the arguments are ignored.
void service_main(std::uint32_t argc, char** argv);

// Tells the system's service manager (or its stand-in) what the run is doing.
void report_service_status(const ServiceStatus& status);

// STOP and SHUTDOWN ask the run to stop and report it stopping; every
// control is answered with HANDLED.
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                      void* context);

}  // namespace korvitane::console
