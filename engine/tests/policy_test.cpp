// Game profiles, the rules made from them, the netsh argument lists, and the
// install, check and remove logic over scripted netsh answers (recorded
// outputs kept as fixtures).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "engine/src/policy.hpp"

namespace korvitane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Joined to the source directory at compile time, so the tests find the files from any working
// directory. The closing slash matters, as fixture() appends the bare file name.
const std::string FIXTURES = KORVITANE_SOURCE_DIR "/engine/tests/fixtures/netsh/";

// Reads in binary so that carriage returns in the recorded outputs reach the parser unchanged. A
// file that cannot be opened fails the test but still yields an empty string, so look for "missing
// fixture" before trusting later failures.
std::string fixture(const std::string& name) {
    std::ifstream in(FIXTURES + name, std::ios::binary);
    EXPECT_TRUE(in) << "missing fixture " << name;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Two single hosts, so that the argument tests see a list joined by a comma. The alias is carried
// in the rules but does not appear among the netsh arguments.
RuleScope sample_scope() {
    return {{asio::ip::make_network_v4("10.66.0.2/32"), asio::ip::make_network_v4("10.66.0.3/32")}, "Korvitane"};
}

// An unknown id fails the test and hands back an empty profile, which keeps callers from reading
// an empty optional.
GameProfile profile(std::string_view id) {
    auto p = GameProfile::lookup(id);
    EXPECT_TRUE(p.has_value()) << id;
    return p.value_or(GameProfile{});
}

// The first Warcraft rule: war3.exe, inbound, TCP. The recorded show outputs describe this rule,
// so changing the path or the order of rules here breaks the checks that rely on them.
FirewallRule war3_in_tcp() { return profile("warcraft_3").rules(sample_scope(), "C:\\Games\\Warcraft III", {}).front(); }

// A runner that records every call and answers from a script.
class ScriptedRunner final : public CommandRunner {
public:
    struct Call {
        std::string program;
        std::vector<std::string> args;
    };
    using Answer = std::function<std::expected<CommandOutput, CommandError>(const Call&)>;

    explicit ScriptedRunner(Answer answer) : answer_(std::move(answer)) {}

    std::expected<CommandOutput, CommandError> run(const std::string& program,
                                                   const std::vector<std::string>& args) override {
        // Stored before the answer is made, so a call whose answer is an error still counts. The
        // script gets a reference to the stored entry, which holds until the next call is pushed.
        calls.push_back({program, args});
        return answer_(calls.back());
    }

    // "delete Korvitane ..." for each call, to see the order of the operations.
    std::vector<std::string> verbs() const {
        std::vector<std::string> out;
        // In the netsh argument lists the verb sits at index 2 and "name=..." at index 4;
        // substr(5) cuts off "name=". A list of fewer than five arguments makes at() throw.
        for (const Call& c : calls) out.push_back(c.args.at(2) + " " + c.args.at(4).substr(5));
        return out;
    }

    // Kept in the order of the calls and open to the tests, which index into it to check single
    // argument lists.
    std::vector<Call> calls;

private:
    Answer answer_;
};

// These two differ only in the last member, the success flag, so a test can pair the same text
// with either outcome.
CommandOutput ok(std::string out, std::string err = {}) { return {std::move(out), std::move(err), true}; }
CommandOutput failed(std::string out, std::string err = {}) { return {std::move(out), std::move(err), false}; }

// --- profiles -------------------------------------------------------------

TEST(GameProfileLookup, OnlyTheExactIdFindsAProfile) {
    // The lookup folds no case, trims no blanks and accepts no prefix, and the empty id finds
    // nothing.
    for (std::string_view id : {"Warcraft_3", "warcraft_3 ", " warcraft_3", "", "WARCRAFT_3", "warcraft"})
        EXPECT_FALSE(GameProfile::lookup(id).has_value()) << "'" << id << "'";
    GameProfile w = profile("warcraft_3");
    EXPECT_EQ(w.display_name, "Warcraft III");
    EXPECT_THAT(w.executables, ElementsAre("war3.exe", "warcraft iii.exe", "frozen throne.exe"));
    EXPECT_THAT(w.helpers, IsEmpty());
    // Both ends of a range belong to it; a single port is written with equal ends, as in {4321,
    // 4321}.
    EXPECT_THAT(w.ports, ElementsAre(PortRange{6112, 6125}));

    GameProfile g = profile("generals_zh");
    EXPECT_EQ(g.display_name, "Command & Conquer Generals Zero Hour");
    EXPECT_THAT(g.ports, ElementsAre(PortRange{16000, 16000}, PortRange{4321, 4321}, PortRange{27900, 27900},
                                     PortRange{8086, 8100}));
    GameProfile cs = profile("counter_strike_1_6");
    EXPECT_THAT(cs.executables, ElementsAre("hl.exe", "cstrike.exe"));
    EXPECT_THAT(cs.ports, ElementsAre(PortRange{26900, 26900}, PortRange{27000, 27030}));
    GameProfile s = profile("stronghold_crusader");
    EXPECT_EQ(s.executables.size(), 5u);
    EXPECT_THAT(s.helpers, ElementsAre("dplaysvr.exe", "dpnsvr.exe"));
    EXPECT_THAT(s.ports, ElementsAre(PortRange{6073, 6073}, PortRange{47624, 47624}, PortRange{2300, 2400}));
}

TEST(GameProfileLookup, GivesAFreshCopy) {
    GameProfile w = profile("warcraft_3");
    // If lookup handed out shared data, this would empty the profile for later callers and the
    // next lookup would find 0 executables instead of 3.
    w.executables.clear();
    EXPECT_EQ(profile("warcraft_3").executables.size(), 3u);
}

// The count is (executables + helpers * directories) * 4, the 4 being two directions times two
// protocols. Stronghold has 5 executables and 2 helpers: no directory gives 5 * 4 = 20, two give
// (5 + 2 * 2) * 4 = 36.
TEST(GameProfileRules, CountsPerProfile) {
    const std::vector<std::string> none, two{"C:\\Windows\\System32", "C:\\Windows\\SysWOW64"};
    struct Case {
        std::string_view id;
        // A reference, so the vectors declared above must outlive the table.
        const std::vector<std::string>& dirs;
        std::size_t rules;
    } cases[] = {
        {"warcraft_3", none, 12},          {"generals_zh", none, 12},          {"counter_strike_1_6", none, 8},
        {"stronghold_crusader", none, 20}, {"stronghold_crusader", two, 36},
    };
    for (const Case& c : cases)
        EXPECT_EQ(profile(c.id).rules(sample_scope(), "D:\\game", c.dirs).size(), c.rules) << c.id;
}

TEST(GameProfileRules, OrderNamesAndFieldsOfWarcraft) {
    auto rules = profile("warcraft_3").rules(sample_scope(), "C:\\Games\\Warcraft III", {});
    ASSERT_EQ(rules.size(), 12u);
    const FirewallRule& first = rules.front();
    EXPECT_EQ(first.name, "Korvitane Warcraft III war3.exe in tcp");
    EXPECT_EQ(first.program, "C:\\Games\\Warcraft III\\war3.exe");
    EXPECT_EQ(first.direction, RuleDirection::In);
    EXPECT_EQ(first.protocol, RuleProtocol::Tcp);
    EXPECT_EQ(first.action, RuleAction::Allow);
    // The profile's ports, 6112 to 6125, do not narrow the rule; it is bound to the program and
    // the remote addresses instead.
    EXPECT_EQ(first.local_ports, "any");
    EXPECT_EQ(first.remote_addresses, sample_scope().remote_addresses);
    EXPECT_EQ(first.interface_alias, "Korvitane");
    EXPECT_EQ(rules.back().name, "Korvitane Warcraft III frozen throne.exe out udp");
    EXPECT_EQ(rules.back().direction, RuleDirection::Out);
    EXPECT_EQ(rules.back().protocol, RuleProtocol::Udp);

    std::vector<std::string> names;
    for (const auto& r : rules) names.push_back(r.name);
    // Direction changes slowest, then protocol, then program: all programs for in tcp, then in
    // udp, out tcp and out udp. Other tests pick rules by index and depend on this order.
    EXPECT_THAT(names, ElementsAre("Korvitane Warcraft III war3.exe in tcp",
                                   "Korvitane Warcraft III warcraft iii.exe in tcp",
                                   "Korvitane Warcraft III frozen throne.exe in tcp",
                                   "Korvitane Warcraft III war3.exe in udp",
                                   "Korvitane Warcraft III warcraft iii.exe in udp",
                                   "Korvitane Warcraft III frozen throne.exe in udp",
                                   "Korvitane Warcraft III war3.exe out tcp",
                                   "Korvitane Warcraft III warcraft iii.exe out tcp",
                                   "Korvitane Warcraft III frozen throne.exe out tcp",
                                   "Korvitane Warcraft III war3.exe out udp",
                                   "Korvitane Warcraft III warcraft iii.exe out udp",
                                   "Korvitane Warcraft III frozen throne.exe out udp"));
}

TEST(GameProfileRules, GameDatIsAProgramLikeAnyOther) {
    auto rules = profile("generals_zh").rules(sample_scope(), "C:\\ZH", {});
    // Index 2 is the third executable of the first group, inbound TCP. The program name is used as
    // it stands, with no demand for an .exe ending.
    EXPECT_EQ(rules[2].name, "Korvitane Command & Conquer Generals Zero Hour game.dat in tcp");
    EXPECT_EQ(rules[2].program, "C:\\ZH\\game.dat");
}

// A backslash is put between directory and file unless the directory is empty or already ends in a
// backslash, a slash or a colon. "C:/Games/" therefore keeps its slash, and "C:" gives
// "C:war3.exe", which on Windows is relative to the drive's current directory and differs from
// "C:\war3.exe".
TEST(GameProfileRules, ProgramPathJoining) {
    struct Case {
        std::string_view dir, program;
    } cases[] = {
        {"C:\\Games\\Warcraft III\\", "C:\\Games\\Warcraft III\\war3.exe"},
        {"C:\\Games\\Warcraft III", "C:\\Games\\Warcraft III\\war3.exe"},
        {"C:/Games/", "C:/Games/war3.exe"},
        {"C:\\", "C:\\war3.exe"},
        {"C:", "C:war3.exe"},
        {"", "war3.exe"},
        {"\\\\server\\share", "\\\\server\\share\\war3.exe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(profile("warcraft_3").rules({}, c.dir, {}).front().program, c.program) << c.dir;
}

TEST(GameProfileRules, HelpersFollowTheExecutablesPerDirectoryInOrder) {
    const std::vector<std::string> dirs{"C:\\Windows\\System32"};
    auto rules = profile("stronghold_crusader").rules(sample_scope(), "D:\\game\\Stronghold Crusader", dirs);
    // One directory makes 5 + 2 = 7 programs per group, and 7 * 4 = 28. Indexes 0 to 4 are
    // executables, 5 and 6 helpers, and 7 opens the inbound UDP group.
    ASSERT_EQ(rules.size(), 28u);
    EXPECT_EQ(rules[4].program, "D:\\game\\Stronghold Crusader\\stronghold.exe");
    EXPECT_EQ(rules[5].name, "Korvitane Stronghold Crusader dplaysvr.exe in tcp");
    EXPECT_EQ(rules[5].program, "C:\\Windows\\System32\\dplaysvr.exe");
    EXPECT_EQ(rules[6].name, "Korvitane Stronghold Crusader dpnsvr.exe in tcp");
    EXPECT_EQ(rules[7].name, "Korvitane Stronghold Crusader stronghold crusader.exe in udp");
}

// The same helper in two system directories must give two rules that can live
// side by side, while the first keeps the plain name.
TEST(GameProfileRules, SameHelperInTwoDirectoriesGetsDistinctNames) {
    // The second directory ends in a backslash on purpose: the name below shows it without one,
    // and the path must not get two.
    const std::vector<std::string> dirs{"C:\\Windows\\System32", "C:\\Windows\\SysWOW64\\"};
    auto rules = profile("stronghold_crusader").rules(sample_scope(), "D:\\game", dirs);
    std::set<std::string> names;
    for (const auto& r : rules) {
        // insert() reports false for a name already in the set. Names must differ because install
        // deletes by name before it adds, so a later twin would wipe out the earlier rule.
        EXPECT_TRUE(names.insert(r.name).second) << "duplicate rule name " << r.name;
        EXPECT_TRUE(policy::is_owned_rule_name(r.name));
    }
    EXPECT_EQ(rules[5].name, "Korvitane Stronghold Crusader dplaysvr.exe in tcp");
    EXPECT_EQ(rules[5].program, "C:\\Windows\\System32\\dplaysvr.exe");
    // One helper is taken through both directories before the next helper starts, so the two
    // copies of dplaysvr.exe are neighbours at 5 and 6.
    EXPECT_EQ(rules[6].name, "Korvitane Stronghold Crusader dplaysvr.exe (C:\\Windows\\SysWOW64) in tcp");
    EXPECT_EQ(rules[6].program, "C:\\Windows\\SysWOW64\\dplaysvr.exe");
    EXPECT_EQ(rules[7].name, "Korvitane Stronghold Crusader dpnsvr.exe in tcp");
    EXPECT_EQ(rules[8].name, "Korvitane Stronghold Crusader dpnsvr.exe (C:\\Windows\\SysWOW64) in tcp");
    // Each direction and protocol starts afresh: the first of each keeps the plain name.
    EXPECT_EQ(rules[14].name, "Korvitane Stronghold Crusader dplaysvr.exe in udp");
}

TEST(FormatMac, LowerCasePairsJoinedByColons) {
    // Each byte takes two digits, so 0x0A becomes "0a" and not "a".
    EXPECT_EQ(policy::format_mac({0x02, 0x0A, 0x00, 0xFF, 0x10, 0x01}), "02:0a:00:ff:10:01");
    // Six pairs of digits and five colons: 6 * 2 + 5 = 17 characters, zeros included.
    EXPECT_EQ(policy::format_mac({0, 0, 0, 0, 0, 0}).size(), 17u);
}

// --- argument lists -------------------------------------------------------

TEST(NetshArguments, AddShowDelete) {
    FirewallRule rule = war3_in_tcp();
    // Each "key=value" is one argument, so blanks in a name or path need no quotes here.
    // ScriptedRunner and its scripts read the verb at index 2 and the name at index 4, so a new
    // argument before those would break them.
    EXPECT_THAT(policy::add_rule_args(rule),
                ElementsAre("advfirewall", "firewall", "add", "rule", "name=Korvitane Warcraft III war3.exe in tcp",
                            "dir=in", "action=allow", "program=C:\\Games\\Warcraft III\\war3.exe", "protocol=TCP",
                            "localport=any", "remoteip=10.66.0.2/32,10.66.0.3/32", "interfacetype=any", "profile=any",
                            "enable=yes"));
    EXPECT_THAT(policy::show_rule_args(rule), ElementsAre("advfirewall", "firewall", "show", "rule",
                                                          "name=Korvitane Warcraft III war3.exe in tcp", "verbose"));
    EXPECT_THAT(policy::delete_rule_args(rule),
                ElementsAre("advfirewall", "firewall", "delete", "rule", "name=Korvitane Warcraft III war3.exe in tcp"));
    // Removal knows only a name while install holds a whole rule; both overloads must build the
    // same command.
    EXPECT_EQ(policy::delete_rule_args(rule), policy::delete_rule_args(rule.name));
}

TEST(NetshArguments, AddWordsForEveryFieldValue) {
    FirewallRule rule = war3_in_tcp();
    rule.direction = RuleDirection::Out;
    rule.protocol = RuleProtocol::Udp;
    rule.action = RuleAction::Block;
    rule.local_ports = "6112-6125";
    auto args = policy::add_rule_args(rule);
    // Ends the test before the indexes below could reach past a shorter list.
    ASSERT_EQ(args.size(), 14u);
    EXPECT_EQ(args[5], "dir=out");
    EXPECT_EQ(args[6], "action=block");
    EXPECT_EQ(args[8], "protocol=UDP");
    EXPECT_EQ(args[9], "localport=6112-6125");
}

TEST(NetshArguments, RemoteNetworksAreWrittenWithTheirPrefix) {
    const auto net = [](const char* text) { return asio::ip::make_network_v4(text); };
    const struct {
        // An empty list leaves "remoteip=" without a value; a single host keeps its /32, and
        // several networks are joined by a comma with no blank.
        std::vector<asio::ip::network_v4> remote;
        std::string written;
    } rows[] = {
        {{}, "remoteip="},
        {{net("10.66.0.2/32")}, "remoteip=10.66.0.2/32"},
        {{net("10.66.0.0/16")}, "remoteip=10.66.0.0/16"},
        {{net("10.66.0.2/32"), net("192.168.7.0/24")}, "remoteip=10.66.0.2/32,192.168.7.0/24"},
    };
    for (const auto& row : rows) {
        FirewallRule rule = war3_in_tcp();
        rule.remote_addresses = row.remote;
        EXPECT_EQ(policy::add_rule_args(rule).at(10), row.written);
    }
}

TEST(NetworkOf, ClearsTheHostBitsAndCapsThePrefix) {
    const auto addr = [](const char* text) { return asio::ip::make_address_v4(text); };
    // The first 16 bits, 10.66, stay and the host part 3.7 is cleared to 0.0.
    EXPECT_EQ(policy::network_of(addr("10.66.3.7"), 16).to_string(), "10.66.0.0/16");
    EXPECT_EQ(policy::network_of(addr("10.66.3.7"), 8).to_string(), "10.0.0.0/8");
    EXPECT_EQ(policy::network_of(addr("10.66.3.7"), 32).to_string(), "10.66.3.7/32");
    // An IPv4 prefix has at most 32 bits, so 40 is treated as 32 and the address stays whole.
    EXPECT_EQ(policy::network_of(addr("10.66.3.7"), 40).to_string(), "10.66.3.7/32");
    // With no prefix bits the whole address is cleared. This is the edge case for a mask made by
    // shifting, as shifting a 32-bit value by 32 is undefined in C++.
    EXPECT_EQ(policy::network_of(addr("10.66.3.7"), 0).to_string(), "0.0.0.0/0");
}

// --- output parsing -------------------------------------------------------

TEST(NormaliseOutput, CollapsesEveryKindOfWhiteSpace) {
    // A run of white space becomes one blank, blanks at both ends go, and ASCII letters turn lower
    // case. That lets one comparison serve outputs aligned with spaces or with tabs:
    // "\tDirection:\t \tIn\r\n" and "Direction:      In" both give "direction: in".
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"Direction:      In", "direction: in"},
        {"\tDirection:\t \tIn\r\n", "direction: in"},
        {"  A  B  ", "a b"},
        {"", ""},
        {" \r\n\t ", ""},
        {"a\u00a0b\u0085c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k\v\fl", "a b c d e f g h i j k l"},
        {"a\u200bb", "a\u200bb"},  // zero-width space is not white space
        {"ÄÖ ABC", "ÄÖ abc"},        // only ASCII letters change
    };
    for (const Case& c : cases) EXPECT_EQ(policy::normalise_output(c.in), c.out) << c.in;
}

TEST(OwnedRuleNames, OnlyTheExactProductWordAndABlankAtTheStart) {
    // The name must open with "Korvitane" in this exact case, followed by a blank. A tab does not
    // count, nor does the word alone. This test decides what remove_rules may delete, so loosening
    // it would put other programs' rules within reach.
    struct Case {
        std::string_view name;
        bool owned;
    } cases[] = {
        {"Korvitane", false},         {"Korvitane Warcraft III war3.exe in tcp", true},
        {"KorvitaneX", false},        {"KorvitaneX Warcraft", false},
        {"Korvitane Block 192.168.1.0/24 war3.exe out", true},
        {"Korvitane\tWarcraft", false}, {"korvitane Warcraft", false},
        {"Korvitan", false},          {"", false},
        {" Korvitane", false},        {"Core Networking - DHCP", false},
    };
    for (const Case& c : cases) EXPECT_EQ(policy::is_owned_rule_name(c.name), c.owned) << c.name;
}

TEST(CheckRules, ReadsRecordedOutputs) {
    struct Case {
        std::string name;
        CommandOutput output;
        // One rule is checked per case, so it must land in just one of the three lists.
        std::vector<std::string> installed, missing, errors;
    };
    const std::string rule = "Korvitane Warcraft III war3.exe in tcp";
    const std::string scope_error = rule + ": the installed rule does not have the expected scope";
    std::vector<Case> cases{
        {"aligned with spaces", ok(fixture("show_war3_in_tcp.txt")), {rule}, {}, {}},
        {"aligned with tabs, upper case", ok(fixture("show_war3_in_tcp_tabs.txt")), {rule}, {}, {}},
        {"no match, exit 1", failed(fixture("show_no_match.txt")), {}, {rule}, {}},
        {"no match, exit 1, empty output", failed(""), {}, {rule}, {}},
        {"no match but exit 0", ok(fixture("show_no_match.txt")), {}, {rule}, {}},
        {"no match on stderr", ok("", "No rules match the specified criteria."), {}, {rule}, {}},
        {"other program", ok(fixture("show_war3_other_program.txt")), {}, {}, {scope_error}},
        {"empty success", ok(""), {}, {}, {scope_error}},
    };
    // The "no match" text means missing whatever the exit status or stream, and so does a failure
    // without output. A success whose text does not fit the rule, even an empty one, is a scope
    // error: something answered to the name, but not the expected rule.
    for (const Case& c : cases) {
        ScriptedRunner runner([&](const auto&) { return c.output; });
        RuleCheck check = policy::check_rules(runner, {war3_in_tcp()});
        EXPECT_EQ(check.installed, c.installed) << c.name;
        EXPECT_EQ(check.missing, c.missing) << c.name;
        EXPECT_EQ(check.errors, c.errors) << c.name;
        ASSERT_EQ(runner.calls.size(), 1u);
        EXPECT_EQ(runner.calls[0].program, "netsh");
        // The check may ask only once per rule, and only with the show command; it must not alter
        // the firewall.
        EXPECT_EQ(runner.calls[0].args, policy::show_rule_args(war3_in_tcp()));
    }
}

TEST(CheckRules, EachWordMustMatchTheRule) {
    // The recorded rule is inbound TCP allow; a rule that differs in any of
    // these is not the one in place.
    const std::string shown = fixture("show_war3_in_tcp.txt");
    // Each change spoils one field and leaves the name alone, so a check that skipped that field
    // would wrongly report the rule as installed.
    std::vector<std::function<void(FirewallRule&)>> changes{
        [](FirewallRule& r) { r.direction = RuleDirection::Out; },
        [](FirewallRule& r) { r.protocol = RuleProtocol::Udp; },
        [](FirewallRule& r) { r.action = RuleAction::Block; },
        [](FirewallRule& r) { r.program = "C:\\Games\\Warcraft III\\frozen throne.exe"; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Starts from a fresh rule each round, so the changes do not pile up.
        FirewallRule rule = war3_in_tcp();
        changes[i](rule);
        ScriptedRunner runner([&](const auto&) { return ok(shown); });
        RuleCheck check = policy::check_rules(runner, {rule});
        EXPECT_THAT(check.installed, IsEmpty()) << i;
        // The rule was shown, only with other values, so it counts as an error and not as missing.
        EXPECT_EQ(check.errors.size(), 1u) << i;
    }
}

TEST(CheckRules, MissingCountIsNotMadeSingular) {
    ScriptedRunner runner([](const auto&) { return failed(fixture("show_no_match.txt")); });
    RuleCheck check = policy::check_rules(runner, {war3_in_tcp()});
    EXPECT_EQ(check.summary(), "1 rules missing (Korvitane Warcraft III war3.exe in tcp)");
}

TEST(CheckRules, RunnerFailureIsAnErrorPerRuleAndTheRestGoOn) {
    auto rules = profile("warcraft_3").rules(sample_scope(), "C:\\Games\\Warcraft III", {});
    ScriptedRunner runner([](const ScriptedRunner::Call&) -> std::expected<CommandOutput, CommandError> {
        return std::unexpected(CommandError::start("netsh", ENOENT));
    });
    RuleCheck check = policy::check_rules(runner, rules);
    // Warcraft has 12 rules and 12 calls are expected: the first failure does not end the loop.
    EXPECT_EQ(runner.calls.size(), 12u);
    ASSERT_EQ(check.errors.size(), 12u);
    EXPECT_EQ(check.errors[0], rules[0].name + ": " + CommandError::start("netsh", ENOENT).text());
    EXPECT_THAT(check.missing, IsEmpty());
}

// --- install and remove ---------------------------------------------------

TEST(InstallRules, DeletesAddsThenChecks) {
    auto rules = profile("counter_strike_1_6").rules(sample_scope(), "C:\\CS", {});
    ScriptedRunner runner([](const ScriptedRunner::Call& c) {
        // The adds succeed but the shows find nothing, so the rules end up missing. An accepted
        // add is not taken as proof; the closing check decides.
        if (c.args[2] == "show") return failed(fixture("show_no_match.txt"));
        return ok("Ok.\r\n");
    });
    RuleCheck check = policy::install_rules(runner, rules);
    std::vector<std::string> expected;
    // Each rule is deleted right before its own add, so a repeated install does not leave two
    // rules of one name. The shows come after the last add.
    for (const auto& r : rules) {
        expected.push_back("delete " + r.name);
        expected.push_back("add " + r.name);
    }
    for (const auto& r : rules) expected.push_back("show " + r.name);
    EXPECT_EQ(runner.verbs(), expected);
    // Calls come in pairs, delete at 2 * i and add at 2 * i + 1: rule 3 has its add at call 7.
    for (std::size_t i = 0; i < rules.size(); ++i) EXPECT_EQ(runner.calls[2 * i + 1].args, policy::add_rule_args(rules[i]));
    EXPECT_EQ(check.missing.size(), rules.size());
    EXPECT_THAT(check.errors, IsEmpty());
}

// The reported complaint is the first line that is not blank, trimmed, looked for in the output
// and then in the error stream. For "\r\n" with "  access denied \r\nmore\r\n" on stderr that is
// "access denied"; with nothing in either it is "no output".
TEST(InstallRules, AddComplaints) {
    struct Case {
        std::string name;
        CommandOutput add;
        std::string error;  // after "<rule>: "
    } cases[] = {
        {"first line empty", failed(fixture("add_invalid_value.txt")), "A specified value is not valid."},
        {"completely empty", failed(""), "no output"},
        {"only white space", failed(" \r\n\t\r\n", "\r\n"), "no output"},
        {"complaint on stderr", failed("\r\n", "  access denied \r\nmore\r\n"), "access denied"},
        {"a lone carriage return line", failed("\r\r\nsecond\r\n"), "second"},
    };
    for (const Case& c : cases) {
        // The delete fails in each case as well, yet it adds no line of its own: on a first
        // install there is nothing to delete.
        ScriptedRunner runner([&](const ScriptedRunner::Call& call) {
            if (call.args[2] == "add") return c.add;
            if (call.args[2] == "show") return failed(fixture("show_no_match.txt"));
            return failed(fixture("show_no_match.txt"));  // delete of a rule that is not there
        });
        RuleCheck check = policy::install_rules(runner, {war3_in_tcp()});
        // The add's complaint is the rule's one line; it is not also listed as missing.
        EXPECT_THAT(check.errors, ElementsAre("Korvitane Warcraft III war3.exe in tcp: " + c.error)) << c.name;
        EXPECT_THAT(check.missing, IsEmpty()) << c.name;
    }
}

TEST(InstallRules, OneLinePerRuleNotInPlaceInRuleOrder) {
    auto rules = profile("warcraft_3").rules(sample_scope(), "C:\\Games\\Warcraft III", {});
    // Keeps the three inbound TCP rules, one for each outcome described below.
    rules.resize(3);
    // Rule 0's delete fails yet it ends up in place; rule 1's add is
    // refused; rule 2 is added but shows the wrong scope.
    ScriptedRunner runner([&](const ScriptedRunner::Call& c) -> std::expected<CommandOutput, CommandError> {
        // The scripts tell rules apart by the whole name argument, since the same rule comes back
        // in its delete, add and show.
        const bool first = c.args[4] == "name=" + rules[0].name;
        const bool second = c.args[4] == "name=" + rules[1].name;
        if (c.args[2] == "add") return second ? failed("refused " + c.args[4]) : ok("Ok.\r\n");
        // A show of rule 1 would also get "wrong scope", but its refused add must remain its one
        // error line.
        if (c.args[2] == "show") return first ? ok(fixture("show_war3_in_tcp.txt")) : ok("wrong scope");
        // Even a delete that could not be started does not stop the add or count against a rule
        // that the check then finds in place.
        if (first) return std::unexpected(CommandError::start("netsh", EINTR));
        return ok("");
    });
    RuleCheck check = policy::install_rules(runner, rules);
    EXPECT_THAT(check.installed, ElementsAre(rules[0].name));
    // Errors follow the order of the rules passed in, whether they come from the add or from the
    // closing check.
    EXPECT_THAT(check.errors,
                ElementsAre(rules[1].name + ": refused name=" + rules[1].name,
                            rules[2].name + ": the installed rule does not have the expected scope"));
    EXPECT_THAT(check.missing, IsEmpty());
}

TEST(InstallRules, MissingNetshGivesOneErrorPerRule) {
    auto rules = profile("warcraft_3").rules(sample_scope(), "C:\\Games\\Warcraft III", {});
    ScriptedRunner runner([](const ScriptedRunner::Call&) -> std::expected<CommandOutput, CommandError> {
        return std::unexpected(CommandError::not_configured("netsh"));
    });
    RuleCheck check = policy::install_rules(runner, rules);
    const std::string cause = ": " + CommandError::not_configured("netsh").text();
    // The runner fails for the delete, the add and the show alike, yet each rule gets a single
    // line.
    ASSERT_EQ(check.errors.size(), rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) EXPECT_EQ(check.errors[i], rules[i].name + cause);
    EXPECT_THAT(check.installed, IsEmpty());
    EXPECT_THAT(check.missing, IsEmpty());
}

TEST(RemoveRules, RefusesForeignNamesAndCountsEveryRunDeleteAsRemoved) {
    ScriptedRunner runner([](const ScriptedRunner::Call& c) {
        // A delete that ran but matched nothing still counts as removed, because the rule is not
        // there afterwards, which is what the caller wanted.
        if (c.args[4] == "name=Korvitane gone") return failed(fixture("show_no_match.txt"));
        return ok("\r\nDeleted 1 rule(s).\r\nOk.\r\n");
    });
    RuleCheck check =
        policy::remove_rules(runner, {"Korvitane a", "korvitane lower", "Korvitane gone", "Remote Desktop", "",
                                      "Korvitane X", "KorvitaneX y"});
    EXPECT_THAT(check.installed, ElementsAre("Korvitane a", "Korvitane gone", "Korvitane X"));
    EXPECT_THAT(check.missing, IsEmpty());
    // Refused names are listed in input order. The empty name is refused too, so its line starts
    // with the colon.
    EXPECT_THAT(check.errors, ElementsAre("korvitane lower: refusing to remove a rule Korvitane does not own",
                                          "Remote Desktop: refusing to remove a rule Korvitane does not own",
                                          ": refusing to remove a rule Korvitane does not own",
                                          "KorvitaneX y: refusing to remove a rule Korvitane does not own"));
    // Three of the seven names pass the ownership test; for the other four netsh is not run at
    // all.
    EXPECT_THAT(runner.verbs(), ElementsAre("delete Korvitane a", "delete Korvitane gone", "delete Korvitane X"));
    EXPECT_EQ(runner.calls[0].args, policy::delete_rule_args("Korvitane a"));
}

TEST(RemoveRules, RunnerFailureIsAnError) {
    ScriptedRunner runner([](const ScriptedRunner::Call&) -> std::expected<CommandOutput, CommandError> {
        return std::unexpected(CommandError::start("netsh", EACCES));
    });
    RuleCheck check = policy::remove_rules(runner, {"Korvitane a"});
    // Unlike a delete that ran and found nothing, one that could not start says nothing about the
    // rule, so it must not count as removed.
    EXPECT_THAT(check.installed, IsEmpty());
    EXPECT_THAT(check.errors, ElementsAre("Korvitane a: " + CommandError::start("netsh", EACCES).text()));
}

TEST(NetshFirewallBackend, RunsTheOperationsThroughItsRunner) {
    // The test keeps its own share of the runner to count the calls after the backend has used it.
    auto runner = std::make_shared<ScriptedRunner>([](const ScriptedRunner::Call& c) {
        return c.args[2] == "show" ? ok(fixture("show_war3_in_tcp.txt")) : ok("Ok.\r\n");
    });
    NetshFirewall firewall(runner);
    // Called through the base class to show that the interface reaches the netsh operations.
    FirewallBackend& backend = firewall;
    EXPECT_THAT(backend.install({war3_in_tcp()}).installed, ElementsAre(war3_in_tcp().name));
    EXPECT_THAT(backend.check({war3_in_tcp()}).installed, ElementsAre(war3_in_tcp().name));
    EXPECT_THAT(backend.remove({war3_in_tcp().name}).installed, ElementsAre(war3_in_tcp().name));
    // Install takes three calls, delete, add and show; check takes one and remove one: 3 + 1 + 1 =
    // 5.
    EXPECT_EQ(runner->calls.size(), 5u);
}

}  // namespace
}  // namespace korvitane
