// The `ipc` command: one request to a running network service over its pipe,
// exactly as the product's window sends it, and the service's answer printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/common.hpp"
#include "ipc/src/client.hpp"
#include "netcheck/src/commands.hpp"

namespace korvitane::netcheck {

inline constexpr std::uint64_t IPC_WAIT_MS = 5'000;
inline constexpr std::uint64_t IPC_PLAN_TIMEOUT_MS = 120'000;  // prepare and connect
inline constexpr std::uint64_t IPC_TIMEOUT_MS = 10'000;
inline constexpr std::string_view IPC_DEFAULT_ACTION = "status";

struct IpcOptions {
    std::optional<std::string> pipe;
    std::string action;
    std::optional<std::string> plan;
    std::uint64_t wait_ms = IPC_WAIT_MS;
    std::uint64_t timeout_ms = IPC_TIMEOUT_MS;
};

IpcOptions read_ipc_options(Args args);

// A count of milliseconds as a duration, the clock's range at most.
Duration from_millis(std::uint64_t ms);

// `cmd_ipc` over the service's runtime directory of `settings`.
int run_ipc(Args args, Console& console, const ipc_client::ClientSettings& settings);

}  // namespace korvitane::netcheck
