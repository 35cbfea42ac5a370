#include "netcheck/src/list_command.hpp"

#include <memory>

#include <asio/ip/network_v4.hpp>
#include <fmt/format.h>

#include "engine/src/base/utf8.hpp"
#include "engine/src/command.hpp"
#include "netcheck/src/cli.hpp"
#include "networkd/src/run.hpp"
#include "networkd/src/platform.hpp"

namespace korvitane {

namespace tap {

std::expected<std::vector<NetworkAdapter>, TapError> list_all_adapters(AdapterStore& class_key) {
    if (auto opened = class_key.open(); !opened) return std::unexpected(TapError::config(opened.error()));
    std::vector<NetworkAdapter> adapters;
    for (std::uint32_t index = 0; index < UINT32_MAX; ++index) {
        auto units = class_key.subkey_name(index);
        if (!units) break;
        const std::string subkey = utf8::decode_utf16_lossy(*units);
        auto guid = read_registry_string(class_key, subkey, NET_CFG_INSTANCE_ID);
        if (!guid) continue;
        adapters.push_back({std::move(*guid), read_registry_string(class_key, subkey, DRIVER_DESC).value_or("")});
    }
    return adapters;
}

std::optional<MacAddress> interface_mac(InterfaceTable& interfaces, std::string_view guid) {
    auto found = windows_interface(interfaces, guid);
    if (!found) return std::nullopt;
    return found->mac;
}

}  // namespace tap

namespace netcheck {

namespace {

// The room every rule set of the listing is built for.
const std::string SAMPLE_ALIAS = "Korvitane";
// Has to stay a valid IPv4 network in prefix form, because make_network_v4 throws on text it
// cannot parse.
constexpr std::string_view SAMPLE_SUBNET = "10.66.0.0/16";

// The sample room's subnet and adapter, scoped as the service scopes a room's rules.
RuleScope sample_scope() {
    return RuleScope{.remote_addresses = {asio::ip::make_network_v4(SAMPLE_SUBNET)}, .interface_alias = SAMPLE_ALIAS};
}

void print_tap_adapters(std::ostream& out, AdapterTables& tables) {
    out << "== adapters ==\n";
    auto adapters = tap::list_adapters(tables.class_key, tables.interfaces);
    if (!adapters) {
        out << "  " << adapters.error().text() << "\n";
        return;
    }
    for (const TapAdapter& adapter : *adapters) {
        const std::string mac = adapter.mac ? policy::format_mac(*adapter.mac) : "not provisioned";
        out << fmt::format("  {} | {} | mac {} | device {}\n", adapter.guid, adapter.description, mac, adapter.path);
    }
}

void print_network_adapters(std::ostream& out, AdapterTables& tables) {
    out << "\n== network adapters ==\n";
    auto adapters = tap::list_all_adapters(tables.class_key);
    if (!adapters) {
        out << "  " << adapters.error().text() << "\n";
        return;
    }
    for (const NetworkAdapter& adapter : *adapters) {
        // The address comes from the interface table, looked up by the guid found in the registry;
        // an adapter without a match there is still listed, as "no address".
        auto mac = tap::interface_mac(tables.interfaces, adapter.guid);
        out << fmt::format("  {} | {} | {}\n", adapter.description, adapter.guid,
                           mac ? policy::format_mac(*mac) : "no address");
    }
}

void print_profiles(std::ostream& out, const RuleScope& scope) {
    out << "\n== game profiles and the rules they install ==\n";
    for (std::string_view id : LIST_PROFILES) {
        auto profile = GameProfile::lookup(id);
        // An id that no profile answers to is skipped without a message, so the section can be
        // shorter than the list of ids.
        if (!profile) continue;
        // The root and the id are joined as they are, with no separator added between them.
        const std::string dir = fmt::format("{}{}", SAMPLE_INSTALL_ROOT, id);
        // The rules are built only to be counted; nothing here installs them.
        out << profile_line(*profile, profile->rules(scope, dir, {}).size());
    }
}

void print_firewall(std::ostream& out, const RuleScope& scope, FirewallBackend& firewall) {
    out << "\n== firewall (read only) ==\n";
    auto profile = GameProfile::lookup(FIREWALL_PROFILE);
    // A missing profile stops the check here, unlike in the profile section, since there would be
    // nothing to compare.
    expect_invariant(profile.has_value(), "the firewall check's profile is built in");
    const RuleCheck check = firewall.check(profile->rules(scope, FIREWALL_GAME_DIR, {}));
    out << fmt::format("  installed     : {}\n", check.installed.size());
    out << fmt::format("  missing       : {}\n", check.missing.size());
    // At most LISTED_ERRORS errors are printed, and the rest are dropped without a note; the two
    // counts above are complete.
    for (std::size_t i = 0; i < check.errors.size() && i < LISTED_ERRORS; ++i)
        out << fmt::format("  error         : {}\n", check.errors[i]);
    if (!check.missing.empty()) out << fmt::format("  first missing : {}\n", check.missing.front());
}

}  // namespace

std::string profile_line(const GameProfile& profile, std::size_t rule_count) {
    // The name is left-aligned and padded to the column given by the second argument: a width of
    // 12 adds 7 spaces to a 5-letter name. A longer name is not cut but pushes the rest to the
    // right.
    return fmt::format("  {:<{}} {} executables, {} helpers -> {} rules\n", profile.display_name, PROFILE_NAME_COLUMN,
                       profile.executables.size(), profile.helpers.size(), rule_count);
}

void print_list(std::ostream& out, AdapterTables& tables, FirewallBackend& firewall) {
    const RuleScope scope = sample_scope();
    print_tap_adapters(out, tables);
    print_network_adapters(out, tables);
    print_profiles(out, scope);
    print_firewall(out, scope, firewall);
}

int cmd_list(Args, Console& console) {
    // Only the check is asked of the backend: it reads rules back and changes nothing.
    // The same firewall the service uses, so the listing shows what the service would find.
    auto firewall = platform::system_host(console::system_runner()).firewall;
    with_system_tables([&](AdapterTables& tables) { print_list(console.out, tables, *firewall); });
    // Errors met by the sections are part of the printed text and do not change the exit code.
    return EXIT_OK;
}

}  // namespace netcheck

}  // namespace korvitane
