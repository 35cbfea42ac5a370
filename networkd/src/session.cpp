#include "networkd/src/session.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "engine/src/base/text.hpp"
#include "engine/src/base/utf8.hpp"
#include "engine/src/l2/tap.hpp"
#include "engine/src/net/cert.hpp"
#include "engine/src/path/fingerprint.hpp"
#include "engine/src/session.hpp"
#include "engine/src/utf8_path.hpp"
#include "networkd/src/platform.hpp"

namespace korvitane::room {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    return fmt::format("{}", fmt::join(parts, separator));
}

// "Some(10.66.0.3)" or "None", as the note about a foreign address words it.
std::string optional_address_debug(const std::optional<asio::ip::address_v4>& address) {
    return address ? fmt::format("Some({})", address->to_string()) : std::string("None");
}

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(utf8_from_path(path)); }

// SystemRoot when it is set and reads as text, else C:\Windows.
std::string system_root() {
    const char* root = std::getenv(SYSTEM_ROOT_VARIABLE.data());
    if (!root) return std::string(DEFAULT_SYSTEM_ROOT);
    return utf8::is_valid(root) ? std::string(root) : std::string(DEFAULT_SYSTEM_ROOT);
}

// The whole room subnet: every member, those who join later and their
// broadcasts, known at prepare so the rules need no rewrite at connect.
RuleScope engine_scope(const plan::RuleScope& scope) {
    return RuleScope{.remote_addresses = {policy::network_of(scope.subnet, scope.prefix_len)},
                     .interface_alias = scope.interface_alias};
}

// The room's route on the TAP would take the traffic of another adapter's
// network that overlaps the room's subnet, and an overlay address another
// adapter holds would answer for both; the plan is refused before anything
// changes.
std::optional<plan::PlanError> overlap_refusal(const plan::PrepareRequest& plan,
                                               std::span<const host::OtherNetwork> networks) {
    const auto adapter_name = [](const host::OtherNetwork& other) {
        return other.adapter.empty() ? std::string("another adapter") : fmt::format("the adapter {}", other.adapter);
    };
    for (const host::OtherNetwork& other : networks) {
        if (other.address != plan.overlay_address) continue;
        return plan::PlanError::must_not_be(
            "overlay_address", fmt::format("{}: {} carries it ({}/{})", plan.overlay_address.to_string(),
                                           adapter_name(other), other.address.to_string(), other.prefix_len));
    }
    for (const host::OtherNetwork& other : networks) {
        // Two networks overlap when they agree on the bits of the shorter prefix.
        const std::uint8_t common = std::min(plan.prefix_len, other.prefix_len);
        if (policy::network_of(plan.subnet, common) != policy::network_of(other.address, common)) continue;
        return plan::PlanError::must_not_be(
            "subnet", fmt::format("{}: it overlaps the network {} of {}",
                                  policy::network_of(plan.subnet, plan.prefix_len).to_string(), other.subnet(),
                                  adapter_name(other)));
    }
    return std::nullopt;
}

// The names of the first list, then those of the second not in it.
std::vector<std::string> merged(std::vector<std::string> first, const std::vector<std::string>& second) {
    for (const std::string& name : second)
        if (std::find(first.begin(), first.end(), name) == first.end()) first.push_back(name);
    return first;
}

// The plan's GUID alone when it names one, else its alias, else the adapter
// called "aaa", else the first.
std::expected<host::HostAdapter, SessionError> choose_adapter(const std::vector<host::HostAdapter>& adapters,
                                                              const plan::AdapterChoice& wish) {
    // A named adapter that is missing is an error even if others exist; falling through would put
    // the room address on an adapter the plan did not ask for.
    if (wish.guid) {
        if (auto found = find_adapter_by_guid(adapters, *wish.guid)) return *found;
        return std::unexpected(SessionError::no_adapter(fmt::format("no adapter with GUID {}", *wish.guid)));
    }
    if (wish.alias) {
        if (auto found = find_adapter_by_alias(adapters, *wish.alias)) return *found;
        return std::unexpected(SessionError::no_adapter(fmt::format("no adapter named {}", *wish.alias)));
    }
    // Reached only when the plan names neither GUID nor alias.
    if (auto found = find_adapter_by_alias(adapters, DEFAULT_ADAPTER_ALIAS)) return *found;
    if (!adapters.empty()) return adapters.front();
    return std::unexpected(SessionError::no_adapter("this machine reports no adapter at all"));
}

}  // namespace

