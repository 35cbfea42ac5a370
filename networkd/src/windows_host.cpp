#include "networkd/src/windows_host.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/src/base/text.hpp"
#include "engine/src/ipv4_text.hpp"

namespace korvitane::host {

namespace {

constexpr std::string_view ALIAS_SLOT = "ALIASHERE";
constexpr std::string_view GUID_SLOT = "GUIDHERE";
constexpr std::string_view BACKUP_SLOT = "BACKUPHERE";
constexpr std::string_view KEY_SLOT = "KEYHERE";
constexpr std::string_view METRIC_SLOT = "METRICHERE";
// PowerShell ends a single-quoted string at any of these, not only at U+0027.
constexpr std::string_view SINGLE_QUOTES[] = {"'", "\u2018", "\u2019", "\u201a", "\u201b"};

const std::string NETSH_PROGRAM{NETSH};
const std::string POWERSHELL_PROGRAM{POWERSHELL};

constexpr std::string_view INTERFACE_METRIC_TEMPLATE = R"(
$ErrorActionPreference = 'Stop'
Set-NetIPInterface -InterfaceAlias 'ALIASHERE' -AddressFamily IPv4 -AutomaticMetric Disabled -InterfaceMetric METRICHERE
)";

constexpr std::string_view AUTOMATIC_METRIC_TEMPLATE = R"(
$ErrorActionPreference = 'SilentlyContinue'
Set-NetIPInterface -InterfaceAlias 'ALIASHERE' -AddressFamily IPv4 -AutomaticMetric Enabled -InterfaceMetric METRICHERE
)";

// A Bind value once written as one string of blank-separated entries leaves
// Windows without a binding order, so every item is split before use.
// A backup anyone could have planted goes back into the Bind value only as
// adapter entries, "\Device\{GUID}" and nothing else.
constexpr std::string_view ADAPTER_ENTRY_SLOT = "ADAPTERENTRYHERE";
constexpr std::string_view ADAPTER_ENTRY_PATTERN = R"(^\\Device\\\{[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\}$)";

constexpr std::string_view BIND_ORDER_TEMPLATE = R"(
$ErrorActionPreference = 'Stop'
$key = 'KEYHERE'
$backup = 'BACKUPHERE'
$adapterEntry = 'ADAPTERENTRYHERE'
function Protect-Folder($folder) {
    New-Item -ItemType Directory -Path $folder -Force | Out-Null
    $acl = New-Object System.Security.AccessControl.DirectorySecurity
    $acl.SetAccessRuleProtection($true, $false)
    foreach ($sid in 'S-1-5-18', 'S-1-5-32-544') {
        $who = New-Object System.Security.Principal.SecurityIdentifier($sid)
        $acl.AddAccessRule((New-Object System.Security.AccessControl.FileSystemAccessRule($who, 'FullControl', 'ContainerInherit,ObjectInherit', 'None', 'Allow')))
    }
    $acl.SetOwner((New-Object System.Security.Principal.SecurityIdentifier('S-1-5-32-544')))
    Set-Acl -LiteralPath $folder -AclObject $acl
}
function Read-Bind {
    $items = (Get-ItemProperty -Path $key -Name Bind).Bind
    $entries = foreach ($item in $items) { $item -split '\s+' | Where-Object { $_ -like '\Device\*' } }
    return @($entries | Select-Object -Unique)
}
if (Test-Path -LiteralPath $backup) {
    $saved = @(Get-Content -LiteralPath $backup -Raw | ConvertFrom-Json |
        Where-Object { $_ -is [string] -and $_ -match $adapterEntry })
    if ($saved.Count -gt 0) {
        New-ItemProperty -Path $key -Name Bind -PropertyType MultiString -Value ([string[]]$saved) -Force | Out-Null
    }
}
$bind = @(Read-Bind)
$entry = '\Device\GUIDHERE'
if ($bind -inotcontains $entry) { exit 3 }
if ($bind[0] -ine $entry) {
    Protect-Folder (Split-Path -Parent $backup)
    ConvertTo-Json -InputObject @($bind) -Compress | Set-Content -LiteralPath $backup -Encoding UTF8
    $ordered = [string[]](@($entry) + @($bind | Where-Object { $_ -ine $entry }))
    New-ItemProperty -Path $key -Name Bind -PropertyType MultiString -Value $ordered -Force | Out-Null
    if (@(Read-Bind).Count -lt 2) { exit 4 }
}
)";

