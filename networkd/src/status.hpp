// The service's answers: the prepare report, the status report (connect,
// status, disconnect) and the diagnostics report, with the records they are
// made of. A report becomes one JSON value for a reply's body; inside it every
// object lists its members sorted by name, every member is written and an
// absent value is null, so the window can read any answer without guessing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "engine/src/common.hpp"
#include "engine/src/engine.hpp"
#include "engine/src/rule_check.hpp"

namespace korvitane::status {

inline constexpr std::string_view NOTHING_PREPARED = "nothing prepared yet";
inline constexpr std::string_view NO_POLICY_SUMMARY = "no policy installed";
inline constexpr std::string_view PATH_KIND_NONE = "none";

using SocketAddress = asio::ip::udp::endpoint;

enum class Phase { Idle, Prepared, Connected };

// "idle", "prepared", "connected"
std::string_view phase_text(Phase phase);

// "192.0.2.7:41000", or "[2001:db8::1]:41000" for IPv6.
std::string socket_address_text(const SocketAddress& address);

// Whole milliseconds, truncated; a negative duration counts as zero.
std::uint64_t duration_ms(Duration duration);

// Every list of texts a report carries is bounded, and so is every text in
// it, so that one plan or one failing machine cannot make the reports too
// large to answer; what was left out is counted in the last entry.
inline constexpr std::size_t REPORT_LIST_MAX = 64;
inline constexpr std::size_t REPORT_TEXT_MAX = 2'048;
// How far a report is cut when even the bounded one does not fit a reply.
inline constexpr std::size_t TRIMMED_LIST_MAX = 8;
inline constexpr std::size_t TRIMMED_TEXT_MAX = 256;

// At most `max_bytes` bytes, cut where a character begins, with the count of
// bytes left out.
std::string bounded_text(std::string text, std::size_t max_bytes = REPORT_TEXT_MAX);
// At most `max_entries` entries, each bounded; past that the last entry is
// "<n> more left out".
std::vector<std::string> bounded_list(std::vector<std::string> list, std::size_t max_entries = REPORT_LIST_MAX,
                                      std::size_t max_bytes = REPORT_TEXT_MAX);

struct PolicyReport {
    bool ready = false;
    std::vector<std::string> installed;
    std::vector<std::string> missing;
    std::vector<std::string> errors;
    std::string summary;

    static PolicyReport none();
    static PolicyReport from_check(const RuleCheck& check);

    bool operator==(const PolicyReport&) const = default;
};

struct AdapterReport {
    std::string guid;
    std::string description;
    std::string alias;  // empty when the adapter has no interface alias
    std::string mac;    // "02:0a:00:ff:10:01", or empty when the adapter has none
    std::optional<asio::ip::address_v4> address;
    std::optional<std::uint8_t> prefix_len;

    bool operator==(const AdapterReport&) const = default;
};

struct PeerReport {
    std::uint64_t peer_id = 0;
    std::string user_id;
    bool established = false;
    std::uint64_t queued_bytes = 0;

    bool operator==(const PeerReport&) const = default;
};

struct PathReport {
    std::string kind{PATH_KIND_NONE};
    std::vector<std::uint64_t> connected;
    std::optional<std::string> last_error;
    std::optional<SocketAddress> local_addr;
    std::optional<SocketAddress> candidate;  // the member's public address from STUN
    std::optional<std::string> candidate_error;
    // What the direct path's endpoint turned away below the engine.
    std::uint64_t garbage_datagrams = 0;
    std::uint64_t refused_handshakes = 0;
    std::uint64_t retries_sent = 0;
    std::uint64_t failed_handshakes = 0;