// ---- errors ------------------------------------------------------------------

std::string_view SessionError::code() const {
    switch (kind) {
        case Kind::NotPrepared: return "not_prepared";
        case Kind::AlreadyConnected: return "already_connected";
        case Kind::NoAdapter: return "no_adapter";
        case Kind::UnknownGame: return "unknown_game";
        case Kind::Plan: return "plan";
        case Kind::Resources: return "resources";
        case Kind::Device: return "device";
        case Kind::Engine: return "engine";
        case Kind::Path: return "path";
        case Kind::Thread: return "thread";
    }
    // Answers a kind value that matches no case above.
    return "";
}

std::string SessionError::text() const {
    switch (kind) {
        case Kind::NotPrepared: return "the service has not been prepared for a room yet";
        case Kind::AlreadyConnected: return "a session is already connected; disconnect before connecting again";
        case Kind::NoAdapter: return fmt::format("no adapter matches the plan: {}", detail);
        case Kind::UnknownGame: return fmt::format("the game profile {} is not one this release knows", detail);
        // The plan kind takes its words from the nested plan error; the other kinds that give
        // particulars take them from detail.
        case Kind::Plan: return fmt::format("the plan is not usable: {}", plan.text());
        case Kind::Resources: return fmt::format("the adapter could not be set up: {}", detail);
        case Kind::Device: return fmt::format("the device could not be opened: {}", detail);
        case Kind::Engine: return fmt::format("the engine could not be built: {}", detail);
        case Kind::Path: return fmt::format("the path could not be started: {}", detail);
        case Kind::Thread: return fmt::format("the pump thread could not be started: {}", detail);
    }
    return "";
}

// ---- the session record ------------------------------------------------------

std::vector<std::string> PreparedRoom::rule_names() const {
    std::vector<std::string> names;
    names.reserve(rules.size());
    for (const auto& rule : rules) names.push_back(rule.name);
    return names;
}

// Adds the rules an earlier prepare failed to remove, so the next prepare tries them again.
std::vector<std::string> PreparedRoom::game_rule_names() const {
    std::vector<std::string> names = rule_names();
    names.insert(names.end(), earlier_rules.begin(), earlier_rules.end());
    return names;
}

// Block rules are added for the state record only. They are removed through the host and not the
// firewall, so game_rule_names must stay without them.
std::vector<std::string> PreparedRoom::recorded_rule_names() const {
    std::vector<std::string> names = game_rule_names();
    names.insert(names.end(), block_rules.begin(), block_rules.end());
    return names;
}

// In the result of a removal, installed is read as the names that were dealt with; the rest are
// still there. With names a, b, c and installed a, c, the answer is b.
std::vector<std::string> still_present(const std::vector<std::string>& names, const RuleCheck& removal) {
    std::vector<std::string> left;
    for (const auto& name : names) {
        if (std::find(removal.installed.begin(), removal.installed.end(), name) == removal.installed.end())
            left.push_back(name);
    }
    return left;
}

state::InstalledState PreparedRoom::installed_state(std::vector<std::string> names) const {
    state::InstalledState state;
    state.room_id = plan.room_id;
    state.adapter_guid = adapter.guid;
    state.provisioned_adapter = plan.adapter.provisioned_by_us;
    state.overlay_address = plan.overlay_address;
    state.prefix_len = plan.prefix_len;
    state.rule_names = std::move(names);
    return state;
}

std::shared_ptr<Session> Session::create(SessionSettings settings) {
    return std::make_shared<Session>(std::move(settings));
}

