// The nftables rules in a namespace of the test's own, read back with the
// nft program, never through the code under test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>

#include "engine/tests/support/netns.hpp"
#include "networkd/src/host_linux.hpp"
#include "networkd/src/nft_linux.hpp"
#include "networkd/tests/support/scratch_dir.hpp"

namespace korvitane::nft {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// The access check in SetUp and each run in nft() use this one path, so a test that gets past
// SetUp runs the program that was checked.
constexpr const char* NFT = "/usr/sbin/nft";
// The rules compare interface names as text (iifname and oifname), so no device of this name has
// to exist for them to load.
constexpr const char* TAP = "kvnft0";
const asio::ip::network_v4 ROOM = asio::ip::make_network_v4("10.66.0.0/16");

// One rule as nft's JSON listing gives it. The comment holds the rule's name, and two of these can
// carry the same name, since an installed game rule is a pair.
struct Shown {
    std::string chain;
    // The number the kernel gave the rule; nft deletes a single rule by chain and handle, not by
    // comment.
    std::uint64_t handle;
    std::string comment;
    nlohmann::json expr;
};

// Two routes lead to the same namespace: nft() runs the program through ns_, while firewall_ works
// from the test's own thread, which inside_ has moved there. Members are destroyed in reverse
// order, so firewall_ and table_ go first, then inside_, and ns_ after them.
class NftablesRules : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body does not run, so a machine without
        // namespaces or without nft reports a skip and not a failure.
        if (auto why = testing::netns_unavailable()) GTEST_SKIP() << *why;
        if (::access(NFT, X_OK) != 0) GTEST_SKIP() << "needs " << NFT;
        ns_.emplace("nft");
        ASSERT_TRUE(ns_->error().empty()) << ns_->error();
        auto inside = ns_->enter();
        // This has to be fatal: without the move into the namespace, firewall_ would work on the
        // rules of whatever namespace the test was started in.
        ASSERT_TRUE(inside.has_value()) << inside.error();
        inside_.emplace(std::move(*inside));
        rules_ = GameProfile::lookup("warcraft_3")
                     ->rules(RuleScope{.remote_addresses = {ROOM}, .interface_alias = TAP}, "C:\\Games\\Warcraft III", {});
        // Kept in the order of rules_, because the tests compare the firewall's reported names
        // with this list element by element.
        for (const auto& rule : rules_) names_.push_back(rule.name);
    }

    // A run can go wrong at two levels, the expected itself and the success flag of the output, so
    // callers look at both.
    std::expected<CommandOutput, std::string> nft(std::vector<std::string> args) {
        args.insert(args.begin(), NFT);
        return ns_->exec(std::move(args));
    }

    // Our table's rules as nft lists them; nothing when there is no table.
    std::optional<std::vector<Shown>> table() {
        // The family is part of a table's identity in nftables: this reads inet korvitane, and a
        // table ip korvitane would not show up here.
        auto out = nft({"-j", "list", "table", "inet", "korvitane"});
        // An existing table without rules gives an empty vector instead, so the tests can tell an
        // emptied table from one that was taken away.
        if (!out || !out->success) return std::nullopt;
        std::vector<Shown> shown;
        const nlohmann::json listing = nlohmann::json::parse(out->stdout_text);
        // The array mixes kinds of object, among them the table and its chains, each under its own
        // key; those without a "rule" key are passed over.
        for (const auto& entry : listing.at("nftables")) {
            if (!entry.contains("rule")) continue;
            const auto& rule = entry.at("rule");
            // A rule without a comment has no such key, so it gets an empty text here. The other
            // three are required, and a listing that lacks one throws and fails the test.
            shown.push_back({rule.at("chain"), rule.at("handle"), rule.value("comment", ""), rule.at("expr")});
        }
        return shown;
    }

    // Covers the tables of all families, as text. When nft could not be run the error takes the
    // place of the listing, so a failure message still says something.
    std::string ruleset() {
        auto out = nft({"list", "ruleset"});
        return out ? out->stdout_text : out.error();
    }

    test::ScratchDir scratch_{"nft"};
    std::optional<testing::Netns> ns_;
    std::optional<testing::NetnsEntry> inside_;
    // Shared, since a test may hand the same Table to a LinuxHost as well. It is declared before
    // firewall_, which is initialised from it.
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
    NftablesFirewall firewall_{table_};
    std::vector<FirewallRule> rules_;
    std::vector<std::string> names_;
};

