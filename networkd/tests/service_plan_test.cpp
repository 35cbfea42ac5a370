// The installed command line, the ownership check, the install and uninstall
// plans, and carrying a plan out through a recording manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "networkd/src/service.hpp"
#include "networkd/tests/support/recording_service_manager.hpp"

namespace korvitane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Steps = std::vector<ServiceStep>;

// PROGRAM is DIRECTORY plus one component, so an entry that starts it passes the ownership check.
// The space in Program Files matters too, because an unquoted command line with this path would be
// cut at its first word.
constexpr std::string_view PROGRAM = "C:\\Program Files\\Korvitane\\korvitane-networkd.exe";
constexpr std::string_view DIRECTORY = "C:\\Program Files\\Korvitane";

// Sets the program alone. The name, display name and automatic start come from the defaults of
// ServiceSpec, and the name has to equal the default name in entry() for the plans below to treat
// such an entry as ours.
ServiceSpec svc() {
    ServiceSpec s;
    s.program = std::string(PROGRAM);
    return s;
}

// Builds what a query would report. An empty binary stands for an entry whose program could not be
// read, and the state is the raw Windows number, such as 1 for stopped or 4 for running.
ServiceInfo entry(std::optional<std::string> binary, std::uint32_t state, std::string name = "KorvitaneNetworkd") {
    return ServiceInfo{std::move(name), std::move(binary), state};
}

TEST(ServiceCommandLine, QuotesTheProgramAndAsksForTheServiceRun) {
    ServiceSpec s;
    s.program = "C:\\Tools\\korvitane-networkd.exe";
    // The quotes keep a path with spaces in one piece when the entry is read back:
    // binary_from_config takes a quoted program whole but ends an unquoted one at the first white
    // space.
    EXPECT_EQ(service::command_line(s), "\"C:\\Tools\\korvitane-networkd.exe\" --service");
    EXPECT_EQ(s.name, "KorvitaneNetworkd");
    EXPECT_EQ(s.display_name, "Korvitane network service");

    ServiceConfig c = service::config(s);
    // The numbers are spelled out so that a wrong constant in the code cannot agree with itself
    // here. In Win32 terms 3 is the right to connect (1) plus the right to create a service (2),
    // 0xF01FF is full access to the service, and 0x10 is a service in a process of its own.
    EXPECT_EQ(c.manager_access, 3u);
    EXPECT_EQ(c.service_access, 0xF01FFu);
    EXPECT_EQ(c.service_type, 0x10u);
    EXPECT_EQ(c.start_type, 2u);
    EXPECT_EQ(c.error_control, 1u);
    EXPECT_EQ(c.name, "KorvitaneNetworkd");
    EXPECT_EQ(c.display_name, "Korvitane network service");
    EXPECT_EQ(c.command_line, "\"C:\\Tools\\korvitane-networkd.exe\" --service");
    s.start_on_demand = true;
    // Start type 2 above is an automatic start and 3 is a start on demand, so the flag must move
    // this value.
    EXPECT_EQ(service::config(s).start_type, 3u);
}

TEST(ServiceSpecCurrent, NamesThisProgramByItsFullPath) {
    auto s = ServiceSpec::current();
    ASSERT_TRUE(s.has_value());
    const std::filesystem::path program(s->program);
    EXPECT_TRUE(program.is_absolute()) << s->program;
    // The stem drops an extension such as .exe, and matching only the end leaves room for a prefix
    // that a build puts before the test's name.
    EXPECT_TRUE(program.stem().string().ends_with("service_plan_test")) << s->program;
    EXPECT_FALSE(s->start_on_demand);
}

