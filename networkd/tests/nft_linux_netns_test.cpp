// The nftables rules in a namespace of the test's own, read back with the
// nft program, never through the code under test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "engine/tests/support/netns.hpp"
#include "networkd/src/host_linux.hpp"
#include "networkd/src/nft_linux.hpp"

namespace korvitane::nft {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* NFT = "/usr/sbin/nft";
constexpr const char* TAP = "kvnft0";
const asio::ip::network_v4 ROOM = asio::ip::make_network_v4("10.66.0.0/16");

struct Shown {
    std::string chain;
    std::uint64_t handle;
    std::string comment;
    nlohmann::json expr;
};

class NftablesRules : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::netns_unavailable()) GTEST_SKIP() << *why;
        if (::access(NFT, X_OK) != 0) GTEST_SKIP() << "needs " << NFT;
        ns_.emplace("nft");
        ASSERT_TRUE(ns_->error().empty()) << ns_->error();
        auto inside = ns_->enter();
        ASSERT_TRUE(inside.has_value()) << inside.error();
        inside_.emplace(std::move(*inside));
        rules_ = GameProfile::lookup("warcraft_3")
                     ->rules(RuleScope{.remote_addresses = {ROOM}, .interface_alias = TAP}, "C:\\Games\\Warcraft III", {});
        for (const auto& rule : rules_) names_.push_back(rule.name);
    }

    std::expected<CommandOutput, std::string> nft(std::vector<std::string> args) {
        args.insert(args.begin(), NFT);
        return ns_->exec(std::move(args));
    }

    // Our table's rules as nft lists them; nothing when there is no table.
    std::optional<std::vector<Shown>> table() {
        auto out = nft({"-j", "list", "table", "inet", "korvitane"});
        if (!out || !out->success) return std::nullopt;
        std::vector<Shown> shown;
        const nlohmann::json listing = nlohmann::json::parse(out->stdout_text);
        for (const auto& entry : listing.at("nftables")) {
            if (!entry.contains("rule")) continue;
            const auto& rule = entry.at("rule");
            shown.push_back({rule.at("chain"), rule.at("handle"), rule.value("comment", ""), rule.at("expr")});
        }
        return shown;
    }

    std::string ruleset() {
        auto out = nft({"list", "ruleset"});
        return out ? out->stdout_text : out.error();
    }

    std::optional<testing::Netns> ns_;
    std::optional<testing::NetnsEntry> inside_;
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
    NftablesFirewall firewall_{table_};
    std::vector<FirewallRule> rules_;
    std::vector<std::string> names_;
};

TEST_F(NftablesRules, AProfileGoesInByNameIsCheckedAndComesOutWithTheTable) {
    EXPECT_FALSE(table().has_value());
    const RuleCheck missing = firewall_.check(rules_);
    EXPECT_THAT(missing.missing, SizeIs(12));
    EXPECT_THAT(missing.errors, IsEmpty());

    for (int round = 0; round < 2; ++round) {
        const RuleCheck installed = firewall_.install(rules_);
        EXPECT_TRUE(installed.is_complete()) << installed.summary();
        EXPECT_EQ(installed.installed, names_);
    }
    auto shown = table();
    ASSERT_TRUE(shown.has_value());
    // Installing twice left one pair per name: to the game's ports and from them.
    ASSERT_THAT(*shown, SizeIs(24));
    std::multiset<std::string> comments;
    for (const auto& rule : *shown) comments.insert(rule.comment);
    for (const auto& name : names_) EXPECT_EQ(comments.count(name), 2u) << name;

    const Shown& first = shown->front();
    EXPECT_EQ(first.comment, "Korvitane Warcraft III war3.exe in tcp");
    EXPECT_EQ(first.chain, "input");
    const std::string expr = first.expr.dump();
    EXPECT_THAT(expr, HasSubstr(R"({"match":{"left":{"meta":{"key":"iifname"}},"op":"==","right":"kvnft0"}})"));
    EXPECT_THAT(expr, HasSubstr(R"({"prefix":{"addr":"10.66.0.0","len":16}})"));
    EXPECT_THAT(expr, HasSubstr(R"({"payload":{"field":"dport","protocol":"tcp"}})"));
    EXPECT_THAT(expr, HasSubstr(R"({"range":[6112,6125]})"));
    EXPECT_THAT(expr, HasSubstr(R"({"accept":null})"));
    const auto outbound = std::find_if(shown->begin(), shown->end(),
                                       [](const Shown& r) { return r.comment == "Korvitane Warcraft III war3.exe out udp"; });
    ASSERT_NE(outbound, shown->end());
    EXPECT_EQ(outbound->chain, "output");
    EXPECT_THAT(outbound->expr.dump(), HasSubstr(R"("oifname")"));
    EXPECT_THAT(outbound->expr.dump(), HasSubstr(R"({"payload":{"field":"daddr","protocol":"ip"}})"));

    const RuleCheck removed = firewall_.remove(names_);
    EXPECT_EQ(removed.installed, names_);
    EXPECT_THAT(removed.errors, IsEmpty());
    EXPECT_FALSE(table().has_value()) << ruleset();
}

