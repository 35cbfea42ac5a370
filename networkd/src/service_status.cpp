// What the service run tells the service manager, and what it runs with when
// the manager started it without options of its own: the same on both systems.
#include <iostream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "networkd/src/service_run.hpp"
#include "networkd/src/state.hpp"

namespace korvitane::console {

namespace {

// One cell for the whole process, passing options and setup from the thread that starts the
// dispatcher to the one that runs the service.
struct Kept {
    std::mutex lock;
    std::optional<Options> options;
    RunSetup setup;
};

Kept& kept() {
    static Kept cell;
    return cell;
}

}  // namespace

// The first call wins: once options are held, a later call changes neither options nor setup.
void keep_for_service(const Options& options, RunSetup setup) {
    std::lock_guard lock(kept().lock);
    if (kept().options) return;
    kept().options = options;
    kept().setup = std::move(setup);
}

// Returns copies and leaves the cell filled, so a second call gets the same values. If nothing was
// kept, the default options come with a default-constructed setup.
std::pair<Options, RunSetup> kept_for_service() {
    std::lock_guard lock(kept().lock);
    return {kept().options.value_or(default_service_options()), kept().setup};
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t, void*, void*) {
    if (control == CONTROL_STOP || control == CONTROL_SHUTDOWN) {
        // The flag is set before the report, so the run can begin to stop even when the report is
        // dropped for want of a handle.
        service_stop_requested().store(true, std::memory_order_release);
        report_service_status(ServiceStatus::stopping());
    }
    return HANDLED;
}

void run_and_report(Options options, RunSetup setup, void (*send)(const ServiceStatus&)) {
    // Replaces any report_running the caller had set; run_service decides when to call it.
    setup.report_running = [send] { send(ServiceStatus::running()); };
    // Returns when the run is over, so stopped is the last state sent from here, with exit code 1
    // after an error and 0 otherwise.
    auto ran = run_service(options, setup);
    if (!ran) {
        std::cerr << fmt::format(fmt::runtime(COULD_NOT_RUN), ran.error().text()) << '\n' << std::flush;
        send(ServiceStatus::stopped(true));
        return;
    }
    send(ServiceStatus::stopped(false));
}

Options default_service_options() {
    Options options;
    options.pipe = std::string(DEFAULT_PIPE);
    options.state = state::state_path();
    options.seconds.reset();
    options.recover = true;
    options.watch_stdin = false;
    return options;
}

ServiceStatus ServiceStatus::starting() {
    return {.current_state = service::STATE_START_PENDING, .checkpoint = 1, .wait_hint_ms = PENDING_WAIT_HINT_MS};
}

ServiceStatus ServiceStatus::running() {
    return {.current_state = service::STATE_RUNNING, .controls_accepted = ACCEPT_STOP | ACCEPT_SHUTDOWN};
}

ServiceStatus ServiceStatus::stopping() {
    return {.current_state = service::STATE_STOP_PENDING, .checkpoint = 1, .wait_hint_ms = PENDING_WAIT_HINT_MS};
}

ServiceStatus ServiceStatus::stopped(bool failed) {
    return {.current_state = service::STATE_STOPPED, .win32_exit_code = failed ? 1u : 0u};
}

// The ordered object keeps the keys in the order they are added here; wait_hint_ms is written
// under the key wait_hint.
std::string ServiceStatus::to_json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["service_type"] = service_type;
    value["current_state"] = current_state;
    value["controls_accepted"] = controls_accepted;
    value["win32_exit_code"] = win32_exit_code;
    value["service_specific_exit_code"] = service_specific_exit_code;
    value["checkpoint"] = checkpoint;
    value["wait_hint"] = wait_hint_ms;
    return value.dump();
}

}  // namespace korvitane::console
