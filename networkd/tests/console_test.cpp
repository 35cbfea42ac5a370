// The command line, the help text, and what each mode prints and returns
// over a recording manager and stand-in runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "networkd/src/console.hpp"
#include "networkd/src/state.hpp"
#include "networkd/tests/support/recording_service_manager.hpp"

namespace korvitane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Both the described service and the record built by ours() carry this path, so the two agree on
// whose binary is installed. The space in it shows in the install output, where the path is
// printed inside double quotes.
constexpr std::string_view PROGRAM = "C:\\Program Files\\Korvitane\\korvitane-networkd.exe";

// The outcome holds one of three things: the parsed Options, Help, or a string with the usage
// error.
ParseOutcome parse(std::vector<std::string> args) { return console::parse_args(args); }

// Builds an expected value from default Options plus the fields one argument list should change.
// Since whole Options are compared, an argument that also altered some other field would fail its
// row.
Options with(auto change) {
    Options o;
    change(o);
    return o;
}

// A mode given later replaces an earlier one, a repeated option keeps its last value, and
// --service is enough without a mode. --console leaves the default Options as they are.
TEST(ConsoleParse, OptionsAndModes) {
    struct Case {
        std::vector<std::string> args;
        Options expected;
    };
    // An option takes the next argument as its value whatever it looks like: in "--pipe --console
    // --service" the pipe is named "--console", and --service alone meets the need for a mode. For
    // --seconds a leading plus is accepted, 0 is kept as a real value, and 18446744073709551615,
    // the largest unsigned 64-bit number, still fits.
    const std::vector<Case> cases{
        {{"--console"}, with([](Options&) {})},
        {{"--install"}, with([](Options& o) { o.mode = Mode::Install; })},
        {{"--uninstall"}, with([](Options& o) { o.mode = Mode::Uninstall; })},
        {{"--status"}, with([](Options& o) { o.mode = Mode::Status; })},
        {{"--recover"}, with([](Options& o) { o.mode = Mode::Recover; })},
        {{"--install", "--uninstall"}, with([](Options& o) { o.mode = Mode::Uninstall; })},
        {{"--service"}, with([](Options& o) { o.service = true; })},
        {{"--service", "--install"}, with([](Options& o) { o.service = true, o.mode = Mode::Install; })},
        {{"--console", "--pipe", "a", "--pipe", "b"}, with([](Options& o) { o.pipe = "b"; })},
        {{"--pipe", "--console", "--service"}, with([](Options& o) { o.pipe = "--console", o.service = true; })},
        {{"--console", "--state", "/var/k/state.json"}, with([](Options& o) { o.state = "/var/k/state.json"; })},
        {{"--console", "--seconds", "+5"}, with([](Options& o) { o.seconds = 5; })},
        {{"--console", "--seconds", "0"}, with([](Options& o) { o.seconds = 0; })},
        {{"--console", "--seconds", "18446744073709551615"},
         with([](Options& o) { o.seconds = 18446744073709551615ull; })},
        {{"--console", "--no-recover", "--dry-run"}, with([](Options& o) { o.recover = false, o.dry_run = true; })},
    };
    for (const auto& c : cases) {
        ParseOutcome got = parse(c.args);
        // std::get throws when the variant holds another alternative, so a usage error has to end
        // the test here, with the arguments printed.
        ASSERT_TRUE(std::holds_alternative<Options>(got)) << ::testing::PrintToString(c.args);
        EXPECT_EQ(std::get<Options>(got), c.expected) << ::testing::PrintToString(c.args);
        // The parse leaves the stdin watcher on even for the --service rows. The Options that
        // reach the dispatcher have it off, which the ConsoleModes tests check.
        EXPECT_TRUE(std::get<Options>(got).watch_stdin);
    }
}

