// The path selector: one Path over several (the direct QUIC path first, the
// relay after it). Each member has a path of its own: a frame goes over its
// member's active path, with a fallback at once when that cannot carry
// traffic; in the background the selector probes every member on every path,
// scores each member's paths every five seconds, and leaves a member's path
// that has gone silent. It only ever moves a member to a path known alive for
// it: one that answered its probe or carried its frame within the last second.
// A direct path closed between two members alone leaves the rest on it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/common.hpp"
#include "engine/src/path.hpp"

namespace korvitane::select {

// The probe words travel as whole frames; an overlay frame is never taken for
// one, since its third byte is the version 2.
inline constexpr std::size_t PROBE_WORD_LEN = 8;
inline constexpr std::array<std::uint8_t, PROBE_WORD_LEN> PROBE_WORD{'K', 'V', 'P', 'R', 'O', 'B', 'E', '1'};
inline constexpr std::array<std::uint8_t, PROBE_WORD_LEN> ANSWER_WORD{'K', 'V', 'P', 'R', 'O', 'B', 'E', '2'};
// A probe's sequence number follows its word and the answer echoes it, so an
// answer pairs with its own probe even after a loss; a bare answer (from a
// member that does not echo) pairs with the oldest outstanding probe.
inline constexpr std::size_t PROBE_SEQUENCE_LEN = 8;
inline constexpr std::size_t NUMBERED_PROBE_LEN = PROBE_WORD_LEN + PROBE_SEQUENCE_LEN;

// Fifty probes a window: twenty cannot tell 5% loss each way from none one
// window in eight, and the room would stay on a lossy path.
inline constexpr std::chrono::milliseconds PROBE_INTERVAL{100};
inline constexpr std::chrono::milliseconds TRANSPORT_SAMPLE_INTERVAL{250};
// A probe is given up after twice the last round trip plus a margin, never
// sooner than the floor.
inline constexpr std::chrono::milliseconds LOSS_TIMEOUT_FLOOR{750};
inline constexpr std::chrono::milliseconds LOSS_TIMEOUT_MARGIN{250};
inline constexpr std::chrono::seconds EVALUATION_PERIOD{5};
// A path is alive while it has been heard within this long; the active
// path must be.
inline constexpr std::chrono::seconds SILENCE_LIMIT{1};

// Score = median + JITTER_WEIGHT x p95 jitter + LOSS_WEIGHT x loss per cent.
inline constexpr double JITTER_WEIGHT = 2.0;
inline constexpr double LOSS_WEIGHT = 10.0;
inline constexpr double MEDIAN_RANK = 0.5;
inline constexpr double JITTER_RANK = 0.95;
// Leaving a relay for a direct path: a direct path worse by less than this
// is a tie, and a tie goes to the direct path.
inline constexpr double NEAR_TIE_POINTS = 5.0;
// Clearly better: within this share of the active score and this many points
// below it, for this many evaluations in a row.
inline constexpr double BETTER_SHARE = 0.85;
inline constexpr double BETTER_POINTS = 10.0;
inline constexpr std::uint32_t BETTER_WINDOWS = 3;

struct PathEntry {
    std::string name;
    std::unique_ptr<Path> path;
    bool relayed = false;
};

enum class RttSource : std::uint8_t { None = 0, Probe = 1, Transport = 2 };

struct PathStats {
    double median_ms = 0;
    double p95_jitter_ms = 0;
    double loss_percent = 0;
    std::uint64_t sample_count = 0;

    static PathStats of_window(std::span<const double> samples, std::uint32_t lost);
    double score() const { return median_ms + JITTER_WEIGHT * p95_jitter_ms + LOSS_WEIGHT * loss_percent; }

    bool operator==(const PathStats&) const = default;
};

// The absolute differences of consecutive samples, in arrival order.
std::vector<double> jitter(std::span<const double> samples);

enum class SwitchReason { DeadPath, BetterForThreeWindows, NearTiePrefersDirect, ActiveRefused };

std::string_view reason_text(SwitchReason reason);

struct PathSwitch {
    std::optional<double> from_score;
    std::optional<double> to_score;
    std::string from;
    std::string to;
    SwitchReason reason = SwitchReason::BetterForThreeWindows;

