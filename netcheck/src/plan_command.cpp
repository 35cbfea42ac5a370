#include "netcheck/src/plan_command.hpp"

#include <string>

#include <fmt/format.h>

#include "engine/src/path/fingerprint.hpp"
#include "netcheck/src/cli.hpp"
#include "netcheck/src/identity.hpp"
#include "networkd/src/plan.hpp"

namespace korvitane::netcheck {

namespace {

enum class Role { Host, Joiner };

// Matches whole words in lower case, so "Host" is refused like any unknown word.
std::optional<Role> read_role(std::string_view word) {
    for (std::string_view host : {"host", "listener"})
        if (word == host) return Role::Host;
    for (std::string_view joiner : {"joiner", "dialer", "prober"})
        if (word == joiner) return Role::Joiner;
    return std::nullopt;
}

std::string option_or(Args args, std::string_view option, std::string_view fallback) {
    return option_value(args, option).value_or(std::string(fallback));
}

std::string_view after_last_colon(std::string_view text) {
    const auto colon = text.rfind(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

}  // namespace

// A failed listing, an empty one and an adapter without a known MAC all give nullopt; the caller
// does not tell them apart.
std::optional<MacAddress> first_tap_mac(AdapterTables& tables) {
    auto adapters = tap::list_adapters(tables.class_key, tables.interfaces);
    if (!adapters || adapters->empty()) return std::nullopt;
    return tap::interface_mac(tables.interfaces, adapters->front().guid);
}

int run_plan(Args args, Console& console, AdapterTables& tables) {
    Role role = Role::Host;
    if (auto word = option_value(args, "--role")) {
        auto read = read_role(*word);
        if (!read) {
            console.err << fmt::format("--role must be host or joiner, got {}\n", *word);
            return EXIT_USAGE;
        }
        role = *read;
    }
    const std::string relay = option_or(args, "--relay", DEFAULT_RELAY);
    const std::string game = option_or(args, "--game", DEFAULT_PLAN_GAME);
    const std::string game_dir = option_or(args, "--game-dir", DEFAULT_PLAN_GAME_DIR);
    const std::string local_ip = option_or(args, "--local-ip", DEFAULT_LOCAL_IP);
    const std::string peer_ip = option_or(args, "--peer-ip", DEFAULT_PEER_IP);

    auto me = identity::from_args(args);
    if (!me) {
        console.err << me.error().text() << "\n";
        return identity::exit_status(me.error());
    }
    identity::print_notices(*me, console);
    const auto mac = first_tap_mac(tables);
    const std::string mac_text = mac ? plan::format_mac(*mac) : std::string(NO_TAP_MAC);
    const std::string fingerprint = Fingerprint::of_certificate(me->certificate).to_hex();
    const std::string noise_key = plan::to_hex(me->noise_public);

    const bool host = role == Role::Host;
    const std::uint64_t own_id = host ? HOST_MEMBER_ID : JOINER_MEMBER_ID;
    const std::uint64_t other_id = host ? JOINER_MEMBER_ID : HOST_MEMBER_ID;
    const std::string_view port = after_last_colon(relay);
    const std::string_view log = host ? "host.log" : "joiner.log";

    std::ostream& out = console.out;
    out << "this machine\n";
    out << fmt::format("  certificate sha256 : {}\n", fingerprint);
    out << fmt::format("  noise public key   : {}\n", noise_key);
    out << fmt::format("  tap adapter mac    : {}\n", mac_text);
    out << fmt::format("  overlay address    : {}\n", local_ip);

    out << "\nrun this here (it needs an administrator for the adapter address and the game rules):\n\n";
    if (host) {
        out << fmt::format("  korvitane-netcheck tap --adapter auto --local-ip {} --prefix 16 --bind 0.0.0.0:{}\n",
                           local_ip, port);
        out << fmt::format("    --register {} --local-id {} --peer-id {}\n", relay, own_id, other_id);
    } else {
        out << fmt::format("  korvitane-netcheck tap --adapter auto --local-ip {} --prefix 16 --peer {}\n", local_ip,
                           relay);
        out << fmt::format("    --local-id {} --peer-id {}\n", own_id, other_id);
    }
    out << "    --fingerprint <the other machine's certificate sha256>\n";
    out << "    --noise-key <the other machine's noise public key>\n";
    out << "    --peer-mac <the other machine's tap adapter mac>\n";
    out << fmt::format("    --game {} --game-dir \"{}\" --log {}\n", game, game_dir, log);

    out << "\nand on the other machine (its own values, and these:\n\n";
    out << fmt::format("  --{} {}\n", host ? "fingerprint" : "allow-fingerprint", fingerprint);
    out << fmt::format("  --{} {}\n", host ? "noise-key" : "allow-noise-key", noise_key);
    out << fmt::format("  --peer-mac {}\n", mac_text);
    out << fmt::format("  overlay address {} and ids {} / {})\n", peer_ip, other_id, own_id);

    out << "\nfor a transport check first (no administrator, no game):\n";
    if (host) {
        out << fmt::format("  korvitane-netcheck listen --bind 0.0.0.0:{} --register {} \\\n", port, relay);
        out << "    --allow-fingerprint <here> --allow-noise-key <here> --seconds 90\n";
    } else {
        out << fmt::format("  korvitane-netcheck probe --peer {} \\\n", relay);
        out << "    --fingerprint <here> --noise-key <here> --seconds 60\n";
    }
    out << "\nthe relay: /opt/korvitane/start-pairing-forwarder.sh on the public machine, ports 51820-51823.\n";
    if (!option_value(args, "--relay"))
        out << fmt::format("\n{} is a documentation address, not a relay: give --relay with the address of the "
                           "relay's public machine.\n",
                           DEFAULT_RELAY);
    return EXIT_OK;
}

int cmd_plan(Args args, Console& console) {
    int status = EXIT_OK;
    with_system_tables([&](AdapterTables& tables) { status = run_plan(args, console, tables); });
    return status;
}

}  // namespace korvitane::netcheck