// Arguments are read from left to right and the first one that settles the outcome wins: "--bogus
// --help" is an error while "--help --bogus" is Help. The missing mode is reported after the
// arguments have been read, so "-h" alone needs none.
TEST(ConsoleParse, UsageErrorsAndHelp) {
    const std::string mode_required = "one of --console, --install, --uninstall, --status or --recover is required";
    const std::string not_a_number = "--seconds needs a whole number of seconds";
    struct Case {
        std::vector<std::string> args;
        ParseOutcome expected;
    };
    // In "--pipe --console" the mode is used up as the pipe's name, so no mode is left.
    // 18446744073709551616 is one more than an unsigned 64-bit number can hold and must be
    // refused, not wrapped to 0.
    const std::vector<Case> cases{
        {{}, mode_required},
        {{"--pipe", "--console"}, mode_required},
        {{"--dry-run", "--no-recover"}, mode_required},
        {{"--console", "--pipe"}, std::string("--pipe needs a value")},
        {{"--console", "--state"}, std::string("--state needs a value")},
        {{"--console", "--seconds"}, std::string("--seconds needs a value")},
        {{"--console", "--seconds", "-5"}, not_a_number},
        {{"--console", "--seconds", "5s"}, not_a_number},
        {{"--console", "--seconds", "+"}, not_a_number},
        {{"--console", "--seconds", ""}, not_a_number},
        {{"--console", "--seconds", "++5"}, not_a_number},
        {{"--console", "--seconds", "18446744073709551616"}, not_a_number},
        {{"--console", "--seconds", "99999999999999999999"}, not_a_number},
        {{"--Console"}, std::string("unknown argument --Console")},
        {{"--pipe=x", "--console"}, std::string("unknown argument --pipe=x")},
        {{"console"}, std::string("unknown argument console")},
        {{"--bogus", "--help"}, std::string("unknown argument --bogus")},
        {{"--seconds", "x", "--bogus"}, not_a_number},  // the first bad argument ends the parse
        {{"--help", "--bogus"}, Help{}},
        {{"-h"}, Help{}},
        {{"--console", "--pipe", "p", "-h"}, Help{}},
    };
    // Variants are equal when they hold the same alternative with equal values, so Help can't pass
    // for a message.
    for (const auto& c : cases) EXPECT_EQ(parse(c.args), c.expected) << ::testing::PrintToString(c.args);
}

// Index 0 is the title, 2 to 13 hold the options with a blank line at 7, and 15 and 16 are the
// closing notes. Adding an option shifts the fixed indices below.
TEST(ConsoleHelp, SeventeenLinesWithDescriptionsInColumn26) {
    std::string help = console::help_text();
    // std::getline yields the same lines with or without a final newline, so this needs its own
    // check. main adds the newline when it prints the text.
    EXPECT_FALSE(help.ends_with('\n'));
    std::vector<std::string> lines;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The lines are indexed up to 16 below, so a shorter text has to stop the test here.
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "korvitane-networkd - the Korvitane network service");
    EXPECT_EQ(lines[2], "  --console              run the service loop without the service control manager");
    EXPECT_EQ(lines[8], "  --pipe <name>          pipe to serve (default \\\\.\\pipe\\korvitane-networkd)");
    EXPECT_EQ(lines[13], "  --help                 this text");
    EXPECT_EQ(lines[15], "A console run stops on stdin end of file or after --seconds. Ctrl+C is not caught in this");
    EXPECT_TRUE(lines[16].starts_with("build: ")) << lines[16];
    for (std::size_t i : {1u, 7u, 14u}) EXPECT_EQ(lines[i], "") << i;
    // Column 26 is index 25. "  --console" fills 11 characters and 14 spaces follow, so index 24
    // is still blank and the description starts at 25.
    for (std::size_t i = 2; i < 14; ++i) {
        if (lines[i].empty()) continue;
        EXPECT_TRUE(lines[i].starts_with("  --")) << lines[i];
        EXPECT_EQ(lines[i][24], ' ') << lines[i];
        EXPECT_NE(lines[i][25], ' ') << lines[i];
    }
    // --service and -h are accepted by the parser but left out of the help. The space after "-h"
    // matters, because a bare "-h" is also found inside "--help".
    EXPECT_THAT(help, ::testing::Not(HasSubstr("--service")));
    EXPECT_THAT(help, ::testing::Not(HasSubstr("-h ")));
}

