/*
 * Turns the words of a command line into one command run and an exit status. `main` copies the
 * arguments and `dispatch` looks the first word up in `COMMANDS`, where an entry ties a function
 * to its table of `OptionRule`s. For an entry handed arguments, `usage_error` walks the remaining
 * words against that table before the function is called, and the first mismatch ends the run with
 * `EXIT_USAGE`. `option_value`, `option_u64` and `option_u32` look up single options and report no
 * errors, so they rely on that earlier check to catch a typo. The tables and help texts are
 * constants; no state is kept between calls.
 */
#include "netcheck/src/cli.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "netcheck/src/blocking_udp.hpp"
#include "netcheck/src/identity.hpp"
#include "netcheck/src/tap_options.hpp"

namespace korvitane::netcheck {

namespace {

// A view of a string literal, valid for the whole run, which is why `help_opening` can hand it out
// without a copy.
constexpr std::string_view HELP =
    "korvitane-netcheck - overlay transport check\n"
    "\n"
    "Commands:\n"
    "  identity [--identity NAME]     create or show this machine's fingerprint and noise key\n"
    "  listen --bind ADDR             wait for one peer\n"
    "         --allow-fingerprint HEX --allow-noise-key HEX [--seconds N] [--register ADDR]\n"
    "  probe  --peer ADDR\n"
    "         --fingerprint HEX --noise-key HEX [--seconds N] [--register ADDR]\n"
    "  self-test [--seconds N]        run both sides inside this process, to check the tool\n"
    "  tap --peer ADDR                put the engine on a real TAP adapter for a game test\n"
    "         --fingerprint HEX --noise-key HEX [--local-ip A.B.C.D] [--game <id>] [--frames] [--dry-run]\n"
    "  list                            adapters, game profiles and firewall rules on this machine\n"
    "  ipc --pipe NAME --action WHAT [--plan PATH]\n"
    "                                  drive a real network service over its pipe the way the\n"
    "                                  product's window does: prepare, connect, status, disconnect,\n"
    "                                  diagnostics. --plan is the plan the service accepts\n"
    "\n"
    "--identity NAME keeps this machine's certificate and noise key in NAME.json under the identity\n"
    "directory instead of the machine's own file. Two machines cloned from one image share a profile,\n"
    "and therefore a key: a two-machine run must name one identity per machine, or it is talking to\n"
    "itself. Every command that pins or offers an identity takes it.\n"
    "\n"
    "--register tells a pairing forwarder where this machine is, so two machines behind separate\n"
    "NATs can meet through one public address.\n"
    "\n"
    "Run identity on both machines first, then give each side the other's two values.\n";

// Below the fixed opening: what it leaves out.
constexpr std::string_view HELP_MORE =
    "\n"
    "More commands:\n"
    "  plan [--role host|joiner] [--relay ADDR] [--game <id>] [--game-dir DIR]\n"
    "         [--local-ip A.B.C.D] [--peer-ip A.B.C.D]\n"
    "                                  print the command lines of a two-machine game test for this machine\n"
    "  stun [--bind ADDR] [--seconds N]\n"
    "                                  answer STUN binding requests (default 0.0.0.0:3478, 60 s)\n"
    "  stun-probe --peer HOST:PORT [--seconds N]\n"
    "                                  ask a STUN server for this machine's public address\n"
    "  relay-probe --endpoint HOST:PORT --certificate HEX [--secret-file PATH | --secret HEX]\n"
    "         [--room N] [--session N] [--peer N] [--epoch N] [--ttl N] [--seconds N]\n"
    "                                  check that a relay answers, presents that certificate and admits a token\n"
    "  nat --far ADDR:PORT [--bind ADDR] [--mode cone|symmetric] [--delay-ms N] [--seconds N]\n"
    "                                  a small NAT between a program on this machine and one far address\n"
    "\n"
    "More tap options:\n"
    "  --adapter NAME|auto  --device memory  --bind ADDR  --prefix N  --local-id N  --peer-id N\n"
    "  --peer-ip A.B.C.D  --mac MAC  --peer-mac MAC  --seconds N  --game-dir DIR  --register ADDR\n"
    "  --relay ADDR --relay-cert HEX --relay-token HEX [--relay-session N] [--force direct|relay]\n"
    "  --ice-stun ADDR  --epoch N  --log PATH  --sim-game\n"
    "Of the two tap sides only the one with the lower member id (--local-id, 4097 unless given)\n"
    "dials: give it --peer, and give the other side a --bind with a port the first can reach.\n"
    "\n"
    "--help or -h after any command prints this text and runs nothing.\n";

// Looks at every word, not just the first and not just option positions, so `tap --seconds 5 -h`
// asks for help, and so does a `-h` standing where a value would.
bool asks_for_help(Args args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& word) { return word == "--help" || word == "-h"; });
}