// Goes through the whole life of a profile: no table, installed, installed again, inspected
// through nft, removed. The table exists only while there are rules in it.
TEST_F(NftablesRules, AProfileGoesInByNameIsCheckedAndComesOutWithTheTable) {
    EXPECT_FALSE(table().has_value());
    // Checking before anything is installed reports the 12 names as missing and no error: an
    // absent table is an ordinary state.
    const RuleCheck missing = firewall_.check(rules_);
    EXPECT_THAT(missing.missing, SizeIs(12));
    EXPECT_THAT(missing.errors, IsEmpty());

    // The second round must report the same complete result as the first and replace the rules
    // instead of adding to them.
    for (int round = 0; round < 2; ++round) {
        const RuleCheck installed = firewall_.install(rules_);
        EXPECT_TRUE(installed.is_complete()) << installed.summary();
        EXPECT_EQ(installed.installed, names_);
    }
    auto shown = table();
    ASSERT_TRUE(shown.has_value());
    // Installing twice left one pair per name: to the game's ports and from them.
    ASSERT_THAT(*shown, SizeIs(24));
    // A multiset keeps duplicates, so the count shows how many rules carry a name: 12 names with 2
    // each make up the 24.
    std::multiset<std::string> comments;
    for (const auto& rule : *shown) comments.insert(rule.comment);
    for (const auto& name : names_) EXPECT_EQ(comments.count(name), 2u) << name;

    const Shown& first = shown->front();
    EXPECT_EQ(first.comment, "Korvitane Warcraft III war3.exe in tcp");
    EXPECT_EQ(first.chain, "input");
    // dump() writes no blanks and sorts the keys of an object, so the expected fragments below
    // must have their keys in alphabetical order, as in left, op, right.
    const std::string expr = first.expr.dump();
    EXPECT_THAT(expr, HasSubstr(R"({"match":{"left":{"meta":{"key":"iifname"}},"op":"==","right":"kvnft0"}})"));
    EXPECT_THAT(expr, HasSubstr(R"({"prefix":{"addr":"10.66.0.0","len":16}})"));
    EXPECT_THAT(expr, HasSubstr(R"({"payload":{"field":"dport","protocol":"tcp"}})"));
    EXPECT_THAT(expr, HasSubstr(R"({"range":[6112,6125]})"));
    EXPECT_THAT(expr, HasSubstr(R"({"accept":null})"));
    // Outbound rules are the mirror image: the interface is matched as the outgoing one, and the
    // room's network is the destination address.
    const auto outbound = std::find_if(shown->begin(), shown->end(),
                                       [](const Shown& r) { return r.comment == "Korvitane Warcraft III war3.exe out udp"; });
    // Guards the dereferences below, which would be undefined on the end iterator.
    ASSERT_NE(outbound, shown->end());
    EXPECT_EQ(outbound->chain, "output");
    EXPECT_THAT(outbound->expr.dump(), HasSubstr(R"("oifname")"));
    EXPECT_THAT(outbound->expr.dump(), HasSubstr(R"({"payload":{"field":"daddr","protocol":"ip"}})"));

    // For a removal, the installed list holds the names that were dealt with, here the whole
    // profile. With the last rule gone the table goes too.
    const RuleCheck removed = firewall_.remove(names_);
    EXPECT_EQ(removed.installed, names_);
    EXPECT_THAT(removed.errors, IsEmpty());
    EXPECT_FALSE(table().has_value()) << ruleset();
}

