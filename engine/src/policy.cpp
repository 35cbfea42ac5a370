/*
 * Expands built-in game profiles into firewall rules and applies them by running netsh once for
 * each step. GameProfile::rules makes the rules, NetshFirewall hands them to the functions in
 * `policy`, and those build argument lists, run them and sort each rule into a RuleCheck. The rule
 * name is the only key shared by install, check and remove, so names must be unique and
 * reproducible. What netsh prints is normalised before it is compared, and installing ends with a
 * check whose findings decide the report.
 */
#include "engine/src/policy.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace korvitane {

namespace {

// Written in lower case with single blanks because it is searched for in normalise_output's
// result.
constexpr std::string_view NO_MATCH = "no rules match the specified criteria";
constexpr std::string_view NO_OUTPUT = "no output";

const std::vector<GameProfile>& builtin_profiles() {
    static const std::vector<GameProfile> profiles{
        {"warcraft_3", "Warcraft III", {"war3.exe", "warcraft iii.exe", "frozen throne.exe"}, {}, {{6112, 6125}}},
        {"generals_zh",
         "Command & Conquer Generals Zero Hour",
         {"generals.exe", "command and conquer generals zero hour.exe", "game.dat"},
         {},
         {{16000, 16000}, {4321, 4321}, {27900, 27900}, {8086, 8100}}},
        {"counter_strike_1_6", "Counter-Strike 1.6", {"hl.exe", "cstrike.exe"}, {}, {{26900, 26900}, {27000, 27030}}},
        {"stronghold_crusader",
         "Stronghold Crusader",
         {"stronghold crusader.exe", "stronghold crusader hd.exe", "stronghold crusader extreme.exe",
          "stronghold crusader extreme hd.exe", "stronghold.exe"},
         {"dplaysvr.exe", "dpnsvr.exe"},
         {{6073, 6073}, {47624, 47624}, {2300, 2400}}},
    };
    return profiles;
}

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

// Used for the label in a rule name only; the program path keeps the directory as given.
// "C:\Windows\" becomes "C:\Windows".
std::string_view without_trailing_separators(std::string_view dir) {
    while (!dir.empty() && is_windows_separator(dir.back())) dir.remove_suffix(1);
    return dir;
}

std::string_view lower_protocol_word(RuleProtocol p) { return p == RuleProtocol::Tcp ? "tcp" : "udp"; }

// Length of the Unicode white-space character that starts at `i`, 0 if none.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    // Reading past the end gives 0, which is part of no white-space sequence, so a character cut
    // off at the end of the text is not matched and nothing is read out of bounds.
    const auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    unsigned b0 = byte(i), b1 = byte(i + 1), b2 = byte(i + 2);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;                  // U+0085, U+00A0
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                    // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) ||           // U+2000..U+200A
                                     b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))  // U+2028, U+2029, U+202F
        return 3;
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    for (std::size_t n; !s.empty() && (n = white_space_at(s, 0)) > 0;) s.remove_prefix(n);
    // Scan forward for the last non-white character: white space is several
    // bytes long in UTF-8, so it cannot be peeled off from the back byte by byte.
    std::size_t end = 0;
    // `end` moves only past bytes that are not white space. For the bytes 61 C2 A0 (an "a" and a
    // no-break space) it stops at 1 while `i` jumps to 3, and "a" remains. Text that is all white
    // space leaves it at 0.
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = white_space_at(s, i);
        if (n > 0) {
            i += n;
        } else {
            end = ++i;
        }
    }
    return s.substr(0, end);
}

// The first line of netsh's complaint that says anything.
std::string first_complaint_line(const CommandOutput& output) {
    // The line break keeps the last line of stdout from running into the first of stderr. `text`
    // must outlive `rest`, which is a view into it.
    std::string text = output.stdout_text + "\n" + output.stderr_text;
    std::string_view rest = text;
    while (true) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string_view trimmed = trim_white_space(line);
        if (!trimmed.empty()) return std::string(trimmed);
        if (nl == std::string_view::npos) return std::string(NO_OUTPUT);
        rest.remove_prefix(nl + 1);
    }
}

// install_rules finds a rule's error again by the "name: " in front, so this layout is relied upon
// there.
std::string rule_error(std::string_view name, std::string_view cause) { return fmt::format("{}: {}", name, cause); }

// The rule counts as shown only if all five texts occur in `shown`, which must already be
// normalised. Name and program go through the same normalisation, so differences in letter case or
// spacing do not matter, and netsh's padded "Direction:      In" matches "direction: in".
bool shows_rule(const std::string& shown, const FirewallRule& rule) {
    const std::string wanted[] = {
        policy::normalise_output(rule.name),
        policy::normalise_output(rule.program),
        fmt::format("direction: {}", policy::direction_word(rule.direction)),
        fmt::format("protocol: {}", lower_protocol_word(rule.protocol)),
        fmt::format("action: {}", policy::action_word(rule.action)),
    };
    for (const std::string& w : wanted)
        if (shown.find(w) == std::string::npos) return false;
    return true;
}

