/*
 * Plays the machine for session tests: the host, firewall and device opener answer from values the
 * test has set and record what the session asked of them. Calls that can fail are recorded before
 * the scripted error is looked at, so a failed attempt leaves a trace too. SessionFakes hands the
 * same shared objects to the session's settings, which lets a test change a script or read a
 * record while the session is using it. The free functions at the end build the adapters, networks
 * and plan that these tests share.
 */
#include "networkd/tests/support/session_fakes.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace korvitane::test {

std::expected<std::vector<host::HostAdapter>, host::HostError> FakeHost::list_adapters() {
    calls.push_back("list_adapters");
    // An empty script returns before `listed_` moves, so answers added later still start from the
    // first one.
    if (adapter_answers.empty()) return std::vector<host::HostAdapter>{};
    // With two answers, calls one, two and three read indexes 0, 1 and 1: the count keeps growing
    // while min holds the index at the last answer.
    const std::size_t index = std::min(listed_++, adapter_answers.size() - 1);
    return adapter_answers[index];
}

std::expected<void, host::HostError> FakeHost::set_address(std::string_view guid, asio::ip::address_v4 address,
                                                           std::uint8_t prefix_len) {
    calls.push_back(fmt::format("set_address {}, {}/{}", guid, address.to_string(), prefix_len));
    if (set_address_error) return std::unexpected(*set_address_error);
    return {};
}

std::expected<void, host::HostError> FakeHost::clear_address(std::string_view guid, asio::ip::address_v4 address) {
    calls.push_back(fmt::format("clear_address {}, {}", guid, address.to_string()));
    if (clear_error) return std::unexpected(*clear_error);
    return {};
}

std::expected<void, host::HostError> FakeHost::remove_adapter(std::string_view guid) {
    calls.push_back(fmt::format("remove_adapter {}", guid));
    // Fails whatever the test has set, so a session that tries to remove an adapter gets an error
    // as well as an entry in `calls`.
    return std::unexpected(host::HostError::refused("the service never removes an adapter"));
}

std::expected<void, host::HostError> FakeHost::rank_first(std::string_view guid) {
    calls.push_back(fmt::format("rank_first {}", guid));
    if (rank_error) return std::unexpected(*rank_error);
    return {};
}

void FakeHost::unrank(std::string_view guid) { calls.push_back(fmt::format("unrank {}", guid)); }

std::vector<host::OtherNetwork> FakeHost::other_networks(std::string_view alias_to_leave_out) {
    calls.push_back(fmt::format("other_networks {}", alias_to_leave_out));
    return networks;
}

host::BlockRules FakeHost::block_elsewhere(const host::BlockScope& scope, const std::vector<std::string>& on) {
    const auto& programs = scope.programs;
    // The call text holds only the two counts; the scope is kept whole in `block_scopes`, while
    // the subnets can be read only from the rule names.
    calls.push_back(fmt::format("block_elsewhere {} programs, {} subnets", programs.size(), on.size()));
    block_scopes.push_back(scope);
    host::BlockRules rules;
    // One rule for each pair, grouped by subnet: 2 subnets and 3 programs give 6 names, the first
    // three for the first subnet. If either list is empty there are no rules.
    for (const auto& subnet : on)
        for (const auto& program : programs) rules.names.push_back(fmt::format("Korvitane Block {} {}", subnet, program));
    return rules;
}

RuleCheck FakeHost::remove_block_rules(const std::vector<std::string>& names) {
    calls.push_back(fmt::format("remove_block_rules {}", names.size()));
    RuleCheck removal;
    for (const auto& name : names) {
        if (std::find(stuck_block_rules.begin(), stuck_block_rules.end(), name) != stuck_block_rules.end()) {
            // A stuck name goes only into `errors`, so the caller can tell which rules it still
            // has to deal with.
            removal.errors.push_back(fmt::format("{}: still there", name));
            continue;
        }
        removed_block_rules.push_back(name);
        // In the answer to a removal, `installed` lists the names that were removed. A name that
        // was never created counts as removed too.
        removal.installed.push_back(name);
    }
    return removal;
}

RuleCheck FakeFirewall::install(const std::vector<FirewallRule>& rules) {
    last_install = rules;
    for (const auto& rule : rules) {
        const bool refused = std::find(missing.begin(), missing.end(), rule.name) != missing.end();
        // Installing a name again leaves one entry, so a test can compare `installed` with an
        // exact list.
        if (!refused && std::find(installed.begin(), installed.end(), rule.name) == installed.end())
            installed.push_back(rule.name);
    }
    return check(rules);
}

RuleCheck FakeFirewall::check(const std::vector<FirewallRule>& rules) {
    RuleCheck out;
    for (const auto& rule : rules) {
        const bool present = std::find(installed.begin(), installed.end(), rule.name) != installed.end();
        (present ? out.installed : out.missing).push_back(rule.name);
    }
    // Copied whole whatever rules were asked about, and through install's closing check into its
    // answer as well.
    out.conflicts = conflicts;
    return out;
}

RuleCheck FakeFirewall::remove(const std::vector<std::string>& names) {
    removals.push_back(names);
    RuleCheck out;
    for (const auto& name : names) {
        if (std::find(stuck.begin(), stuck.end(), name) != stuck.end()) {
            out.errors.push_back(fmt::format("{}: still there", name));
            continue;
        }
        // A stuck name has skipped this line, so later checks still find it. Erasing a name that
        // is not there does nothing and is reported as a success.
        std::erase(installed, name);
        out.installed.push_back(name);
    }
    return out;
}

std::expected<std::unique_ptr<Device>, host::HostError> FakeDeviceOpener::open(std::string_view guid,
                                                                               const MacAddress& mac) {
    opened.emplace_back(std::string(guid), mac);
    if (error) return std::unexpected(*error);
    auto device = std::make_unique<MemoryDevice>(mac);
    // Taken before the device is given away, since the test has no other way to reach it. After a
    // failed open `last` still holds the earlier handle.
    last = device->control();
    return std::unique_ptr<Device>(std::move(device));
}

room::SessionSettings SessionFakes::settings(std::optional<std::filesystem::path> state_path) const {
    room::SessionSettings out;
    out.state_path = std::move(state_path);
    out.device_opener = opener;
    out.host = host;
    out.firewall = firewall;
    return out;
}

host::OtherNetwork other_network(std::string adapter, std::string_view cidr) {
    const auto network = asio::ip::make_network_v4(cidr);
    return host::OtherNetwork{std::move(adapter), network.address(), static_cast<std::uint8_t>(network.prefix_length())};
}

host::HostAdapter tap_adapter(std::string guid, std::string alias, std::optional<MacAddress> mac) {
    host::HostAdapter adapter;
    adapter.guid = std::move(guid);
    adapter.description = "TAP-Windows Adapter V9";
    adapter.alias = std::move(alias);
    adapter.mac = mac;
    return adapter;
}

// PREPARE_BODY spells out the same plan in JSON, and list_member_adapter uses its MAC, so a
// changed value here has to be changed there too. Fields not set here keep their defaults.
plan::PrepareRequest prepare_request(std::string room_id) {
    plan::PrepareRequest plan;
    plan.room_id = std::move(room_id);
    plan.overlay_address = asio::ip::make_address_v4("10.66.0.3");
    plan.virtual_mac = "02:4b:00:00:00:03";
    plan.subnet = asio::ip::make_address_v4("10.66.0.0");
    plan.prefix_len = 16;
    plan.mtu = 1400;
    plan.game_profile_id = "warcraft_3";
    plan.game_install_dir = "C:\\Games\\Warcraft III";
    return plan;
}

}  // namespace korvitane::test