TEST(ServiceError, TextForms) {
    EXPECT_EQ(ServiceError::manager("x").text(), "the service control manager refused: x");
    EXPECT_EQ(ServiceError::not_owned("x").text(), "refusing to touch a service Korvitane does not own: x");
    EXPECT_EQ(ServiceError::dispatcher("x").text(), "the service dispatcher refused: x");
    EXPECT_EQ(ServiceError::unsupported_platform().text(), "this platform has no Windows service control manager");
    // text() is the prefix of the error's kind followed by its detail. The checks below that read
    // detail therefore expect the bare message, without "the service control manager refused".
    EXPECT_EQ(scm::manager_open_failed(5).text(),
              "the service control manager refused: OpenSCManagerW failed with Windows error 5");
    EXPECT_EQ(scm::call_failed(scm::CREATE_SERVICE, "KorvitaneNetworkd", 1073).detail,
              "CreateServiceW(KorvitaneNetworkd) failed with Windows error 1073");
    EXPECT_EQ(scm::stop_failed("KorvitaneNetworkd", 1062).detail,
              "ControlService(KorvitaneNetworkd, STOP) failed with Windows error 1062");
    EXPECT_EQ(scm::not_installed("KorvitaneNetworkd").detail, "KorvitaneNetworkd is not installed");
}

TEST(ServiceWords, StepsAndStates) {
    EXPECT_EQ(service::step_word(ServiceStep::Install), "install");
    EXPECT_EQ(service::step_word(ServiceStep::Update), "update");
    EXPECT_EQ(service::step_word(ServiceStep::Start), "start");
    EXPECT_EQ(service::step_word(ServiceStep::Stop), "stop");
    EXPECT_EQ(service::step_word(ServiceStep::Remove), "remove");
    // State 5 is a real Windows state, the pending continue, yet it shares the general wording
    // with 0 and 8, which lie outside the range 1 to 7. An unknown number thus gets a word instead
    // of a failure.
    const std::vector<std::pair<std::uint32_t, std::string_view>> states{
        {1, "stopped"}, {2, "starting"},         {3, "stopping"}, {4, "running"},          {5, "in another state"},
        {6, "pausing"}, {7, "paused"},           {0, "in another state"}, {8, "in another state"}};
    for (const auto& [state, word] : states) EXPECT_EQ(service::state_word(state), word) << state;
}

TEST(ServiceInstallDirectory, DropsTheLastComponent) {
    EXPECT_EQ(service::install_directory("C:\\Tools\\korvitane-networkd.exe"), "C:\\Tools");
    // The cut is made in the text itself: the separators just before the last component go with
    // it, while the doubled ones further left stay as they were written.
    EXPECT_EQ(service::install_directory("C:\\Tools\\\\sub//k.exe"), "C:\\Tools\\\\sub");
    // At a root the separator is kept, because "C:" without it would mean the current directory of
    // that drive and not its root.
    EXPECT_EQ(service::install_directory("C:\\k.exe"), "C:\\");
    EXPECT_EQ(service::install_directory("/usr/lib/korvitane/korvitane-networkd"), "/usr/lib/korvitane");
    EXPECT_EQ(service::install_directory("/k"), "/");
    EXPECT_EQ(service::install_directory("C:\\"), "C:\\");  // nothing to drop
    EXPECT_EQ(service::install_directory("/"), "/");
}