const std::string NETSH_PROGRAM{policy::NETSH};

}  // namespace

std::optional<GameProfile> GameProfile::lookup(std::string_view id) {
    for (const GameProfile& p : builtin_profiles())
        if (p.id == id) return p;
    return std::nullopt;
}

std::vector<FirewallRule> GameProfile::rules(const RuleScope& scope, std::string_view install_dir,
                                             std::span<const std::string> helper_dirs) const {
    std::vector<FirewallRule> out;
    // Four is two directions times two protocols. Stronghold Crusader has five executables and two
    // helpers, so with two helper directories it comes to 4 * (5 + 2 * 2) = 36 rules.
    out.reserve(4 * (executables.size() + helpers.size() * helper_dirs.size()));
    for (RuleDirection direction : {RuleDirection::In, RuleDirection::Out}) {
        for (RuleProtocol protocol : {RuleProtocol::Tcp, RuleProtocol::Udp}) {
            // Starts empty for each direction and protocol, because the name already ends in those
            // words and cannot clash across them.
            std::set<std::string, std::less<>> named;
            auto add = [&](std::string_view dir, const std::string& file) {
                // The first use of a file name gets the plain label, later ones add their
                // directory: "dplaysvr.exe", then "dplaysvr.exe (C:\Windows\SysWOW64)". The order
                // of helper_dirs thus decides which rule has which name, and a changed order would
                // make rules already installed look different from the expected ones.
                std::string label = named.insert(file).second
                                        ? file
                                        : fmt::format("{} ({})", file, without_trailing_separators(dir));
                out.push_back(FirewallRule{
                    .name = fmt::format("{} {} {} {} {}", policy::RULE_PREFIX, display_name, label,
                                        policy::direction_word(direction), lower_protocol_word(protocol)),
                    .program = policy::join_windows_path(dir, file),
                    .local_ports = std::string(policy::ANY_PORT),
                    .remote_addresses = scope.remote_addresses,
                    .interface_alias = scope.interface_alias,
                    .direction = direction,
                    .protocol = protocol,
                    .action = RuleAction::Allow,
                    .ports = ports,
                });
            };
            for (const std::string& exe : executables) add(install_dir, exe);
            for (const std::string& helper : helpers)
                for (const std::string& dir : helper_dirs) add(dir, helper);
        }
    }
    return out;
}

// All three operations dereference runner_, so the backend must be built with a runner that is not
// null.
RuleCheck NetshFirewall::install(const std::vector<FirewallRule>& rules) { return policy::install_rules(*runner_, rules); }
RuleCheck NetshFirewall::check(const std::vector<FirewallRule>& rules) { return policy::check_rules(*runner_, rules); }
RuleCheck NetshFirewall::remove(const std::vector<std::string>& names) { return policy::remove_rules(*runner_, names); }

namespace policy {

std::string format_mac(const MacAddress& mac) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

std::string_view direction_word(RuleDirection d) { return d == RuleDirection::In ? "in" : "out"; }
std::string_view protocol_word(RuleProtocol p) { return p == RuleProtocol::Tcp ? "TCP" : "UDP"; }
std::string_view action_word(RuleAction a) { return a == RuleAction::Allow ? "allow" : "block"; }

std::string join_windows_path(std::string_view dir, std::string_view file) {
    bool bare_drive = dir.size() == 2 && dir[1] == ':';
    // The empty test comes before dir.back(), which must not be called on an empty view. "C:" and
    // "game.dat" give "C:game.dat", relative to the current directory of that drive; an added
    // backslash would point to its root instead.
    if (dir.empty() || bare_drive || is_windows_separator(dir.back())) return fmt::format("{}{}", dir, file);
    return fmt::format("{}\\{}", dir, file);
}

asio::ip::network_v4 network_of(const asio::ip::address_v4& address, std::uint8_t prefix_len) {
    constexpr std::uint8_t HOST_PREFIX = 32;
    return asio::ip::network_v4(address, std::min(prefix_len, HOST_PREFIX)).canonical();
}

std::vector<std::string> add_rule_args(const FirewallRule& rule) {
    std::vector<std::string> addresses;
    for (const auto& n : rule.remote_addresses) addresses.push_back(n.to_string());
    return {
        "advfirewall",
        "firewall",
        "add",
        "rule",
        fmt::format("name={}", rule.name),
        fmt::format("dir={}", direction_word(rule.direction)),
        fmt::format("action={}", action_word(rule.action)),
        fmt::format("program={}", rule.program),
        fmt::format("protocol={}", protocol_word(rule.protocol)),
        fmt::format("localport={}", rule.local_ports),
        fmt::format("remoteip={}", fmt::join(addresses, ",")),
        "interfacetype=any",
        "profile=any",
        "enable=yes",
    };
}

// Without "verbose" netsh leaves out the program, which shows_rule looks for.
std::vector<std::string> show_rule_args(const FirewallRule& rule) {
    return {"advfirewall", "firewall", "show", "rule", fmt::format("name={}", rule.name), "verbose"};
}

std::vector<std::string> delete_rule_args(const FirewallRule& rule) { return delete_rule_args(rule.name); }

std::vector<std::string> delete_rule_args(std::string_view name) {
    return {"advfirewall", "firewall", "delete", "rule", fmt::format("name={}", name)};
}

// The prefix is a word of its own: "KorvitaneX ..." belongs to somebody else.
bool is_owned_rule_name(std::string_view name) {
    return name.starts_with(RULE_PREFIX) && name.substr(RULE_PREFIX.size()).starts_with(' ');
}

bool is_comment_text(std::string_view text) {
    constexpr unsigned char ASCII_DEL = 0x7f;
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, fall
    // below 0x20 and be rejected. As it is they pass, and so does an empty text.
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '"' || byte < 0x20 || byte == ASCII_DEL;
    });
}