// A name counts as installed only with both rules of its pair. With both gone it is missing; with
// one left it is reported as an error about its scope.
TEST_F(NftablesRules, ARuleTakenOutBehindOurBackIsMissingAndHalfOfItIsTheWrongScope) {
    ASSERT_TRUE(firewall_.install(rules_).is_complete());
    auto shown = table();
    ASSERT_TRUE(shown.has_value());
    // These point into the vector held by shown, so shown must not be assigned again while they
    // are in use.
    std::vector<const Shown*> first, second;
    for (const auto& rule : *shown) {
        if (rule.comment == names_[0]) first.push_back(&rule);
        if (rule.comment == names_[1]) second.push_back(&rule);
    }
    ASSERT_THAT(first, SizeIs(2));
    ASSERT_THAT(second, SizeIs(2));
    // A handle stays with its rule when others are deleted, so the handles read once above remain
    // right through all three deletions.
    for (const Shown* rule : first)
        ASSERT_TRUE(nft({"delete", "rule", "inet", "korvitane", rule->chain, "handle", std::to_string(rule->handle)})
                        .value()
                        .success);
    // Only one half of the second pair goes; its other half keeps the name present in the table.
    ASSERT_TRUE(nft({"delete", "rule", "inet", "korvitane", second[0]->chain, "handle",
                     std::to_string(second[0]->handle)})
                    .value()
                    .success);

    const RuleCheck check = firewall_.check(rules_);
    // Each of the 12 names lands in one list: 1 missing, 1 in the errors, 10 installed.
    EXPECT_THAT(check.missing, ElementsAre(names_[0]));
    EXPECT_THAT(check.errors,
                ElementsAre(fmt::format("{}: the installed rule does not have the expected scope", names_[1])));
    EXPECT_THAT(check.installed, SizeIs(10));
    // Installing again repairs both kinds of damage without a removal first.
    EXPECT_TRUE(firewall_.install(rules_).is_complete());
    (void)firewall_.remove(names_);
}

// Sets up two look-alikes, a rule with one of our names in another table and a table with our name
// in another family, and expects a full install and removal to leave both as they were.
TEST_F(NftablesRules, AForeignTableAndItsRulesOfTheSameNamesAreNeverTouched) {
    ASSERT_TRUE(nft({"add", "table", "inet", "theirs"}).value().success);
    ASSERT_TRUE(nft({"add", "chain", "inet", "theirs", "input", "{ type filter hook input priority 0; policy accept; }"})
                    .value()
                    .success);
    // nft joins its arguments into one command text, so the name, which has blanks in it, needs
    // double quotes of its own inside the argument.
    ASSERT_TRUE(nft({"add", "rule", "inet", "theirs", "input", "tcp", "dport", "6112", "accept", "comment",
                     fmt::format("\"{}\"", names_[0])})
                    .value()
                    .success);
    // Table names are separate for each family, so this one can stand beside inet korvitane.
    ASSERT_TRUE(nft({"add", "table", "ip", "korvitane"}).value().success);
    // Taken after the foreign tables are in place and before ours is. The rule above has no
    // counter, so traffic cannot change the text between the two readings.
    const std::string before = ruleset();

    // The rule in the other table carries names_[0], yet that name is still among the 12 missing
    // ones: the comment counts only inside our own table.
    EXPECT_THAT(firewall_.check(rules_).missing, SizeIs(12));
    ASSERT_TRUE(firewall_.install(rules_).is_complete());
    EXPECT_THAT(firewall_.remove(names_).errors, IsEmpty());
    EXPECT_FALSE(table().has_value());
    EXPECT_EQ(ruleset(), before);
}