TEST(ServicePaths, ComponentsAndPrefixes) {
    // The drive letter is raised to upper case, the root becomes a component of its own, and runs
    // of either slash count as one separator. The comparisons below rest on this form.
    EXPECT_THAT(service::path_components("c:\\Tools//bin\\\\k.exe"), ElementsAre("C:", "\\", "Tools", "bin", "k.exe"));
    // Server and share form one component together, so neither can match alone.
    EXPECT_THAT(service::path_components("\\\\server\\share\\k.exe"), ElementsAre("\\\\server\\share", "\\", "k.exe"));
    // A "." in the middle and a trailing slash add no component.
    EXPECT_THAT(service::path_components("/usr/./bin/"), ElementsAre("\\", "usr", "bin"));

    struct Case {
        std::string_view path, prefix;
        bool under;
    };
    // The ".." row matters most for ownership. A plain comparison of leading components would
    // match "C:", the root and "Tools" and answer yes, although the path leads out to C:\Evil, so
    // the expected answer is no.
    const std::vector<Case> cases{
        {"C:\\Tools\\k.exe", "C:\\Tools", true},
        {"c:/Tools/k.exe", "C:\\Tools\\", true},     // drive letter case and either slash
        {"C:\\Tools\\k.exe", "C:\\Tools\\k.exe", true},  // the path itself
        {"C:\\ToolsX\\k.exe", "C:\\Tools", false},   // whole components, not text
        {"C:\\tools\\k.exe", "C:\\Tools", false},    // names keep their case
        {"C:\\Tools\\..\\Evil\\k.exe", "C:\\Tools", false},
        {"D:\\Tools\\k.exe", "C:\\Tools", false},
        {"Tools\\k.exe", "C:\\Tools", false},
        {"C:\\Tools", "C:\\Tools\\k.exe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(service::path_starts_with(c.path, c.prefix), c.under) << c.path << " under " << c.prefix;
    EXPECT_TRUE(service::same_path("c:\\Tools\\\\k.exe", "C:/Tools/k.exe"));
    // A shared beginning is not enough here: both paths must have the same components to the end,
    // unlike in path_starts_with.
    EXPECT_FALSE(service::same_path("C:\\Tools\\k.exe", "C:\\Tools"));
}

TEST(ServiceBinaryFromConfig, QuotedOrFirstWordAfterTrimming) {
    struct Case {
        std::u16string config;
        std::string binary;
    };
    // A quoted program runs to the closing quote, or to the end of the text if there is none, and
    // an unquoted one stops at white space, which is why the second row yields only C:\Program.
    // The row with the embedded NUL passes its length, 8 units of path, 1 NUL and 7 of "ignored",
    // since a plain literal would end at the NUL and test nothing. Lone surrogates become U+FFFD,
    // and a valid pair becomes one four byte character.
    const std::vector<Case> cases{
        {u"\"C:\\Program Files\\K\\k.exe\" --service", "C:\\Program Files\\K\\k.exe"},
        {u"C:\\Program Files\\K\\k.exe --service", "C:\\Program"},
        {u"\"C:\\Program Files\\K\\k.exe --service", "C:\\Program Files\\K\\k.exe --service"},
        {u" \t\u3000C:\\k.exe\u00a0", "C:\\k.exe"},
        {u"C:\\k.exe\u2003--service", "C:\\k.exe"},  // white space in the Unicode sense ends the word
        {std::u16string(u"C:\\k.exe\0ignored", 16), "C:\\k.exe"},
        {u"C:\\\xd800x.exe", "C:\\\xef\xbf\xbdx.exe"},  // an unpaired surrogate
        {u"C:\\\xd83d\xde00.exe", "C:\\\xf0\x9f\x98\x80.exe"},
        {u"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(service::binary_from_config(c.config), c.binary);

    // The path has 3 + 1100 = 1103 units, all ASCII, so bytes in the result equal UTF-16 units and
    // size() can be compared with the limit. A path that is too long is cut, not refused.
    std::u16string long_path = u"C:\\" + std::u16string(1100, u'a');
    EXPECT_EQ(service::binary_from_config(long_path).size(), service::BINARY_PATH_MAX_UNITS);
}

TEST(ServiceOwnership, NameAndBinaryDecide) {
    struct Case {
        ServiceInfo entry;
        Ownership kind;
        std::string text;
    };
    // Service names match as a whole without regard to case, so a shorter or longer name is
    // another service. Paths are stricter: the last row differs from DIRECTORY only by a small k
    // in the folder name and already counts as foreign.
    const std::vector<Case> cases{
        {entry(std::string(PROGRAM), 4), Ownership::Ours, "the service is Korvitane's"},
        {entry(std::string(PROGRAM), 4, "KORVITANENETWORKD"), Ownership::Ours, "the service is Korvitane's"},
        {entry(std::string(PROGRAM), 4, "KorvitaneNetwork"), Ownership::OtherName,
         "KorvitaneNetwork is installed under another name"},
        {entry(std::string(PROGRAM), 4, "KorvitaneNetworkd2"), Ownership::OtherName,
         "KorvitaneNetworkd2 is installed under another name"},
        {entry(std::nullopt, 4), Ownership::BinaryUnknown, "the binary it starts could not be read"},
        {entry("C:\\Windows\\evil.exe", 4), Ownership::ForeignBinary,
         "it starts C:\\Windows\\evil.exe, which is not Korvitane's binary"},
        {entry("C:\\Program Files\\korvitane\\korvitane-networkd.exe", 4), Ownership::ForeignBinary,
         "it starts C:\\Program Files\\korvitane\\korvitane-networkd.exe, which is not Korvitane's binary"},
    };
    for (const auto& c : cases) {
        // The check is given the directory and not the program, so another executable below
        // DIRECTORY still counts as ours. The plans rely on this to update an entry that points to
        // an older copy.
        OwnershipVerdict v = service::check_ownership(c.entry, DIRECTORY);
        EXPECT_EQ(v.kind, c.kind) << c.entry.name << " " << c.entry.binary.value_or("-");
        EXPECT_EQ(v.describe(), c.text);
    }
}

TEST(ServicePlans, InstallAndUninstallFromWhatIsInstalled) {
    // Lies below DIRECTORY but is not the program of svc(), so the entry is owned and yet needs an
    // Update.
    const std::string other_copy = "C:\\Program Files\\Korvitane\\old\\korvitane-networkd.exe";
    struct Case {
        std::string what;
        std::optional<ServiceInfo> installed;
        Steps install, uninstall;
    };
    // Only state 4 counts as running in this table: a pending start, state 2, still gets a Start
    // on install and no Stop on uninstall. Update comes before Start so that the service starts
    // with the new command line. A running service gets the Update alone, and Windows applies a
    // changed program path at the next start.
    const std::vector<Case> cases{
        {"nothing installed", std::nullopt, {ServiceStep::Install, ServiceStep::Start}, {}},
        {"ours, stopped", entry(std::string(PROGRAM), 1), {ServiceStep::Start}, {ServiceStep::Remove}},
        {"ours, running", entry(std::string(PROGRAM), 4), {}, {ServiceStep::Stop, ServiceStep::Remove}},
        {"ours, start pending", entry(std::string(PROGRAM), 2), {ServiceStep::Start}, {ServiceStep::Remove}},
        {"ours, separators differ", entry("c:/Program Files//Korvitane/korvitane-networkd.exe", 4), {},
         {ServiceStep::Stop, ServiceStep::Remove}},
        {"ours, another copy, running", entry(other_copy, 4), {ServiceStep::Update},
         {ServiceStep::Stop, ServiceStep::Remove}},
        {"ours, another copy, stopped", entry(other_copy, 1), {ServiceStep::Update, ServiceStep::Start},
         {ServiceStep::Remove}},
    };
    for (const auto& c : cases) {
        auto install = service::install_plan(c.installed, svc(), DIRECTORY);
        // Takes no spec, because removal depends on who owns the entry and whether it runs, not on
        // which copy it starts.
        auto uninstall = service::uninstall_plan(c.installed, DIRECTORY);
        // Has to be an ASSERT: reading the plan out of a result that holds an error would be
        // undefined behaviour.
        ASSERT_TRUE(install.has_value()) << c.what;
        ASSERT_TRUE(uninstall.has_value()) << c.what;
        EXPECT_EQ(*install, c.install) << c.what;
        EXPECT_EQ(*uninstall, c.uninstall) << c.what;
    }
}

TEST(ServicePlans, AForeignEntryIsRefusedByBoth) {
    const std::vector<std::pair<ServiceInfo, std::string>> cases{
        {entry("C:\\PROGRAM FILES\\Korvitane\\korvitane-networkd.exe", 4),
         "it starts C:\\PROGRAM FILES\\Korvitane\\korvitane-networkd.exe, which is not Korvitane's binary"},
        {entry(std::nullopt, 1), "the binary it starts could not be read"},
        {entry(std::string(PROGRAM), 4, "Other"), "Other is installed under another name"},
    };
    for (const auto& [installed, detail] : cases) {
        // Both plans must give the very same refusal, kind and detail, so an uninstall cannot
        // remove what an install would not touch.
        ServiceError refusal = ServiceError::not_owned(detail);
        EXPECT_EQ(service::install_plan(installed, svc(), DIRECTORY), std::unexpected(refusal));
        EXPECT_EQ(service::uninstall_plan(installed, DIRECTORY), std::unexpected(refusal));
    }
}

TEST(ServiceApplyPlan, CarriesTheStepsOutInOrder) {
    RecordingServiceManager manager;
    // The last argument chooses the direction, false to install and true to uninstall. The result
    // lists the steps that were carried out.
    EXPECT_EQ(service::apply_plan(manager, svc(), DIRECTORY, false), (Steps{ServiceStep::Install, ServiceStep::Start}));
    // One query comes first and the plan is made from its answer. The Install step shows up as the
    // manager's create call, and Update below as change_config.
    EXPECT_THAT(manager.calls, ElementsAre("query KorvitaneNetworkd", "create KorvitaneNetworkd", "start KorvitaneNetworkd"));

    manager.calls.clear();
    // Replaces whatever the calls above left in the fake with a running service that starts an
    // older copy, so that the plan is Update alone.
    manager.installed = entry("C:\\Program Files\\Korvitane\\old\\k.exe", 4);
    EXPECT_EQ(service::apply_plan(manager, svc(), DIRECTORY, false), (Steps{ServiceStep::Update}));
    EXPECT_THAT(manager.calls, ElementsAre("query KorvitaneNetworkd", "change_config KorvitaneNetworkd"));

    manager.calls.clear();
    // Needs the fake to hold an owned entry that still runs after the update, since no other state
    // in the table above gives Stop followed by Remove.
    EXPECT_EQ(service::apply_plan(manager, svc(), DIRECTORY, true), (Steps{ServiceStep::Stop, ServiceStep::Remove}));
    EXPECT_THAT(manager.calls, ElementsAre("query KorvitaneNetworkd", "stop KorvitaneNetworkd", "delete KorvitaneNetworkd"));
}

TEST(ServiceApplyPlan, StopsAtTheFirstFailingStep) {
    RecordingServiceManager manager;
    ServiceError refused = scm::call_failed(scm::START_SERVICE, "KorvitaneNetworkd", 2);
    // Failures are keyed by the word that the call is recorded under.
    manager.failures.emplace("start", refused);
    EXPECT_EQ(service::apply_plan(manager, svc(), DIRECTORY, false), std::unexpected(refused));
    // The failing call is recorded as well. No delete follows it, so an entry that was created
    // stays installed when its start fails, and a second install would then need only the Start.
    EXPECT_THAT(manager.calls, ElementsAre("query KorvitaneNetworkd", "create KorvitaneNetworkd", "start KorvitaneNetworkd"));

    manager.calls.clear();
    manager.installed = entry(std::string(PROGRAM), 4);
    ServiceError stop_refused = scm::stop_failed("KorvitaneNetworkd", 1061);
    manager.failures.emplace("stop", stop_refused);
    EXPECT_EQ(service::apply_plan(manager, svc(), DIRECTORY, true), std::unexpected(stop_refused));
    // The refused stop ends the run before any delete, so a service that could not be stopped
    // keeps its entry.
    EXPECT_THAT(manager.calls, ElementsAre("query KorvitaneNetworkd", "stop KorvitaneNetworkd"));
}

TEST(ServiceApplyPlan, ChangesNothingWhenTheQueryOrThePlanFails) {
    RecordingServiceManager manager;
    manager.query_error = scm::manager_open_failed(5);
    // A failed query is passed on as it came. It must not be taken for "nothing installed", which
    // would lead to a create.
    EXPECT_EQ(service::apply_plan(manager, svc(), DIRECTORY, false), std::unexpected(scm::manager_open_failed(5)));
    EXPECT_THAT(manager.calls, ElementsAre("query KorvitaneNetworkd"));

    // Without the reset the next query would fail again, and the ownership refusal would not be
    // reached.
    manager.query_error.reset();
    manager.calls.clear();
    manager.installed = entry("C:\\Windows\\evil.exe", 4);
    auto refused = service::apply_plan(manager, svc(), DIRECTORY, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ServiceError::Kind::NotOwned);
    EXPECT_THAT(manager.calls, ElementsAre("query KorvitaneNetworkd"));

    manager.calls.clear();
    manager.installed.reset();
    // Uninstalling what is not there succeeds with no steps. If the result held an error, value()
    // would throw and fail the test.
    EXPECT_THAT(service::apply_plan(manager, svc(), DIRECTORY, true).value(), IsEmpty());
    EXPECT_THAT(manager.calls, ElementsAre("query KorvitaneNetworkd"));
}

}  // namespace
}  // namespace korvitane