constexpr std::string_view BIND_RESTORE_TEMPLATE = R"(
$ErrorActionPreference = 'SilentlyContinue'
$key = 'KEYHERE'
$backup = 'BACKUPHERE'
$adapterEntry = 'ADAPTERENTRYHERE'
if (Test-Path -LiteralPath $backup) {
    $saved = @(Get-Content -LiteralPath $backup -Raw | ConvertFrom-Json |
        Where-Object { $_ -is [string] -and $_ -match $adapterEntry })
    if ($saved.Count -gt 0) {
        New-ItemProperty -Path $key -Name Bind -PropertyType MultiString -Value ([string[]]$saved) -Force | Out-Null
    }
    Remove-Item -LiteralPath $backup -Force
}
)";

// The alias comes last: it is the one field that may hold blanks.
constexpr std::string_view OTHER_NETWORKS_TEMPLATE =
    "Get-NetIPAddress -AddressFamily IPv4 | Where-Object { $_.InterfaceAlias -ne 'ALIASHERE' -and "
    "-not ($_.IPAddress -like '169.254.*') -and -not ($_.IPAddress -like '127.*') } | "
    "ForEach-Object { \"$($_.IPAddress)/$($_.PrefixLength) $($_.InterfaceAlias)\" }";

struct Slot {
    std::string_view name;
    std::string_view value;
};

// One pass over the template, so a value that happens to contain a slot's
// name is never filled in again.
std::string fill(std::string_view tmpl, std::initializer_list<Slot> slots) {
    std::string out;
    out.reserve(tmpl.size());
    for (std::size_t i = 0; i < tmpl.size();) {
        bool filled = false;
        for (const Slot& slot : slots) {
            if (tmpl.substr(i).starts_with(slot.name)) {
                out += slot.value;
                i += slot.name.size();
                filled = true;
                break;
            }
        }
        if (!filled) out.push_back(tmpl[i++]);
    }
    return out;
}

bool names_a_file(const std::string& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

}  // namespace

// --- running the programs ---------------------------------------------------

std::expected<void, HostError> run_netsh(CommandRunner& runner, const std::vector<std::string>& arguments) {
    auto output = runner.run(NETSH_PROGRAM, arguments);
    if (!output) return std::unexpected(HostError::command("netsh could not be started: " + output.error().cause()));
    if (output->success) return {};
    std::string both = output->stdout_text + "\n" + output->stderr_text;
    return std::unexpected(
        HostError::command(
            fmt::format("netsh {} failed: {}", fmt::join(arguments, " "), base::trim_ascii_space(both))));
}

std::vector<std::string> powershell_args(const std::string& script) {
    return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
}

std::optional<std::string> run_powershell(CommandRunner& runner, const std::string& script) {
    auto output = runner.run(POWERSHELL_PROGRAM, powershell_args(script));
    if (!output || !output->success) return std::nullopt;
    return output->stdout_text + "\n" + output->stderr_text;
}

// --- texts ------------------------------------------------------------------

std::string powershell_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t taken = 0;
        for (std::string_view quote : SINGLE_QUOTES) {
            if (text.substr(i).starts_with(quote)) {
                out += quote;
                out += quote;
                taken = quote.size();
                break;
            }
        }
        if (taken == 0) {
            out.push_back(text[i]);
            taken = 1;
        }
        i += taken;
    }
    return out;
}

std::vector<std::string> set_address_args(std::string_view alias, asio::ip::address_v4 address,
                                          std::uint8_t prefix_len) {
    return {"interface",
            "ipv4",
            "set",
            "address",
            fmt::format("name={}", alias),
            "source=static",
            fmt::format("address={}", address.to_string()),
            fmt::format("mask={}", prefix_mask(prefix_len))};
}

std::vector<std::string> clear_address_args(std::string_view alias, asio::ip::address_v4 address) {
    return {"interface", "ipv4", "delete", "address", fmt::format("name={}", alias),
            fmt::format("address={}", address.to_string())};
}

std::vector<std::string> netsh_metric_args(std::string_view alias, std::uint32_t metric) {
    return {"interface", "ipv4", "set", "interface", fmt::format("interface={}", alias),
            fmt::format("metric={}", metric)};
}

