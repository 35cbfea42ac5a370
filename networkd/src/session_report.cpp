// What the room reports and how it ends: status, disconnect, diagnostics and
// the clean-up when the service stops.
#include <fmt/format.h>

#include "networkd/src/session.hpp"

namespace korvitane::room {

namespace {

// Puts several notes into the one line that a reason or a note has room for; an empty list gives
// an empty string.
std::string join(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, NOTE_SEPARATOR)); }

// Starts from the initial report and fills in only what a prepared room knows, so the session id,
// epoch, path, peers and counters keep their initial values.
status::StatusReport prepared_report(Duration interval, const PreparedRoom& room) {
    status::StatusReport report = status::StatusReport::initial();
    report.timings.interval_ms = status::duration_ms(interval);
    report.phase = status::Phase::Prepared;
    report.ready = false;
    // Notes come first as the reason. Without notes it is the fixed text, which the policy summary
    // below replaces when the rule check is not ready, so a failed check never hides a note.
    report.reason = room.notes.empty() ? std::string(PREPARED_NOT_CONNECTED) : status::bounded_text(join(room.notes));
    report.room_id = room.plan.room_id;
    report.adapter = adapter_report(room.adapter);
    report.policy = status::PolicyReport::from_check(room.rule_check);
    if (room.notes.empty() && !report.policy.ready) report.reason = report.policy.summary;
    return report;
}

std::string connected_reason(const PumpStatus& block, const status::PolicyReport& policy, bool ready,
                             const PreparedRoom& room) {
    if (block.pump_ended && block.engine_error) return *block.engine_error;
    if (!policy.ready) return policy.summary;
    if (block.silence) return *block.silence;
    if (block.path.connected.empty()) return std::string(NO_TRANSPORT_YET);
    for (const auto& peer : block.peers) {
        if (!peer.established) return fmt::format("the session with member {} is not established yet", peer.user_id);
    }
    if (ready) return std::string(READY);
    return status::bounded_text(join(room.notes));
}

status::StatusReport connected_report(Duration interval, const ConnectedRoom& connected) {
    const PumpStatus block = connected.shared->snapshot();
    status::StatusReport report;
    report.phase = status::Phase::Connected;
    report.policy = status::PolicyReport::from_check(connected.room.rule_check);
    // A member that left takes the transport with it: not ready until one is back.
    report.ready = block.ready && report.policy.ready && !block.path.connected.empty() && !block.pump_ended &&
                   !block.silence;
    report.reason = connected_reason(block, report.policy, report.ready, connected.room);
    report.room_id = connected.room.plan.room_id;
    report.session_id = connected.session_id;
    report.epoch = connected.epoch;
    report.adapter = adapter_report(connected.room.adapter);
    report.path = block.path;
    report.path.candidate = connected.candidate;
    report.path.candidate_error = connected.candidate_error;
    report.peers = block.peers;
    report.counters = block.counters;
    report.timings = status::TimingReport{
        .uptime_ms = block.uptime_ms,
        .pumps = block.pumps,
        .interval_ms = status::duration_ms(interval),
        .last_pump_ms = block.last_pump_ms,
        .last_pump_ago_ms = block.last_pump_ago_ms,
    };
    return report;
}

// Gives the room behind either phase, or null when nothing is prepared. The pointer looks into
// `phase` and is good only while that phase stays in place.
const PreparedRoom* room_of(const PhaseData& phase) {
    if (const auto* prepared = std::get_if<PreparedRoom>(&phase)) return prepared;
    if (const auto* connected = std::get_if<ConnectedRoom>(&phase)) return &connected->room;
    return nullptr;
}

}  // namespace

// Takes no lock itself: status, disconnect_locked and diagnostics call it with lock_ held, and a
// second locking here would block them.
status::StatusReport Session::status_report(Duration interval, const PhaseData& phase) {
    if (const auto* prepared = std::get_if<PreparedRoom>(&phase)) return prepared_report(interval, *prepared);
    if (const auto* connected = std::get_if<ConnectedRoom>(&phase)) return connected_report(interval, *connected);
    status::StatusReport report = status::StatusReport::initial();
    report.reason = std::string(status::NOTHING_PREPARED);
    report.timings.interval_ms = status::duration_ms(interval);
    return report;
}

