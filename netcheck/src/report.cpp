#include "netcheck/src/report.hpp"

#include <algorithm>
#include <cmath>
#include <syncstream>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine/src/own_program.hpp"
#include "netcheck/src/system_advice.hpp"

namespace korvitane::netcheck {

namespace {

// The sorted sample at index round(q x (n - 1)), halves away from zero.
double percentile(const std::vector<double>& sorted, double q) {
    // Needs at least one sample, since size 0 would wrap the subtraction; format_report calls it
    // only for a non-empty list. With four samples, q 0.5 gives round(1.5) = 2, the third
    // smallest, and q 0.95 gives round(2.85) = 3, the largest.
    const auto index = static_cast<std::size_t>(std::round(q * static_cast<double>(sorted.size() - 1)));
    return sorted[std::min(index, sorted.size() - 1)];
}

// Mean absolute step between neighbouring samples, so it needs them in arrival order: 10, 14, 11
// gives (4 + 3) / 2 = 3.5. Below two samples there is no step to average, and the early return
// avoids a division by zero.
double jitter(const std::vector<double>& samples) {
    if (samples.size() < 2) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 1; i < samples.size(); ++i) sum += std::fabs(samples[i] - samples[i - 1]);
    return sum / static_cast<double>(samples.size() - 1);
}

// Unsigned 128-bit products: a huge count never wraps into a pass.
bool within_loss_limit(std::uint64_t sent, std::uint64_t answered) {
    return static_cast<unsigned __int128>(answered) * 10 >= static_cast<unsigned __int128>(sent) * HEALTHY_ECHOES_TENTHS;
}

// One write per block, so lines of another thread never land inside it.
void write_whole(std::ostream& out, const std::string& text) {
    std::osyncstream whole(out);
    whole << text << std::flush;
}

}  // namespace

double loss_percent(std::uint64_t sent, std::uint64_t answered) {
    if (sent == 0) return 0.0;
    const std::uint64_t lost = sent > answered ? sent - answered : 0;
    return static_cast<double>(lost) * 100.0 / static_cast<double>(sent);
}

Verdict verdict(const CheckReport& r) {
    if (!r.quic_established || !r.session_ready || r.damaged != 0) return Verdict::NotHealthy;
    if (r.probes_sent < JUDGED_PROBES_MIN) return Verdict::TooShort;
    // Large probes are held to the same limit as all probes: one lost large
    // probe must not fail a long run that a short one passes.
    const bool healthy = within_loss_limit(r.probes_sent, r.echoes_received) &&
                         within_loss_limit(r.large_sent, r.large_intact);
    return healthy ? Verdict::Healthy : Verdict::NotHealthy;
}

bool is_healthy(const CheckReport& r) { return verdict(r) == Verdict::Healthy; }

std::string format_report(const CheckReport& r) {
    std::string out = "\n================ result ================\n";
    auto line = [&out](std::string text) {
        out += text;
        out += '\n';
    };
    line(fmt::format("quic connection   : {}", r.quic_established ? "established" : "FAILED"));
    if (r.setup_ms) line(fmt::format("connection setup  : {} ms", *r.setup_ms));
    line(fmt::format("noise session     : {}", r.session_ready ? "ready" : "FAILED"));
    line(fmt::format("probes sent       : {}", r.probes_sent));
    line(fmt::format("echoes received   : {}", r.echoes_received));
    if (r.in_flight > 0)
        line(fmt::format("still in flight   : {} more, sent as the connection ended, not counted", r.in_flight));
    line(fmt::format("loss              : {:.1f}%", loss_percent(r.probes_sent, r.echoes_received)));
    if (!r.rtt_samples.empty()) {
        std::vector<double> sorted = r.rtt_samples;
        std::sort(sorted.begin(), sorted.end());
        line(fmt::format("round trip p50    : {:.2f} ms", percentile(sorted, 0.5)));
        line(fmt::format("round trip p95    : {:.2f} ms", percentile(sorted, 0.95)));
        line(fmt::format("jitter            : {:.2f} ms", jitter(r.rtt_samples)));
    }
    line(fmt::format("fragmented frames : {} of {} arrived intact", r.large_intact, r.large_sent));
    line(fmt::format("large probe loss  : {:.1f}%", loss_percent(r.large_sent, r.large_intact)));
    line(fmt::format("damaged payloads  : {}", r.damaged));
    if (r.counters) {
        const EngineCounters& c = *r.counters;
        line(fmt::format("engine counters   : captured {} sent {} received {} injected {} | dropped decrypt {} "
                         "replay {} malformed {} policy {} expired {} no-session {} unknown-dst {} foreign-mac {} limit {} "
                         "path {} spoofed {}",
                         c.captured, c.sent, c.received, c.injected, c.dropped_decrypt_failed, c.dropped_replay,
                         c.dropped_malformed, c.dropped_policy, c.dropped_expired, c.dropped_no_session,
                         c.dropped_unknown_destination, c.dropped_foreign_mac, c.dropped_limit, c.dropped_path,
                         c.dropped_spoofed));
    }
    if (r.last_path_error) line(fmt::format("last path error   : {}", *r.last_path_error));
    const Verdict said = verdict(r);
    if (said == Verdict::TooShort) {
        line(fmt::format("verdict           : too short to judge: {} probes", r.probes_sent));
        line("");
        line(fmt::format("A verdict needs at least {} probes that count: run for longer.", JUDGED_PROBES_MIN));
        return out;
    }
    line(fmt::format("verdict           : {}", said == Verdict::Healthy ? "HEALTHY" : "NOT HEALTHY"));
    if (said == Verdict::NotHealthy) {
        line("");
        line("Read the first failing line: no connection means the path itself is blocked (UDP");
        line("reachability, a firewall, the wrong address); a connection without a ready session");
        line("usually means the two identity values were swapped or copied incompletely; a ready");
        line("session with lost echoes means the transport works but the path drops traffic.");
    }
    return out;
}

void print_report(const CheckReport& report, std::ostream& out) { write_whole(out, format_report(report)); }

std::string firewall_hint_text(std::uint16_t port, const std::optional<std::string>& program) {
    std::string out;
    out += "\nIf the other machine cannot reach this one, an inbound rule is probably missing:\n";
    out += "Windows Firewall drops inbound UDP for a program that has no rule, silently, and the\n";
    out += "peer then waits without an error. As an administrator:\n";
    out += fmt::format(
        "\n  netsh advfirewall firewall add rule name=\"{}\" dir=in action=allow program=\"{}\" protocol=UDP "
        "localport={} profile=any\n\n",
        FIREWALL_RULE_NAME, program.value_or("this program"), port);
    out += "Add remoteip=<the other machine's address> to keep it scoped to that peer.\n";
    return out;
}

void firewall_hint(std::uint16_t port, std::ostream& out) {
    const auto self = own_program();
    std::optional<std::string> program;
    if (self && !self->empty()) program = self->string();
    write_whole(out, advice::firewall(port, program));
}

}  // namespace korvitane::netcheck
