// The Windows host: netsh and PowerShell, driven through a CommandRunner so a
// recording runner can stand in; every argument list and script is built
// here. It is portable code, built on both systems, so that its tests run
// everywhere against stand-in programs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "engine/src/command.hpp"
#include "networkd/src/host.hpp"

namespace korvitane::host {

inline constexpr std::string_view NETSH = "netsh";
inline constexpr std::string_view POWERSHELL = "powershell.exe";
inline constexpr std::string_view BLOCK_REMOVAL_UNCONFIRMED = "the removal of the block rule was not confirmed";
inline constexpr std::string_view BIND_KEY = "HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage";
inline constexpr std::string_view DEFAULT_BIND_BACKUP = "C:\\ProgramData\\Korvitane\\network\\bind-order.json";
// The bind-order script ends with these when it cannot rank the adapter.
inline constexpr int BIND_NOT_LISTED_EXIT = 3;
inline constexpr int BIND_LOST_EXIT = 4;

struct HostSettings {
    // Where the bind-order script keeps the list it replaced. The script
    // makes the folder, and gives it to SYSTEM and Administrators alone.
    std::string bind_backup{DEFAULT_BIND_BACKUP};
};

class WindowsHost final : public Host {
public:
    explicit WindowsHost(std::shared_ptr<CommandRunner> runner, HostSettings settings = {},
                         std::shared_ptr<AdapterSource> adapters = system_adapters());

    std::expected<std::vector<HostAdapter>, HostError> list_adapters() override;
    std::expected<void, HostError> set_address(std::string_view guid, asio::ip::address_v4 address,
                                               std::uint8_t prefix_len) override;
    std::expected<void, HostError> clear_address(std::string_view guid, asio::ip::address_v4 address) override;
    std::expected<void, HostError> remove_adapter(std::string_view guid) override;
    std::expected<void, HostError> rank_first(std::string_view guid) override;
    void unrank(std::string_view guid) override;
    std::vector<OtherNetwork> other_networks(std::string_view alias_to_leave_out) override;
    BlockRules block_elsewhere(const BlockScope& scope, const std::vector<std::string>& subnets) override;
    RuleCheck remove_block_rules(const std::vector<std::string>& names) override;

private:
    std::expected<std::string, HostError> alias_of(std::string_view guid);

    std::shared_ptr<CommandRunner> runner_;
    HostSettings settings_;
    std::shared_ptr<AdapterSource> adapters_;
};

std::expected<void, HostError> run_netsh(CommandRunner& runner, const std::vector<std::string>& arguments);
// The output (stdout, a line feed, stderr) of a successful run; nothing when
// PowerShell could not be started or failed.
std::optional<std::string> run_powershell(CommandRunner& runner, const std::string& script);
std::vector<std::string> powershell_args(const std::string& script);

// Fit for a single-quoted PowerShell string. PowerShell also ends such a
// string at the typographic single quotes, so those are doubled as well;
// doubled, each still stands for itself.
std::string powershell_quote(std::string_view text);

std::vector<std::string> set_address_args(std::string_view alias, asio::ip::address_v4 address,
                                          std::uint8_t prefix_len);
std::vector<std::string> clear_address_args(std::string_view alias, asio::ip::address_v4 address);
std::vector<std::string> netsh_metric_args(std::string_view alias, std::uint32_t metric);

std::string interface_metric_script(std::string_view alias);
std::string automatic_metric_script(std::string_view alias);
std::string bind_order_script(std::string_view guid, std::string_view backup);
std::string bind_order_restore_script(std::string_view backup);
std::string other_networks_script(std::string_view alias_to_leave_out);

// "192.168.1.23/24" -> "192.168.1.0/24".
std::optional<std::string> parse_cidr(std::string_view text);
// A line of the other-networks script: "192.168.1.23/24 Ethernet 2".
std::optional<OtherNetwork> parse_network_line(std::string_view line);

std::string block_rule_command(std::string_view name, bool inbound, std::string_view program,
                               std::string_view subnet);

// Removes every rule whose display name begins with the name.
std::string remove_rule_statement(std::string_view name);
std::vector<std::string> remove_rules_script(std::span<const std::string> names);

}  // namespace korvitane::host