    bool operator==(const PathSwitch&) const = default;
};

// One path's measurements between two evaluations.
struct PathWindow {
    std::optional<PathStats> last_stats;
    std::string name;
    std::vector<double> samples;
    std::optional<Instant> last_sample_at;
    std::optional<Instant> first_sample_at;
    std::uint32_t lost = 0;
    std::uint32_t consecutive_better = 0;
    bool relayed = false;
};

// Scores the windows every EVALUATION_PERIOD against the active path: the
// one it chose last, or the one the selector has moved to since.
class PathEvaluator {
public:
    PathEvaluator(std::vector<PathWindow> windows, Instant created);

    // `alive` has one entry per window (missing entries count as alive); a
    // decision never goes to a window that is not alive, and such a window
    // starts its count of better evaluations over.
    std::optional<PathSwitch> evaluate(Instant now, const std::vector<bool>& alive = {});
    PathSwitch record_switch(std::size_t chosen, SwitchReason reason, double active_score, double chosen_score);

    // Samples and losses go to the first window of that name.
    void file_sample(std::string_view name, double sample_ms, Instant now);
    void file_loss(std::string_view name, Instant now);
    const PathWindow* window_named(std::string_view name) const;

    const std::vector<PathWindow>& windows() const { return windows_; }
    std::vector<PathWindow>& windows() { return windows_; }
    const std::vector<PathSwitch>& history() const { return history_; }
    Instant last_evaluation() const { return last_evaluation_; }
    std::size_t evaluator_active() const { return evaluator_active_; }
    void set_evaluator_active(std::size_t index) { evaluator_active_ = index; }
    // Takes the selector's own move (a fallback, a dead path): the counts of
    // better windows were against the path left and start over.
    void follow(std::size_t active);

private:
    PathWindow* mutable_window_named(std::string_view name);
    std::optional<PathSwitch> near_tie(double active_score, const std::vector<bool>& alive);
    std::optional<PathSwitch> better_for_three(double active_score, const std::vector<bool>& alive);

    std::vector<PathWindow> windows_;
    std::vector<PathSwitch> history_;
    Instant last_evaluation_;
    std::size_t evaluator_active_ = 0;
};

// What the check tool shows of one path.
struct PathSnapshot {
    std::optional<double> rtt;
    std::optional<double> score;
    std::string name;
    std::uint8_t rtt_source = 0;

    bool operator==(const PathSnapshot&) const = default;
};

struct SelectorCounters {
    std::uint64_t refused_sends = 0;
    std::uint64_t probes_sent = 0;
    std::uint64_t probes_answered = 0;
    std::uint64_t dead_path_switches = 0;
    std::uint64_t score_switches = 0;
    // Frames a path accepted after it was last heard, counted once it is
    // found silent: most likely lost.
    std::uint64_t sent_to_silent_path = 0;
};

class PathSelector final : public Path {
public:
    // The evaluation clock starts at `created`; the first entry is active.
    explicit PathSelector(std::vector<PathEntry> entries, Instant created = Clock::now());

    std::expected<void, PathError> send(std::uint64_t member, ByteView frame) override;
    std::optional<std::pair<std::uint64_t, Bytes>> recv() override;
    bool can_send(std::uint64_t member) override;
    std::optional<std::uint64_t> connection_generation(std::uint64_t) override { return std::nullopt; }
    std::uint64_t take_undelivered() override;
    void tick(Instant now) override;
    // The next probe, loss timeout, silence, transport sample or evaluation
    // of any member, or the paths' own.
    std::optional<Instant> next_deadline(Instant now) override;
    std::optional<double> rtt_ms() override { return std::nullopt; }
    void close() override;
    bool carries_probes() override { return true; }
    void set_wakeup(std::shared_ptr<Wakeup> wake) override;

    // The paths of last_peer(), as the check tool (one peer) shows them.
    std::vector<PathSnapshot> snapshot() const;
    std::vector<PathSnapshot> snapshot(std::uint64_t member) const;
    std::vector<std::string> path_names() const;
    // Makes the first entry of exactly that name active for every member,
    // and for members yet to come; false when none has it.
    bool force_path(std::string_view name);
    // As force_path, and the entry stays active: no fallback on a refused send,
    // no switch by score or silence, and only that entry answers can_send.
    bool pin_path(std::string_view name);
    bool pinned() const { return pinned_; }

