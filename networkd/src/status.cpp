#include "networkd/src/status.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace korvitane::status {

namespace {

using nlohmann::json;
using Counter = std::uint64_t CounterReport::*;

// Pairs a JSON name with a pointer to a CounterReport member, so one table row serves both to fill
// the member (from_engine) and to read it back (value_of, drop_counts).
struct CounterKey {
    std::string_view key;
    Counter counter;
};

// In the engine's report order; from_engine holds the two orders together.
constexpr std::array<CounterKey, EngineCounters::REPORTED_COUNT> COUNTER_KEYS{{
    {"captured", &CounterReport::captured},
    {"sent", &CounterReport::sent},
    {"received", &CounterReport::received},
    {"injected", &CounterReport::injected},
    {"fragments_sent", &CounterReport::fragments_sent},
    {"fragments_received", &CounterReport::fragments_received},
    {"dropped_no_session", &CounterReport::dropped_no_session},
    {"dropped_unknown_destination", &CounterReport::dropped_unknown_destination},
    {"dropped_foreign_mac", &CounterReport::dropped_foreign_mac},
    {"dropped_replay", &CounterReport::dropped_replay},
    {"dropped_decrypt_failed", &CounterReport::dropped_decrypt_failed},
    {"dropped_malformed", &CounterReport::dropped_malformed},
    {"dropped_limit", &CounterReport::dropped_limit},
    {"dropped_expired", &CounterReport::dropped_expired},
    {"queue_deferred", &CounterReport::queue_deferred},
    {"dropped_path", &CounterReport::dropped_path},
    {"dropped_policy", &CounterReport::dropped_policy},
    {"dropped_spoofed", &CounterReport::dropped_spoofed},
}};

// queue_deferred and the traffic counters are not drops.
constexpr std::array<CounterKey, 11> DROP_REASONS{{
    {"no_session", &CounterReport::dropped_no_session},
    {"unknown_destination", &CounterReport::dropped_unknown_destination},
    {"foreign_mac", &CounterReport::dropped_foreign_mac},
    {"replay", &CounterReport::dropped_replay},
    {"decrypt_failed", &CounterReport::dropped_decrypt_failed},
    {"malformed", &CounterReport::dropped_malformed},
    {"limit", &CounterReport::dropped_limit},
    {"expired", &CounterReport::dropped_expired},
    {"path", &CounterReport::dropped_path},
    {"policy", &CounterReport::dropped_policy},
    {"spoofed", &CounterReport::dropped_spoofed},
}};

// Handles the optionals whose content the JSON library converts itself, such as texts and numbers.
// The non-template overloads below win for socket addresses, IPv4 addresses and adapters, which
// need a conversion of their own.
template <class T>
json nullable(const std::optional<T>& value) {
    // Both arms are spelled as json so that the conditional has one type; an absent value becomes
    // null and its member is still written.
    return value ? json(*value) : json(nullptr);
}

json nullable(const std::optional<SocketAddress>& value) {
    return value ? json(socket_address_text(*value)) : json(nullptr);
}

json nullable(const std::optional<asio::ip::address_v4>& value) {
    return value ? json(value->to_string()) : json(nullptr);
}

// The members are set one by one and the object orders them by name.
json value_of(const PolicyReport& policy) {
    json out = json::object();
    out["ready"] = policy.ready;
    out["installed"] = policy.installed;
    out["missing"] = policy.missing;
    out["errors"] = policy.errors;
    out["summary"] = policy.summary;
    return out;
}

json value_of(const AdapterReport& adapter) {
    json out = json::object();
    out["guid"] = adapter.guid;
    out["description"] = adapter.description;
    out["alias"] = adapter.alias;
    out["mac"] = adapter.mac;
    out["address"] = nullable(adapter.address);
    out["prefix_len"] = nullable(adapter.prefix_len);
    return out;
}

json nullable(const std::optional<AdapterReport>& adapter) {
    return adapter ? value_of(*adapter) : json(nullptr);
}

json value_of(const PeerReport& peer) {
    json out = json::object();
    out["peer_id"] = peer.peer_id;
    out["user_id"] = peer.user_id;
    out["established"] = peer.established;
    out["queued_bytes"] = peer.queued_bytes;
    return out;
}

json value_of(const std::vector<PeerReport>& peers) {
    // Starting from an array makes an empty peer list come out as [], where a default-made json
    // value would be null.
    json out = json::array();
    for (const PeerReport& peer : peers) out.push_back(value_of(peer));
    return out;
}

json value_of(const PathReport& path) {
    json out = json::object();
    out["kind"] = path.kind;
    out["connected"] = path.connected;
    out["last_error"] = nullable(path.last_error);
    out["local_addr"] = nullable(path.local_addr);
    out["candidate"] = nullable(path.candidate);
    out["candidate_error"] = nullable(path.candidate_error);
    out["refusals"] = {{"garbage_datagrams", path.garbage_datagrams},
                       {"refused_handshakes", path.refused_handshakes},
                       {"retries_sent", path.retries_sent},
                       {"failed_handshakes", path.failed_handshakes}};
    return out;
}

json value_of(const CounterReport& counters) {
    json out = json::object();
    for (const CounterKey& entry : COUNTER_KEYS) out[std::string(entry.key)] = counters.*entry.counter;
    out["sent_to_silent_path"] = counters.sent_to_silent_path;
    return out;
}

json value_of(const std::vector<DropCount>& drops) {
    json out = json::array();
    for (const DropCount& drop : drops) {
        json item = json::object();
        item["reason"] = drop.reason;
        item["count"] = drop.count;
        out.push_back(std::move(item));
    }
    return out;
}

json value_of(const TimingReport& timings) {
    json out = json::object();
    out["uptime_ms"] = nullable(timings.uptime_ms);
    out["pumps"] = timings.pumps;
    out["interval_ms"] = timings.interval_ms;
    out["last_pump_ms"] = timings.last_pump_ms;
    out["last_pump_ago_ms"] = nullable(timings.last_pump_ago_ms);
    return out;
}

json value_of(const PrepareReport& report) {
    json out = json::object();
    out["room_id"] = report.room_id;
    out["phase"] = phase_text(report.phase);
    out["adapter"] = value_of(report.adapter);
    out["policy"] = value_of(report.policy);
    out["noise_public_key"] = report.noise_public_key;
    out["certificate_fingerprint"] = report.certificate_fingerprint;
    out["subnet"] = report.subnet;
    out["interface_alias"] = report.interface_alias;
    out["rules"] = report.rules;
    out["ready_to_connect"] = report.ready_to_connect;
    out["notes"] = report.notes;
    return out;
}

// Status and diagnostics answers share these members.
template <class Report>
json room_members(const Report& report) {
    json out = json::object();
    out["phase"] = phase_text(report.phase);
    out["ready"] = report.ready;
    out["reason"] = report.reason;
    out["room_id"] = nullable(report.room_id);
    out["session_id"] = nullable(report.session_id);
    out["adapter"] = nullable(report.adapter);
    out["policy"] = value_of(report.policy);
    out["path"] = value_of(report.path);
    out["peers"] = value_of(report.peers);
    out["counters"] = value_of(report.counters);
    out["timings"] = value_of(report.timings);
    return out;
}

json value_of(const StatusReport& report) {
    json out = room_members(report);
    out["epoch"] = nullable(report.epoch);
    return out;
}

json value_of(const DiagnosticsReport& report) {
    json out = room_members(report);
    out["payload_logging"] = report.payload_logging;
    out["drops"] = value_of(report.drops);
    out["notes"] = report.notes;
    return out;
}

// Turns the JSON library's exceptions into the error text. Other exceptions, such as a failed
// allocation, pass through to the caller.
template <class Report>
std::expected<json, std::string> guarded_value(const Report& report) {
    try {
        return value_of(report);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::string_view phase_text(Phase phase) {
    switch (phase) {
        case Phase::Idle: return "idle";
        case Phase::Prepared: return "prepared";
        case Phase::Connected: return "connected";
    }
    // Reached only when the value is none of the three enumerators, for example after a bad cast.
    // With no default case in the switch, a compiler can warn when a new phase is left out.
    invariant_failed("a phase is idle, prepared or connected");
}

std::string socket_address_text(const SocketAddress& address) {
    const asio::ip::address ip = address.address();
    // IPv6 text contains colons itself, so without the brackets the port could not be told from
    // the last group.
    if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), address.port());
    return fmt::format("{}:{}", ip.to_string(), address.port());
}

std::uint64_t duration_ms(Duration duration) {
    // A negative count cast to an unsigned type would wrap to a huge number, so it is stopped
    // before the cast. A positive duration below one millisecond also ends as 0, through
    // truncation.
    if (duration <= Duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

PolicyReport PolicyReport::none() {
    PolicyReport report;
    report.summary = std::string(NO_POLICY_SUMMARY);
    return report;
}

PolicyReport PolicyReport::from_check(const RuleCheck& check) {
    PolicyReport report;
    report.ready = check.takes_effect();
    report.installed = bounded_list(check.installed);
    report.missing = bounded_list(check.missing);
    report.errors = bounded_list(check.errors);
    report.summary = bounded_text(check.summary());
    return report;
}

std::string bounded_text(std::string text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte (10xxxxxx). With
    // a limit of 256 and a two-byte character at bytes 255 and 256, the cut moves to 255 and the
    // character goes as a whole. Reading text[cut] is in range because the text is longer than the
    // limit.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    const std::size_t left_out = text.size() - cut;
    text.resize(cut);
    // The note is added after the cut, so a shortened text can be longer than max_bytes by the
    // length of the note.
    text += fmt::format(" ... ({} bytes left out)", left_out);
    return text;
}

std::vector<std::string> bounded_list(std::vector<std::string> list, std::size_t max_entries, std::size_t max_bytes) {
    // The check for a limit above zero keeps max_entries - 1 from wrapping around; with a limit of
    // zero the list keeps its length.
    if (list.size() > max_entries && max_entries > 0) {
        // One place is kept for the count. With 70 entries and a limit of 64, the first 63 stay,
        // 70 - 63 = 7 are left out, and "7 more left out" becomes entry 64.
        const std::size_t left_out = list.size() - (max_entries - 1);
        list.resize(max_entries - 1);
        list.push_back(fmt::format("{} more left out", left_out));
    }
    // Runs after the list is shortened, so no work goes into dropped entries; the count entry is
    // bounded like the others.
    for (auto& text : list) text = bounded_text(std::move(text), max_bytes);
    return list;
}

namespace {

// Shared by the three trimmed overloads. The ready flag stays as it was, so trimming does not
// change the verdict, only how much of its detail is carried.
PolicyReport trimmed_policy(PolicyReport policy) {
    policy.installed = bounded_list(std::move(policy.installed), TRIMMED_LIST_MAX, TRIMMED_TEXT_MAX);
    policy.missing = bounded_list(std::move(policy.missing), TRIMMED_LIST_MAX, TRIMMED_TEXT_MAX);
    policy.errors = bounded_list(std::move(policy.errors), TRIMMED_LIST_MAX, TRIMMED_TEXT_MAX);
    policy.summary = bounded_text(std::move(policy.summary), TRIMMED_TEXT_MAX);
    return policy;
}

}  // namespace

// Takes the report by value and moves its parts through the helpers, so the caller's copy stays
// whole unless it is moved in.
PrepareReport trimmed(PrepareReport report) {
    report.policy = trimmed_policy(std::move(report.policy));
    report.rules = bounded_list(std::move(report.rules), TRIMMED_LIST_MAX, TRIMMED_TEXT_MAX);
    report.notes = bounded_list(std::move(report.notes), TRIMMED_LIST_MAX, TRIMMED_TEXT_MAX);
    return report;
}

StatusReport trimmed(StatusReport report) {
    report.policy = trimmed_policy(std::move(report.policy));
    report.reason = bounded_text(std::move(report.reason), TRIMMED_TEXT_MAX);
    return report;
}

DiagnosticsReport trimmed(DiagnosticsReport report) {
    report.policy = trimmed_policy(std::move(report.policy));
    report.reason = bounded_text(std::move(report.reason), TRIMMED_TEXT_MAX);
    report.notes = bounded_list(std::move(report.notes), TRIMMED_LIST_MAX, TRIMMED_TEXT_MAX);
    return report;
}

CounterReport CounterReport::from_engine(const EngineCounters& counters) {
    CounterReport report;
    const auto reported = counters.reported();
    for (std::size_t i = 0; i < COUNTER_KEYS.size(); ++i) {
        // Values are paired by position, so the names are compared first: if the engine's order
        // and COUNTER_KEYS drifted apart, a value would land under another counter's name.
        expect_invariant(reported[i].key == COUNTER_KEYS[i].key, "reports carry the engine's counters in its order");
        report.*COUNTER_KEYS[i].counter = reported[i].value;
    }
    return report;
}

std::vector<DropCount> drop_counts(const CounterReport& counters) {
    std::vector<DropCount> drops;
    for (const CounterKey& row : DROP_REASONS) {
        const std::uint64_t count = counters.*row.counter;
        // Counters at zero are skipped, so an empty list means that nothing was dropped. With
        // dropped_replay at 3 and the other drop counters at zero, the result is the single entry
        // "replay" with count 3.
        if (count != 0) drops.push_back({std::string(row.key), count});
    }
    return drops;
}

// Sets only what differs from the member defaults; the idle phase, the "none" path and the zero
// counters come from the initialisers in the struct.
StatusReport StatusReport::initial() {
    StatusReport report;
    report.reason = std::string(NOTHING_PREPARED);
    report.policy = PolicyReport::none();
    return report;
}

// These overloads are the outside entry to the file-local conversions; a new kind of report needs
// a value_of above guarded_value and an overload here.
std::expected<nlohmann::json, std::string> body_value(const PrepareReport& report) { return guarded_value(report); }
std::expected<nlohmann::json, std::string> body_value(const StatusReport& report) { return guarded_value(report); }
std::expected<nlohmann::json, std::string> body_value(const DiagnosticsReport& report) {
    return guarded_value(report);
}

}  // namespace korvitane::status
