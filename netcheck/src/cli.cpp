/*
 * Turns the process's words into one command run and one exit status. The words after the program
 * name are gathered into strings, the first is looked up in a fixed table, and the rest are handed
 * on as a view, so the gathered strings have to outlive the run. Help is answered before a command
 * starts, and an unknown word gets the same help with the usage status. The option readers keep no
 * state and scan the words again at each call, so options may come in any order.
 */
#include "netcheck/src/cli.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <vector>

#include <fmt/format.h>

namespace korvitane::netcheck {

namespace {

// help_opening returns this part alone; cmd_help and help_text put HELP_MORE straight after it, so
// the newline that ends this part and the one that begins the next make the blank line between
// them.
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

// Matches whole words at any position, so a help word counts even where an option's value would
// stand: `--identity -h` asks for help.
bool asks_for_help(Args args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& word) { return word == "--help" || word == "-h"; });
}

// Writes to `out` even when dispatch calls it for an unknown word; there the error line goes to
// `err` and this status is dropped.
int cmd_help(Args, Console& console) {
    console.out << HELP << HELP_MORE;
    return EXIT_OK;
}

// What dispatch passes on: the words after the command word, or an empty Args whatever was typed.
enum class Handed { Arguments, Nothing };

// One row of the command table. Rows are tried from the top and the first equal word wins, so a
// second row with the same word would never be reached.
struct Entry {
    std::string_view word;
    Command run;
    Handed handed;
    bool status_is_zero;  // the command's own status is not the exit status
};

// Commands not yet built here fall through to the unknown-command answer.
const Entry COMMANDS[] = {
    {"identity", cmd_identity, Handed::Arguments, false},
    {"tap", cmd_tap, Handed::Arguments, false},
    {"list", cmd_list, Handed::Nothing, true},
    {"ipc", cmd_ipc, Handed::Arguments, false},
    {"plan", cmd_plan, Handed::Arguments, false},
    {"stun", cmd_stun, Handed::Arguments, false},
    {"stun-probe", cmd_stun_probe, Handed::Arguments, false},
    {"relay-probe", cmd_relay_probe, Handed::Arguments, false},
    {"nat", cmd_nat, Handed::Arguments, false},
    {"listen", cmd_listen, Handed::Arguments, false},
    {"probe", cmd_probe, Handed::Arguments, false},
    {"self-test", cmd_self_test, Handed::Arguments, false},
    {"help", cmd_help, Handed::Nothing, false},
    {"--help", cmd_help, Handed::Nothing, false},
};

// Reads the whole text or nothing. After one optional plus, the digit loop turns away signs,
// spaces and letters, which leaves overflow as the way from_chars can still fail. "+20" gives 20,
// "++20" and "20s" give nothing, and 4294967296 gives nothing in 32 bits but fits in 64.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Stands after the plus is removed, so it catches a lone "+" as well as empty text.
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string_view help_opening() { return HELP; }

std::string help_text() { return std::string(HELP) + std::string(HELP_MORE); }

// Compares whole words, so `--peer` does not match `--peer-ip`, and returns a copy that does not
// depend on the words staying alive.
std::optional<std::string> option_value(Args args, std::string_view option) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == option) {
            if (i + 1 == args.size()) return std::nullopt;
            return args[i + 1];
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }

// A missing option, one without a word after it and an unreadable number all end in the fallback:
// `--seconds 5x` runs with the default and prints nothing about it here. A caller that must tell
// these cases apart has to use option_value and parse_u64 itself.
std::uint64_t option_u64(Args args, std::string_view option, std::uint64_t fallback) {
    auto value = option_value(args, option);
    if (!value) return fallback;
    return parse_u64(*value).value_or(fallback);
}

// The narrower width matters for the fallback too: 4294967296 is one past the 32-bit range, so it
// yields the fallback and is not cut down to 0.
std::uint32_t option_u32(Args args, std::string_view option, std::uint32_t fallback) {
    auto value = option_value(args, option);
    if (!value) return fallback;
    return parse_u32(*value).value_or(fallback);
}

int dispatch(Args args, Console& console) {
    if (args.empty()) return cmd_help(args, console);
    const std::string& word = args.front();
    for (const Entry& entry : COMMANDS) {
        if (entry.word != word) continue;
        // A command that provisions the machine or binds a port must not start
        // for a tester who only asked how to use it.
        if (asks_for_help(args.subspan(1))) return cmd_help(args, console);
        // Still a view into the caller's words, without the command word. For `list` it is empty,
        // so extra words after it are ignored.
        const Args handed = entry.handed == Handed::Arguments ? args.subspan(1) : Args{};
        const int status = entry.run(handed, console);
        // A row marked status_is_zero reports success to the shell whatever the command returned;
        // the other rows pass their status through.
        return entry.status_is_zero ? EXIT_OK : status;
    }
    // Reached when no row matched. The help that follows returns EXIT_OK, so its result is
    // discarded and the usage status is returned in its place.
    console.err << fmt::format("unknown command '{}'\n\n", word);
    (void)cmd_help(args, console);
    return EXIT_USAGE;
}

// Starts at argv[1], which leaves the program name out; with no further words the list is empty
// and dispatch prints the help.
int main(int argc, char** argv) {
    // Long runs are read through a pipe or a file, and may be ended by a
    // signal: every line leaves at once, not when a block fills or at exit.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    Console console{std::cout, std::cerr};
    const int status = dispatch(args, console);
    std::cout.flush();
    return status;
}

}  // namespace korvitane::netcheck