    // The room's path, for a report of one line: the entry most members are
    // on, a tie going to the later entry (the fallback), so a room where
    // every member moved to the relay shows the relay, one where all are
    // direct shows direct, and one with half its members relayed shows the
    // relay in use. Before any member, the entry a new member starts on.
    std::size_t active() const;
    // That member's active entry; for a member not met yet, the entry it
    // would start on.
    std::size_t active(std::uint64_t member) const;
    // Members get a state of their own once a frame is sent to them (the
    // engine sends only to the room's members), in the order of their ids.
    std::vector<std::uint64_t> members() const;
    std::optional<std::uint64_t> last_peer() const { return last_peer_; }
    const std::optional<std::string>& last_reason() const { return last_reason_; }
    // Summed over all members.
    const SelectorCounters& counters() const { return counters_; }
    // That member's scoring; for a member not met yet, an empty one.
    const PathEvaluator& evaluator(std::uint64_t member) const;
    std::optional<double> probe_rtt(std::uint64_t member, std::size_t index) const {
        return path_state(member, index).probe_rtt;
    }
    std::optional<double> transport_rtt(std::uint64_t member, std::size_t index) const {
        return path_state(member, index).transport_rtt;
    }
    RttSource rtt_source(std::uint64_t member, std::size_t index) const {
        return path_state(member, index).rtt_source;
    }
    std::optional<Instant> last_heard(std::uint64_t member, std::size_t index) const {
        return path_state(member, index).last_heard;
    }
    // Heard from that member within SILENCE_LIMIT of `now`.
    bool alive(std::uint64_t member, std::size_t index, Instant now) const;
    std::size_t outstanding(std::uint64_t member, std::size_t index) const {
        return path_state(member, index).outstanding.size();
    }

private:
    struct Probe {
        Instant sent;
        std::uint64_t sequence;
    };
    struct PerPath {
        bool heard = false;  // a frame or a probe answer since the last tick
        std::optional<Instant> last_heard;
        std::uint64_t sent_since_heard = 0;
        std::optional<Instant> last_probe;
        std::optional<Instant> probe_refused;  // the last probe the path would not take
        std::deque<Probe> outstanding;
        bool answered = false;                // a bare answer arrived since the last tick
        std::vector<std::uint64_t> answers;   // numbered answers since the last tick
        std::uint64_t next_sequence = 1;
        std::optional<double> probe_rtt;
        std::optional<double> transport_rtt;
        RttSource rtt_source = RttSource::None;
        std::optional<Instant> last_sample;
    };
    // One member's paths, its active one and its scoring.
    struct MemberPaths {
        std::vector<PerPath> paths;
        std::size_t active = 0;
        PathEvaluator evaluator;
    };

    MemberPaths& member_paths(std::uint64_t member);
    // Takes what arrived over that entry: false for a probe word, answered or
    // filed here, true for a frame to hand up.
    bool hand_up(std::size_t index, const std::pair<std::uint64_t, Bytes>& got);
    std::vector<PathSnapshot> snapshot_of(const MemberPaths* m) const;
    const PerPath& path_state(std::uint64_t member, std::size_t index) const;
    bool alive(const MemberPaths& m, std::size_t index, Instant now) const;
    void tick_member(std::uint64_t member, MemberPaths& m, Instant now);
    void send_probes(std::uint64_t member, MemberPaths& m, Instant now);
    void measure(MemberPaths& m, std::size_t index, Instant now);
    std::optional<Instant> member_deadline(const MemberPaths& m, Instant now) const;
    void take_probe_sample(MemberPaths& m, std::size_t index, Instant sent, Instant now);
    void apply_decision(MemberPaths& m, const PathSwitch& decision);
    void leave_dead_path(MemberPaths& m, Instant now);
    void count_sends_to_silence(MemberPaths& m, Instant now);

    std::vector<PathEntry> entries_;
    // The entry a new member starts on: the first, or the one forced.
    std::size_t start_ = 0;
    bool pinned_ = false;
    std::optional<std::uint64_t> last_peer_;
    // What the accessors read for a member not met yet.
    PathEvaluator blank_;
    PerPath blank_path_;
    // Every member's evaluations fall in the same tick: a newcomer's clock
    // starts at the others' last evaluation.
    Instant evaluated_at_;
    std::map<std::uint64_t, MemberPaths> members_;
    std::optional<std::string> last_reason_;
    SelectorCounters counters_;
};

}  // namespace korvitane::select