// Ignores its arguments, so `dispatch` can call it with whatever it holds. It reports success; the
// unknown-command path drops that status and returns its own.
int cmd_help(Args, Console& console) {
    console.out << HELP << HELP_MORE;
    return EXIT_OK;
}

// `Arguments` passes on the words after the command, once checked. `Nothing` passes an empty span,
// and extra words are then neither checked nor reported: `list foo` runs as `list`.
enum class Handed { Arguments, Nothing };

using enum OptionValue;

// Each table lists every option its command accepts; a `--word` outside it is refused. A rule
// constrains only what is written: an option left out is not reported, so a required one has to be
// noticed by the command. `COMMANDS` holds spans over these arrays, which therefore need static
// lifetime.
constexpr OptionRule IDENTITY_OPTIONS[] = {{"--identity", IdentityName}};
// A `Text` value passes `usage_error` whatever it contains, so a malformed fingerprint or key is
// not caught at this stage, while a malformed `--bind` is.
constexpr OptionRule LISTEN_OPTIONS[] = {
    {"--bind", Address},      {"--allow-fingerprint", Text}, {"--allow-noise-key", Text},
    {"--seconds", Number},    {"--register", Address},       {"--identity", IdentityName}};
constexpr OptionRule PROBE_OPTIONS[] = {
    {"--peer", Address},   {"--fingerprint", Text},    {"--noise-key", Text},
    {"--seconds", Number}, {"--register", Address},    {"--identity", IdentityName}};
constexpr OptionRule SELF_TEST_OPTIONS[] = {{"--seconds", Number}};
// The `None` options are switches and do not consume the next word: in `--dry-run 5` the `5` is
// looked up as an option itself and refused as an unexpected word.
constexpr OptionRule TAP_OPTIONS[] = {
    {"--adapter", Text},      {"--device", Memory},       {"--mac", Mac},
    {"--local-ip", Ipv4},     {"--peer-ip", Ipv4},        {"--prefix", Prefix},
    {"--peer", Address},      {"--peer-mac", Mac},        {"--local-id", Number},
    {"--peer-id", Number},    {"--game", Text},           {"--game-dir", Text},
    {"--dry-run", None},      {"--seconds", Number},      {"--fingerprint", Text},
    {"--noise-key", Text},    {"--register", Address},    {"--bind", Address},
    {"--relay", Address},     {"--relay-cert", Text},     {"--relay-token", Text},
    {"--relay-session", Number}, {"--force", Text},       {"--ice-stun", Address},
    {"--epoch", Number32},    {"--log", Text},            {"--frames", None},
    {"--sim-game", None},     {"--identity", IdentityName}};
constexpr OptionRule IPC_OPTIONS[] = {
    {"--pipe", Text}, {"--action", Text}, {"--plan", Text}, {"--wait-ms", Number}, {"--timeout-ms", Number}};
constexpr OptionRule PLAN_OPTIONS[] = {
    {"--role", Text},     {"--relay", Address}, {"--game", Text},
    {"--game-dir", Text}, {"--local-ip", Ipv4}, {"--peer-ip", Ipv4}, {"--identity", IdentityName}};
constexpr OptionRule STUN_OPTIONS[] = {{"--bind", Address}, {"--seconds", Number}};
// The peer is `Text` rather than `Address` because the help offers HOST:PORT here; the value
// reaches the command unexamined.
constexpr OptionRule STUN_PROBE_OPTIONS[] = {{"--peer", Text}, {"--seconds", Number}};
// `--epoch` has the narrower range: 4294967296 is refused for it but accepted for `--session`.
constexpr OptionRule RELAY_PROBE_OPTIONS[] = {
    {"--endpoint", Text}, {"--certificate", Text}, {"--secret-file", Text}, {"--secret", Text},
    {"--room", Number},   {"--session", Number},   {"--peer", Number},      {"--epoch", Number32},
    {"--ttl", Number},    {"--seconds", Number},   {"--identity", IdentityName}};