// Runs console::main with its outside calls replaced by lambdas that note the Options they get and
// return whatever the test has put in the result fields. A test sets those fields, calls run(),
// then reads the exit code, the two streams and the recorded calls.
class ConsoleModes : public ::testing::Test {
protected:
    // The lambdas capture this and read the result fields when they are called, so a test can
    // change run_result or recovery between two runs without setting the seams again.
    ConsoleModes() {
        seams.manager = manager;
        seams.describe_service = [] {
            ServiceSpec s;
            s.program = std::string(PROGRAM);
            return std::expected<ServiceSpec, ServiceError>(s);
        };
        seams.console_run = [this](const Options& o) -> std::expected<void, std::string> {
            runs.push_back(o);
            return run_result;
        };
        // Records into the same list as console_run, so an empty runs proves that neither route
        // was taken.
        seams.run_service_dispatcher = [this](const Options& o) -> std::expected<void, ServiceError> {
            runs.push_back(o);
            return dispatcher_result;
        };
        seams.recover = [this](const Options& o) -> std::expected<RecoveryOutcome, std::string> {
            recoveries.push_back(o);
            return recovery;
        };
    }

    // Clears both streams first, so out and err hold the text of the latest run. The lists runs,
    // recoveries and manager->calls are not cleared and grow over a test.
    int run(std::vector<std::string> args) {
        out.str("");
        err.str("");
        return console::main(args, seams, out, err);
    }

    // A service record that main accepts as Korvitane's. State 4 is reported as running; with
    // state 1 an install still has to start the service and an uninstall removes it without a
    // stop.
    ServiceInfo ours(std::uint32_t state) { return ServiceInfo{"KorvitaneNetworkd", std::string(PROGRAM), state}; }

    std::shared_ptr<RecordingServiceManager> manager = std::make_shared<RecordingServiceManager>();
    Seams seams;
    std::vector<Options> runs;
    std::vector<Options> recoveries;
    // A default-constructed expected<void, E> is a success, so a run succeeds until a test assigns
    // an error.
    std::expected<void, std::string> run_result;
    std::expected<void, ServiceError> dispatcher_result;
    // In order: the actions, the summary, and the clean flag. --recover prints the actions and the
    // summary, --uninstall the summary alone.
    std::expected<RecoveryOutcome, std::string> recovery = RecoveryOutcome{{"removed a", "removed b"}, "2 removed", true};
    std::ostringstream out, err;
};

TEST_F(ConsoleModes, HelpAndUsageErrors) {
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_EQ(out.str(), console::help_text() + "\n");
    EXPECT_EQ(err.str(), "");

    // A usage error goes to stderr as the message, a blank line and the help, with exit code 1.
    // Help that was asked for goes to stdout with 0.
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "one of --console, --install, --uninstall, --status or --recover is required\n\n" +
                             console::help_text() + "\n");
    EXPECT_THAT(runs, IsEmpty());
}

TEST_F(ConsoleModes, ConsoleRunAndItsDryRun) {
    // A dry run of the console describes the run from its Options and starts nothing. --no-recover
    // shows twice, in the adapter's label and in the false at the end.
    EXPECT_EQ(run({"--console", "--dry-run", "--no-recover", "--pipe", "p"}), 0);
    EXPECT_EQ(out.str(), "would serve p with the TAP (no recovery) adapter, recovering leftovers: false\n");
    EXPECT_EQ(run({"--console", "--dry-run"}), 0);
    EXPECT_EQ(out.str(), "would serve \\\\.\\pipe\\korvitane-networkd with the TAP adapter, recovering leftovers: true\n");
    EXPECT_THAT(runs, IsEmpty());

    EXPECT_EQ(run({"--console", "--seconds", "3"}), 0);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].seconds, 3u);
    EXPECT_TRUE(runs[0].watch_stdin);
    // A console run without --state passes on no record path, while a service run gets the default
    // one filled in.
    EXPECT_EQ(runs[0].state, std::nullopt);

    // The run's error text is printed as it is, with just a newline added.
    run_result = std::unexpected(std::string("the pipe could not be served: x"));
    EXPECT_EQ(run({"--console"}), 1);
    EXPECT_EQ(err.str(), "the pipe could not be served: x\n");
}

