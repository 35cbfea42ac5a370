#include "networkd/src/nft_linux.hpp"

#include <nftables/libnftables.h>

#include <algorithm>

#include <fmt/format.h>

#include "engine/src/base/text.hpp"
#include "engine/src/base/utf8.hpp"
#include "engine/src/command.hpp"

namespace korvitane::nft {

namespace {

using nlohmann::json;

constexpr std::string_view NO_CONTEXT = "libnftables could not make a context";
constexpr std::string_view NO_ANSWER = "nftables gave no reason";
constexpr std::string_view TCP = "tcp";
constexpr std::string_view UDP = "udp";
constexpr std::string_view TRANSPORT_HEADER = "th";
constexpr int CHAIN_PRIORITY = 0;

std::string rule_error(std::string_view name, std::string_view cause) { return fmt::format("{}: {}", name, cause); }

json table_object() { return {{"family", FAMILY}, {"name", TABLE}}; }

// The name serves as the hook too, so a chain must be called after an nftables hook. Policy accept
// lets traffic that no rule matches pass on.
json chain_object(std::string_view name) {
    return {{"family", FAMILY}, {"table", TABLE}, {"name", name}, {"type", "filter"},
            {"hook", name},     {"prio", CHAIN_PRIORITY}, {"policy", "accept"}};
}

json match(std::string_view op, json left, json right) {
    return {{"match", {{"op", op}, {"left", std::move(left)}, {"right", std::move(right)}}}};
}

json meta(std::string_view key) { return {{"meta", {{"key", key}}}}; }
json payload(std::string_view protocol, std::string_view field) {
    return {{"payload", {{"protocol", protocol}, {"field", field}}}};
}

json network_set(const std::vector<asio::ip::network_v4>& networks) {
    json set = json::array();
    for (const auto& network : networks)
        set.push_back({{"prefix", {{"addr", network.network().to_string()}, {"len", network.prefix_length()}}}});
    return {{"set", std::move(set)}};
}

// A range with equal ends becomes a plain number: 80 to 80 gives 80, while 27015 to 27030 gives
// {"range": [27015, 27030]}.
json port_set(const std::vector<PortRange>& ports) {
    json set = json::array();
    for (const PortRange& range : ports) {
        if (range.low == range.high) set.push_back(range.low);
        else set.push_back({{"range", {range.low, range.high}}});
    }
    return {{"set", std::move(set)}};
}

// One rule's matches for each end the ports may be on: traffic to the ports
// and traffic from them. Without ports, the base matches alone.
std::vector<json> with_ports(const json& base, std::string_view protocol, const std::vector<PortRange>& ports) {
    if (ports.empty()) return {base};
    std::vector<json> rules;
    // All matches of one nftables rule must hold together, so "to the port or from it" takes two
    // rules. A plan with ports therefore has two entries in matches, and in_place expects two
    // rules under its name.
    for (std::string_view field : {"dport", "sport"}) {
        // Copied on each pass, so the sport rule does not also carry the dport match.
        json matches = base;
        matches.push_back(match("==", payload(protocol, field), port_set(ports)));
        rules.push_back(std::move(matches));
    }
    return rules;
}

json verdict(RuleAction action) { return {{action == RuleAction::Allow ? "accept" : "drop", nullptr}}; }

std::optional<RuleAction> verdict_of(const json& expressions) {
    // Only the last expression is looked at, since replace appends the verdict after the matches.
    // Without a verdict the result is empty, which in_place never takes as equal to a plan's.
    if (!expressions.is_array() || expressions.empty() || !expressions.back().is_object()) return std::nullopt;
    if (expressions.back().contains("accept")) return RuleAction::Allow;
    if (expressions.back().contains("drop")) return RuleAction::Block;
    return std::nullopt;
}

bool ours(const json& object) {
    // A rule names its table under "table", while a table object has only "name"; the fallback
    // lets one test serve both.
    return object.value("family", "") == FAMILY && object.value("table", object.value("name", "")) == TABLE;
}

std::expected<Listing, std::string> read_listing(const std::string& output) {
    Listing listing;
    try {
        const json parsed = json::parse(output);
        for (const json& entry : parsed.at("nftables")) {
            if (entry.contains("table") && ours(entry.at("table"))) listing.exists = true;
            if (entry.contains("chain")) {
                const json& chain = entry.at("chain");
                const std::string family = chain.value("family", "");
                if (!ours(chain) && chain.contains("hook") && (family == "ip" || family == FAMILY)) {
                    listing.other_chains.push_back(BaseChain{
                        .family = family,
                        .table = chain.value("table", ""),
                        .name = chain.value("name", ""),
                        .hook = chain.value("hook", ""),
                        .policy = chain.value("policy", "accept"),
                    });
                }
            }
            if (!entry.contains("rule")) continue;
            const json& rule = entry.at("rule");
            if (!ours(rule)) continue;
            listing.rules.push_back(ListedRule{
                .chain = rule.value("chain", ""),
                .handle = rule.value("handle", std::uint64_t{0}),
                .comment = rule.value("comment", ""),
                .verdict = verdict_of(rule.value("expr", json::array())),
            });
        }
    } catch (const json::exception& e) {
        return std::unexpected(fmt::format("the nftables listing could not be read: {}", e.what()));
    }
    return listing;
}

// nftables deletes a rule by its handle, not by its comment, so a listing has to come first.
json delete_rule(const ListedRule& rule) {
    return {{"delete",
             {{"rule", {{"family", FAMILY}, {"table", TABLE}, {"chain", rule.chain}, {"handle", rule.handle}}}}}};
}

std::size_t count_named(const std::vector<ListedRule>& rules, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(rules.begin(), rules.end(), [&](const ListedRule& rule) { return rule.comment == name; }));
}

bool in_place(const std::vector<ListedRule>& rules, const RulePlan& plan) {
    // Too few or too many rules under the name both count as not in place: a plan with ports needs
    // exactly two.
    if (count_named(rules, plan.name) != plan.matches.size()) return false;
    // Rules under other names pass untested; those with the plan's name must have its chain and
    // verdict. The match expressions are not compared.
    return std::all_of(rules.begin(), rules.end(), [&](const ListedRule& rule) {
        return rule.comment != plan.name || (rule.chain == plan.chain && rule.verdict == plan.verdict);
    });
}

}  // namespace

