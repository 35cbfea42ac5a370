// The result block each side of a transport check prints, its verdict, and the
// firewall hint a listener prints when no peer ever reached it.
#pragma once

#include <cstdint>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/engine.hpp"

namespace korvitane::netcheck {

// At most this loss, in tenths, still passes (echoes x 10 >= probes x 9).
inline constexpr std::uint64_t HEALTHY_ECHOES_TENTHS = 9;
// Fewer probes than this that count give no verdict: a second of probing
// says nothing of a path's loss.
inline constexpr std::uint64_t JUDGED_PROBES_MIN = 5;
inline constexpr std::string_view FIREWALL_RULE_NAME = "Korvitane netcheck";

struct CheckReport {
    std::optional<std::uint64_t> setup_ms;
    std::uint64_t probes_sent = 0;  // the probes that count: in_flight ones are not among them
    std::uint64_t echoes_received = 0;
    std::uint64_t in_flight = 0;  // unanswered, sent as the run or the peer's connection ended
    std::vector<double> rtt_samples;  // milliseconds, in arrival order
    std::uint64_t large_sent = 0;
    std::uint64_t large_intact = 0;
    std::uint64_t damaged = 0;
    bool quic_established = false;
    bool session_ready = false;
    std::optional<EngineCounters> counters;
    std::optional<std::string> last_path_error;
};

enum class Verdict { Healthy, NotHealthy, TooShort };

// A failed connection, session or payload is never too short to judge.
Verdict verdict(const CheckReport& report);
bool is_healthy(const CheckReport& report);
// Lost probes in percent of those that count; 0 without any.
double loss_percent(std::uint64_t sent, std::uint64_t answered);
// The block as printed, every line ended by a newline.
std::string format_report(const CheckReport& report);
void print_report(const CheckReport& report, std::ostream& out);

// Windows' hint for this UDP port; `program` is the running program's full path.
std::string firewall_hint_text(std::uint16_t port, const std::optional<std::string>& program);
// Prints the hint of the system the tool runs on, with this program's own path.
void firewall_hint(std::uint16_t port, std::ostream& out);

}  // namespace korvitane::netcheck