// Fills the settings with the TAP opener and this system's host and firewall; the other overload
// accepts parts supplied by the caller.
std::shared_ptr<Session> Session::create(std::optional<std::filesystem::path> state_path,
                                         std::shared_ptr<CommandRunner> runner) {
    SessionSettings settings;
    settings.state_path = std::move(state_path);
    settings.device_opener = std::make_shared<TapDeviceOpener>();
    auto parts = platform::system_host(std::move(runner));
    settings.host = std::move(parts.host);
    settings.firewall = std::move(parts.firewall);
    return create(std::move(settings));
}

Session::Session(SessionSettings settings) : settings_(std::move(settings)), phase_(IdleRoom{}) {
    // Tests the member, since the parameter has already been moved from. Later code uses all three
    // pointers without a null check.
    expect_invariant(settings_.device_opener && settings_.host && settings_.firewall,
                     "a session has a device opener, a host and a firewall");
}

Session::~Session() {
    std::lock_guard lock(lock_);
    if (auto* connected = std::get_if<ConnectedRoom>(&phase_)) {
        connected->stop->store(true, std::memory_order_relaxed);
        connected->shared->wake_pump();
        if (connected->pump.joinable()) connected->pump.join();
    }
}

// Keeps the first copy of each text in order of arrival, so repeated prepares do not pile up the
// same warning.
void Session::add_notes(const std::vector<std::string>& notes) {
    std::lock_guard lock(notes_lock_);
    for (const auto& note : notes) {
        if (std::find(notes_.begin(), notes_.end(), note) == notes_.end()) notes_.push_back(note);
    }
}

std::vector<std::string> Session::notes() const {
    // A copy is returned under the notes lock alone, so notes can be read while a long prepare
    // holds lock_.
    std::lock_guard lock(notes_lock_);
    return notes_;
}

void Session::record_installed(const PreparedRoom& room) {
    if (!settings_.state_path) return;
    auto written = state::write_state(room.installed_state(room.recorded_rule_names()), *settings_.state_path);
    if (!written) add_notes({fmt::format("what was installed could not be recorded: {}", written.error().text())});
}

status::Phase Session::phase() const {
    std::lock_guard lock(lock_);
    // The variant's alternatives must stay in the order of the status::Phase values, as the index
    // is cast straight to it. The call waits while a prepare holds lock_.
    return static_cast<status::Phase>(phase_.index());
}

// ---- helpers -----------------------------------------------------------------

// The texts are Windows paths, as the block rules name the programs; the
// helper's existence is asked of this machine's file system.
std::vector<std::string> program_paths(const GameProfile& profile, const std::filesystem::path& install_dir) {
    const std::string dir = path_text(install_dir);
    std::vector<std::string> programs;
    programs.reserve(profile.executables.size() + profile.helpers.size());
    for (const auto& exe : profile.executables) programs.push_back(policy::join_windows_path(dir, exe));
    const std::string system_dir = policy::join_windows_path(system_root(), SYSTEM_DIRECTORY);
    for (const auto& helper : profile.helpers) {
        // Taking the error code keeps is_regular_file from throwing; a path that cannot be
        // examined counts as absent.
        std::error_code ignored;
        // Looks with the real path, not the text, which may hold replaced bytes. A helper found in
        // the install directory is named there, and one that is not is named in the system
        // directory. The executables above are not looked up at all.
        const bool beside = std::filesystem::is_regular_file(install_dir / helper, ignored);
        programs.push_back(policy::join_windows_path(beside ? dir : system_dir, helper));
    }
    return programs;
}

std::optional<host::HostAdapter> find_adapter_by_guid(const std::vector<host::HostAdapter>& adapters,
                                                      std::string_view guid) {
    for (const auto& adapter : adapters) {
        if (base::equal_ignoring_ascii_case(adapter.guid, guid)) return adapter;
    }
    return std::nullopt;
}

std::optional<host::HostAdapter> find_adapter_by_alias(const std::vector<host::HostAdapter>& adapters,
                                                       std::string_view alias) {
    for (const auto& adapter : adapters) {
        if (base::equal_ignoring_ascii_case(adapter.alias, alias)) return adapter;
    }
    return std::nullopt;
}