// A bad name is reported on its own and does not hold up its neighbours, both when removing and
// when installing.
TEST_F(NftablesRules, NamesThatAreNotOursOrDoNotFitAreRefusedAndTheRestGoesOn) {
    // Ownership is told by the name, and the case of its letters counts: the lower-case form is
    // refused just like a wholly different name.
    const RuleCheck refused = firewall_.remove({"korvitane lower case", "Other rule"});
    EXPECT_THAT(refused.errors, ElementsAre("korvitane lower case: refusing to remove a rule Korvitane does not own",
                                            "Other rule: refusing to remove a rule Korvitane does not own"));
    EXPECT_THAT(refused.installed, IsEmpty());

    std::vector<FirewallRule> rules = {rules_[0], rules_[1]};
    // The prefix has 10 bytes, so with a limit of 128 this name comes to 138.
    rules[1].name = "Korvitane " + std::string(COMMENT_LIMIT, 'x');
    const RuleCheck installed = firewall_.install(rules);
    EXPECT_THAT(installed.installed, ElementsAre(rules[0].name));
    // A refused name shows up twice, as missing and with its reason in the errors, while the first
    // rule goes in.
    EXPECT_THAT(installed.missing, ElementsAre(rules[1].name));
    EXPECT_THAT(installed.errors,
                ElementsAre(fmt::format("{}: the name is longer than the 128 bytes an nftables comment holds",
                                        rules[1].name)));
    // Exactly the limit fits.
    rules[1].name.resize(COMMENT_LIMIT);
    EXPECT_TRUE(firewall_.install(rules).is_complete());
    // The double quote would end the quoted comment early in a listing; the line end and DEL are
    // control characters. Any of them is refused for what it contains, as these names are far
    // below the length limit.
    for (const char* name : {"Korvitane x\" drop", "Korvitane x\n", "Korvitane \x7f"}) {
        std::vector<FirewallRule> unlistable = {rules[1]};
        unlistable[0].name = name;
        EXPECT_THAT(firewall_.install(unlistable).errors,
                    ElementsAre(fmt::format("{}: the name is not text an nftables comment can hold", name)));
    }
    (void)firewall_.remove({rules[0].name, rules[1].name});
    // Only the two accepted names were removed, so the table's absence shows that the refused ones
    // left nothing behind.
    EXPECT_FALSE(table().has_value());
}

// Block rules turn the game rules around: they match any interface except the tap, and they drop.
// Follows their names, their contents and their removal by prefix.
TEST_F(NftablesRules, BlockRulesDropTheGamesPortsOffTheTapAndGoByPrefix) {
    // The host gets the fixture's Table, so its rules land in the table that table() reads.
    host::LinuxHost host(table_);
    const host::BlockScope scope{
        .programs = {"C:\\Games\\war3.exe", "C:\\Games\\frozen throne.exe"}, .ports = {{6112, 6125}}, .overlay_alias = TAP};
    // Two programs in two directions for one subnet give four names. The text that is no subnet
    // adds none and does not stop the other. An inbound name is the outbound one with " in" at its
    // end.
    const auto names = host.block_elsewhere(scope, {"192.168.7.0/24", "not a subnet"}).names;
    EXPECT_THAT(names, ElementsAre("Korvitane Block 192.168.7.0/24 war3.exe", "Korvitane Block 192.168.7.0/24 war3.exe in",
                                   "Korvitane Block 192.168.7.0/24 frozen throne.exe",
                                   "Korvitane Block 192.168.7.0/24 frozen throne.exe in"));
    // Without ports there is nothing to tell the game's traffic by, so no rule is made for this
    // subnet.
    EXPECT_THAT(host.block_elsewhere({.programs = scope.programs, .ports = {}, .overlay_alias = TAP}, {"192.168.8.0/24"}).names,
                IsEmpty());
    auto shown = table();
    ASSERT_TRUE(shown.has_value());
    // One rule per name: only the local end of the traffic tells the game's.
    ASSERT_THAT(*shown, SizeIs(4));
    // The output chain is listed after the input chain, so the last rule is an outbound one.
    const Shown& out = shown->back();
    EXPECT_EQ(out.chain, "output");
    const std::string expr = out.expr.dump();
    // The operator is "!=" where the game rules have "==": traffic over the tap passes this rule
    // by.
    EXPECT_THAT(expr, HasSubstr(R"({"match":{"left":{"meta":{"key":"oifname"}},"op":"!=","right":"kvnft0"}})"));
    EXPECT_THAT(expr, HasSubstr(R"({"prefix":{"addr":"192.168.7.0","len":24}})"));
    // "th" is the transport header, whose port fields lie in the same place for TCP and UDP, so
    // one rule serves both. In the output chain the local port is the source.
    EXPECT_THAT(expr, HasSubstr(R"({"payload":{"field":"sport","protocol":"th"}})"));
    EXPECT_THAT(expr, Not(HasSubstr(R"("dport")")));
    EXPECT_THAT(expr, HasSubstr(R"({"drop":null})"));
    // Inbound, the local end is the destination, so dport and sport swap their parts.
    const auto in = std::find_if(shown->begin(), shown->end(), [](const Shown& r) { return r.chain == "input"; });
    ASSERT_NE(in, shown->end());
    EXPECT_THAT(in->expr.dump(), HasSubstr(R"({"payload":{"field":"dport","protocol":"th"}})"));
    EXPECT_THAT(in->expr.dump(), Not(HasSubstr(R"("sport")")));

    // The outbound name is a prefix of the inbound one: both go, the other program's stay.
    const RuleCheck removed = host.remove_block_rules({"Korvitane Block 192.168.7.0/24 war3.exe", "Korvitane Warcraft III", ""});
    // The prefix itself is reported, not the two rules it matched. The other two entries are
    // refused: one lacks the block prefix, and an empty one would match every name.
    EXPECT_THAT(removed.installed, ElementsAre("Korvitane Block 192.168.7.0/24 war3.exe"));
    EXPECT_THAT(removed.errors, SizeIs(2));
    shown = table();
    ASSERT_TRUE(shown.has_value());
    // Two of the four rules went, the outbound and the inbound one of war3.exe.
    ASSERT_THAT(*shown, SizeIs(2));
    for (const auto& rule : *shown) EXPECT_THAT(rule.comment, HasSubstr("frozen throne.exe"));
    // The list still has the two war3.exe names that are already gone; they are reported like the
    // others, so a removal can be repeated without errors.
    EXPECT_EQ(host.remove_block_rules(names).installed, names);
    EXPECT_FALSE(table().has_value());
}

