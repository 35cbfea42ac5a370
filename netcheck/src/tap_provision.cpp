#include "netcheck/src/tap_provision.hpp"

#include <fmt/format.h>

#include <asio/ip/address_v4.hpp>

#include "netcheck/src/cli.hpp"

namespace korvitane::netcheck {

namespace {

constexpr std::string_view MEMORY_ADAPTER_TEXT = "memory segment";
constexpr std::string_view MEMORY_INTERFACE_NAME = "memory";
// Used as the peer's address when there is neither a --peer-ip nor an IPv4 --peer.
constexpr Ipv4 RULE_SCOPE_NO_PEER{0, 0, 0, 0};
constexpr unsigned short HOST_PREFIX = 32;

// Requires game_dir to be set, which provision checks before calling. Remote addresses are put in
// the scope only when --local-ip is given, and each is a /32, so it covers just that one host.
std::vector<FirewallRule> game_rules(const TapOptions& o, const GameProfile& profile, const std::string& alias) {
    RuleScope scope;
    scope.interface_alias = alias;
    if (o.local_ip) {
        const Ipv4 peer = o.peer_ip ? *o.peer_ip : o.peer_transport_ipv4().value_or(RULE_SCOPE_NO_PEER);
        scope.remote_addresses = {asio::ip::network_v4(asio::ip::address_v4(*o.local_ip), HOST_PREFIX),
                                  asio::ip::network_v4(asio::ip::address_v4(peer), HOST_PREFIX)};
    }
    return profile.rules(scope, *o.game_dir, {});
}

// A failure is printed but does not end the run, so later steps cannot assume that the address is
// in place.
void apply_address(const TapOptions& o, std::string_view guid, const std::string& alias, Console& console,
                   TapMachine& machine) {
    if (!o.local_ip) return;
    if (auto set = machine.set_address(guid, alias, *o.local_ip, o.prefix); !set) {
        console.err << set.error() << '\n';
    } else {
        console.out << fmt::format("\naddress set to {}/{}\n", ipv4_text(*o.local_ip), o.prefix);
    }
}

}  // namespace

namespace {

// Each step below ends the run with an exit status, or lets it go on.
using Step = std::expected<void, int>;

// Options that only make sense together are refused before anything on the
// machine changes.
Step refuse_lone_options(const TapOptions& o, Console& console) {
    if (o.force && !o.relay) {
        console.err << fmt::format("--force {} needs --relay: without a relay the direct path is the only one\n",
                                   *o.force);
        return std::unexpected(EXIT_USAGE);
    }
    if (o.relay && !(o.relay_cert && o.relay_token)) {
        console.err << RELAY_NEEDS_TEXT << '\n';
        return std::unexpected(EXIT_USAGE);
    }
    return {};
}

// The TAP adapter (none for the memory segment), with this side's MAC and
// the names it goes by.
std::expected<std::optional<TapAdapter>, int> choose_device_adapter(const TapOptions& o, Provisioned& p,
                                                                     Console& console, TapMachine& machine) {
    const auto adapters = machine.list_adapters();
    if (!adapters) {
        console.err << machine.no_adapter_advice(adapters.error()) << '\n';
        return std::unexpected(EXIT_FAILED);
    }
    if (o.memory) {
        p.mac = o.mac.value_or(SEGMENT_DEFAULT_MAC);
        p.adapter_text = MEMORY_ADAPTER_TEXT;
        p.interface_name = MEMORY_INTERFACE_NAME;
        return std::nullopt;
    }
    std::optional<TapAdapter> adapter = choose_adapter(*adapters, o.adapter);
    if (!adapter) {
        console.err << fmt::format("no TAP adapter matched '{}'; run `korvitane-netcheck list` to see them\n",
                                   o.adapter);
        return std::unexpected(EXIT_FAILED);
    }
    const auto interface = machine.windows_interface(adapter->guid);
    if (!interface) {
        console.err << machine.adapter_down_advice(*adapter) << '\n';
        return std::unexpected(EXIT_FAILED);
    }
    p.mac = o.mac.value_or(interface->mac);
    p.adapter_text = adapter->guid;
    p.interface_name = interface->alias;
    return adapter;
}

Step load_identity(Args args, Provisioned& p, Console& console, TapMachine& machine) {
    auto identity = machine.load_identity(args);
    if (!identity) {
        console.err << identity.error() << '\n';
        return std::unexpected(EXIT_FAILED);
    }
    p.identity = std::move(*identity);
    identity::print_notices(p.identity, console);
    return {};
}

void print_plan(const Provisioned& p, Console& console, TapMachine& machine) {
    const TapOptions& o = p.options;
    console.out << fmt::format("adapter        : {}\n", p.adapter_text)
                << fmt::format("windows name   : {}\n", p.interface_name)
                << fmt::format("adapter mac    : {}\n", policy::format_mac(p.mac))
                << fmt::format("peer mac       : {}\n", policy::format_mac(o.peer_mac))
                << fmt::format("this cert      : {}\n", Fingerprint::of_certificate(p.identity.certificate).to_hex())
                << fmt::format("this noise key : {}\n", lower_hex(p.identity.noise_public));

    if (o.local_ip) {
        console.out << "\naddress change this harness would apply (needs an administrator):\n"
                    << machine.address_advice(p.interface_name, *o.local_ip, o.prefix);
    }
}

// The game's rules on this adapter, when both the game and its folder are named.
Step list_game_rules(Provisioned& p, Console& console) {
    const TapOptions& o = p.options;
    if (!o.game || !o.game_dir) return {};
    const auto profile = GameProfile::lookup(*o.game);
    if (!profile) {
        console.err << fmt::format("unknown game '{}'\n", *o.game);
        return std::unexpected(EXIT_USAGE);
    }
    p.rules = game_rules(o, *profile, p.interface_name);
    console.out << fmt::format("\n{} firewall rules for {} on this adapter:\n", p.rules.size(),
                               profile->display_name);
    for (std::size_t i = 0; i < p.rules.size() && i < RULES_LISTED; ++i)
        console.out << fmt::format("  {}\n", p.rules[i].name);
    if (p.rules.size() > RULES_LISTED)
        console.out << fmt::format("  ... and {} more\n", p.rules.size() - RULES_LISTED);
    return {};
}

// The address and the rules; neither failing ends the run.
void apply_changes(const std::optional<TapAdapter>& adapter, const Provisioned& p, Console& console,
                   TapMachine& machine) {
    const TapOptions& o = p.options;
    if (!adapter) {
        console.out << "\nmemory segment: no adapter to provision and no rules to install\n";
    } else {
        apply_address(o, adapter->guid, p.interface_name, console, machine);
    }

    if (!p.rules.empty()) {
        const RuleCheck check = machine.firewall().install(p.rules);
        console.out << fmt::format("firewall policy : {}\n", check.summary());
        if (!check.is_complete())
            console.err << "the rules are incomplete, so the engine will not carry frames until they are in place\n";
    } else if (o.game && o.game_dir) {
        console.out << "\nthe game has no firewall rules: running without the application policy\n";
    } else if (o.game || o.game_dir) {
        console.out << fmt::format("\n{} needs {} as well: running without the application policy\n",
                                   o.game ? "--game" : "--game-dir", o.game ? "--game-dir" : "--game");
    } else {
        console.out << "\nno --game given: running without the application policy\n";
    }
}

Step open_device(const std::optional<TapAdapter>& adapter, Provisioned& p, Console& console, TapMachine& machine) {
    if (!adapter) {
        console.out << "device         : memory segment (rehearsal)\n";
        p.device = machine.open_segment(p.mac);
        return {};
    }
    auto opened = machine.open_tap(adapter->guid, p.mac);
    if (!opened) {
        console.err << fmt::format("cannot open the adapter: {}\n", opened.error().text());
        return std::unexpected(EXIT_FAILED);
    }
    p.device = std::move(*opened);
    return {};
}

Step read_peer_keys(Provisioned& p, Console& console) {
    const TapOptions& o = p.options;
    if (!o.fingerprint || !o.noise_key) {
        console.err << "--fingerprint and --noise-key are required: the path refuses to trust an unnamed certificate\n";
        return std::unexpected(EXIT_USAGE);
    }
    const auto fingerprint = Fingerprint::from_hex(*o.fingerprint);
    const auto noise_key = decode_hex(*o.noise_key);
    if (!fingerprint || !noise_key) {
        console.err << "--fingerprint must be 64 hex characters and --noise-key must be hex\n";
        return std::unexpected(EXIT_USAGE);
    }
    p.peer_fingerprint = *fingerprint;
    p.peer_noise_key = *noise_key;
    return {};
}

}  // namespace

// Tells two failures apart: netsh could not be run at all, or it ran without success, in which
// case its standard output is passed on as the reason.
std::expected<void, std::string> TapMachine::set_address(std::string_view, std::string_view alias,
                                                         const Ipv4& address, std::uint8_t prefix) {
    const auto ran = runner().run(std::string(policy::NETSH), set_address_args(alias, address, prefix));
    if (!ran) return std::unexpected(fmt::format("could not run netsh: {}", ran.error().cause()));
    if (!ran->success) {
        return std::unexpected(fmt::format("could not set the address (an administrator is required): {}",
                                           trim_space(ran->stdout_text)));
    }
    return {};
}

// The runner outlives the machine's use of it; the backend only borrows it.
FirewallBackend& TapMachine::firewall() {
    // Built on first use, because runner() is pure virtual and cannot be called from this class's
    // constructor. The shared pointer aliases an empty owner, so it points at the runner but never
    // deletes it.
    if (!netsh_) netsh_ = std::make_unique<NetshFirewall>(std::shared_ptr<CommandRunner>(std::shared_ptr<void>(), &runner()));
    return *netsh_;
}

std::string netsh_address_text(std::string_view interface_name, const Ipv4& address, std::uint8_t prefix) {
    return fmt::format("  netsh interface ip set address name=\"{}\" static {} {}\n", interface_name,
                       ipv4_text(address), mask_text(prefix));
}

std::string windows_adapter_down_text(const TapAdapter& adapter) {
    return fmt::format("adapter {} ({}) is not up, so Windows does not report an address for it; enable it first",
                       adapter.description, adapter.guid);
}

// The alias stays within one element even when it contains spaces, so it is not quoted here as it
// is in the command provision prints. A prefix of 16 makes the last element 255.255.0.0.
std::vector<std::string> set_address_args(std::string_view interface_name, const Ipv4& address, std::uint8_t prefix) {
    return {"interface", "ip", "set", "address", fmt::format("name={}", interface_name), "static", ipv4_text(address),
            mask_text(prefix)};
}

std::expected<Provisioned, int> provision(Args args, Console& console, TapMachine& machine) {
    Provisioned p;
    p.options = read_tap_options(args);
    const TapOptions& o = p.options;
    if (auto refused = refuse_lone_options(o, console); !refused) return std::unexpected(refused.error());
    auto adapter = choose_device_adapter(o, p, console, machine);
    if (!adapter) return std::unexpected(adapter.error());
    if (auto loaded = load_identity(args, p, console, machine); !loaded) return std::unexpected(loaded.error());
    print_plan(p, console, machine);
    if (auto listed = list_game_rules(p, console); !listed) return std::unexpected(listed.error());

    if (o.dry_run) {
        console.out << "\ndry run: nothing was changed. Remove --dry-run to provision and run the engine.\n";
        return std::unexpected(EXIT_OK);
    }
    apply_changes(*adapter, p, console, machine);
    if (auto opened = open_device(*adapter, p, console, machine); !opened) return std::unexpected(opened.error());
    if (auto keys = read_peer_keys(p, console); !keys) return std::unexpected(keys.error());
    return p;
}

}  // namespace korvitane::netcheck