std::string interface_metric_script(std::string_view alias) {
    std::string metric = std::to_string(RANKED_METRIC);
    return fill(INTERFACE_METRIC_TEMPLATE, {{ALIAS_SLOT, powershell_quote(alias)}, {METRIC_SLOT, metric}});
}

std::string automatic_metric_script(std::string_view alias) {
    std::string metric = std::to_string(UNRANKED_METRIC);
    return fill(AUTOMATIC_METRIC_TEMPLATE, {{ALIAS_SLOT, powershell_quote(alias)}, {METRIC_SLOT, metric}});
}

// The GUID comes from the adapter listing and never holds a quote; it is
// quoted all the same, since it lands inside a single-quoted string.
std::string bind_order_script(std::string_view guid, std::string_view backup) {
    std::string quoted_guid = powershell_quote(guid);
    std::string quoted_backup = powershell_quote(backup);
    return fill(BIND_ORDER_TEMPLATE, {{KEY_SLOT, BIND_KEY},
                                      {GUID_SLOT, quoted_guid},
                                      {BACKUP_SLOT, quoted_backup},
                                      {ADAPTER_ENTRY_SLOT, ADAPTER_ENTRY_PATTERN}});
}

std::string bind_order_restore_script(std::string_view backup) {
    std::string quoted_backup = powershell_quote(backup);
    return fill(BIND_RESTORE_TEMPLATE,
                {{KEY_SLOT, BIND_KEY}, {BACKUP_SLOT, quoted_backup}, {ADAPTER_ENTRY_SLOT, ADAPTER_ENTRY_PATTERN}});
}

std::string other_networks_script(std::string_view alias_to_leave_out) {
    return fill(OTHER_NETWORKS_TEMPLATE, {{ALIAS_SLOT, powershell_quote(alias_to_leave_out)}});
}

namespace {

struct AddressAndPrefix {
    asio::ip::address_v4 address;
    std::uint8_t prefix_len = 0;
};

std::optional<AddressAndPrefix> parse_address_prefix(std::string_view text) {
    text = base::trim_ascii_space(text);
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto address = parse_ipv4_text(text.substr(0, slash));
    if (!address) return std::nullopt;
    std::string_view digits = text.substr(slash + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t prefix = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        prefix = prefix * 10 + static_cast<std::uint64_t>(c - '0');
        if (prefix > 0xffffffffu) return std::nullopt;
    }
    if (prefix > IPV4_BITS) return std::nullopt;
    return AddressAndPrefix{*address, static_cast<std::uint8_t>(prefix)};
}

}  // namespace

std::optional<std::string> parse_cidr(std::string_view text) {
    auto parsed = parse_address_prefix(text);
    if (!parsed) return std::nullopt;
    return OtherNetwork{.adapter = {}, .address = parsed->address, .prefix_len = parsed->prefix_len}.subnet();
}

std::optional<OtherNetwork> parse_network_line(std::string_view line) {
    line = base::trim_ascii_space(line);
    const auto blank = line.find(' ');
    auto parsed = parse_address_prefix(line.substr(0, blank));
    if (!parsed) return std::nullopt;
    const std::string_view adapter = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
    return OtherNetwork{std::string(adapter), parsed->address, parsed->prefix_len};
}

std::string block_rule_command(std::string_view name, bool inbound, std::string_view program,
                               std::string_view subnet) {
    return fmt::format(
        "New-NetFirewallRule -DisplayName '{}' -Direction {} -Action Block -Program '{}' -RemoteAddress '{}' "
        "-Profile Any -ErrorAction SilentlyContinue | Out-Null",
        powershell_quote(name), inbound ? "Inbound" : "Outbound", powershell_quote(program), powershell_quote(subnet));
}

std::string remove_rule_statement(std::string_view name) {
    return fmt::format("Remove-NetFirewallRule -DisplayName '{}*' -ErrorAction SilentlyContinue | Out-Null",
                       powershell_quote(name));
}

std::vector<std::string> remove_rules_script(std::span<const std::string> names) {
    std::vector<std::string> statements;
    statements.reserve(names.size());
    for (const std::string& name : names) statements.push_back(remove_rule_statement(name));
    return statements;
}

// --- the Windows host -------------------------------------------------------

WindowsHost::WindowsHost(std::shared_ptr<CommandRunner> runner, HostSettings settings,
                         std::shared_ptr<AdapterSource> adapters)
    : runner_(std::move(runner)), settings_(std::move(settings)), adapters_(std::move(adapters)) {}