TEST_F(ConsoleModes, ServiceRunGoesToTheDispatcherWithoutTheStdinWatcher) {
    // --dry-run doesn't hold back a service run, and --service wins over --console on the next
    // line: the three command lines all reach the dispatcher.
    EXPECT_EQ(run({"--service", "--dry-run"}), 0);
    EXPECT_EQ(run({"--console", "--service"}), 0);
    EXPECT_EQ(run({"--service", "--state", "/s.json"}), 0);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_FALSE(runs[0].watch_stdin);
    EXPECT_TRUE(runs[0].service);
    // The installed command line names no record: the service keeps the default one.
    EXPECT_EQ(runs[0].state, state::state_path());
    EXPECT_EQ(runs[2].state, std::filesystem::path("/s.json"));
    EXPECT_EQ(out.str(), "");

    dispatcher_result = std::unexpected(console::dispatcher_refused(1063));
    EXPECT_EQ(run({"--service"}), 1);
    EXPECT_EQ(err.str(),
              "the service dispatcher refused: StartServiceCtrlDispatcherW failed with Windows error 1063; run with "
              "--console when this process was not started by the service control manager\n");
}

TEST_F(ConsoleModes, InstallPrintsTheCommandLineAndTheSteps) {
    EXPECT_EQ(run({"--install"}), 0);
    EXPECT_EQ(out.str(),
              "installing KorvitaneNetworkd as \"C:\\Program Files\\Korvitane\\korvitane-networkd.exe\" --service\n"
              "install\nstart\n");
    // The query comes first, because its answer decides which steps are left: nothing installed
    // means create and then start.
    EXPECT_THAT(manager->calls, ElementsAre("query KorvitaneNetworkd", "create KorvitaneNetworkd", "start KorvitaneNetworkd"));

    // The service is now there and running, so no step is left. --service beside --install doesn't
    // divert the run to the dispatcher.
    manager->installed = ours(4);
    EXPECT_EQ(run({"--install", "--service"}), 0);
    EXPECT_THAT(out.str(), ::testing::EndsWith("--service\nalready installed and running\n"));

    // The recorded calls of the earlier runs would otherwise be in the list compared below, which
    // has to show that a dry run queries and does nothing more.
    manager->calls.clear();
    manager->installed = ours(1);
    EXPECT_EQ(run({"--install", "--dry-run"}), 0);
    EXPECT_THAT(out.str(), ::testing::EndsWith("--service\nwould start\n"));
    EXPECT_THAT(manager->calls, ElementsAre("query KorvitaneNetworkd"));
}

TEST_F(ConsoleModes, InstallFailuresPrintNoStep) {
    // Only the start fails, after the create has gone through. The steps are printed once the
    // whole install has succeeded, so stdout has no "install" line even though the service was
    // created.
    manager->failures.emplace("start", scm::call_failed(scm::START_SERVICE, "KorvitaneNetworkd", 2));
    EXPECT_EQ(run({"--install"}), 1);
    EXPECT_THAT(out.str(), ::testing::StartsWith("installing "));
    // The newlines on both sides keep the pattern from matching the word "installing" in the first
    // line.
    EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("\ninstall\n")));
    EXPECT_EQ(err.str(),
              "the service control manager refused: StartServiceW(KorvitaneNetworkd) failed with Windows error 2\n");

    // A service with the right name but another binary is left alone, and the dry run reports the
    // same refusal instead of steps it couldn't take.
    manager->installed = ServiceInfo{"KorvitaneNetworkd", "C:\\Windows\\evil.exe", 4};
    EXPECT_EQ(run({"--install", "--dry-run"}), 1);
    EXPECT_EQ(err.str(),
              "refusing to touch a service Korvitane does not own: it starts C:\\Windows\\evil.exe, which is not "
              "Korvitane's binary\n");

    // The description is needed for the "installing" line, so when it fails stdout stays empty.
    seams.describe_service = [] { return std::expected<ServiceSpec, ServiceError>(std::unexpected(ServiceError::dispatcher("gone"))); };
    EXPECT_EQ(run({"--install"}), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "the service dispatcher refused: gone\n");

    // An empty manager pointer is how main learns that the platform has no service control
    // manager. It answers with an error and exit code 1.
    seams.manager.reset();
    seams.describe_service = ServiceSpec::current;
    EXPECT_EQ(run({"--status"}), 1);
    EXPECT_EQ(err.str(), "this platform has no Windows service control manager\n");
}