// An adapter without a MAC is reported with an empty string, while a missing address stays an
// empty optional.
status::AdapterReport adapter_report(const host::HostAdapter& adapter) {
    return status::AdapterReport{
        .guid = adapter.guid,
        .description = adapter.description,
        .alias = adapter.alias,
        .mac = adapter.mac ? plan::format_mac(*adapter.mac) : std::string(),
        .address = adapter.address,
        .prefix_len = adapter.prefix_len,
    };
}

// ---- prepare -----------------------------------------------------------------

namespace {

// What a prepare reads before anything on the machine changes.
struct PrepareInputs {
    host::HostAdapter chosen;
    std::string interface_alias;
    session::StaticKeypair keys;
    net::Credentials credentials;
    Fingerprint fingerprint;
    // Listed before the room's address goes on, so the room's own adapter is
    // not among them.
    std::vector<host::OtherNetwork> networks;
    std::vector<FirewallRule> rules;
    std::vector<std::string> programs;
};

std::expected<PrepareInputs, SessionError> read_inputs(host::Host& host, const plan::PrepareRequest& plan,
                                                       const GameProfile& profile) {
    auto adapters = host.list_adapters();
    if (!adapters) return std::unexpected(SessionError::resources(adapters.error().text()));
    auto chosen = choose_adapter(*adapters, plan.adapter);
    if (!chosen) return std::unexpected(chosen.error());
    const std::string interface_alias = chosen->alias;

    auto keys = session::generate_static_keypair();
    if (!keys) return std::unexpected(SessionError::engine(keys.error().text()));
    auto credentials = net::generate_self_signed({std::string(CERTIFICATE_NAME_PREFIX) + plan.room_id});
    if (!credentials) {
        return std::unexpected(
            SessionError::engine(fmt::format("cannot generate the session certificate: {}", credentials.error())));
    }
    const Fingerprint fingerprint = Fingerprint::of_certificate(credentials->certificate);

    std::vector<host::OtherNetwork> networks = host.other_networks(interface_alias);
    if (auto clash = overlap_refusal(plan, networks)) return std::unexpected(SessionError::plan_error(*clash));

    const plan::RuleScope scope = plan::rule_scope(plan, interface_alias, {plan.overlay_address});
    std::vector<std::string> helper_dirs;
    for (const auto& dir : plan.helper_dirs) helper_dirs.push_back(path_text(dir));
    std::vector<FirewallRule> rules = profile.rules(engine_scope(scope), path_text(plan.game_install_dir), helper_dirs);
    std::vector<std::string> programs = program_paths(profile, plan.game_install_dir);
    return PrepareInputs{
        .chosen = std::move(*chosen),
        .interface_alias = interface_alias,
        .keys = std::move(*keys),
        .credentials = std::move(*credentials),
        .fingerprint = fingerprint,
        .networks = std::move(networks),
        .rules = std::move(rules),
        .programs = std::move(programs),
    };
}

// What the previous room's removal left: still ours, still on record.
struct EarlierRules {
    std::vector<std::string> rules;
    std::vector<std::string> blocks;
};

EarlierRules remove_previous_rules(host::Host& host, FirewallBackend& firewall, const PreparedRoom& previous,
                                   std::vector<std::string>& notes) {
    EarlierRules earlier;
    const RuleCheck blocks_removed = host.remove_block_rules(previous.block_rules);
    if (!blocks_removed.errors.empty()) {
        notes.push_back(fmt::format("block rules of the previous room could not all be removed: {}",
                                    join(blocks_removed.errors, NOTE_SEPARATOR)));
        earlier.blocks = still_present(previous.block_rules, blocks_removed);
    }
    const std::vector<std::string> names = previous.game_rule_names();
    const RuleCheck removed = firewall.remove(names);
    if (!removed.errors.empty()) {
        notes.push_back(fmt::format("rules of the previous room could not all be removed: {}",
                                    join(removed.errors, NOTE_SEPARATOR)));
        earlier.rules = still_present(names, removed);
    }
    return earlier;
}

// Puts the room's address on the chosen adapter and ranks it first; the
// adapter as the machine shows it afterwards.
host::HostAdapter address_and_rank(host::Host& host, const host::HostAdapter& chosen, const plan::PrepareRequest& plan,
                                   std::vector<std::string>& notes) {
    const auto set = host.set_address(chosen.guid, plan.overlay_address, plan.prefix_len);
    if (!set) notes.push_back(fmt::format("the overlay address could not be applied: {}", set.error().text()));
    if (auto ranked = host.rank_first(chosen.guid); !ranked) {
        notes.push_back(fmt::format(
            "warning: the overlay adapter could not be ranked above this machine's other adapters: {}",
            ranked.error().text()));
    }

    host::HostAdapter adapter = chosen;
    if (auto fresh = host.list_adapters()) {
        if (auto again = find_adapter_by_guid(*fresh, chosen.guid)) adapter = std::move(*again);
    }
    // A listing that lags behind a change that succeeded still shows the room
    // address; one that was never applied is not shown.
    if (!adapter.address && set) {
        adapter.address = plan.overlay_address;
        adapter.prefix_len = plan.prefix_len;
    }
    if (adapter.address != plan.overlay_address) {
        notes.push_back(fmt::format("the adapter carries {} instead of the room address {}",
                                    optional_address_debug(adapter.address), plan.overlay_address.to_string()));
    }
    return adapter;
}

std::optional<std::string> mac_warning(const host::HostAdapter& adapter, const MacAddress& member_mac) {
    if (!adapter.mac || *adapter.mac == member_mac) return std::nullopt;
    return fmt::format("warning: the room publishes {} for this member while this adapter is {}: peers would "
                       "address frames to an address this machine does not answer to",
                       policy::format_mac(member_mac), policy::format_mac(*adapter.mac));
}

struct RulesAndBlocks {
    // Rules not in place are told by the policy report, once.
    RuleCheck rule_check;
    host::BlockScope block_scope;
    std::vector<std::string> subnets;
    // This room's block rules, then the earlier room's still present.
    std::vector<std::string> block_rules;
};

RulesAndBlocks rules_and_blocks(host::Host& host, FirewallBackend& firewall, const PrepareInputs& inputs,
                                const GameProfile& profile, const std::vector<std::string>& earlier_blocks) {
    RulesAndBlocks installed{.rule_check = firewall.install(inputs.rules),
                             .block_scope = {.programs = inputs.programs,
                                             .ports = profile.ports,
                                             .overlay_alias = inputs.interface_alias},
                             .subnets = host::subnets_of(inputs.networks),
                             .block_rules = {}};
    host::BlockRules blocks = host.block_elsewhere(installed.block_scope, installed.subnets);
    installed.rule_check.notes = std::move(blocks.notes);
    installed.block_rules = merged(std::move(blocks.names), earlier_blocks);
    return installed;
}

std::string blocked_subnets_warning(const std::vector<std::string>& subnets) {
    return fmt::format("warning: the game is blocked on {} physical subnet(s) so the overlay is its only path",
                       subnets.size());
}

status::PrepareReport prepare_report(const plan::PrepareRequest& plan, const host::HostAdapter& adapter,
                                     const PrepareInputs& inputs, const RuleCheck& rule_check,
                                     const std::vector<std::string>& notes) {
    status::PrepareReport report{
        .room_id = plan.room_id,
        .phase = status::Phase::Prepared,
        .adapter = adapter_report(adapter),
        .policy = status::PolicyReport::from_check(rule_check),
        .noise_public_key = plan::to_hex(inputs.keys.public_key),
        .certificate_fingerprint = inputs.fingerprint.to_hex(),
        .subnet = fmt::format("{}/{}", plan.subnet.to_string(), plan.prefix_len),
        .interface_alias = inputs.interface_alias,
        .rules = {},
        .ready_to_connect = notes.empty() && rule_check.takes_effect(),
        .notes = status::bounded_list(notes),
    };
    for (const auto& rule : inputs.rules) report.rules.push_back(rule.name);
    return report;
}

}  // namespace

