// The host operations over a recording runner: every netsh argument list and
// PowerShell script, what each operation reports and what it swallows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "engine/src/os_error.hpp"
#include "networkd/src/windows_host.hpp"
#include "networkd/tests/support/fake_adapters.hpp"
#include "networkd/tests/support/recording_runner.hpp"
#include "networkd/tests/support/scratch_dir.hpp"

namespace korvitane::host {
namespace {

using test::exited_with_failure;
using test::FakeAdapters;
using test::RecordingRunner;
using test::succeeded;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Args = std::vector<std::string>;

const std::string GUID = "{5F3A0C1E-0000-4000-8000-00AA00BB00CC}";
// The interface and the TAP driver have different MACs here, so the adapter list shows which of
// the two was taken.
const MacAddress IFACE_MAC{0x02, 0x0a, 0x00, 0x00, 0x00, 0x07};
const MacAddress TAP_MAC{0x00, 0xff, 0x10, 0x20, 0x30, 0x40};

asio::ip::address_v4 ip(const char* text) { return asio::ip::make_address_v4(text); }

// A WindowsHost whose commands go to a recording runner and whose adapters come from a fake. Tests
// queue answers on the runner, call the host, then compare the recorded calls.
struct Fixture {
    // Runs after the host has been built, which is fine because the host shares the adapters
    // object and sees what is put there later. An empty alias gives an interface without a name.
    explicit Fixture(std::string alias = "Korvitane LAN") {
        adapters->interfaces[GUID] = {std::move(alias), IFACE_MAC};
    }
    // Members are built in the order they are declared, so the runner and the adapters must stay
    // above the host that receives them.
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    std::shared_ptr<FakeAdapters> adapters = std::make_shared<FakeAdapters>();
    // The path is where the bind order is backed up. It turns up again in the ranking and restore
    // scripts.
    WindowsHost host{runner, HostSettings{"D:\\Data\\bind-order.json"}, adapters};
};

RecordingRunner::Call netsh(Args args) { return {"netsh", std::move(args)}; }

// --- argument lists ---------------------------------------------------------

TEST(HostNetshArguments, EachOperationSendsItsList) {
    struct Case {
        std::string what;
        Args args;
        Args expected;
    };
    const Case cases[] = {
        {"address /24", set_address_args("LAN 2", ip("10.66.0.2"), 24),
         {"interface", "ipv4", "set", "address", "name=LAN 2", "source=static", "address=10.66.0.2",
          "mask=255.255.255.0"}},
        {"address /0", set_address_args("LAN", ip("10.0.0.1"), 0),
         {"interface", "ipv4", "set", "address", "name=LAN", "source=static", "address=10.0.0.1", "mask=0.0.0.0"}},
        {"address /1", set_address_args("LAN", ip("10.0.0.1"), 1),
         {"interface", "ipv4", "set", "address", "name=LAN", "source=static", "address=10.0.0.1", "mask=128.0.0.0"}},
        {"address /32", set_address_args("LAN", ip("10.0.0.1"), 32),
         {"interface", "ipv4", "set", "address", "name=LAN", "source=static", "address=10.0.0.1",
          "mask=255.255.255.255"}},
        {"address /33", set_address_args("LAN", ip("10.0.0.1"), 33),
         {"interface", "ipv4", "set", "address", "name=LAN", "source=static", "address=10.0.0.1",
          "mask=255.255.255.255"}},
        {"delete", clear_address_args("O'Neil LAN", ip("10.66.0.2")),
         {"interface", "ipv4", "delete", "address", "name=O'Neil LAN", "address=10.66.0.2"}},
        {"metric", netsh_metric_args("LAN", 1), {"interface", "ipv4", "set", "interface", "interface=LAN", "metric=1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.args, c.expected) << c.what;
    // 20 bits are two full bytes and the upper four bits of the third, 11110000, which is 240. A
    // prefix of 255, the largest the type holds, is capped like 33.
    EXPECT_EQ(prefix_mask(20), "255.255.240.0");
    EXPECT_EQ(prefix_mask(255), "255.255.255.255");
}

TEST(HostPowerShell, RunsWithTheSixArgumentsAndKeepsBothOutputsUntrimmed) {
    RecordingRunner runner;
    // The two outputs are joined by one newline and nothing is trimmed, so the result has "\r\n"
    // from the first output followed by the "\n" that joins them.
    runner.answer(succeeded(" out \r\n", "err "));
    EXPECT_EQ(run_powershell(runner, "Get-Thing"), " out \r\n\nerr ");
    EXPECT_THAT(runner.calls.at(0).args,
                ElementsAre("-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", "Get-Thing"));
    EXPECT_EQ(runner.calls.at(0).program, "powershell.exe");

    // A script that exits with a failure gives no text, even if it printed some first. Callers
    // can't mistake partial output for a full answer.
    runner.answer(exited_with_failure("partial output"));
    EXPECT_EQ(run_powershell(runner, "x"), std::nullopt);
    // A program that couldn't be started looks the same to the caller as one that failed.
    runner.answer(std::unexpected(CommandError::start("powershell.exe", 2)));
    EXPECT_EQ(run_powershell(runner, "x"), std::nullopt);
}

// --- netsh failures ---------------------------------------------------------

TEST(HostNetshFailures, ReadAsTheCommandWithItsTrimmedOutput) {
    RecordingRunner runner;
    // The blank lines around the message are trimmed, and an error output of nothing but white
    // space adds neither text nor a separator.
    runner.answer(exited_with_failure("\r\nThe filename, directory name, or volume label syntax is incorrect.\r\n\r\n",
                                      " \n"));
    auto failed = run_netsh(runner, {"interface", "ipv4", "set", "interface", "interface=LAN", "metric=1"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "a command failed: netsh interface ipv4 set interface interface=LAN metric=1 failed: The filename, "
              "directory name, or volume label syntax is incorrect.");

    // When both outputs have text they are kept, standard output first, with a newline between
    // them.
    runner.answer(exited_with_failure("Element not found.", "Access is denied."));
    EXPECT_EQ(run_netsh(runner, {"a"}).error().detail, "netsh a failed: Element not found.\nAccess is denied.");

    runner.answer(std::unexpected(CommandError::start("netsh", 2)));
    EXPECT_EQ(run_netsh(runner, {"a"}).error().text(),
              "a command failed: netsh could not be started: " + os_error_text(2));
    // A missing configured path is worded as a failure to start, like the system error above, but
    // with its own reason.
    runner.answer(std::unexpected(CommandError::not_configured("netsh")));
    EXPECT_EQ(run_netsh(runner, {"a"}).error().text(),
              "a command failed: netsh could not be started: no absolute path is configured for it");
    // With no answer queued the recording runner reports success. Tests that expect a command to
    // work rely on this.
    EXPECT_TRUE(run_netsh(runner, {"a"}));
}

TEST(HostErrorTexts, ReadAsWorded) {
    // The words before the colon come from the kind of error, so the caller supplies the detail
    // alone.
    EXPECT_EQ(HostError::no_adapter("{G}").text(), "no adapter with GUID {G} is on this machine");
    EXPECT_EQ(HostError::command("x").text(), "a command failed: x");
    EXPECT_EQ(HostError::resources("x").text(), "the resources of this machine could not be read: x");
    EXPECT_EQ(HostError::refused("x").text(), "refused: x");
    EXPECT_EQ(HostError::state("p: y").text(), "the recorded state could not be used: p: y");
    EXPECT_EQ(HostError::unsupported().text(), "this platform has no Korvitane network service");
}

// --- addresses --------------------------------------------------------------

TEST(HostAddress, SetAndClearGoToTheInterfaceAliasOfTheGuid) {
    Fixture f;
    // The host is given a GUID, but netsh knows interfaces by alias, so the alias is looked up
    // before the command is put together.
    EXPECT_TRUE(f.host.set_address(GUID, ip("10.66.0.2"), 24));
    EXPECT_TRUE(f.host.clear_address(GUID, ip("10.66.0.2")));
    EXPECT_THAT(f.runner->calls,
                ElementsAre(netsh({"interface", "ipv4", "set", "address", "name=Korvitane LAN", "source=static",
                                   "address=10.66.0.2", "mask=255.255.255.0"}),
                            netsh({"interface", "ipv4", "delete", "address", "name=Korvitane LAN",
                                   "address=10.66.0.2"})));

    // An answer serves one call and is then used up, so this failure meets the next command.
    f.runner->answer(exited_with_failure("The object already exists."));
    EXPECT_EQ(f.host.set_address(GUID, ip("10.66.0.2"), 24).error().text(),
              "a command failed: netsh interface ipv4 set address name=Korvitane LAN source=static address=10.66.0.2 "
              "mask=255.255.255.0 failed: The object already exists.");
}

TEST(HostAddress, AGuidWithoutANamedInterfaceIsNoAdapterAndRunsNothing) {
    // The GUID is either missing from the interfaces or there with an empty alias. Both must stop
    // before a command runs, since netsh would otherwise be given an empty name.
    for (bool named_but_empty : {false, true}) {
        Fixture f("");
        if (!named_but_empty) f.adapters->interfaces.clear();
        const std::string expected = fmt::format("no adapter with GUID {} is on this machine", GUID);
        EXPECT_EQ(f.host.set_address(GUID, ip("10.66.0.2"), 24).error().text(), expected);
        EXPECT_EQ(f.host.clear_address(GUID, ip("10.66.0.2")).error().text(), expected);
        EXPECT_EQ(f.host.rank_first(GUID).error(), HostError::no_adapter(GUID));
        // unrank returns nothing, so the empty list of calls below is the only sign that it
        // stopped at the lookup.
        f.host.unrank(GUID);
        EXPECT_THAT(f.runner->calls, IsEmpty());
    }
}

TEST(HostAdapterRemoval, IsRefusedForEveryGuidWithoutTouchingTheMachine) {
    Fixture f;
    // The unlisted GUID gets the same refusal and not "no adapter", so the answer doesn't depend
    // on what is installed.
    for (const std::string& guid : {GUID, std::string("{not-listed}")}) {
        EXPECT_EQ(f.host.remove_adapter(guid).error().text(),
                  fmt::format("refused: removing adapter {} is the signed installer's job in stage 6; Korvitane never "
                              "removes a TAP adapter by driver id",
                              guid));
    }
    EXPECT_THAT(f.runner->calls, IsEmpty());
}

// --- ranking ----------------------------------------------------------------

TEST(HostRanking, RankFirstRunsTheMetricThenBothScriptsAndIgnoresTheScripts) {
    // The apostrophe separates the two ways an alias is passed on: as it is to netsh, doubled
    // inside a PowerShell literal.
    Fixture f("O'Neil LAN");
    // Answers are handed out in order: the netsh metric succeeds, then both scripts fail. Ranking
    // still counts as done, because the metric is the step that decides the result.
    f.runner->answer(succeeded("Ok."));
    f.runner->answer(exited_with_failure("", "Set-NetIPInterface : No matching MSFT_NetIPInterface objects"));
    f.runner->answer(exited_with_failure());  // exit code 3: not in the Bind list
    EXPECT_TRUE(f.host.rank_first(GUID));
    ASSERT_EQ(f.runner->calls.size(), 3u);
    EXPECT_EQ(f.runner->calls[0], netsh({"interface", "ipv4", "set", "interface", "interface=O'Neil LAN", "metric=1"}));
    EXPECT_THAT(f.runner->scripts(),
                ElementsAre(interface_metric_script("O'Neil LAN"), bind_order_script(GUID, "D:\\Data\\bind-order.json")));
}

TEST(HostRanking, AFailedMetricIsTheOnlyReportedFailureAndStopsTheRest) {
    Fixture f;
    // The metric is the first command, so its failure is returned and neither script runs. The
    // bind order isn't touched for an adapter whose metric couldn't be set.
    f.runner->answer(exited_with_failure("The parameter is incorrect."));
    EXPECT_EQ(f.host.rank_first(GUID).error().detail,
              "netsh interface ipv4 set interface interface=Korvitane LAN metric=1 failed: The parameter is incorrect.");
    EXPECT_EQ(f.runner->calls.size(), 1u);
}

TEST(HostRanking, UnrankRestoresMetricAndBindOrderSwallowingEveryFailure) {
    Fixture f;
    // Three failures for three steps. That three calls are recorded shows that a failed step
    // doesn't keep the following ones from running.
    for (int i = 0; i < 3; ++i) f.runner->answer(exited_with_failure("nope"));
    f.host.unrank(GUID);
    ASSERT_EQ(f.runner->calls.size(), 3u);
    // 25 takes the place of the 1 set by rank_first, and the script after it turns the automatic
    // metric back on.
    EXPECT_EQ(f.runner->calls[0], netsh({"interface", "ipv4", "set", "interface", "interface=Korvitane LAN", "metric=25"}));
    EXPECT_THAT(f.runner->scripts(), ElementsAre(automatic_metric_script("Korvitane LAN"),
                                                 bind_order_restore_script("D:\\Data\\bind-order.json")));
}

TEST(HostScripts, MetricScriptsAsGivenWithTheAliasQuoted) {
    // Setting the metric stops at the first error so that the failure shows in the exit code. The
    // script that restores it carries on silently, as it is part of a cleanup.
    EXPECT_EQ(interface_metric_script("O'Neil LAN"),
              "\n$ErrorActionPreference = 'Stop'\n"
              "Set-NetIPInterface -InterfaceAlias 'O''Neil LAN' -AddressFamily IPv4 -AutomaticMetric Disabled "
              "-InterfaceMetric 1\n");
    EXPECT_EQ(automatic_metric_script("LAN"),
              "\n$ErrorActionPreference = 'SilentlyContinue'\n"
              "Set-NetIPInterface -InterfaceAlias 'LAN' -AddressFamily IPv4 -AutomaticMetric Enabled "
              "-InterfaceMetric 25\n");
}

TEST(HostScripts, BindOrderScriptNamesTheEntryBackupAndExitCodes) {
    // The path and the GUID differ from those of the fixture, so the lines below show that both
    // come from the arguments.
    const std::string script = bind_order_script("{AB-12}", "C:\\ProgramData\\Korvitane\\network\\bind-order.json");
    EXPECT_TRUE(script.starts_with("\n$ErrorActionPreference = 'Stop'\n"));
    // In the script's own words: a bind list without the adapter ends with exit code 3, the list
    // is rewritten only if the adapter isn't first already, and fewer than two entries read back
    // end with 4. The comparison with the entry ignores case.
    for (std::string_view line : {
             "$key = 'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage'\n",
             "$backup = 'C:\\ProgramData\\Korvitane\\network\\bind-order.json'\n",
             "$entry = '\\Device\\{AB-12}'\n",
             "-split '\\s+' | Where-Object { $_ -like '\\Device\\*' }",
             "Select-Object -Unique",
             "Get-Content -LiteralPath $backup -Raw | ConvertFrom-Json",
             "New-ItemProperty -Path $key -Name Bind -PropertyType MultiString -Value ([string[]]$saved) -Force",
             "if ($bind -inotcontains $entry) { exit 3 }",
             "if ($bind[0] -ine $entry) {",
             "ConvertTo-Json -InputObject @($bind) -Compress | Set-Content -LiteralPath $backup -Encoding UTF8",
             "if (@(Read-Bind).Count -lt 2) { exit 4 }",
         })
        EXPECT_THAT(script, HasSubstr(std::string(line)));
    // The backup is read back before the list is, so an earlier ranking is undone first.
    EXPECT_LT(script.find("Test-Path -LiteralPath $backup"), script.find("$bind = @(Read-Bind)"));
    // None of the template's slot names may be left once the values are filled in.
    EXPECT_EQ(script.find("GUIDHERE"), std::string::npos);
    EXPECT_EQ(script.find("BACKUPHERE"), std::string::npos);

    // The backup's folder is made and closed to everyone but SYSTEM and
    // Administrators before the list is written there.
    for (std::string_view line : {
             "New-Item -ItemType Directory -Path $folder -Force",
             "$acl.SetAccessRuleProtection($true, $false)",
             "foreach ($sid in 'S-1-5-18', 'S-1-5-32-544')",
             "Set-Acl -LiteralPath $folder -AclObject $acl",
         })
        EXPECT_THAT(script, HasSubstr(std::string(line)));
    // The order matters: if the backup were written first, it would lie for a moment in a folder
    // with its old permissions.
    EXPECT_LT(script.find("Protect-Folder (Split-Path -Parent $backup)"), script.find("Set-Content -LiteralPath $backup"));
    EXPECT_EQ(script.find("ADAPTERENTRYHERE"), std::string::npos);

    const std::string restore = bind_order_restore_script("C:\\Users\\O'Neil\\bind.json");
    // Only adapter entries of a backup go back into the Bind value.
    for (const std::string& text : {script, restore}) {
        // The pattern asks for a full GUID in braces, 8-4-4-4-12 hex digits after "\Device\", and
        // is anchored at both ends. It stands in both scripts, since both can write a backup back.
        EXPECT_THAT(text, HasSubstr("$adapterEntry = '^\\\\Device\\\\\\{[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\\}$'"));
        // The type check comes before the match, because a JSON file can hold numbers or objects
        // as well as strings.
        EXPECT_THAT(text, HasSubstr("Where-Object { $_ -is [string] -and $_ -match $adapterEntry }"));
    }
    // The restore runs as part of unrank, which reports nothing, so it carries on past errors
    // where the ranking script stops.
    EXPECT_TRUE(restore.starts_with("\n$ErrorActionPreference = 'SilentlyContinue'\n"));
    EXPECT_THAT(restore, HasSubstr("$backup = 'C:\\Users\\O''Neil\\bind.json'\n"));
    EXPECT_THAT(restore, HasSubstr("Remove-Item -LiteralPath $backup -Force"));
    EXPECT_THAT(restore, HasSubstr("-PropertyType MultiString -Value ([string[]]$saved) -Force"));
}

TEST(HostScripts, ASlotNameInsideAValueIsNotFilledAgain) {
    // The backup path contains the name of a slot. If the slots were filled one after the other
    // over the whole text, the GUID would land in the middle of the path.
    const std::string script = bind_order_script("{GUID}", "C:\\GUIDHERE\\b.json");
    EXPECT_THAT(script, HasSubstr("$backup = 'C:\\GUIDHERE\\b.json'"));
    EXPECT_THAT(script, HasSubstr("$entry = '\\Device\\{GUID}'"));
}

TEST(HostQuoting, EverySingleQuotePowerShellHonoursIsDoubled) {
    // PowerShell ends a single-quoted string at the typographic quotes U+2018 to U+201B too, so
    // those are doubled with the same character. Double quotes, backticks and dollar signs mean
    // nothing special inside such a string and stay as they are. In the row with the semicolons
    // the doubled quotes keep the whole text inside the literal.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"Korvitane LAN", "Korvitane LAN"},
        {"O'Neil LAN", "O''Neil LAN"},
        {"''", "''''"},
        {"a\u2019b", "a\u2019\u2019b"},
        {"\u2018x\u201a\u201b", "\u2018\u2018x\u201a\u201a\u201b\u201b"},
        {"x'; Remove-NetFirewallRule -All; '", "x''; Remove-NetFirewallRule -All; ''"},
        {"\"double\" `tick` $var", "\"double\" `tick` $var"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(powershell_quote(in), out) << in;
}

// --- subnets ----------------------------------------------------------------

TEST(HostSubnets, CidrLinesParseToTheirNetwork) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"192.168.1.23/24", "192.168.1.0/24"},
        {"  10.1.2.3/8 \t", "10.0.0.0/8"},
        {"10.0.0.5/+24", "10.0.0.0/24"},
        {"10.0.0.5/0", "0.0.0.0/0"},
        {"10.0.0.5/32", "10.0.0.5/32"},
        {"10.0.0.5/033", std::nullopt},
        {"10.0.0.5/33", std::nullopt},
        {"10.0.0.5/", std::nullopt},
        {"10.0.0.5", std::nullopt},
        {"10.0.0.5/+", std::nullopt},
        {"10.0.0.5/++24", std::nullopt},
        {"10.0.0.5/-1", std::nullopt},
        {"10.0.0.5/24x", std::nullopt},
        {"10.0.0.5/4294967296", std::nullopt},
        {"10.0.0/24", std::nullopt},
        {"10.0.0.256/24", std::nullopt},
        {"fe80::1/64", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(parse_cidr(line), expected) << line;
}

TEST(HostSubnets, OtherNetworksReadEachParsableLineInOrderWithItsAdapter) {
    Fixture f;
    // A line is the address with its prefix, a blank, and the alias, which may contain blanks
    // itself, as in "Wi-Fi 2". Lines that don't parse are skipped without losing the ones after
    // them, and the warning on the error output doesn't become a network.
    f.runner->answer(succeeded(
        "10.1.2.3/8 Ethernet\r\n192.168.1.23/24 Wi-Fi 2\r\nnot a subnet\r\n\r\n10.9.9.9/8 Ethernet\r\n10.0.0.5/33 X\r\n",
        "warning"));
    const auto networks = f.host.other_networks("O'Neil LAN");
    const auto at = [](const char* adapter, const char* address, std::uint8_t prefix) {
        return OtherNetwork{adapter, asio::ip::make_address_v4(address), prefix};
    };
    EXPECT_THAT(networks, ElementsAre(at("Ethernet", "10.1.2.3", 8), at("Wi-Fi 2", "192.168.1.23", 24),
                                      at("Ethernet", "10.9.9.9", 8)));
    // The block rules' subnets: each once.
    EXPECT_THAT(subnets_of(networks), ElementsAre("10.0.0.0/8", "192.168.1.0/24"));
    EXPECT_THAT(f.runner->scripts(),
                ElementsAre("Get-NetIPAddress -AddressFamily IPv4 | Where-Object { $_.InterfaceAlias -ne 'O''Neil LAN' "
                            "-and -not ($_.IPAddress -like '169.254.*') -and -not ($_.IPAddress -like '127.*') } | "
                            "ForEach-Object { \"$($_.IPAddress)/$($_.PrefixLength) $($_.InterfaceAlias)\" }"));

    // The output has a line that would parse, but the script failed, so it isn't used and the list
    // is empty.
    f.runner->answer(exited_with_failure("10.1.2.3/8 Ethernet"));
    EXPECT_THAT(f.host.other_networks("LAN"), IsEmpty());
}

// --- block rules ------------------------------------------------------------

class HostBlockRules : public ::testing::Test {
protected:
    // A directory with a name ending in .exe shows that a path must be a file, and not merely
    // exist, to get rules.
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "sub.exe");
        game_ = (dir_ / "war3.exe").string();
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement.
        std::ofstream(game_) << "MZ";
    }
    test::ScratchDir scratch_{"host"};
    // A reference into scratch_, which therefore has to be declared before it and live as long.
    const std::filesystem::path& dir_ = scratch_.path();
    std::string game_;
};

// Windows blocks by program; the ports and the overlay's link are Linux's.
BlockScope of_programs(std::vector<std::string> programs) {
    return BlockScope{.programs = std::move(programs), .ports = {}, .overlay_alias = {}};
}

TEST_F(HostBlockRules, TwoSubnetsAndOneFileGiveFourNamesInOneScript) {
    Fixture f;
    // The missing file and the directory are dropped, which leaves one program. With two subnets
    // and two directions that makes four rules.
    const std::vector<std::string> programs = {(dir_ / "missing.exe").string(), game_, (dir_ / "sub.exe").string()};
    auto names = f.host.block_elsewhere(of_programs(programs), {"192.168.1.0/24", "10.0.0.0/8"}).names;
    EXPECT_THAT(names, ElementsAre("Korvitane Block 192.168.1.0/24 war3.exe", "Korvitane Block 192.168.1.0/24 war3.exe in",
                                   "Korvitane Block 10.0.0.0/8 war3.exe", "Korvitane Block 10.0.0.0/8 war3.exe in"));
    // The four rules go into one script, so PowerShell is started once.
    ASSERT_EQ(f.runner->calls.size(), 1u);
    const std::string first = fmt::format(
        "New-NetFirewallRule -DisplayName 'Korvitane Block 192.168.1.0/24 war3.exe' -Direction Outbound -Action Block "
        "-Program '{}' -RemoteAddress '192.168.1.0/24' -Profile Any -ErrorAction SilentlyContinue | Out-Null",
        game_);
    // The statements follow the order of the returned names: subnet by subnet, outbound before
    // inbound.
    EXPECT_EQ(f.runner->scripts().at(0),
              fmt::format("{}; {}; {}; {}", first,
                          block_rule_command("Korvitane Block 192.168.1.0/24 war3.exe in", true, game_, "192.168.1.0/24"),
                          block_rule_command("Korvitane Block 10.0.0.0/8 war3.exe", false, game_, "10.0.0.0/8"),
                          block_rule_command("Korvitane Block 10.0.0.0/8 war3.exe in", true, game_, "10.0.0.0/8")));
    EXPECT_THAT(f.runner->scripts().at(0), HasSubstr("-Direction Inbound"));
}

TEST_F(HostBlockRules, NamesComeBackEvenWhenPowerShellFailsAndNoFileRunsNothing) {
    Fixture f;
    // The script may have made some of its rules before it failed, so both names are still
    // returned and the caller can have them removed.
    f.runner->answer(exited_with_failure());
    EXPECT_EQ(f.host.block_elsewhere(of_programs({game_}), {"10.0.0.0/8"}).names.size(), 2u);
    EXPECT_EQ(f.runner->calls.size(), 1u);

    Fixture none;
    // One path is a directory and the other names no file here, so no program is left. The next
    // line has a program but no subnet. In both cases no script is run at all.
    EXPECT_THAT(none.host.block_elsewhere(of_programs({(dir_ / "sub.exe").string(), "C:\\Games\\war3.exe"}), {"10.0.0.0/8"}).names, IsEmpty());
    EXPECT_THAT(none.host.block_elsewhere(of_programs({game_}), {}).names, IsEmpty());
    EXPECT_THAT(none.runner->calls, IsEmpty());
}

TEST(HostBlockRuleTexts, NamesAndQuotedCommands) {
    // The inbound name is the outbound one with " in" added. Removal depends on that, since its
    // pattern is the name followed by a wildcard.
    EXPECT_EQ(block_rule_name("192.168.1.0/24", "C:\\Games\\war3.exe", false), "Korvitane Block 192.168.1.0/24 war3.exe");
    EXPECT_EQ(block_rule_name("192.168.1.0/24", "C:\\Games\\war3.exe", true), "Korvitane Block 192.168.1.0/24 war3.exe in");
    // The apostrophe is doubled in the display name and in the program path, as both stand inside
    // single quotes.
    EXPECT_EQ(block_rule_command("Korvitane Block 10.0.0.0/8 O'Brien.exe in", true, "C:\\O'Brien\\O'Brien.exe", "10.0.0.0/8"),
              "New-NetFirewallRule -DisplayName 'Korvitane Block 10.0.0.0/8 O''Brien.exe in' -Direction Inbound "
              "-Action Block -Program 'C:\\O''Brien\\O''Brien.exe' -RemoteAddress '10.0.0.0/8' -Profile Any "
              "-ErrorAction SilentlyContinue | Out-Null");
    // Both kinds of slash count as separators on any platform, so the result doesn't depend on
    // where the test runs. A path ending in a separator has an empty last part.
    const std::pair<std::string_view, std::string_view> components[] = {
        {"C:\\Games\\war3.exe", "war3.exe"}, {"/opt/game/hl.exe", "hl.exe"}, {"C:\\a/b\\c.exe", "c.exe"},
        {"plain.exe", "plain.exe"},          {"C:\\dir\\", ""},
    };
    for (auto [path, last] : components) EXPECT_EQ(last_path_component(path), last) << path;
}

TEST(HostBlockRuleRemoval, OneWildcardStatementPerNameJoinedIntoOneScript) {
    const std::vector<std::string> names = {"Korvitane Block 10.0.0.0/8 war3.exe", "Korvitane Block 10.0.0.0/8 O'Brien.exe"};
    // The star after the name lets one statement take the inbound rule along with the outbound
    // one, since "war3.exe*" also matches "war3.exe in".
    EXPECT_THAT(remove_rules_script(names),
                ElementsAre("Remove-NetFirewallRule -DisplayName 'Korvitane Block 10.0.0.0/8 war3.exe*' -ErrorAction "
                            "SilentlyContinue | Out-Null",
                            "Remove-NetFirewallRule -DisplayName 'Korvitane Block 10.0.0.0/8 O''Brien.exe*' -ErrorAction "
                            "SilentlyContinue | Out-Null"));
    EXPECT_THAT(remove_rules_script({}), IsEmpty());

    Fixture f;
    f.runner->answer(exited_with_failure());
    // A script that failed confirms nothing: every name stays the service's to remove.
    const RuleCheck failed = f.host.remove_block_rules(names);
    ASSERT_EQ(f.runner->calls.size(), 1u);
    EXPECT_EQ(f.runner->scripts().at(0), remove_rule_statement(names[0]) + "; " + remove_rule_statement(names[1]));
    EXPECT_THAT(failed.installed, IsEmpty());
    EXPECT_THAT(failed.errors,
                ElementsAre("Korvitane Block 10.0.0.0/8 war3.exe: the removal of the block rule was not confirmed",
                            "Korvitane Block 10.0.0.0/8 O'Brien.exe: the removal of the block rule was not confirmed"));

    // No names means no script: the count of calls is still 1 from the removal above.
    EXPECT_TRUE(f.host.remove_block_rules({}).installed.empty());
    EXPECT_EQ(f.runner->calls.size(), 1u);

    f.runner->answer(succeeded(""));
    const RuleCheck done = f.host.remove_block_rules(names);
    // After a removal, installed holds the names whose removal was confirmed, in the order they
    // were given.
    EXPECT_EQ(done.installed, names);
    EXPECT_THAT(done.errors, IsEmpty());
}

// An empty name would make the pattern '*', every rule on the machine.
TEST(HostBlockRuleRemoval, NamesWithoutTheBlockPrefixAreNeverPassedOn) {
    Fixture f;
    // The third name starts with "Korvitane" but not with the block rules' prefix, so it is turned
    // away like the foreign one. A refused name gets an error, four here, and no script runs.
    const RuleCheck refused =
        f.host.remove_block_rules({"", "Korvitane", "Korvitane Warcraft III war3.exe in tcp", "Core Networking"});
    EXPECT_THAT(f.runner->calls, IsEmpty());
    EXPECT_THAT(refused.installed, IsEmpty());
    EXPECT_EQ(refused.errors.size(), 4u);
    // A refused name doesn't hold up the others: the script is made from the one that is left.
    f.host.remove_block_rules({"", "Korvitane Block 10.0.0.0/8 a.exe"});
    EXPECT_THAT(f.runner->scripts(), ElementsAre(remove_rule_statement("Korvitane Block 10.0.0.0/8 a.exe")));
}

// --- adapters ---------------------------------------------------------------

TEST(HostAdapters, ListedWithTheirInterfaceOrTheirOwnMac) {
    Fixture f;
    // One adapter has a named interface, one has just the driver's MAC, and one has neither.
    f.adapters->taps = std::vector<TapAdapter>{
        {GUID, "TAP-Windows Adapter V9", tap::device_path(GUID), TAP_MAC},
        {"{OTHER}", "TAP adapter", tap::device_path("{OTHER}"), TAP_MAC},
        {"{BARE}", "TAP adapter", tap::device_path("{BARE}"), std::nullopt},
    };
    auto listed = f.host.list_adapters();
    ASSERT_TRUE(listed);
    // The interface's MAC is taken before the driver's own: the first entry shows IFACE_MAC
    // although its driver reports TAP_MAC. Without an interface the alias is empty and the
    // driver's MAC is used, if there is one.
    EXPECT_THAT(*listed, ElementsAre(HostAdapter{GUID, "TAP-Windows Adapter V9", "Korvitane LAN", std::nullopt, IFACE_MAC,
                                                 std::nullopt},
                                     HostAdapter{"{OTHER}", "TAP adapter", "", std::nullopt, TAP_MAC, std::nullopt},
                                     HostAdapter{"{BARE}", "TAP adapter", "", std::nullopt, std::nullopt, std::nullopt}));
    // The list comes from the adapters object alone, so listing starts no process.
    EXPECT_THAT(f.runner->calls, IsEmpty());
}

TEST(HostAdapters, NoTapAdapterIsAnEmptyListAndOtherFailuresAreResources) {
    Fixture f;
    // Having no TAP adapter is an ordinary state of a machine, so this one error becomes an empty
    // list.
    f.adapters->taps = std::unexpected(TapError::no_adapter());
    EXPECT_THAT(f.host.list_adapters().value(), IsEmpty());

    // Other errors must not look like an empty list. They are passed on as a resources error
    // around the original text.
    f.adapters->taps = std::unexpected(TapError::config(5));
    auto failed = f.host.list_adapters();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), HostError::resources(TapError::config(5).text()));
    EXPECT_THAT(failed.error().text(), ::testing::StartsWith("the resources of this machine could not be read: "));
}

}  // namespace
}  // namespace korvitane::host