TEST_F(ConsoleModes, UninstallThenRecoversPrintingOnlyTheSummary) {
    manager->installed = ours(4);
    // An uninstall returns 0 even when the recovery wasn't clean, whereas --recover fails on the
    // same outcome.
    recovery->clean = false;
    EXPECT_EQ(run({"--uninstall", "--state", "/s.json"}), 0);
    EXPECT_EQ(out.str(), "stop\nremove\n2 removed\n");
    ASSERT_EQ(recoveries.size(), 1u);
    EXPECT_EQ(recoveries[0].state, std::filesystem::path("/s.json"));

    // With no service installed there is nothing to stop or remove, but the leftovers are still
    // recovered, from the default record when --state is absent.
    manager->installed.reset();
    EXPECT_EQ(run({"--uninstall"}), 0);
    EXPECT_EQ(out.str(), "2 removed\n");
    EXPECT_EQ(recoveries[1].state, state::state_path());

    manager->installed = ours(1);
    EXPECT_EQ(run({"--uninstall", "--dry-run"}), 0);
    EXPECT_EQ(out.str(), "would remove\n");
    EXPECT_EQ(recoveries.size(), 2u);  // a dry run recovers nothing

    // The recovery runs after the removal, so its failure leaves the "remove" line on stdout and
    // turns the exit code to 1.
    recovery = std::unexpected(std::string("the recorded state could not be used: /s.json: bad"));
    EXPECT_EQ(run({"--uninstall"}), 1);
    EXPECT_EQ(out.str(), "remove\n");
    EXPECT_EQ(err.str(), "the recorded state could not be used: /s.json: bad\n");

    manager->failures.emplace("delete", scm::call_failed(scm::DELETE_SERVICE, "KorvitaneNetworkd", 5));
    // A delete that fails ends the uninstall before the recovery, so the count must stay where it
    // was.
    std::size_t before = recoveries.size();
    EXPECT_EQ(run({"--uninstall"}), 1);
    EXPECT_EQ(recoveries.size(), before);
    EXPECT_EQ(err.str(),
              "the service control manager refused: DeleteService(KorvitaneNetworkd) failed with Windows error 5\n");
}

TEST_F(ConsoleModes, StatusSaysWhatTheManagerKnows) {
    EXPECT_EQ(run({"--status"}), 0);
    EXPECT_EQ(out.str(), "KorvitaneNetworkd is not installed\n");

    manager->installed = ours(4);
    EXPECT_EQ(run({"--status", "--dry-run"}), 0);
    EXPECT_EQ(out.str(), "KorvitaneNetworkd is running\nbinary: C:\\Program Files\\Korvitane\\korvitane-networkd.exe\n");

    // Without a known binary path the "binary:" line is dropped, and a state with no wording of
    // its own is printed as "another state". Neither makes the query a failure.
    manager->installed = ServiceInfo{"KorvitaneNetworkd", std::nullopt, 5};
    EXPECT_EQ(run({"--status"}), 0);
    EXPECT_EQ(out.str(), "KorvitaneNetworkd is in another state\n");

    manager->query_error = scm::manager_open_failed(5);
    EXPECT_EQ(run({"--status"}), 1);
    EXPECT_EQ(err.str(), "the service control manager refused: OpenSCManagerW failed with Windows error 5\n");
}

TEST_F(ConsoleModes, RecoverPrintsEveryActionAndFailsWhenNotClean) {
    // Unlike the dry run of an uninstall, this one still calls the recover function and prints
    // what it returns.
    EXPECT_EQ(run({"--recover", "--dry-run"}), 0);
    EXPECT_EQ(out.str(), "removed a\nremoved b\n2 removed\n");
    ASSERT_EQ(recoveries.size(), 1u);
    EXPECT_EQ(recoveries[0].state, state::state_path());

    // The actions and the summary are printed before the clean flag decides the exit code, so the
    // user sees what was done in a failed recovery too.
    recovery->clean = false;
    EXPECT_EQ(run({"--recover"}), 1);
    EXPECT_EQ(out.str(), "removed a\nremoved b\n2 removed\n");
    EXPECT_EQ(err.str(), "the recovery did not finish cleanly\n");

    // An error carries no outcome, so there are no actions to print and stdout stays empty.
    recovery = std::unexpected(std::string("the recorded state could not be used: x"));
    EXPECT_EQ(run({"--recover"}), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "the recorded state could not be used: x\n");
}

}  // namespace
}  // namespace korvitane
