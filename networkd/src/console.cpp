#include "networkd/src/console.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/src/common.hpp"
#include "engine/src/utf8_path.hpp"
#include "networkd/src/state.hpp"

namespace korvitane {

namespace console {

namespace {

constexpr std::string_view MODE_REQUIRED = "one of --console, --install, --uninstall, --status or --recover is required";
constexpr std::string_view SECONDS_NOT_A_NUMBER = "--seconds needs a whole number of seconds";
constexpr std::string_view UNCLEAN_RECOVERY = "the recovery did not finish cleanly";
constexpr std::size_t HELP_OPTION_WIDTH = 23;  // descriptions start in column 26

struct HelpOption {
    std::string_view option;
    std::string_view description;
};

// The width is itself an argument, so "--uninstall" gets 12 spaces after its 11 characters. An
// option longer than the width would not be cut but would push its description to the right.
std::string help_option(const HelpOption& o) { return fmt::format("  {:<{}}{}", o.option, HELP_OPTION_WIDTH, o.description); }

// One optional "+", then at least one decimal digit, within 64 bits.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
    // Only one sign is removed, so "+5" gives 5, while "++5" and "-5" fail on the digit check and
    // "+" alone is caught as empty.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a final 5 gives exactly the largest 64-bit value and
        // passes; a final 6 lowers the limit to 1844674407370955160 and is refused.
        if (value > (MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The installed service, --recover and --uninstall must find one record
// whatever their command lines say; a console run keeps none unless told.
Options with_record(Options options) {
    if (!options.state) options.state = state::state_path();
    return options;
}

// Keeps references to the seams and both streams, so these must outlive it. Normal output goes to
// the first stream and errors to the second, which only run writes to.
class Modes {
public:
    Modes(const Seams& seams, std::ostream& out, std::ostream& err) : seams_(seams), out_(out), err_(err) {}

    int run(const Options& options) {
        std::expected<void, std::string> done;
        switch (options.mode) {
            // The service flag matters only in console mode: --service alone lands here and goes
            // to the dispatcher, whereas --install --service still installs.
            case Mode::Console: done = options.service ? service_run(options) : console(options); break;
            case Mode::Install: done = install(options); break;
            case Mode::Uninstall: done = uninstall(options); break;
            case Mode::Status: done = status(); break;
            case Mode::Recover: done = recover(options); break;
        }
        if (done) return EXIT_OK;
        err_ << done.error() << '\n';
        return EXIT_FAILED;
    }

private:
    std::expected<void, std::string> service_run(const Options& options) {
        expect_invariant(static_cast<bool>(seams_.run_service_dispatcher), "the service dispatcher is wired");
        Options kept = with_record(options);
        // A console run stops when stdin reaches its end, and a service has no console to keep
        // stdin open.
        kept.watch_stdin = false;
        if (auto ran = seams_.run_service_dispatcher(kept); !ran) return std::unexpected(ran.error().text());
        return {};
    }

    std::expected<void, std::string> console(const Options& options) {
        // Handled before the wiring check, so a dry run works even when no console run was handed
        // in. With --no-recover the line names the adapter "TAP (no recovery)" and ends in
        // "false".
        if (options.dry_run) {
            line("would serve {} with the {} adapter, recovering leftovers: {}", options.pipe,
                 options.recover ? "TAP" : "TAP (no recovery)", options.recover);
            return {};
        }
        expect_invariant(static_cast<bool>(seams_.console_run), "the console run is wired");
        return seams_.console_run(options);
    }

    std::expected<void, std::string> install(const Options& options) {
        // The local variable hides the method of the same name from its own initializer onwards,
        // hence this->.
        auto target = this->target();
        if (!target) return std::unexpected(target.error());
        // These names refer into the target above, which has to stay alive as long as they are
        // used.
        auto& [svc, manager, directory] = *target;
        line("installing {} as {}", svc.name, service::command_line(svc));
        // The same planner serves both directions, with false for an install and true for an
        // uninstall. Planning only reports the steps, so a dry run leaves here before anything is
        // applied.
        if (options.dry_run) return print_would(service::plan_steps(*manager, svc, directory, false));
        auto steps = service::apply_plan(*manager, svc, directory, false);
        if (!steps) return std::unexpected(steps.error().text());
        // An empty list means that the service was already in the wanted state, which counts as
        // success.
        if (steps->empty()) line("already installed and running");
        print_steps(*steps);
        return {};
    }

    std::expected<void, std::string> uninstall(const Options& options) {
        auto target = this->target();
        if (!target) return std::unexpected(target.error());
        auto& [svc, manager, directory] = *target;
        if (options.dry_run) return print_would(service::plan_steps(*manager, svc, directory, true));
        auto steps = service::apply_plan(*manager, svc, directory, true);
        if (!steps) return std::unexpected(steps.error().text());
        print_steps(*steps);
        // Runs only after the steps have been applied without an error, so a failed uninstall
        // keeps its reports. The callable may be absent, unlike the recovery, which must be wired.
        if (seams_.forget_service_reports) seams_.forget_service_reports(options);
        // What the service's last room left behind goes too; how that went
        // does not change the outcome of the uninstall.
        auto recovery = run_recovery(options);
        // An outcome that is not clean still ends in success here, unlike in recover. A recovery
        // that returns an error does fail the command, although the service steps are already done
        // by then.
        if (!recovery) return std::unexpected(recovery.error());
        line("{}", recovery->summary);
        return {};
    }

    std::expected<void, std::string> status() {
        auto manager = this->manager();
        if (!manager) return std::unexpected(manager.error());
        auto entry = (*manager)->query(service::SERVICE_NAME);
        if (!entry) return std::unexpected(entry.error().text());
        // The query has two layers: an error means that the manager could not answer, while an
        // empty answer means there is no such service. The latter is a valid status and exits with
        // 0.
        if (!*entry) {
            line("{} is not installed", service::SERVICE_NAME);
            return {};
        }
        line("{} is {}", (*entry)->name, service::state_word((*entry)->state));
        if ((*entry)->binary) line("binary: {}", *(*entry)->binary);
        return {};
    }

    std::expected<void, std::string> recover(const Options& options) {
        auto recovery = run_recovery(options);
        if (!recovery) return std::unexpected(recovery.error());
        // The actions and the summary are printed before the outcome is judged, so a recovery that
        // ends in failure still shows what it did.
        for (const auto& action : recovery->actions) line("{}", action);
        line("{}", recovery->summary);
        if (!recovery->clean) return std::unexpected(std::string(UNCLEAN_RECOVERY));
        return {};
    }

    // The manager is borrowed from the seams, which own it; the other two members are the target's
    // own copies.
    struct Target {
        ServiceSpec svc;
        ServiceManager* manager;
        std::string directory;  // the folder that holds this program
    };

    // What an install or uninstall works on.
    std::expected<Target, std::string> target() {
        // The seams start out with ServiceSpec::current already set, so the fallback is reached
        // only when a caller has cleared the callable.
        auto svc = seams_.describe_service ? seams_.describe_service() : ServiceSpec::current();
        if (!svc) return std::unexpected(svc.error().text());
        auto manager = this->manager();
        if (!manager) return std::unexpected(manager.error());
        // Has to be worked out before the next line moves the service description away.
        std::string directory = service::install_directory(svc->program);
        return Target{std::move(*svc), *manager, std::move(directory)};
    }

    std::expected<ServiceManager*, std::string> manager() {
        // Install, uninstall and status all pass through this check, so on a platform without a
        // manager they fail with the same text. Recover does not need a manager and still works
        // there.
        if (!seams_.manager) return std::unexpected(ServiceError::unsupported_platform().text());
        return seams_.manager.get();
    }

    std::expected<RecoveryOutcome, std::string> run_recovery(const Options& options) {
        expect_invariant(static_cast<bool>(seams_.recover), "the recovery is wired");
        return seams_.recover(with_record(options));
    }

    // Takes the planner's result unopened, so a planning error becomes the dry run's own error.
    std::expected<void, std::string> print_would(const std::expected<std::vector<ServiceStep>, ServiceError>& steps) {
        if (!steps) return std::unexpected(steps.error().text());
        for (ServiceStep step : *steps) line("would {}", service::step_word(step));
        return {};
    }

    void print_steps(const std::vector<ServiceStep>& steps) {
        for (ServiceStep step : steps) line("{}", service::step_word(step));
    }

    // The format string is checked against the arguments at compile time, so text known only at
    // run time, such as a summary, is passed through "{}". Braces inside such text are then
    // printed as they are.
    template <typename... Args>
    void line(fmt::format_string<Args...> format, Args&&... args) {
        out_ << fmt::format(format, std::forward<Args>(args)...) << '\n';
    }

    const Seams& seams_;
    std::ostream& out_;
    std::ostream& err_;
};

}  // namespace

// Reads from left to right and stops at the first help option or error, so "--help --bogus" shows
// the help and "--bogus --help" reports the unknown argument. When modes or settings are repeated,
// the last one wins.
ParseOutcome parse_args(std::span<const std::string> args) {
    Options options;
    std::optional<Mode> mode;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Moves the loop index on, so the value is not read again as an option. It is taken as it
        // stands: "--pipe --help" names a pipe "--help".
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (arg == "-h" || arg == "--help") return Help{};
        if (arg == "--console") {
            mode = Mode::Console;
        } else if (arg == "--install") {
            mode = Mode::Install;
        } else if (arg == "--uninstall") {
            mode = Mode::Uninstall;
        } else if (arg == "--status") {
            mode = Mode::Status;
        } else if (arg == "--recover") {
            mode = Mode::Recover;
        } else if (arg == "--pipe" || arg == "--state" || arg == "--seconds") {
            auto given = value();
            if (!given) return fmt::format("{} needs a value", arg);
            if (arg == "--pipe") {
                options.pipe = *given;
            } else if (arg == "--state") {
                options.state = path_from_utf8(*given);
            } else {
                auto seconds = parse_seconds(*given);
                if (!seconds) return std::string(SECONDS_NOT_A_NUMBER);
                options.seconds = *seconds;
            }
        } else if (arg == "--no-recover") {
            options.recover = false;
        } else if (arg == "--dry-run") {
            options.dry_run = true;
        } else if (arg == "--service") {
            options.service = true;
        } else {
            return fmt::format("unknown argument {}", arg);
        }
    }
    // Checked after the loop, so the mode may stand anywhere among the arguments. Settings alone,
    // such as just --dry-run, are refused.
    if (!mode && !options.service) return std::string(MODE_REQUIRED);
    options.mode = mode.value_or(Mode::Console);
    return options;
}

std::string help_text() {
    // The sizes are fixed: one entry too many does not compile, and one too few leaves an empty
    // row in the text.
    constexpr std::array<HelpOption, 5> MODES{{
        {"--console", "run the service loop without the service control manager"},
        {"--install", "create the service and start it (an administrator)"},
        {"--uninstall", "stop the service, clean up, delete it (an administrator)"},
        {"--status", "what the service control manager knows"},
        {"--recover", "clean up what a previous run left behind"},
    }};
    constexpr std::array<HelpOption, 6> SETTINGS{{
        {"--pipe <name>", "pipe to serve (default \\\\.\\pipe\\korvitane-networkd)"},
        {"--state <path>", "where the recorded state lives"},
        {"--seconds <n>", "console run: stop after n seconds"},
        {"--no-recover", "do not clean up leftover resources on start"},
        {"--dry-run", "print what would happen and change nothing"},
        {"--help", "this text"},
    }};
    std::vector<std::string> lines{"korvitane-networkd - the Korvitane network service", ""};
    for (const auto& o : MODES) lines.push_back(help_option(o));
    lines.emplace_back();
    for (const auto& o : SETTINGS) lines.push_back(help_option(o));
    lines.emplace_back();
    lines.emplace_back("A console run stops on stdin end of file or after --seconds. Ctrl+C is not caught in this");
    lines.emplace_back("build: the asynchronous runtime's signal support is not compiled in.");
    // The join puts breaks only between lines, so the text has no final newline and the caller
    // adds it.
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// The code goes into the text as a plain number. Windows answers 1063 when a process was not
// started by the service control manager, which is the case the advice about --console is for.
ServiceError dispatcher_refused(std::uint32_t code) {
    return ServiceError::dispatcher(fmt::format(
        "StartServiceCtrlDispatcherW failed with Windows error {}; run with --console when this process was not "
        "started by the service control manager",
        code));
}

int main(std::span<const std::string> args, const Seams& seams, std::ostream& out, std::ostream& err) {
    ParseOutcome parsed = parse_args(args);
    if (std::holds_alternative<Help>(parsed)) {
        out << help_text() << '\n';
        return EXIT_OK;
    }
    if (const auto* error = std::get_if<std::string>(&parsed)) {
        // Only usage errors bring the help text along; a mode that fails later prints just its own
        // error.
        err << *error << "\n\n" << help_text() << '\n';
        return EXIT_FAILED;
    }
    // The help and error cases have returned by now, so the variant must hold options and std::get
    // cannot throw.
    return Modes(seams, out, err).run(std::get<Options>(parsed));
}

}  // namespace console

}  // namespace korvitane