// nftables admits a packet only when every base chain on its hook accepts
// it: another table that drops by default there overrides the game rules.
TEST_F(NftablesRules, AnotherTableThatDropsByDefaultOnTheRulesHookIsAConflict) {
    // Makes a table with one base chain. The doubled braces are how fmt writes a single brace.
    const auto chain = [&](const char* family, const char* table, const char* name, const char* hook, const char* policy) {
        ASSERT_TRUE(nft({"add", "table", family, table}).value().success);
        ASSERT_TRUE(nft({"add", "chain", family, table, name,
                         fmt::format("{{ type filter hook {} priority 0; policy {}; }}", hook, policy)})
                        .value()
                        .success);
    };
    // A conflict needs three things at once: a family that sees IPv4, a hook the rules use and a
    // drop policy. Of the five chains only those in ip filter and inet strict have all three; inet
    // quiet fails on its policy, ip6 six on its family and ip early on its hook.
    chain("ip", "filter", "INPUT", "input", "drop");
    chain("inet", "quiet", "out", "output", "accept");
    chain("ip6", "six", "in", "input", "drop");     // sees no IPv4 traffic
    chain("inet", "strict", "out", "output", "drop");
    chain("ip", "early", "pre", "prerouting", "drop");  // not a hook of the rules

    const RuleCheck installed = firewall_.install(rules_);
    // Completeness and effect are separate answers: all rules are in place, yet the drop policies
    // elsewhere can still stop the traffic.
    EXPECT_TRUE(installed.is_complete());
    EXPECT_FALSE(installed.takes_effect());
    EXPECT_THAT(installed.conflicts,
                ElementsAre("the table ip filter drops by default in its chain INPUT on the input hook, so the game's "
                            "traffic passes only where that table accepts it too",
                            "the table inet strict drops by default in its chain out on the output hook, so the game's "
                            "traffic passes only where that table accepts it too"));
    EXPECT_THAT(installed.summary(), HasSubstr("12 firewall rules installed | 2 conflicts (the table ip filter"));

    // Inbound rules alone meet only the input hook's chain.
    std::vector<FirewallRule> inbound;
    for (const auto& rule : rules_)
        if (rule.direction == RuleDirection::In) inbound.push_back(rule);
    // Conflicts are worked out for the directions of the rules passed in, so the output chain of
    // inet strict does not count here.
    EXPECT_THAT(firewall_.check(inbound).conflicts, ElementsAre(HasSubstr("ip filter")));

    ASSERT_TRUE(nft({"delete", "table", "ip", "filter"}).value().success);
    ASSERT_TRUE(nft({"delete", "table", "inet", "strict"}).value().success);
    // The three harmless chains are still there at this point, so this also shows that they do not
    // count as conflicts.
    EXPECT_TRUE(firewall_.check(rules_).takes_effect());
    (void)firewall_.remove(names_);
}