constexpr OptionRule NAT_OPTIONS[] = {
    {"--far", Address}, {"--bind", Address}, {"--mode", NatMode}, {"--delay-ms", Number}, {"--seconds", Number}};

// One row of the command table. `options` is a view, not a copy, and stays empty for rows marked
// `Handed::Nothing`.
struct Entry {
    std::string_view word;
    Command run;
    Handed handed;
    bool status_is_zero;  // the command's own status is not the exit status
    std::span<const OptionRule> options;  // checked before the command runs; only for Handed::Arguments
};

// Commands not yet built here fall through to the unknown-command answer.
const Entry COMMANDS[] = {
    {"identity", cmd_identity, Handed::Arguments, false, IDENTITY_OPTIONS},
    {"tap", cmd_tap, Handed::Arguments, false, TAP_OPTIONS},
    {"list", cmd_list, Handed::Nothing, true, {}},
    {"ipc", cmd_ipc, Handed::Arguments, false, IPC_OPTIONS},
    {"plan", cmd_plan, Handed::Arguments, false, PLAN_OPTIONS},
    {"stun", cmd_stun, Handed::Arguments, false, STUN_OPTIONS},
    {"stun-probe", cmd_stun_probe, Handed::Arguments, false, STUN_PROBE_OPTIONS},
    {"relay-probe", cmd_relay_probe, Handed::Arguments, false, RELAY_PROBE_OPTIONS},
    {"nat", cmd_nat, Handed::Arguments, false, NAT_OPTIONS},
    {"listen", cmd_listen, Handed::Arguments, false, LISTEN_OPTIONS},
    {"probe", cmd_probe, Handed::Arguments, false, PROBE_OPTIONS},
    {"self-test", cmd_self_test, Handed::Arguments, false, SELF_TEST_OPTIONS},
    {"help", cmd_help, Handed::Nothing, false, {}},
    {"--help", cmd_help, Handed::Nothing, false, {}},
};

// Why the value cannot be taken, as the sentence after "--option 'value' ".
std::optional<std::string_view> unreadable(OptionValue kind, const std::string& value) {
    // No `default`, so a compiler that warns about unhandled enumerators can point here when a new
    // kind is added. Values are only tested, not converted; the parsed result is thrown away and
    // the command reads the text again.
    switch (kind) {
        case None:
        case Text: return std::nullopt;
        case Number:
            if (parse_u64(value)) return std::nullopt;
            return "is not a whole number (digits only, at most 18446744073709551615)";
        case Number32:
            if (parse_u32(value)) return std::nullopt;
            return "is not a whole number (digits only, at most 4294967295)";
        case Address:
            if (parse_socket_address(value)) return std::nullopt;
            return "is not an address and port such as 0.0.0.0:51820 (the port at most 65535)";
        case Ipv4:
            if (parse_ipv4(value)) return std::nullopt;
            return "is not an IPv4 address such as 10.66.0.2";
        case Mac:
            if (parse_mac(value)) return std::nullopt;
            return "is not a MAC address such as 02:4b:56:00:0b:02";
        case Prefix:
            // The parse comes first, so `bits` is dereferenced only when there is a number: 0 and
            // 32 pass, while 33 and `abc` both get the message below.
            if (auto bits = parse_u64(value); bits && *bits <= 32) return std::nullopt;
            return "is not a prefix length from 0 to 32";
        case IdentityName:
            return std::nullopt;  // the identity's own text, below
        case Memory:
            if (value == TAP_DEVICE_MEMORY) return std::nullopt;
            return "is not a device this command knows: the only one is memory";
        case NatMode:
            if (value == "cone" || value == "symmetric") return std::nullopt;
            return "must be cone or symmetric";
    }
    return std::nullopt;
}

// Reads a whole decimal number, or nothing. One leading plus sign is dropped, so `+5` gives 5,
// while `++5`, a lone `+`, an empty text, `-5`, ` 5` and `5s` give nothing. Callers cannot tell a
// malformed text from one too large.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow shows up here as an error code: for 32 bits 4294967295 is returned, and 4294967296
    // yields nothing instead of wrapping to 0.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string_view help_opening() { return HELP; }