std::string normalise_output(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t n = white_space_at(text, i); n > 0) {
            // White space is only remembered, and the blank is written when another character
            // follows. That drops it at the start, where `out` is still empty, and at the end: "
            // Action:   Allow\r\n" becomes "action: allow".
            pending_blank = !out.empty();
            i += n;
            continue;
        }
        if (pending_blank) out.push_back(' ');
        pending_blank = false;
        char c = text[i++];
        // Compares against the ASCII range instead of using tolower, so the locale has no say and
        // the bytes of other UTF-8 characters stay as they are.
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

// Puts each rule in exactly one list: an error if netsh could not be run or shows other settings,
// missing if it exits with failure or says nothing matched, installed otherwise. install_rules
// depends on this.
RuleCheck check_rules(CommandRunner& runner, const std::vector<FirewallRule>& rules) {
    RuleCheck check;
    for (const FirewallRule& rule : rules) {
        auto output = runner.run(NETSH_PROGRAM, show_rule_args(rule));
        if (!output) {
            check.errors.push_back(rule_error(rule.name, output.error().text()));
            continue;
        }
        if (!output->success) {
            check.missing.push_back(rule.name);
            continue;
        }
        std::string shown = normalise_output(output->stdout_text + "\n" + output->stderr_text);
        if (shown.find(NO_MATCH) != std::string::npos) {
            check.missing.push_back(rule.name);
        } else if (shows_rule(shown, rule)) {
            check.installed.push_back(rule.name);
        } else {
            check.errors.push_back(rule_error(rule.name, policy::SCOPE_MISMATCH));
        }
    }
    return check;
}

// Works in two passes: first a delete and an add for each rule, then one check of them all. Names
// within `rules` must differ, since the delete for a second rule of the same name would take out
// the first one just added.
RuleCheck install_rules(CommandRunner& runner, const std::vector<FirewallRule>& rules) {
    // The add's complaint, else the delete's, for each rule that had one.
    std::vector<std::optional<std::string>> failures(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const FirewallRule& rule = rules[i];
        // Takes out every rule of this name first, so one left behind with
        // other settings is replaced rather than kept beside the new one.
        if (auto deleted = runner.run(NETSH_PROGRAM, delete_rule_args(rule)); !deleted)
            failures[i] = rule_error(rule.name, deleted.error().text());
        auto added = runner.run(NETSH_PROGRAM, add_rule_args(rule));
        if (!added) {
            // Replaces a complaint left by the delete, since the add's is the one that explains
            // the missing rule.
            failures[i] = rule_error(rule.name, added.error().text());
        } else if (!added->success) {
            failures[i] = rule_error(rule.name, first_complaint_line(*added));
        }
    }
    // One line for each rule that is not in place, the most telling one: a
    // rule the check finds installed needs none, whatever went before.
    const RuleCheck check = check_rules(runner, rules);
    RuleCheck out;
    out.installed = check.installed;
    const auto listed = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const std::string& name = rules[i].name;
        if (listed(check.installed, name)) continue;
        // The reason from the first pass goes ahead of the check's finding: "missing" alone would
        // not say why the add failed.
        if (failures[i]) {
            out.errors.push_back(*failures[i]);
        } else if (listed(check.missing, name)) {
            out.missing.push_back(name);
        } else {
            // Neither installed nor missing means the check recorded an error. An empty cause
            // yields just "name: ", the start of that rule's line, and the first match is copied.
            const std::string own = rule_error(name, "");
            for (const auto& error : check.errors) {
                if (error.starts_with(own)) {
                    out.errors.push_back(error);
                    break;
                }
            }
        }
    }
    return out;
}

RuleCheck remove_rules(CommandRunner& runner, const std::vector<std::string>& names) {
    RuleCheck check;
    for (const std::string& name : names) {
        // Tested before netsh is run, so a foreign name reaches the report as an error but never a
        // delete command.
        if (!is_owned_rule_name(name)) {
            check.errors.push_back(rule_error(name, policy::NOT_OWNED));
            continue;
        }
        auto deleted = runner.run(NETSH_PROGRAM, delete_rule_args(name));
        if (!deleted) {
            check.errors.push_back(rule_error(name, deleted.error().text()));
        } else {
            // A name that matched no rule is gone all the same.
            check.installed.push_back(name);
        }
    }
    return check;
}

}  // namespace policy

}  // namespace korvitane