// A saved listing is loaded back at boot by many systems: it must give the
// same rules, whatever folders the names carry. Backslashes are listed and
// read back as themselves.
TEST_F(NftablesRules, TheListingOfRulesNamedAfterHelperFoldersLoadsBackTheSame) {
    // The third folder has a semicolon in it, which separates statements in nft's language; it
    // must stay plain text inside the quoted comment when the listing is read again.
    const auto rules = GameProfile::lookup("stronghold_crusader")
                           ->rules(RuleScope{.remote_addresses = {ROOM}, .interface_alias = TAP}, "C:\\Games\\SC",
                                   std::vector<std::string>{"C:\\Windows\\System32", "C:\\Games\\x",
                                                            "\\\\server\\share ; drop"});
    ASSERT_TRUE(firewall_.install(rules).is_complete());
    const auto before = table();
    ASSERT_TRUE(before.has_value());
    EXPECT_THAT(*before, Contains(::testing::Field(&Shown::comment, "Korvitane Stronghold Crusader dplaysvr.exe "
                                                                    "(C:\\Games\\x) in tcp")));

    // The plain text form this time, not JSON, since that is what gets saved and given to nft -f.
    auto listed = nft({"list", "table", "inet", "korvitane"});
    ASSERT_TRUE(listed.has_value() && listed->success);
    const std::filesystem::path saved = scratch_.path() / "ruleset.nft";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // nft opens the file.
    std::ofstream(saved) << listed->stdout_text;
    // Loading adds to a table that exists, so without this deletion the rules would be there
    // twice.
    ASSERT_TRUE(nft({"delete", "table", "inet", "korvitane"}).value().success);
    auto loaded = nft({"-f", saved.string()});
    ASSERT_TRUE(loaded.has_value() && loaded->success) << (loaded ? loaded->stderr_text : loaded.error());

    const auto after = table();
    ASSERT_TRUE(after.has_value());
    // Fatal on a difference, because the loop below indexes both vectors with the same number.
    ASSERT_EQ(after->size(), before->size());
    for (std::size_t i = 0; i < before->size(); ++i) {
        // Handles are left out of the comparison: the kernel gives new ones to rules that are
        // loaded again.
        EXPECT_EQ((*after)[i].comment, (*before)[i].comment);
        EXPECT_EQ((*after)[i].expr, (*before)[i].expr) << (*before)[i].comment;
    }
    EXPECT_TRUE(firewall_.check(rules).is_complete());
    (void)firewall_.remove([&] {
        // names_ belongs to the fixture's other profile, so the names to remove are gathered from
        // this test's own rules.
        std::vector<std::string> names;
        for (const auto& rule : rules) names.push_back(rule.name);
        return names;
    }());
}