    bool operator==(const PathReport&) const = default;
};

// The engine counters that reports carry, in the engine's report order.
struct CounterReport {
    std::uint64_t captured = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t injected = 0;
    std::uint64_t fragments_sent = 0;
    std::uint64_t fragments_received = 0;
    std::uint64_t dropped_no_session = 0;
    std::uint64_t dropped_unknown_destination = 0;
    std::uint64_t dropped_foreign_mac = 0;
    std::uint64_t dropped_replay = 0;
    std::uint64_t dropped_decrypt_failed = 0;
    std::uint64_t dropped_malformed = 0;
    std::uint64_t dropped_limit = 0;
    std::uint64_t dropped_expired = 0;
    std::uint64_t queue_deferred = 0;
    std::uint64_t dropped_path = 0;
    std::uint64_t dropped_policy = 0;
    std::uint64_t dropped_spoofed = 0;
    // The path's, not the engine's: frames handed to a path that had gone
    // silent, which most likely never arrived.
    std::uint64_t sent_to_silent_path = 0;

    // The engine's counters; the path's stay 0.
    static CounterReport from_engine(const EngineCounters& counters);

    bool operator==(const CounterReport&) const = default;
};

struct DropCount {
    std::string reason;
    std::uint64_t count = 0;

    bool operator==(const DropCount&) const = default;
};

// The drop reasons whose counter is not zero, in the diagnostics order
// ("no_session", "unknown_destination", ..., "path", "policy", "spoofed").
std::vector<DropCount> drop_counts(const CounterReport& counters);

struct TimingReport {
    std::optional<std::uint64_t> uptime_ms;
    std::uint64_t pumps = 0;
    std::uint64_t interval_ms = 0;
    std::uint64_t last_pump_ms = 0;
    std::optional<std::uint64_t> last_pump_ago_ms;

    bool operator==(const TimingReport&) const = default;
};

struct PrepareReport {
    std::string room_id;
    Phase phase = Phase::Prepared;
    AdapterReport adapter;
    PolicyReport policy;
    std::string noise_public_key;
    std::string certificate_fingerprint;
    std::string subnet;
    std::string interface_alias;
    std::vector<std::string> rules;
    bool ready_to_connect = false;
    std::vector<std::string> notes;

    bool operator==(const PrepareReport&) const = default;
};

struct StatusReport {
    Phase phase = Phase::Idle;
    bool ready = false;
    std::string reason;
    std::optional<std::string> room_id;
    std::optional<std::uint64_t> session_id;
    std::optional<std::uint32_t> epoch;
    std::optional<AdapterReport> adapter;
    PolicyReport policy;
    PathReport path;
    std::vector<PeerReport> peers;
    CounterReport counters;
    TimingReport timings;

    // Idle, not ready, "nothing prepared yet", no policy, no path, nothing
    // counted, interval 0.
    static StatusReport initial();

    bool operator==(const StatusReport&) const = default;
};

// Carries no epoch.
struct DiagnosticsReport {
    bool payload_logging = false;
    Phase phase = Phase::Idle;
    bool ready = false;
    std::string reason;
    std::optional<std::string> room_id;
    std::optional<std::uint64_t> session_id;
    PathReport path;
    PolicyReport policy;
    std::optional<AdapterReport> adapter;
    std::vector<PeerReport> peers;
    CounterReport counters;
    std::vector<DropCount> drops;
    TimingReport timings;
    std::vector<std::string> notes;

    bool operator==(const DiagnosticsReport&) const = default;
};

// A report as the JSON value that goes into a reply's body. The error is the
// JSON library's own text; a reply turns it into a malformed-body refusal.
// The same report with every list and text cut to the trimmed bounds.
PrepareReport trimmed(PrepareReport report);
StatusReport trimmed(StatusReport report);
DiagnosticsReport trimmed(DiagnosticsReport report);

std::expected<nlohmann::json, std::string> body_value(const PrepareReport& report);
std::expected<nlohmann::json, std::string> body_value(const StatusReport& report);
std::expected<nlohmann::json, std::string> body_value(const DiagnosticsReport& report);

}  // namespace korvitane::status
