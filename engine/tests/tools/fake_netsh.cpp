// A stand-in for netsh's "advfirewall firewall" commands, for tests: rules
// live in a state file named by KORVITANE_FAKE_NETSH_STATE, one rule a line,
// and the add, show and delete commands answer the way netsh does (CRLF line
// ends, "Ok.", "No rules match the specified criteria.", exit code 1 when
// nothing matched or a value is refused).
//
// KORVITANE_FAKE_NETSH_REFUSE=<verb> makes that verb answer as netsh does in
// a console that is not elevated.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each run carries out one command. main checks the leading words, gathers the name=value
// arguments into a Rule, loads the stored rules and then acts on the verb. Nothing survives
// between runs except the state file: add and delete rewrite it whole, while show only reads it.
// Replies go through answer, which prints the text and hands back the exit code for main to
// return.
constexpr const char* STATE_VARIABLE = "KORVITANE_FAKE_NETSH_STATE";
constexpr const char* REFUSE_VARIABLE = "KORVITANE_FAKE_NETSH_REFUSE";
// The order here is the column order of the state file, for load and save alike, so reordering
// makes existing files read wrongly. An argument with another key is accepted on the command line
// but is not stored.
constexpr const char* FIELDS[] = {"name", "dir", "action", "program", "protocol", "localport", "remoteip", "enable"};
constexpr std::size_t FIELD_COUNT = sizeof(FIELDS) / sizeof(FIELDS[0]);

using Rule = std::map<std::string, std::string>;

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// text pass through untouched.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

int answer(const std::string& text, int code) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return code;
}

// A file that does not exist yet gives an empty list, which is how the first add starts.
std::vector<Rule> load(const std::string& path) {
    std::vector<Rule> rules;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        Rule rule;
        std::istringstream fields(line);
        std::string value;
        // Empty columns at the end of a line may leave their keys out of the rule, so readers must
        // allow for a missing key. The name is the exception: a line that is not empty always
        // yields its first column, so at("name") finds it.
        for (std::size_t i = 0; i < FIELD_COUNT && std::getline(fields, value, '\t'); ++i) rule[FIELDS[i]] = value;
        rules.push_back(rule);
    }
    return rules;
}

bool save(const std::string& path, const std::vector<Rule>& rules) {
    std::ofstream out(path, std::ios::trunc);
    for (const Rule& rule : rules) {
        for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
            if (i > 0) out << '\t';
            // A missing field is written as an empty column, which keeps the later ones in their
            // places.
            auto it = rule.find(FIELDS[i]);
            if (it != rule.end()) out << it->second;
        }
        out << '\n';
    }
    return static_cast<bool>(out);
}

std::string capitalised(const std::string& word) {
    std::string s = lower(word);
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

// netsh pads each label to one column.
std::string line(const std::string& label, const std::string& value) {
    std::string text = label + ":";
    // "Enabled:" has 8 characters and gets 30 spaces, so values start at column 38. A label that
    // fills the column still gets one space.
    text.append(text.size() < 38 ? 38 - text.size() : 1, ' ');
    return text + value + "\r\n";
}

std::string show(const Rule& rule) {
    // Looks up with find because the rule is const and may lack the key; absent and empty then
    // read the same.
    auto field = [&](const char* key) {
        auto it = rule.find(key);
        return it == rule.end() ? std::string() : it->second;
    };
    std::string remote = field("remoteip").empty() ? "Any" : field("remoteip");
    std::string text = "\r\n";
    text += line("Rule Name", field("name"));
    text += "----------------------------------------------------------------------\r\n";
    // Any value other than "no", a missing one included, shows as enabled.
    text += line("Enabled", lower(field("enable")) == "no" ? "No" : "Yes");
    text += line("Direction", capitalised(field("dir")));
    text += line("Profiles", "Domain,Private,Public");
    text += line("Grouping", "");
    text += line("LocalIP", "Any");
    text += line("RemoteIP", remote);
    text += line("Protocol", field("protocol"));
    text += line("LocalPort", capitalised(field("localport")));
    text += line("RemotePort", "Any");
    text += line("Edge traversal", "No");
    text += line("Program", field("program"));
    text += line("InterfaceTypes", "Any");
    text += line("Security", "NotRequired");
    text += line("Rule source", "Local Setting");
    text += line("Action", capitalised(field("action")));
    return text;
}

const std::string NO_MATCH = "\r\nNo rules match the specified criteria.\r\n";
const std::string INVALID = "\r\nA specified value is not valid.\r\n\r\nUsage: add rule name=<string>\r\n      dir=in|out\r\n";

}  // namespace

