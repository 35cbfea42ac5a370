// What the service run tells the service manager, and what it runs with when
// the manager started it without options of its own: the same on both systems.
#include <nlohmann/json.hpp>

#include "networkd/src/service_run.hpp"
#include "networkd/src/state.hpp"

namespace korvitane::console {

Options default_service_options() {
    Options options;
    options.pipe = std::string(DEFAULT_PIPE);
    options.state = host::state_path();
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