TEST_F(NftablesRules, ARuleTakenOutBehindOurBackIsMissingAndHalfOfItIsTheWrongScope) {
    ASSERT_TRUE(firewall_.install(rules_).is_complete());
    auto shown = table();
    ASSERT_TRUE(shown.has_value());
    std::vector<const Shown*> first, second;
    for (const auto& rule : *shown) {
        if (rule.comment == names_[0]) first.push_back(&rule);
        if (rule.comment == names_[1]) second.push_back(&rule);
    }
    ASSERT_THAT(first, SizeIs(2));
    ASSERT_THAT(second, SizeIs(2));
    for (const Shown* rule : first)
        ASSERT_TRUE(nft({"delete", "rule", "inet", "korvitane", rule->chain, "handle", std::to_string(rule->handle)})
                        .value()
                        .success);
    ASSERT_TRUE(nft({"delete", "rule", "inet", "korvitane", second[0]->chain, "handle",
                     std::to_string(second[0]->handle)})
                    .value()
                    .success);

    const RuleCheck check = firewall_.check(rules_);
    EXPECT_THAT(check.missing, ElementsAre(names_[0]));
    EXPECT_THAT(check.errors,
                ElementsAre(fmt::format("{}: the installed rule does not have the expected scope", names_[1])));
    EXPECT_THAT(check.installed, SizeIs(10));
    EXPECT_TRUE(firewall_.install(rules_).is_complete());
    (void)firewall_.remove(names_);
}

TEST_F(NftablesRules, AForeignTableAndItsRulesOfTheSameNamesAreNeverTouched) {
    ASSERT_TRUE(nft({"add", "table", "inet", "theirs"}).value().success);
    ASSERT_TRUE(nft({"add", "chain", "inet", "theirs", "input", "{ type filter hook input priority 0; policy accept; }"})
                    .value()
                    .success);
    ASSERT_TRUE(nft({"add", "rule", "inet", "theirs", "input", "tcp", "dport", "6112", "accept", "comment",
                     fmt::format("\"{}\"", names_[0])})
                    .value()
                    .success);
    ASSERT_TRUE(nft({"add", "table", "ip", "korvitane"}).value().success);
    const std::string before = ruleset();

    EXPECT_THAT(firewall_.check(rules_).missing, SizeIs(12));
    ASSERT_TRUE(firewall_.install(rules_).is_complete());
    EXPECT_THAT(firewall_.remove(names_).errors, IsEmpty());
    EXPECT_FALSE(table().has_value());
    EXPECT_EQ(ruleset(), before);
}

TEST_F(NftablesRules, NamesThatAreNotOursOrDoNotFitAreRefusedAndTheRestGoesOn) {
    const RuleCheck refused = firewall_.remove({"korvitane lower case", "Other rule"});
    EXPECT_THAT(refused.errors, ElementsAre("korvitane lower case: refusing to remove a rule Korvitane does not own",
                                            "Other rule: refusing to remove a rule Korvitane does not own"));
    EXPECT_THAT(refused.installed, IsEmpty());

    std::vector<FirewallRule> rules = {rules_[0], rules_[1]};
    rules[1].name = "Korvitane " + std::string(COMMENT_LIMIT, 'x');
    const RuleCheck installed = firewall_.install(rules);
    EXPECT_THAT(installed.installed, ElementsAre(rules[0].name));
    EXPECT_THAT(installed.missing, ElementsAre(rules[1].name));
    EXPECT_THAT(installed.errors,
                ElementsAre(fmt::format("{}: the name is longer than the 128 bytes an nftables comment holds",
                                        rules[1].name)));
    // Exactly the limit fits.
    rules[1].name.resize(COMMENT_LIMIT);
    EXPECT_TRUE(firewall_.install(rules).is_complete());
    (void)firewall_.remove({rules[0].name, rules[1].name});
    EXPECT_FALSE(table().has_value());
}

TEST_F(NftablesRules, BlockRulesDropTheGamesPortsOffTheTapAndGoByPrefix) {
    host::LinuxHost host(table_);
    const host::BlockScope scope{
        .programs = {"C:\\Games\\war3.exe", "C:\\Games\\frozen throne.exe"}, .ports = {{6112, 6125}}, .overlay_alias = TAP};
    const auto names = host.block_elsewhere(scope, {"192.168.7.0/24", "not a subnet"}).names;
    EXPECT_THAT(names, ElementsAre("Korvitane Block 192.168.7.0/24 war3.exe", "Korvitane Block 192.168.7.0/24 war3.exe in",
                                   "Korvitane Block 192.168.7.0/24 frozen throne.exe",
                                   "Korvitane Block 192.168.7.0/24 frozen throne.exe in"));
    EXPECT_THAT(host.block_elsewhere({.programs = scope.programs, .ports = {}, .overlay_alias = TAP}, {"192.168.8.0/24"}).names,
                IsEmpty());
    auto shown = table();
    ASSERT_TRUE(shown.has_value());
    ASSERT_THAT(*shown, SizeIs(8));
    const Shown& out = shown->back();
    EXPECT_EQ(out.chain, "output");
    const std::string expr = out.expr.dump();
    EXPECT_THAT(expr, HasSubstr(R"({"match":{"left":{"meta":{"key":"oifname"}},"op":"!=","right":"kvnft0"}})"));
    EXPECT_THAT(expr, HasSubstr(R"({"prefix":{"addr":"192.168.7.0","len":24}})"));
    EXPECT_THAT(expr, HasSubstr(R"({"drop":null})"));
    EXPECT_THAT(*shown, Contains(::testing::Field(&Shown::chain, "input")));

    // The outbound name is a prefix of the inbound one: both go, the other program's stay.
    host.remove_block_rules({"Korvitane Block 192.168.7.0/24 war3.exe", "Korvitane Warcraft III", ""});
    shown = table();
    ASSERT_TRUE(shown.has_value());
    ASSERT_THAT(*shown, SizeIs(4));
    for (const auto& rule : *shown) EXPECT_THAT(rule.comment, HasSubstr("frozen throne.exe"));
    host.remove_block_rules(names);
    EXPECT_FALSE(table().has_value());
}

}  // namespace
}  // namespace korvitane::nft
