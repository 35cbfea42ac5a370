/*
 * Connects the service run to the Windows service manager. run_service_dispatcher keeps the
 * options and setup, then hands its thread to the dispatcher, which calls service_entry and
 * through it service_main on another thread. That thread registers the control handler, reports
 * starting, and runs with what was kept. Controls arrive on a different thread from the run, so
 * both report through send_status, which takes one report at a time.
 */
#include "networkd/src/service_run.hpp"

#include <atomic>
#include <mutex>

#include "engine/src/win32.hpp"

#include <winsvc.h>

namespace korvitane::console {

namespace {


// Published once the handler is registered; a control that arrives before
// only sets the stop flag.
std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};
std::mutex report_lock;
// The manager takes no report after the stopped one.
bool stopped_reported = false;

// Reports from the run and from the control handler meet here; the lock keeps a late stop-pending
// report from following the stopped one.
void send_status(const ServiceStatus& status) {
    const SERVICE_STATUS_HANDLE handle = status_handle.load(std::memory_order_acquire);
    if (handle == nullptr) return;
    std::lock_guard lock(report_lock);
    if (stopped_reported) return;
    if (status.current_state == service::STATE_STOPPED) stopped_reported = true;
    SERVICE_STATUS report{};
    report.dwServiceType = status.service_type;
    report.dwCurrentState = status.current_state;
    report.dwControlsAccepted = status.controls_accepted;
    report.dwWin32ExitCode = status.win32_exit_code;
    report.dwServiceSpecificExitCode = status.service_specific_exit_code;
    report.dwCheckPoint = status.checkpoint;
    report.dwWaitHint = status.wait_hint_ms;
    ::SetServiceStatus(handle, &report);
}

DWORD WINAPI control_entry(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
    return service_control_handler(control, event_type, event_data, context);
}

void WINAPI service_entry(DWORD argc, LPWSTR*) { service_main(argc, nullptr); }

}  // namespace

void report_service_status(const ServiceStatus& status) { send_status(status); }

void service_main(std::uint32_t, char**) {
    const std::wstring name = win32::wide(service::SERVICE_NAME);
    SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), control_entry, nullptr);
    if (handle == nullptr) return;
    status_handle.store(handle, std::memory_order_release);
    // Sent only after the handle is stored, since send_status drops a report that has no handle.
    send_status(ServiceStatus::starting());

    auto [options, setup] = kept_for_service();
    run_and_report(std::move(options), std::move(setup), send_status);
}

std::expected<void, ServiceError> run_service_dispatcher(const Options& options, RunSetup setup) {
    // Must come before the dispatcher call, which blocks until the service ends while service_main
    // reads the kept values.
    keep_for_service(options, std::move(setup));
    std::wstring name = win32::wide(service::SERVICE_NAME);
    // The null entry ends the table; name must outlive the call.
    const SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_entry}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) return std::unexpected(dispatcher_refused(win32::last_error()));
    return {};
}

}  // namespace korvitane::console
