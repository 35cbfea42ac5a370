// The entry point of korvitane-networkd: the command line, the help text and
// the one mode a process carries out. The runs themselves and the recovery
// are handed in as callables, so the modes can be driven without a pipe
// server or a room session behind them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "networkd/src/service.hpp"

namespace korvitane {

namespace console {

inline constexpr std::string_view DEFAULT_PIPE = "\\\\.\\pipe\\korvitane-networkd";
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;

}  // namespace console

enum class Mode { Console, Install, Uninstall, Status, Recover };

struct Options {
    std::string pipe{console::DEFAULT_PIPE};
    std::optional<std::filesystem::path> state;
    std::optional<std::uint64_t> seconds;
    bool recover = true;
    bool watch_stdin = true;
    bool dry_run = false;
    bool service = false;
    Mode mode = Mode::Console;

    bool operator==(const Options&) const = default;
};

// A help option was met.
struct Help {
    bool operator==(const Help&) const = default;
};

// The options, the help request, or the usage error's text.
using ParseOutcome = std::variant<Options, Help, std::string>;

// What a leftover recovery reports back to the modes.
struct RecoveryOutcome {
    std::vector<std::string> actions;  // one line per action, in order
    std::string summary;
    bool clean = true;  // no action failed
};

// What the modes call beyond the service control manager.
struct Seams {
    // This process as the service to install.
    std::function<std::expected<ServiceSpec, ServiceError>()> describe_service = ServiceSpec::current;
    // Absent where the platform has no service control manager.
    std::shared_ptr<ServiceManager> manager;
    // The console run; prints its own lines, fails with the run error's text.
    std::function<std::expected<void, std::string>(const Options&)> console_run;
    // Hands the process to the service dispatcher until the service stops.
    std::function<std::expected<void, ServiceError>(const Options&)> run_service_dispatcher;
    // Reads the record the options name and cleans up over it; fails with
    // the host error's text when the record cannot be read.
    std::function<std::expected<RecoveryOutcome, std::string>(const Options&)> recover;
    // Once the service is uninstalled, removes what its runs kept beside the
    // manager for the pipe the options name; absent where the manager keeps
    // everything itself.
    std::function<void(const Options&)> forget_service_reports;
};

namespace console {

ParseOutcome parse_args(std::span<const std::string> args);

std::string help_text();

// The dispatcher's refusal when this process was not started by the manager.
ServiceError dispatcher_refused(std::uint32_t code);

// Carries out the one mode the arguments (after the program name) choose;
// returns the process exit code.
int main(std::span<const std::string> args, const Seams& seams, std::ostream& out, std::ostream& err);

}  // namespace console

}  // namespace korvitane