// The remote side is the source of inbound and the destination of outbound traffic, so direction
// picks iifname with saddr or oifname with daddr. An empty alias or address list adds no match,
// and the rule then applies to any interface or address.
RulePlan game_rule_plan(const FirewallRule& rule) {
    const bool inbound = rule.direction == RuleDirection::In;
    const std::string_view protocol = rule.protocol == RuleProtocol::Tcp ? TCP : UDP;
    json base = json::array();
    if (!rule.interface_alias.empty())
        base.push_back(match("==", meta(inbound ? "iifname" : "oifname"), rule.interface_alias));
    if (!rule.remote_addresses.empty())
        base.push_back(match("==", payload("ip", inbound ? "saddr" : "daddr"), network_set(rule.remote_addresses)));
    // Always added, because a rule without ports has no other match that ties it to the protocol.
    base.push_back(match("==", meta("l4proto"), protocol));
    return RulePlan{
        .name = rule.name,
        .chain = inbound ? INPUT_CHAIN : OUTPUT_CHAIN,
        .verdict = rule.action,
        .matches = with_ports(base, protocol, rule.ports),
    };
}

// Only the local end tells the game's traffic: any program may talk to a
// remote port that happens to be one of the game's.
RulePlan block_rule_plan(std::string name, bool inbound, const asio::ip::network_v4& subnet,
                         const std::vector<PortRange>& local_ports, std::string_view overlay_link) {
    json matches = json::array();
    matches.push_back(match("!=", meta(inbound ? "iifname" : "oifname"), overlay_link));
    matches.push_back(match("==", payload("ip", inbound ? "saddr" : "daddr"), network_set({subnet})));
    matches.push_back(match("==", meta("l4proto"), json{{"set", {TCP, UDP}}}));
    matches.push_back(match("==", payload(TRANSPORT_HEADER, inbound ? "dport" : "sport"), port_set(local_ports)));
    return RulePlan{
        .name = std::move(name),
        .chain = inbound ? INPUT_CHAIN : OUTPUT_CHAIN,
        .verdict = RuleAction::Block,
        .matches = {std::move(matches)},
    };
}