std::expected<std::string, HostError> WindowsHost::alias_of(std::string_view guid) {
    auto interface = adapters_->windows_interface(guid);
    if (!interface || interface->alias.empty()) return std::unexpected(HostError::no_adapter(std::string(guid)));
    return interface->alias;
}

std::expected<std::vector<HostAdapter>, HostError> WindowsHost::list_adapters() { return host_adapters(*adapters_); }

std::expected<void, HostError> WindowsHost::set_address(std::string_view guid, asio::ip::address_v4 address,
                                                        std::uint8_t prefix_len) {
    auto alias = alias_of(guid);
    if (!alias) return std::unexpected(alias.error());
    return run_netsh(*runner_, set_address_args(*alias, address, prefix_len));
}

std::expected<void, HostError> WindowsHost::clear_address(std::string_view guid, asio::ip::address_v4 address) {
    auto alias = alias_of(guid);
    if (!alias) return std::unexpected(alias.error());
    return run_netsh(*runner_, clear_address_args(*alias, address));
}

std::expected<void, HostError> WindowsHost::remove_adapter(std::string_view guid) {
    return std::unexpected(remove_adapter_refused(guid));
}

// Only the netsh metric counts: the PowerShell steps refine the ranking
// where the platform lets them and are ignored whatever their exit code.
std::expected<void, HostError> WindowsHost::rank_first(std::string_view guid) {
    auto alias = alias_of(guid);
    if (!alias) return std::unexpected(alias.error());
    if (auto ranked = run_netsh(*runner_, netsh_metric_args(*alias, RANKED_METRIC)); !ranked) return ranked;
    (void)run_powershell(*runner_, interface_metric_script(*alias));
    (void)run_powershell(*runner_, bind_order_script(guid, settings_.bind_backup));
    return {};
}

void WindowsHost::unrank(std::string_view guid) {
    auto alias = alias_of(guid);
    if (!alias) return;
    (void)run_netsh(*runner_, netsh_metric_args(*alias, UNRANKED_METRIC));
    (void)run_powershell(*runner_, automatic_metric_script(*alias));
    (void)run_powershell(*runner_, bind_order_restore_script(settings_.bind_backup));
}

std::vector<OtherNetwork> WindowsHost::other_networks(std::string_view alias_to_leave_out) {
    auto output = run_powershell(*runner_, other_networks_script(alias_to_leave_out));
    std::vector<OtherNetwork> networks;
    if (!output) return networks;
    std::string_view rest = *output;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto network = parse_network_line(line)) networks.push_back(std::move(*network));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return networks;
}

// The rules match the game's programs, so the service's own sockets are
// never caught and nothing is left open.
BlockRules WindowsHost::block_elsewhere(const BlockScope& scope, const std::vector<std::string>& subnets) {
    std::vector<std::string> files;
    for (const std::string& program : scope.programs)
        if (names_a_file(program)) files.push_back(program);

    std::vector<std::string> names;
    std::vector<std::string> commands;
    for (const std::string& subnet : subnets) {
        for (const std::string& program : files) {
            for (bool inbound : {false, true}) {
                names.push_back(block_rule_name(subnet, program, inbound));
                commands.push_back(block_rule_command(names.back(), inbound, program, subnet));
            }
        }
    }
    if (!commands.empty()) (void)run_powershell(*runner_, fmt::format("{}", fmt::join(commands, "; ")));
    return BlockRules{.names = std::move(names), .notes = {}};
}

// Each statement removes every rule whose name begins with the given one, so
// a name without the block prefix (an empty one would match every rule on
// the machine) is never passed on. A rule that is not there does not fail
// the script; a script that fails or cannot start confirms nothing.
RuleCheck WindowsHost::remove_block_rules(const std::vector<std::string>& names) {
    RuleCheck removal = refuse_foreign_block_rules(names);
    if (removal.installed.empty()) return removal;
    if (!run_powershell(*runner_, fmt::format("{}", fmt::join(remove_rules_script(removal.installed), "; ")))) {
        for (const std::string& name : removal.installed)
            removal.errors.push_back(fmt::format("{}: {}", name, BLOCK_REMOVAL_UNCONFIRMED));
        removal.installed.clear();
    }
    return removal;
}

}  // namespace korvitane::host