// This machine in one namespace, a host of its LAN in another, a veth pair
// between them; datagrams between sockets the test opens on each side.
class BlockRulesOnTheWire : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::netns_unavailable()) GTEST_SKIP() << *why;
        machine_.emplace("blkm");
        lan_.emplace("blkl");
        ASSERT_TRUE(machine_->error().empty()) << machine_->error();
        ASSERT_TRUE(lan_->error().empty()) << lan_->error();
        // Interface names are unique only within a namespace, so both ends can be called kvlan.
        // The far end is created directly in the LAN's namespace.
        ASSERT_DONE(machine_->ip({"link", "add", "kvlan", "type", "veth", "peer", "name", "kvlan", "netns", lan_->name()}));
        ASSERT_DONE(machine_->ip({"addr", "add", "192.168.7.1/24", "dev", "kvlan"}));
        ASSERT_DONE(lan_->ip({"addr", "add", "192.168.7.2/24", "dev", "kvlan"}));
        // A veth end has a carrier only while its peer is up too, so both sides must be set up
        // before any datagram can pass.
        ASSERT_DONE(machine_->ip({"link", "set", "kvlan", "up"}));
        ASSERT_DONE(lan_->ip({"link", "set", "kvlan", "up"}));
        // Comes last and stays in force for the test: sockets opened on this thread and the rules
        // of the LinuxHost belong to the machine's side.
        auto inside = machine_->enter();
        ASSERT_TRUE(inside.has_value()) << inside.error();
        inside_.emplace(std::move(*inside));
    }

    // A UDP socket of the calling thread's namespace; port 0 draws one.
    static int bound(const char* address, std::uint16_t port) {
        // A socket stays in the namespace it was created in, even after the thread has moved to
        // another. The test relies on this to hold one on each side.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &at.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            // Not fatal, because the ASSERT macros cannot be used in a function that returns a
            // value; the descriptor goes back to the caller either way.
            ADD_FAILURE() << "cannot bind " << address << ":" << port << ": " << std::strerror(errno);
        }
        return fd;
    }

    // Gives the port the kernel drew when the socket was bound to port 0, which the other side
    // needs as its target.
    static sockaddr_in name_of(int fd) {
        sockaddr_in at{};
        socklen_t length = sizeof at;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
        return at;
    }

    // Whether a datagram from one socket reaches the other within the wait.
    static bool reaches(int from, int to, std::chrono::milliseconds wait) {
        const sockaddr_in target = name_of(to);
        const char byte = 'g';
        // A drop in the output chain makes the send itself fail, so a blocked outbound datagram is
        // known at once, without the wait.
        if (::sendto(from, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 1) return false;
        // A datagram dropped on its way in leaves no error with the sender; only the wait running
        // out shows it.
        pollfd ready{.fd = to, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return false;
        char got = 0;
        return ::recv(to, &got, 1, 0) == 1 && got == byte;
    }

    // The order matters for the teardown: inside_ is destroyed before the two namespaces.
    std::optional<testing::Netns> machine_;
    std::optional<testing::Netns> lan_;
    std::optional<testing::NetnsEntry> inside_;
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

// Only a local port outside the ephemeral range that is not the service's
// own can be told to be the game's; everything else reaches the LAN.
TEST_F(BlockRulesOnTheWire, OnlyTheGamesOwnLocalPortsAreBlocked) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::vector<PortRange> ports;
        std::vector<std::uint16_t> spared;
        std::uint16_t local_port;   // 0: one the kernel draws
        std::uint16_t remote_port;  // the LAN host's
        bool blocked;
        const char* ephemeral = nullptr;  // the machine's range, when set for this case
    };
    // The usual Linux range is 32768 to 60999, so 47624 lies inside it and stays open, while 2300
    // lies below it and is blocked. With the range at 50000 to 60999, 47624 is outside and blocked
    // as well. That last case changes the namespace's range and nothing sets it back, so a case
    // placed after it would run with the new one.
    const std::vector<Case> cases = {
        {"the game's own port", {{6112, 6125}}, {}, 6112, 9000, true},
        {"a LAN host's port that is one of the game's", {{8086, 8100}}, {}, 0, 8086, false},
        {"the game's port inside the ephemeral range", {{47624, 47624}, {2300, 2400}}, {}, 47624, 9000, false},
        {"the same game's port outside it", {{47624, 47624}, {2300, 2400}}, {}, 2300, 9000, true},
        {"the service's own port among the game's", {{6112, 6125}}, {6113}, 6113, 9000, false},
        {"the next one is the game's", {{6112, 6125}}, {6113}, 6114, 9000, true},
        {"the machine's own ephemeral range", {{47624, 47624}}, {}, 47624, 9000, true, "50000 60999"},
    };
    host::LinuxHost host(table_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ephemeral) {
            // The range belongs to the network namespace, so the write has to happen in the
            // machine's.
            auto set = machine_->exec(
                {"/bin/sh", "-c", fmt::format("echo '{}' > /proc/sys/net/ipv4/ip_local_port_range", c.ephemeral)});
            ASSERT_TRUE(set.has_value() && set->success);
        }
        // The traffic runs over kvlan, which is not the overlay's alias, so the rules apply to it.
        const host::BlockScope scope{
            .programs = {"C:\\Games\\game.exe"}, .ports = c.ports, .overlay_alias = "kvtap0", .spared_ports = c.spared};
        const host::BlockRules rules = host.block_elsewhere(scope, {"192.168.7.0/24"});
        // Each game has ports only it can hold, so each case has rules.
        EXPECT_THAT(rules.names, SizeIs(2));

        // Opened while the thread is still on the machine's side; the LAN's socket needs the move
        // in the block below.
        const int mine = bound("192.168.7.1", c.local_port);
        int theirs = -1;
        {
            // The entry lives only for this block, so the thread is on the LAN's side just while
            // the socket is made, and the removal of the rules further down works on the machine
            // again.
            auto there = lan_->enter();
            ASSERT_TRUE(there.has_value()) << there.error();
            theirs = bound("192.168.7.2", c.remote_port);
        }
        // A datagram that should arrive gets the longer wait.
        const auto wait = c.blocked ? 300ms : 2000ms;
        EXPECT_EQ(reaches(mine, theirs, wait), !c.blocked) << "outbound";
        // The reply direction has its own rule, matched on the destination port, so it is tried
        // separately.
        EXPECT_EQ(reaches(theirs, mine, wait), !c.blocked) << "inbound";
        ::close(mine);
        ::close(theirs);
        // Each case takes its rules away, or they would also act on the ports of the next one.
        const RuleCheck removed = host.remove_block_rules(rules.names);
        EXPECT_THAT(removed.errors, IsEmpty());
    }
    EXPECT_FALSE(table_->listing().value().exists);
}