std::string help_text() { return std::string(HELP) + std::string(HELP_MORE); }

// Answers the word after the first exact match, so `--seconds 5 --seconds 9` gives 5. An absent
// option and one that ends the line both give nothing. It knows no rules: asked about a switch, it
// would return whichever word follows.
std::optional<std::string> option_value(Args args, std::string_view option) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == option) {
            if (i + 1 == args.size()) return std::nullopt;
            return args[i + 1];
        }
    }
    return std::nullopt;
}

// Answers the first problem from left to right, or nothing when the words fit the rules. Repeated
// options are accepted, and the value of each occurrence is checked.
std::optional<std::string> usage_error(Args args, std::span<const OptionRule> rules) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        const auto rule = std::find_if(rules.begin(), rules.end(),
                                       [&word](const OptionRule& r) { return r.name == word; });
        if (rule == rules.end()) {
            if (word.starts_with("--")) return fmt::format("unknown option {}", word);
            return fmt::format("unexpected word '{}': every value follows the option it belongs to", word);
        }
        if (rule->value == None) continue;
        if (i + 1 == args.size()) return fmt::format("{} needs a value", word);
        // Stepping `i` here keeps the value from being looked up as an option on the next turn.
        // The word after an option is its value even if it starts with dashes: `--seconds
        // --register` complains that '--register' is not a whole number. `word` still refers to
        // the option.
        const std::string& value = args[++i];
        // Handled ahead of `unreadable` because `name_error` supplies its own complete text,
        // returned without the option and value in front.
        if (rule->value == IdentityName) {
            if (auto wrong = identity::name_error(value)) return wrong->text();
            continue;
        }
        if (auto why = unreadable(rule->value, value)) return fmt::format("{} '{}' {}", word, value, *why);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }

// The fallback stands in for a missing option and equally for an unreadable value. After
// `usage_error` has passed a `Number` option, only the missing case is left.
std::uint64_t option_u64(Args args, std::string_view option, std::uint64_t fallback) {
    auto value = option_value(args, option);
    if (!value) return fallback;
    return parse_u64(*value).value_or(fallback);
}

std::uint32_t option_u32(Args args, std::string_view option, std::uint32_t fallback) {
    auto value = option_value(args, option);
    if (!value) return fallback;
    return parse_u32(*value).value_or(fallback);
}

// An empty command line counts as a request for help and succeeds. That early return also
// guarantees the first word that `front()` and `subspan(1)` need.
int dispatch(Args args, Console& console) {
    if (args.empty()) return cmd_help(args, console);
    const std::string& word = args.front();
    for (const Entry& entry : COMMANDS) {
        if (entry.word != word) continue;
        // A command that provisions the machine or binds a port must not start
        // for a tester who only asked how to use it.
        if (asks_for_help(args.subspan(1))) return cmd_help(args, console);
        // The command word is cut off, as `usage_error` would otherwise refuse it as an unexpected
        // word.
        const Args handed = entry.handed == Handed::Arguments ? args.subspan(1) : Args{};
        if (entry.handed == Handed::Arguments) {
            // A typo run as something else measures the wrong thing: no default
            // stands in for what the tester wrote.
            if (auto wrong = usage_error(handed, entry.options)) {
                console.err << fmt::format("{}: {}\n", word, *wrong);
                return EXIT_USAGE;
            }
        }
        const int status = entry.run(handed, console);
        return entry.status_is_zero ? EXIT_OK : status;
    }
    // The complaint goes to the error stream and the help to the normal one, so a caller that
    // captures only output still sees the help; the status tells the two apart.
    console.err << fmt::format("unknown command '{}'\n\n", word);
    (void)cmd_help(args, console);
    return EXIT_USAGE;
}

// Inside the namespace this is an ordinary function, not the program's entry point.
int main(int argc, char** argv) {
    // Long runs are read through a pipe or a file, and may be ended by a
    // signal: every line leaves at once, not when a block fills or at exit.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // `Args` is a view of these strings, so the vector has to outlive the `dispatch` call.
    // Counting from 1 leaves out the program's name, which puts the command word first.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    Console console{std::cout, std::cerr};
    const int status = dispatch(args, console);
    std::cout.flush();
    return status;
}

}  // namespace korvitane::netcheck