status::StatusReport Session::status() {
    std::lock_guard lock(lock_);
    return status_report(settings_.pump_interval, phase_);
}

status::StatusReport Session::disconnect() {
    std::lock_guard lock(lock_);
    return disconnect_locked();
}

status::StatusReport Session::disconnect_locked() {
    if (auto* connected = std::get_if<ConnectedRoom>(&phase_)) {
        connected->stop->store(true, std::memory_order_relaxed);
        connected->shared->wake_pump();
        if (connected->pump.joinable()) connected->pump.join();
        if (!connected->shared->stopped()) add_notes({"the pump thread did not confirm that it stopped"});
        PreparedRoom room = std::move(connected->room);
        phase_ = std::move(room);
    }
    return status_report(settings_.pump_interval, phase_);
}

status::DiagnosticsReport Session::diagnostics() {
    std::lock_guard lock(lock_);
    return diagnostics_report(settings_.pump_interval, phase_, notes());
}

// Builds on the status report, so both answers agree on phase, reason and counters. Notes are
// gathered in order: the room's, the session's that are not there yet, then the last engine error.
status::DiagnosticsReport Session::diagnostics_report(Duration interval, const PhaseData& phase,
                                                      const std::vector<std::string>& session_notes) {
    const status::StatusReport report = status_report(interval, phase);

    std::vector<std::string> notes;
    if (const PreparedRoom* room = room_of(phase)) notes = room->notes;
    for (const auto& note : session_notes) {
        if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
    }
    if (const auto* connected = std::get_if<ConnectedRoom>(&phase)) {
        if (auto error = connected->shared->snapshot().engine_error) notes.push_back(std::move(*error));
    }

    // Bounded only after every source was added, so the limit holds for the whole list.
    notes = status::bounded_list(std::move(notes));
    return status::DiagnosticsReport{
        .payload_logging = false,
        .phase = report.phase,
        .ready = report.ready,
        .reason = report.reason,
        .room_id = report.room_id,
        .session_id = report.session_id,
        .path = report.path,
        .policy = report.policy,
        .adapter = report.adapter,
        .peers = report.peers,
        .counters = report.counters,
        .drops = status::drop_counts(report.counters),
        .timings = report.timings,
        .notes = std::move(notes),
    };
}

void Session::shutdown() {
    (void)disconnect();
    std::lock_guard lock(lock_);
    auto* room = std::get_if<PreparedRoom>(&phase_);
    if (!room) return;

    settings_.host->unrank(room->adapter.guid);
    const RuleCheck blocks_removed = settings_.host->remove_block_rules(room->block_rules);
    const std::vector<std::string> names = room->game_rule_names();
    const RuleCheck removed = settings_.firewall->remove(names);
    const auto cleared = settings_.host->clear_address(room->adapter.guid, room->plan.overlay_address);
    std::vector<std::string> notes = room->notes;
    std::vector<std::string> left;
    if (!removed.errors.empty()) {
        notes.push_back(fmt::format("rules could not all be removed on shutdown: {}", join(removed.errors)));
        left = still_present(names, removed);
    }
    if (!blocks_removed.errors.empty()) {
        notes.push_back(fmt::format("block rules could not all be removed on shutdown: {}", join(blocks_removed.errors)));
        const std::vector<std::string> blocks_left = still_present(room->block_rules, blocks_removed);
        left.insert(left.end(), blocks_left.begin(), blocks_left.end());
    }
    if (!cleared)
        notes.push_back(fmt::format("the overlay address could not be taken off on shutdown: {}", cleared.error().text()));
    room->notes = notes;
    add_notes(notes);

    if (!settings_.state_path) return;
    // The record keeps every rule that is still there, and the adapter and
    // its address when the address could not be taken off, for the next
    // start's recovery; with nothing left it is emptied.
    state::InstalledState record = room->installed_state(std::move(left));
    if (cleared) {
        record.adapter_guid.reset();
        record.provisioned_adapter = false;
        record.overlay_address.reset();
        record.prefix_len.reset();
    }
    if (record.rule_names.empty() && cleared) record = state::InstalledState{};
    if (auto written = state::write_state(record, *settings_.state_path); !written)
        add_notes({fmt::format("the record of what is installed could not be updated: {}", written.error().text())});
}

}  // namespace korvitane::room