std::expected<status::PrepareReport, SessionError> Session::prepare(plan::PrepareRequest plan) {
    // The plan, game and MAC checks need no session state, so they run before the lock and a bad
    // plan is refused without waiting for other work.
    if (auto checked = plan::prepare_plan(plan); !checked)
        return std::unexpected(SessionError::plan_error(checked.error()));
    const auto profile = GameProfile::lookup(plan.game_profile_id);
    if (!profile) return std::unexpected(SessionError::unknown_game(plan.game_profile_id));
    const auto member_mac = plan::virtual_mac(plan);
    if (!member_mac) return std::unexpected(SessionError::plan_error(member_mac.error()));

    std::lock_guard lock(lock_);
    return prepare_locked(std::move(plan), *profile, *member_mac);
}

std::expected<status::PrepareReport, SessionError> Session::prepare_locked(plan::PrepareRequest plan,
                                                                           const GameProfile& profile,
                                                                           const MacAddress& member_mac) {
    if (std::holds_alternative<ConnectedRoom>(phase_)) return std::unexpected(SessionError::already_connected());

    // Everything that reads or can still refuse comes first: a refused
    // prepare leaves the machine, the record and the previous room as they were.
    auto inputs = read_inputs(*settings_.host, plan, profile);
    if (!inputs) return std::unexpected(inputs.error());

    // From here on the machine changes.
    std::vector<std::string> local_notes;
    EarlierRules earlier;
    if (const auto* previous = std::get_if<PreparedRoom>(&phase_))
        earlier = remove_previous_rules(*settings_.host, *settings_.firewall, *previous, local_notes);
    host::HostAdapter adapter = address_and_rank(*settings_.host, inputs->chosen, plan, local_notes);
    if (auto warning = mac_warning(adapter, member_mac)) add_notes({*warning});
    RulesAndBlocks installed = rules_and_blocks(*settings_.host, *settings_.firewall, *inputs, profile, earlier.blocks);
    if (!installed.block_rules.empty()) add_notes({blocked_subnets_warning(installed.subnets)});

    status::PrepareReport report = prepare_report(plan, adapter, *inputs, installed.rule_check, local_notes);
    PreparedRoom room{
        .plan = std::move(plan),
        .adapter = std::move(adapter),
        .rule_check = std::move(installed.rule_check),
        .rules = std::move(inputs->rules),
        .earlier_rules = std::move(earlier.rules),
        .block_rules = std::move(installed.block_rules),
        .block_scope = std::move(installed.block_scope),
        .block_subnets = std::move(installed.subnets),
        .noise_private_key = inputs->keys.private_key,
        .noise_public_key = inputs->keys.public_key,
        .credentials = std::move(inputs->credentials),
        .notes = local_notes,
    };
    record_installed(room);
    phase_ = std::move(room);
    add_notes(local_notes);
    return report;
}

// Where block rules match ports, a bind port among the game's would catch
// the room's own traffic: the rules are made again with the port left open.
void Session::spare_own_port_locked(PreparedRoom& room, std::uint16_t port) {
    if (port == 0 || room.block_rules.empty()) return;
    const auto& ports = room.block_scope.ports;
    if (std::none_of(ports.begin(), ports.end(), [&](const PortRange& r) { return port >= r.low && port <= r.high; }))
        return;
    auto& spared = room.block_scope.spared_ports;
    if (std::find(spared.begin(), spared.end(), port) != spared.end()) return;

    const RuleCheck removed = settings_.host->remove_block_rules(room.block_rules);
    if (!removed.errors.empty()) {
        add_notes({fmt::format("block rules could not all be removed to leave the service's port {} open: {}", port,
                               join(removed.errors, NOTE_SEPARATOR))});
    }
    spared.push_back(port);
    host::BlockRules blocks = settings_.host->block_elsewhere(room.block_scope, room.block_subnets);
    room.rule_check.notes = std::move(blocks.notes);
    room.block_rules = merged(std::move(blocks.names), still_present(room.block_rules, removed));
    record_installed(room);
}

}  // namespace korvitane::room