TEST_F(BlockRulesOnTheWire, TheEphemeralRangeIsTheNamespacesOwnAndWhatStaysOpenIsTold) {
    // A new namespace starts with the kernel's default range, whatever range the host system has
    // set.
    EXPECT_EQ(host::ephemeral_ports(), host::DEFAULT_EPHEMERAL_PORTS);
    auto set = machine_->exec({"/bin/sh", "-c", "echo '40000 49999' > /proc/sys/net/ipv4/ip_local_port_range"});
    ASSERT_TRUE(set.has_value() && set->success);
    EXPECT_EQ(host::ephemeral_ports(), (PortRange{40000, 49999}));

    host::LinuxHost host(table_);
    // Neither port can be blocked: 47624 lies within 40000-49999, and 6112 is spared. That leaves
    // no port for a rule, so there are no names, and each open port gets a note with its reason.
    const host::BlockRules rules = host.block_elsewhere(
        {.programs = {"C:\\Games\\SC\\stronghold.exe"}, .ports = {{47624, 47624}, {6112, 6112}}, .overlay_alias = "kvtap0",
         .spared_ports = {6112}},
        {"192.168.7.0/24"});
    EXPECT_THAT(rules.names, IsEmpty());
    EXPECT_THAT(rules.notes,
                ElementsAre(HasSubstr("ports 47624 open: they lie in this system's ephemeral range 40000-49999"),
                            HasSubstr("port 6112 open: the service's own socket is bound to it")));
}

}  // namespace
}  // namespace korvitane::nft
