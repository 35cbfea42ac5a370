// The built-in game profiles, the Windows Firewall rules they admit, and the
// install, check and remove of those rules through netsh.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/network_v4.hpp>

#include "engine/src/command.hpp"
#include "engine/src/device.hpp"
#include "engine/src/rule_check.hpp"

namespace korvitane {

namespace policy {

// Every rule this system makes begins with this word; nothing else is ever removed.
inline constexpr std::string_view RULE_PREFIX = "Korvitane";
inline constexpr std::string_view NETSH = "netsh";
inline constexpr std::string_view ANY_PORT = "any";
// The causes every firewall backend words alike.
inline constexpr std::string_view SCOPE_MISMATCH = "the installed rule does not have the expected scope";
inline constexpr std::string_view NOT_OWNED = "refusing to remove a rule Korvitane does not own";

}  // namespace policy

struct PortRange {
    std::uint16_t low = 0;
    std::uint16_t high = 0;
    bool operator==(const PortRange&) const = default;
};

enum class RuleDirection { In, Out };
enum class RuleProtocol { Tcp, Udp };
enum class RuleAction { Allow, Block };

// What the caller adds to every rule of a profile. The remote side is a list
// of networks; a single address is a /32.
struct RuleScope {
    std::vector<asio::ip::network_v4> remote_addresses;
    std::string interface_alias;
};

struct FirewallRule {
    std::string name;
    std::string program;  // a Windows path
    std::string local_ports;
    std::vector<asio::ip::network_v4> remote_addresses;
    std::string interface_alias;  // carried on the rule, not passed to netsh
    RuleDirection direction = RuleDirection::In;
    RuleProtocol protocol = RuleProtocol::Tcp;
    RuleAction action = RuleAction::Allow;
    // The game's ports: netsh leaves them out, a backend that cannot match a
    // program matches them instead.
    std::vector<PortRange> ports;

    bool operator==(const FirewallRule&) const = default;
};

struct GameProfile {
    std::string id;
    std::string display_name;
    std::vector<std::string> executables;  // relative to the install directory
    std::vector<std::string> helpers;      // live in system directories
    std::vector<PortRange> ports;

    // A fresh copy of the built-in profile with exactly this id.
    static std::optional<GameProfile> lookup(std::string_view id);

    // Inbound then outbound, TCP then UDP; within each, the executables from
    // the install directory, then each helper from each helper directory.
    // Each rule admits its program on any port for netsh; the game's ports ride
    // along for the backends that match ports instead.
    //
    // Rule names are "Korvitane <display name> <file name> <in|out> <tcp|udp>".
    // When a file name comes up a second time within one direction and
    // protocol (the same helper in System32 and SysWOW64), that rule's file
    // name part becomes "<file name> (<directory>)", the directory as given
    // without trailing separators, since rules are installed, checked and
    // removed by name alone and would otherwise replace each other.
    std::vector<FirewallRule> rules(const RuleScope& scope, std::string_view install_dir,
                                    std::span<const std::string> helper_dirs) const;

    bool operator==(const GameProfile&) const = default;
};

// The three operations on the machine's firewall. Each goes through every
// rule, never stops at a failure, and reports per rule; a removal lists the
// names that are gone as installed, so that the others can be kept on record.
class FirewallBackend {
public:
    virtual ~FirewallBackend() = default;
    virtual RuleCheck install(const std::vector<FirewallRule>& rules) = 0;
    virtual RuleCheck check(const std::vector<FirewallRule>& rules) = 0;
    virtual RuleCheck remove(const std::vector<std::string>& names) = 0;
};

// The real backend: netsh through a shared runner.
class NetshFirewall final : public FirewallBackend {
public:
    explicit NetshFirewall(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}
    RuleCheck install(const std::vector<FirewallRule>& rules) override;
    RuleCheck check(const std::vector<FirewallRule>& rules) override;
    RuleCheck remove(const std::vector<std::string>& names) override;

private:
    std::shared_ptr<CommandRunner> runner_;
};

namespace policy {

// "02:0a:00:ff:10:01"
std::string format_mac(const MacAddress& mac);

std::string_view direction_word(RuleDirection d);  // "in", "out"
std::string_view protocol_word(RuleProtocol p);    // "TCP", "UDP"
std::string_view action_word(RuleAction a);        // "allow", "block"

// Windows joining: a backslash between directory and file name unless the
// directory is empty, a bare drive ("C:") or already ends with a separator.
std::string join_windows_path(std::string_view dir, std::string_view file);

// The network `address` lies in, its host bits cleared; a prefix above 32 is
// taken as 32.
asio::ip::network_v4 network_of(const asio::ip::address_v4& address, std::uint8_t prefix_len);

std::vector<std::string> add_rule_args(const FirewallRule& rule);
std::vector<std::string> show_rule_args(const FirewallRule& rule);
std::vector<std::string> delete_rule_args(const FirewallRule& rule);
std::vector<std::string> delete_rule_args(std::string_view name);

// At least the 9 bytes of the product word, case-sensitive.
bool is_owned_rule_name(std::string_view name);

// Whether the text may stand in a rule name on every firewall: no double
// quote and no control character. nftables lists a rule's name between
// double quotes as it is, so either would change what a saved listing loads
// back as.
bool is_comment_text(std::string_view text);

// ASCII letters lower-cased, every run of Unicode white space one blank, none
// at either end.
std::string normalise_output(std::string_view text);

RuleCheck install_rules(CommandRunner& runner, const std::vector<FirewallRule>& rules);
RuleCheck check_rules(CommandRunner& runner, const std::vector<FirewallRule>& rules);
RuleCheck remove_rules(CommandRunner& runner, const std::vector<std::string>& names);

}  // namespace policy

}  // namespace korvitane
