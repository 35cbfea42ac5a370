// The firewall rules on Linux: nftables through libnftables' JSON interface,
// in one table of our own ("inet korvitane") that nothing else of the
// machine's is touched beside. Each nftables rule carries the display name of
// the rule it was made from as its comment, so rules are installed, checked
// and removed by name as netsh does. Linux cannot match a program, so a
// rule matches the game's ports instead; a rule that should admit traffic to
// or from the ports becomes two nftables rules of the same comment.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/network_v4.hpp>
#include <nlohmann/json.hpp>

#include "engine/src/policy.hpp"

namespace korvitane::nft {

inline constexpr std::string_view FAMILY = "inet";
inline constexpr std::string_view TABLE = "korvitane";
inline constexpr std::string_view INPUT_CHAIN = "input";
inline constexpr std::string_view OUTPUT_CHAIN = "output";
// libnftables exits the whole process on a longer comment, so none is passed.
inline constexpr std::size_t COMMENT_LIMIT = 128;

// One nftables rule of our table as the listing shows it.
struct ListedRule {
    std::string chain;
    std::uint64_t handle = 0;
    std::string comment;
    std::optional<RuleAction> verdict;
};

// A base chain of another table.
struct BaseChain {
    std::string family;
    std::string table;
    std::string name;
    std::string hook;
    std::string policy;
};

struct Listing {
    bool exists = false;  // whether the table is there at all
    std::vector<ListedRule> rules;
    // The base chains of every other table that sees IPv4 traffic.
    std::vector<BaseChain> other_chains;
};

// A packet passes only when every base chain on its hook lets it: each of
// these chains on a hook of the rules that drops by default, as a text.
std::vector<std::string> conflicts_of(const std::vector<BaseChain>& chains, const std::vector<FirewallRule>& rules);

// What one named rule becomes: its chain, its verdict and each nftables
// rule's match expressions.
struct RulePlan {
    std::string name;
    std::string_view chain;
    RuleAction verdict = RuleAction::Allow;
    std::vector<nlohmann::json> matches;  // one list of match expressions per nftables rule
};

// The game rule: the room's traffic on the TAP, to and from the game's ports.
RulePlan game_rule_plan(const FirewallRule& rule);
// The block rule: traffic of the given local ports toward the subnet (from
// them outbound, to them inbound), on every link but the TAP.
RulePlan block_rule_plan(std::string name, bool inbound, const asio::ip::network_v4& subnet,
                         const std::vector<PortRange>& local_ports, std::string_view overlay_link);

// Why a name cannot be a comment, or nothing when it can.
std::optional<std::string> comment_refusal(std::string_view name);

// Our table, through a fresh libnftables context per call, so every call
// acts in the calling thread's network namespace. Calls are serialised.
class Table {
public:
    // Every rule in the table; none when there is no table.
    std::expected<std::vector<ListedRule>, std::string> list();
    // The table's rules and the other tables' base chains.
    std::expected<Listing, std::string> listing();
    // Takes out every rule carrying the plan's name, then adds the plan's
    // rules, in one transaction; creates the table and its chains as needed.
    std::expected<void, std::string> replace(const RulePlan& plan);
    // Takes out every rule whose comment the predicate picks; how many went.
    std::expected<std::size_t, std::string> remove_where(const std::function<bool(std::string_view)>& picks);
    // The table goes when its last rule has gone.
    void drop_if_empty();

private:
    std::expected<std::string, std::string> run(const nlohmann::json& commands);
    std::expected<Listing, std::string> read();
    std::mutex lock_;
};

// The firewall backend over the table. Check finds a rule in place when its
// chain holds as many rules of its name as it is made of, with its verdict.
class NftablesFirewall final : public FirewallBackend {
public:
    explicit NftablesFirewall(std::shared_ptr<Table> table) : table_(std::move(table)) {}
    RuleCheck install(const std::vector<FirewallRule>& rules) override;
    RuleCheck check(const std::vector<FirewallRule>& rules) override;
    RuleCheck remove(const std::vector<std::string>& names) override;

private:
    std::shared_ptr<Table> table_;
};

}  // namespace korvitane::nft
