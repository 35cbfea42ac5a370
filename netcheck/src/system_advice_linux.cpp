/*
 * Builds the Linux wording of the advice: nft for the firewall, and the ip tool for addresses and
 * TAP devices. Each function only returns text for the caller to print; none of them runs a
 * command or changes the system.
 */
#include "netcheck/src/system_advice.hpp"

#include <fmt/format.h>

#include "netcheck/src/tap_options.hpp"

namespace korvitane::netcheck::advice {

namespace {

// The name the Linux hints suggest for a new TAP device.
constexpr std::string_view SUGGESTED_TAP = "kvtap0";

}  // namespace

// The program path is ignored here, because the suggested nft rule matches on the UDP port alone.
std::string firewall(std::uint16_t port, const std::optional<std::string>&) {
    std::string out;
    out += "\nIf the other machine cannot reach this one, an inbound rule is probably missing:\n";
    out += "a firewall that drops inbound UDP (nftables, or ufw or firewalld on top of it) does so\n";
    out += "silently, and the peer then waits without an error. As root, in the chain that filters\n";
    out += "input (`nft list ruleset` shows it; here table inet filter, chain input):\n";
    out += fmt::format("\n  nft add rule inet filter input udp dport {} accept\n\n", port);
    out += "Put ip saddr <the other machine's address> before udp dport to keep it scoped to that peer.\n";
    return out;
}

std::string set_address(std::string_view interface_name, const Ipv4& address, std::uint8_t prefix) {
    // fmt prints the std::uint8_t prefix as a number, not a character, so 24 on kvtap0 ends the
    // line with `/24 dev kvtap0`.
    return fmt::format("  ip address add {}/{} dev {}\n", ipv4_text(address), prefix, interface_name);
}

std::string adapter_down(const TapAdapter& adapter) {
    // The guid field is used as the interface name in the ip command.
    return fmt::format("adapter {} is down, so it has no address the run can use; bring it up first: ip link set {} up",
                       adapter.guid, adapter.guid);
}

std::string no_adapter(const TapError& error) {
    // The hint to create a device fits only the NoAdapter kind; other errors keep their own text.
    if (error.kind != TapError::Kind::NoAdapter) return error.text();
    return fmt::format(
        "no TAP device found; make one as root for the user who runs the test: ip tuntap add dev {} mode tap "
        "user <user> && ip link set {} up",
        SUGGESTED_TAP, SUGGESTED_TAP);
}

}  // namespace korvitane::netcheck::advice