int main(int argc, char** argv) {
    const char* state = std::getenv(STATE_VARIABLE);
    if (state == nullptr) {
        std::fprintf(stderr, "%s is not set\n", STATE_VARIABLE);
        return 2;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    // The size is tested first, which makes the indexing after it valid. Five arguments are the
    // four fixed words, verb included, and at least one more.
    if (args.size() < 5 || lower(args[0]) != "advfirewall" || lower(args[1]) != "firewall" || lower(args[3]) != "rule")
        return answer("\r\nThe following command was not found: " + (args.empty() ? "" : args[0]) + "\r\n", 1);
    const std::string verb = lower(args[2]);
    // The verb is already in lower case here, so the variable has to be in lower case to match.
    // The check comes before the arguments are parsed, so a refused verb gives this answer even
    // when they are invalid.
    if (const char* refuse = std::getenv(REFUSE_VARIABLE); refuse != nullptr && verb == refuse)
        return answer("\r\nThe requested operation requires elevation (Run as administrator).\r\n\r\n", 1);

    Rule given;
    bool verbose = false;
    for (std::size_t i = 4; i < args.size(); ++i) {
        // Splits at the first equals sign, so a value may contain more of them: "program=C:\a=b"
        // gives "C:\a=b". When a key is repeated, the last value wins.
        std::size_t eq = args[i].find('=');
        if (eq == std::string::npos) {
            if (lower(args[i]) == "verbose") verbose = true;
            else return answer(INVALID, 1);
            continue;
        }
        std::string value = args[i].substr(eq + 1);
        // Tabs and line ends separate fields and rules in the state file, so a value holding one
        // would break the format.
        if (value.find_first_of("\t\r\n") != std::string::npos) return answer(INVALID, 1);
        given[lower(args[i].substr(0, eq))] = value;
    }
    if (given["name"].empty()) return answer(INVALID, 1);

    std::vector<Rule> rules = load(state);
    // The reference stays valid although the lookups below may insert keys, because a std::map
    // does not move its elements.
    const std::string& name = given["name"];
    if (verb == "add") {
        const std::string dir = lower(given["dir"]), action = lower(given["action"]), protocol = lower(given["protocol"]);
        if ((dir != "in" && dir != "out") || (action != "allow" && action != "block") ||
            (protocol != "tcp" && protocol != "udp") || given["program"].empty())
            return answer(INVALID, 1);
        // Stored in the form that show prints, since show passes the protocol through unchanged.
        given["protocol"] = protocol == "tcp" ? "TCP" : "UDP";
        // Rules with the same name may stand side by side; show then lists them all and delete
        // removes them all.
        rules.push_back(given);
        if (!save(state, rules)) return answer("\r\nThe state file could not be written.\r\n", 1);
        return answer("Ok.\r\n\r\n", 0);
    }
    if (verb == "show") {
        std::string text;
        for (const Rule& rule : rules)
            if (rule.at("name") == name) text += verbose ? show(rule) : line("Rule Name", name);
        // Both output forms give some text for each match, so an empty text means that nothing
        // matched.
        if (text.empty()) return answer(NO_MATCH, 1);
        return answer(text + "\r\nOk.\r\n\r\n", 0);
    }
    if (verb == "delete") {
        // Kept to work out the number removed: with 3 rules of which 2 match, 1 remains and the
        // answer says 2. When none match, the file is not rewritten.
        std::size_t before = rules.size();
        std::erase_if(rules, [&](const Rule& r) { return r.at("name") == name; });
        if (rules.size() == before) return answer(NO_MATCH, 1);
        if (!save(state, rules)) return answer("\r\nThe state file could not be written.\r\n", 1);
        return answer("\r\nDeleted " + std::to_string(before - rules.size()) + " rule(s).\r\nOk.\r\n\r\n", 0);
    }
    return answer("\r\nThe following command was not found: advfirewall firewall " + args[2] + "\r\n", 1);
}
