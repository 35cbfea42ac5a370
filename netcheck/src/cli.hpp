// The command line of korvitane-netcheck: the one rule by which every option
// is found and read, the help text, the exit statuses, the shared defaults,
// and the dispatch on the first word.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "netcheck/src/commands.hpp"

namespace korvitane::netcheck {

inline constexpr int EXIT_OK = 0;      // ran, and what it checked holds
inline constexpr int EXIT_FAILED = 1;  // started, but a step failed or the check did not pass
inline constexpr int EXIT_USAGE = 2;   // cannot run as given

// `--seconds` defaults, by command.
inline constexpr std::uint64_t LISTEN_SECONDS = 20;
inline constexpr std::uint64_t PROBE_SECONDS = 20;
inline constexpr std::uint64_t SELF_TEST_SECONDS = 6;
inline constexpr std::uint64_t TAP_SECONDS = 600;
inline constexpr std::uint64_t STUN_SECONDS = 60;
inline constexpr std::uint64_t STUN_PROBE_SECONDS = 6;
inline constexpr std::uint64_t RELAY_PROBE_SECONDS = 10;
inline constexpr std::uint64_t NAT_SECONDS = 120;

// `--bind` defaults, by command (the others bind fixed addresses).
inline constexpr std::string_view LISTEN_BIND = "0.0.0.0:51820";
inline constexpr std::string_view TAP_BIND = "0.0.0.0:0";
inline constexpr std::string_view STUN_BIND = "0.0.0.0:3478";
inline constexpr std::string_view NAT_BIND = "0.0.0.0:0";
inline constexpr std::string_view ANY_PORT_BIND = "0.0.0.0:0";

// The fixed opening of the help, and the whole help: the opening, then the
// commands and options it leaves out.
std::string_view help_opening();
std::string help_text();

// The word after the first word equal to `option`; nothing when the option
// is missing or is the last word. Later occurrences never count.
std::optional<std::string> option_value(Args args, std::string_view option);

// An unsigned decimal: an optional "+", then digits only, within the width.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The option read as a number; the default when it is absent or unreadable.
std::uint64_t option_u64(Args args, std::string_view option, std::uint64_t fallback);
std::uint32_t option_u32(Args args, std::string_view option, std::uint32_t fallback);

// What an option takes after it, so the command line can be checked before a
// command runs: a value that cannot be read is never replaced by a default.
enum class OptionValue {
    None,          // a flag
    Text,          // any word; the command reads it
    Number,        // parse_u64
    Number32,      // parse_u32
    Address,       // an IP address and a port, such as 0.0.0.0:51820
    Ipv4,          // a dotted IPv4 address
    Mac,           // twelve hexadecimal digits
    Prefix,        // 0 to 32
    IdentityName,  // a plain file name
    Memory,        // the word "memory"
    NatMode,       // cone or symmetric
};

struct OptionRule {
    std::string_view name;
    OptionValue value;
};

// The usage error of the first word the command cannot take: an unknown
// option, a stray word, an option without its value or with one that cannot
// be read; nothing when every word is right.
std::optional<std::string> usage_error(Args args, std::span<const OptionRule> rules);

// Picks the command by the first word and runs it; the exit status.
int dispatch(Args args, Console& console);

// The process's entry: the arguments without the program name, dispatched
// over standard output and standard error.
int main(int argc, char** argv);

}  // namespace korvitane::netcheck