// The listing prints a comment between double quotes as it is, with no
// escapes: a quote would end it early and a line end or other control
// character would break the line, so a saved ruleset would not load back
// as it was. A backslash is printed and read back as itself.
std::optional<std::string> comment_refusal(std::string_view name) {
    if (name.size() > COMMENT_LIMIT)
        return fmt::format("the name is longer than the {} bytes an nftables comment holds", COMMENT_LIMIT);
    if (!policy::is_comment_text(name) || !utf8::is_valid(name))
        return std::string("the name is not text an nftables comment can hold");
    return std::nullopt;
}

std::vector<std::string> conflicts_of(const std::vector<BaseChain>& chains, const std::vector<FirewallRule>& rules) {
    std::vector<std::string> conflicts;
    for (const BaseChain& chain : chains) {
        if (chain.policy != "drop") continue;
        const bool used = std::any_of(rules.begin(), rules.end(), [&](const FirewallRule& rule) {
            return game_rule_plan(rule).chain == chain.hook;
        });
        if (!used) continue;
        conflicts.push_back(fmt::format(
            "the table {} {} drops by default in its chain {} on the {} hook, so the game's traffic passes only "
            "where that table accepts it too",
            chain.family, chain.table, chain.name, chain.hook));
    }
    return conflicts;
}

// ---- the table ---------------------------------------------------------------

std::expected<std::string, std::string> Table::run(const json& commands) {
    nft_ctx* context = ::nft_ctx_new(NFT_CTX_DEFAULT);
    if (!context) return std::unexpected(std::string(NO_CONTEXT));
    // JSON output also makes libnftables read the commands as JSON.
    ::nft_ctx_output_set_flags(context, NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE);
    ::nft_ctx_buffer_output(context);
    ::nft_ctx_buffer_error(context);
    const std::string text = commands.dump(-1, ' ', false, json::error_handler_t::replace);
    const int rc = ::nft_run_cmd_from_buffer(context, text.c_str());
    const char* output = ::nft_ctx_get_output_buffer(context);
    const char* error = ::nft_ctx_get_error_buffer(context);
    std::expected<std::string, std::string> result = std::string(output ? output : "");
    if (rc != 0) {
        const std::string_view why = base::trim_ascii_space(error ? error : "");
        result = std::unexpected(std::string(why.empty() ? NO_ANSWER : why));
    }
    ::nft_ctx_free(context);
    return result;
}

std::expected<Listing, std::string> Table::read() {
    // Asks for the whole ruleset because listing a table that does not exist is an error, while
    // here it is just not found.
    auto output = run({{"nftables", {{{"list", {{"ruleset", nullptr}}}}}}});
    if (!output) return std::unexpected(output.error());
    return read_listing(*output);
}

std::expected<std::vector<ListedRule>, std::string> Table::list() {
    std::lock_guard lock(lock_);
    auto listing = read();
    if (!listing) return std::unexpected(listing.error());
    return std::move(listing->rules);
}

std::expected<Listing, std::string> Table::listing() {
    std::lock_guard lock(lock_);
    return read();
}

std::expected<void, std::string> Table::replace(const RulePlan& plan) {
    // Held until the batch has run, so no other call on this Table changes the rules between the
    // listing and the deletes by handle.
    std::lock_guard lock(lock_);
    auto listing = read();
    if (!listing) return std::unexpected(listing.error());

    json commands = json::array();
    // Adding a table or chain that already exists is no error in nftables, so the first rule and
    // later ones take the same path.
    commands.push_back({{"add", {{"table", table_object()}}}});
    for (std::string_view chain : {INPUT_CHAIN, OUTPUT_CHAIN}) commands.push_back({{"add", {{"chain", chain_object(chain)}}}});
    // Old rules are picked by name in either chain, so a rule whose direction changed leaves
    // nothing behind.
    for (const ListedRule& rule : listing->rules)
        if (rule.comment == plan.name) commands.push_back(delete_rule(rule));
    for (const json& matches : plan.matches) {
        json expressions = matches;
        expressions.push_back(verdict(plan.verdict));
        commands.push_back({{"add",
                             {{"rule",
                               {{"family", FAMILY},
                                {"table", TABLE},
                                {"chain", plan.chain},
                                {"comment", plan.name},
                                {"expr", std::move(expressions)}}}}}});
    }
    // The deletes and adds go as one nftables transaction: if a command fails, the old rules stay
    // as they were.
    auto done = run({{"nftables", std::move(commands)}});
    if (!done) return std::unexpected(done.error());
    return {};
}

// The predicate sees the comment of each rule in the table, which is empty for a rule without one.
// The result counts nftables rules, not names: removing one name with ports gives 2.
std::expected<std::size_t, std::string> Table::remove_where(const std::function<bool(std::string_view)>& picks) {
    std::lock_guard lock(lock_);
    auto listing = read();
    if (!listing) return std::unexpected(listing.error());
    json commands = json::array();
    for (const ListedRule& rule : listing->rules)
        if (picks(rule.comment)) commands.push_back(delete_rule(rule));
    if (commands.empty()) return 0;
    const std::size_t count = commands.size();
    auto done = run({{"nftables", std::move(commands)}});
    if (!done) return std::unexpected(done.error());
    return count;
}

void Table::drop_if_empty() {
    std::lock_guard lock(lock_);
    auto listing = read();
    // A failed listing leaves the table alone, because it cannot show that the table is empty. The
    // delete is best effort too, as its result is dropped.
    if (!listing || !listing->exists || !listing->rules.empty()) return;
    (void)run({{"nftables", {{{"delete", {{"table", table_object()}}}}}}});
}

// ---- the firewall backend ------------------------------------------------------

RuleCheck NftablesFirewall::check(const std::vector<FirewallRule>& rules) {
    RuleCheck check;
    auto listing = table_->listing();
    for (const FirewallRule& rule : rules) {
        if (!listing) {
            check.errors.push_back(rule_error(rule.name, listing.error()));
        } else if (count_named(listing->rules, rule.name) == 0) {
            check.missing.push_back(rule.name);
        } else if (in_place(listing->rules, game_rule_plan(rule))) {
            check.installed.push_back(rule.name);
        } else {
            check.errors.push_back(rule_error(rule.name, policy::SCOPE_MISMATCH));
        }
    }
    if (listing) check.conflicts = conflicts_of(listing->other_chains, rules);
    return check;
}

RuleCheck NftablesFirewall::install(const std::vector<FirewallRule>& rules) {
    std::vector<std::string> errors;
    // A rule that fails is noted and the loop goes on, so one bad name does not hold back the
    // others.
    for (const FirewallRule& rule : rules) {
        if (auto refusal = comment_refusal(rule.name)) {
            errors.push_back(rule_error(rule.name, *refusal));
        } else if (auto replaced = table_->replace(game_rule_plan(rule)); !replaced) {
            errors.push_back(rule_error(rule.name, replaced.error()));
        }
    }
    // Reads the table again, so installed reports what is really listed. A rule refused above can
    // thus appear in errors and also in missing.
    RuleCheck check = this->check(rules);
    // Errors from installing come first, then those of the check.
    errors.insert(errors.end(), check.errors.begin(), check.errors.end());
    check.errors = std::move(errors);
    // If no rule stands in the table after all this, it is taken away again.
    table_->drop_if_empty();
    return check;
}

RuleCheck NftablesFirewall::remove(const std::vector<std::string>& names) {
    RuleCheck check;
    for (const std::string& name : names) {
        // Names that the policy does not count as owned are reported and never reach the table.
        if (!policy::is_owned_rule_name(name)) {
            check.errors.push_back(rule_error(name, policy::NOT_OWNED));
            continue;
        }
        // The whole comment must equal the name, so a name that only begins the same way is kept.
        auto removed = table_->remove_where([&](std::string_view comment) { return comment == name; });
        if (!removed) {
            check.errors.push_back(rule_error(name, removed.error()));
        } else {
            // A name that matched no rule is gone all the same.
            check.installed.push_back(name);
        }
    }
    // Once, after the loop, so that removing the last rule also takes the table and its chains
    // away.
    table_->drop_if_empty();
    return check;
}

}  // namespace korvitane::nft
