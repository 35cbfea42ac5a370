/*
 * Chooses, for each member, which of several paths carries its frames, and moves the member when
 * another path scores better or the current one refuses or falls silent. Sending creates a
 * member's state and may change its path at once; receiving strips probes and answers and only
 * leaves marks behind. The tick then turns those marks into round-trip samples and losses, files
 * them with the member's evaluator and applies the outcome. Entries, a member's per-path states,
 * its evaluator's windows and the liveness list share one index order, so an index taken from one
 * is used in the others.
 */
#include "engine/src/path/select.hpp"

#include <algorithm>
#include <cmath>

namespace korvitane::select {
namespace {

// The length test comes first, so a frame shorter than the word is never read past its end. Bytes
// after the word are allowed, since a numbered probe carries its sequence there.
bool starts_with_word(ByteView frame, const std::array<std::uint8_t, PROBE_WORD_LEN>& word) {
    return frame.size() >= PROBE_WORD_LEN && std::equal(word.begin(), word.end(), frame.begin());
}

// Reads the sequence most significant byte first: zeros followed by 01 02 give 258. A frame too
// short to hold one answers none, which marks a bare probe or answer; bytes beyond the sequence
// are ignored.
std::optional<std::uint64_t> sequence_of(ByteView frame) {
    if (frame.size() < NUMBERED_PROBE_LEN) return std::nullopt;
    std::uint64_t sequence = 0;
    for (std::size_t i = 0; i < PROBE_SEQUENCE_LEN; ++i) sequence = sequence << 8 | frame[PROBE_WORD_LEN + i];
    return sequence;
}

// The inverse of sequence_of. Without a sequence the result is the bare word, so a bare probe gets
// a bare answer.
Bytes numbered(const std::array<std::uint8_t, PROBE_WORD_LEN>& word, std::optional<std::uint64_t> sequence) {
    Bytes frame(word.begin(), word.end());
    if (sequence) {
        for (std::size_t i = 0; i < PROBE_SEQUENCE_LEN; ++i)
            frame.push_back(static_cast<std::uint8_t>(*sequence >> (8 * (PROBE_SEQUENCE_LEN - 1 - i))));
    }
    return frame;
}

double milliseconds(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The element at round-half-away-from-zero of (n - 1) x rank in sorted order.
double ranked(std::vector<double> values, double rank) {
    // Must come before the size is reduced by one below, which would wrap round for an empty list.
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto last = values.size() - 1;
    // Four values at rank 0.5 give 3 x 0.5 = 1.5, rounded to 2: the third smallest. An even count
    // therefore yields the upper of the two middle values, not their mean.
    const auto at = static_cast<std::size_t>(std::round(static_cast<double>(last) * rank));
    return values[std::min(last, at)];
}

// How long a probe may stay unanswered before it counts as lost: twice the last probe round trip,
// cut to whole milliseconds, plus the margin, and never below the floor. A round trip of 40.3 ms
// gives 80 ms plus the margin; with none known the floor alone applies.
Duration loss_timeout(std::optional<double> probe_rtt) {
    if (!probe_rtt) return LOSS_TIMEOUT_FLOOR;
    const auto twice = static_cast<std::int64_t>(std::max(0.0, std::floor(2.0 * *probe_rtt)));
    return std::max<Duration>(LOSS_TIMEOUT_FLOOR, std::chrono::milliseconds(twice) + LOSS_TIMEOUT_MARGIN);
}

// Part seconds are dropped: 2.9 s counts as 2, so a limit of 3 s is reached only at 3.0 s.
std::chrono::seconds whole_seconds_since(Instant now, Instant earlier) {
    return std::chrono::duration_cast<std::chrono::seconds>(saturating_since(now, earlier));
}

// An index beyond the list counts as alive, so an evaluation given an empty list rules no path
// out.
bool alive_at(const std::vector<bool>& alive, std::size_t index) { return index >= alive.size() || alive[index]; }

// No time in `at` leaves `due` as it was; no time in `due` takes whatever `at` holds.
void take_earlier(std::optional<Instant>& due, std::optional<Instant> at) {
    if (at && (!due || *at < *due)) due = at;
}

}  // namespace

// Differences between neighbours in order of arrival, so the samples must not be sorted first: 10,
// 14, 11 give 4 and 3. Fewer than two samples give an empty list.
std::vector<double> jitter(std::span<const double> samples) {
    std::vector<double> out;
    for (std::size_t i = 1; i < samples.size(); ++i) out.push_back(std::fabs(samples[i] - samples[i - 1]));
    return out;
}

PathStats PathStats::of_window(std::span<const double> samples, std::uint32_t lost) {
    PathStats stats;
    // The ranking sorts a copy, which leaves the samples in order of arrival for the jitter below.
    stats.median_ms = ranked(std::vector<double>(samples.begin(), samples.end()), MEDIAN_RANK);
    stats.p95_jitter_ms = samples.size() < 2 ? 0.0 : ranked(jitter(samples), JITTER_RANK);
    const double total = static_cast<double>(samples.size()) + lost;
    // Losses count against answers and losses together: 18 samples and 2 lost make 10 percent. An
    // empty window is 0 percent instead of a division by zero.
    stats.loss_percent = total == 0 ? 0.0 : lost * 100.0 / total;
    stats.sample_count = samples.size();
    return stats;
}

std::string_view reason_text(SwitchReason reason) {
    switch (reason) {
        case SwitchReason::DeadPath: return "DeadPath";
        case SwitchReason::BetterForThreeWindows: return "BetterForThreeWindows";
        case SwitchReason::NearTiePrefersDirect: return "NearTiePrefersDirect";
        case SwitchReason::ActiveRefused: return "ActiveRefused";
    }
    // Reached only by a value outside the enumerators.
    return "DeadPath";
}

// ---- evaluator ----

PathEvaluator::PathEvaluator(std::vector<PathWindow> windows, Instant created)
    : windows_(std::move(windows)), last_evaluation_(created) {}

// Null when no window has the name; the filing methods then drop the result.
PathWindow* PathEvaluator::mutable_window_named(std::string_view name) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const PathWindow& w) { return w.name == name; });
    return it == windows_.end() ? nullptr : &*it;
}

const PathWindow* PathEvaluator::window_named(std::string_view name) const {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const PathWindow& w) { return w.name == name; });
    return it == windows_.end() ? nullptr : &*it;
}

void PathEvaluator::file_sample(std::string_view name, double sample_ms, Instant now) {
    PathWindow* window = mutable_window_named(name);
    if (window == nullptr) return;
    if (!window->first_sample_at) window->first_sample_at = now;
    window->samples.push_back(sample_ms);
    window->last_sample_at = now;
}

void PathEvaluator::file_loss(std::string_view name, Instant now) {
    PathWindow* window = mutable_window_named(name);
    if (window == nullptr) return;
    // A loss also starts the window's history, so first_sample_at is the time of the first result
    // of either kind, while last_sample_at moves with samples alone.
    if (!window->first_sample_at) window->first_sample_at = now;
    ++window->lost;
}

// Does nothing until a full period has passed since the last evaluation. Then it closes the window
// of every path and makes at most one switch, already recorded as this evaluator's active path
// when it is returned.
std::optional<PathSwitch> PathEvaluator::evaluate(Instant now, const std::vector<bool>& alive) {
    if (whole_seconds_since(now, last_evaluation_) < EVALUATION_PERIOD) return std::nullopt;
    last_evaluation_ = now;
    for (PathWindow& window : windows_) {
        const PathStats stats = PathStats::of_window(window.samples, window.lost);
        // A window holding only losses has no samples either, so it too keeps the older
        // statistics.
        if (stats.sample_count != 0) window.last_stats = stats;
        // A quiet period keeps the earlier statistics; its losses leave no trace.
        window.samples.clear();
        window.lost = 0;
    }
    // Without a score for the active path there is nothing to compare against. The windows are
    // closed by now all the same, and the next period has begun.
    if (evaluator_active_ >= windows_.size() || !windows_[evaluator_active_].last_stats) return std::nullopt;
    const double active_score = windows_[evaluator_active_].last_stats->score();
    // The near tie goes first because it needs no run of better windows: a relayed member can
    // return to a direct path at the first evaluation that allows it.
    if (auto tie = near_tie(active_score, alive)) return tie;
    return better_for_three(active_score, alive);
}

// On a relay, a direct path that is better, or worse by less than the tie
// margin, is taken at once. One that is clearly worse is not: the room left
// it for the relay, and going back would undo that at the next evaluation.
std::optional<PathSwitch> PathEvaluator::near_tie(double active_score, const std::vector<bool>& alive) {
    if (!windows_[evaluator_active_].relayed) return std::nullopt;
    std::optional<std::size_t> kept;
    for (std::size_t i = 0; i < windows_.size(); ++i) {
        const PathWindow& w = windows_[i];
        if (w.relayed || !w.last_stats || !alive_at(alive, i) ||
            !(w.last_stats->score() - active_score < NEAR_TIE_POINTS))
            continue;
        // Among several direct paths the lowest score wins, and on equal scores the earlier entry
        // stays.
        if (!kept || w.last_stats->score() < windows_[*kept].last_stats->score()) kept = i;
    }
    if (!kept) return std::nullopt;
    return record_switch(*kept, SwitchReason::NearTiePrefersDirect, active_score,
                         windows_[*kept].last_stats->score());
}

// Each call counts as one window in a path's run, so it must run at most once per evaluation. A
// single window that misses the mark starts the run again from zero.
std::optional<PathSwitch> PathEvaluator::better_for_three(double active_score, const std::vector<bool>& alive) {
    std::vector<std::pair<double, std::size_t>> candidates;
    for (std::size_t i = 0; i < windows_.size(); ++i) {
        if (i == evaluator_active_) continue;
        PathWindow& w = windows_[i];
        // A path that is silent or has no statistics also loses its run, so it must earn the whole
        // run again once it is back.
        if (!w.last_stats || !alive_at(alive, i)) {
            w.consecutive_better = 0;
            continue;
        }
        const double score = w.last_stats->score();
        // Both the share and the points must be met. With a share of 0.8 and 10 points, say, an
        // active score of 40 against 31 passes the share (32 >= 31) but not the points (9), so
        // small gaps between low scores do not move a member.
        if (BETTER_SHARE * active_score >= score && active_score - score >= BETTER_POINTS) {
            if (++w.consecutive_better >= BETTER_WINDOWS) candidates.emplace_back(score, i);
        } else {
            w.consecutive_better = 0;
        }
    }
    if (candidates.empty()) return std::nullopt;
    // The stable sort keeps equal scores in entry order, so the earlier entry is chosen.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return record_switch(candidates.front().second, SwitchReason::BetterForThreeWindows, active_score,
                         candidates.front().first);
}

void PathEvaluator::follow(std::size_t active) {
    // Called on every tick of an unpinned selector, so an unchanged path must leave the runs
    // alone; otherwise none could grow from one evaluation to the next.
    if (active == evaluator_active_) return;
    evaluator_active_ = active;
    // The runs were counted against the former active path's score and mean nothing against the
    // new one.
    for (PathWindow& w : windows_) w.consecutive_better = 0;
}

PathSwitch PathEvaluator::record_switch(std::size_t chosen, SwitchReason reason, double active_score,
                                        double chosen_score) {
    PathSwitch decision;
    decision.from_score = active_score;
    decision.to_score = chosen_score;
    // The old name has to be read before evaluator_active_ moves below.
    decision.from = evaluator_active_ < windows_.size() ? windows_[evaluator_active_].name : std::string{};
    decision.to = windows_.at(chosen).name;
    decision.reason = reason;
    // The evaluator moves here, before its caller has seen the decision. Under a pin the selector
    // ignores the decision, and the evaluator then differs from the path that carries the frames.
    evaluator_active_ = chosen;
    for (PathWindow& w : windows_) w.consecutive_better = 0;
    history_.push_back(decision);
    return decision;
}

// ---- selector ----

namespace {

// Keeps the entries' order, which lets a window index serve as an entry index.
std::vector<PathWindow> windows_of(const std::vector<PathEntry>& entries) {
    std::vector<PathWindow> windows;
    for (const PathEntry& e : entries) {
        PathWindow w;
        w.name = e.name;
        w.relayed = e.relayed;
        windows.push_back(std::move(w));
    }
    return windows;
}

}  // namespace

// The blank evaluator is built from the stored entries, not from the parameter already moved from.
// Members initialise in order of declaration, so entries_ must stay declared before blank_.
PathSelector::PathSelector(std::vector<PathEntry> entries, Instant created)
    : entries_(std::move(entries)), blank_(windows_of(entries_), created), evaluated_at_(created) {}

PathSelector::MemberPaths& PathSelector::member_paths(std::uint64_t member) {
    auto found = members_.find(member);
    if (found != members_.end()) return found->second;
    // Starting from the time of the last shared evaluation puts a new member in step with the
    // others, instead of on a period of its own.
    PathEvaluator evaluator(windows_of(entries_), evaluated_at_);
    evaluator.set_evaluator_active(start_);
    return members_.emplace(member, MemberPaths{std::vector<PerPath>(entries_.size()), start_, std::move(evaluator)})
        .first->second;
}

// A member without state reads as a path never heard or measured, and nothing is created for it.
// The index is checked either way.
const PathSelector::PerPath& PathSelector::path_state(std::uint64_t member, std::size_t index) const {
    auto found = members_.find(member);
    if (found == members_.end()) {
        expect_invariant(index < entries_.size(), "a selector entry index names an entry");
        return blank_path_;
    }
    return found->second.paths.at(index);
}

const PathEvaluator& PathSelector::evaluator(std::uint64_t member) const {
    auto found = members_.find(member);
    return found == members_.end() ? blank_ : found->second.evaluator;
}

std::vector<std::uint64_t> PathSelector::members() const {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, m] : members_) ids.push_back(id);
    return ids;
}

std::size_t PathSelector::active(std::uint64_t member) const {
    auto found = members_.find(member);
    return found == members_.end() ? start_ : found->second.active;
}

// One answer for all members: the path most of them are on. On a tie the later entry wins, so
// counts of 2 and 2 give index 1.
std::size_t PathSelector::active() const {
    if (members_.empty()) return start_;
    std::vector<std::size_t> on(entries_.size() + 1, 0);
    // The extra slot takes an active index past the entries, so the count cannot write out of
    // bounds.
    for (const auto& [id, m] : members_) ++on[std::min(m.active, entries_.size())];
    std::size_t most = 0;
    for (std::size_t i = 1; i < on.size(); ++i)
        if (on[i] >= on[most]) most = i;
    return most;
}

// Tries the member's active path, then, if that refuses for a reason worth retrying, the others in
// entry order. The first to take the frame becomes active at once; the evaluator catches up at the
// next tick through follow.
std::expected<void, PathError> PathSelector::send(std::uint64_t member, ByteView frame) {
    last_peer_ = member;
    if (entries_.empty()) return std::unexpected(PathError::no_path(member));
    // The state is made before the outcome is known, so even a refused first frame starts the
    // probing of this member's paths.
    MemberPaths& m = member_paths(member);
    auto sent = entries_[m.active].path->send(member, frame);
    if (sent) ++m.paths[m.active].sent_since_heard;
    // A full queue is the active path's back-pressure: the engine keeps the
    // frame for a later round and the path stays.
    if (sent || pinned_ || !sent.error().is_retryable() || sent.error().full) return sent;
    // Counted once per frame, however many paths are tried after it.
    ++counters_.refused_sends;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i == m.active) continue;
        if (entries_[i].path->send(member, frame)) {
            ++m.paths[i].sent_since_heard;
            m.active = i;
            return {};
        }
    }
    // The active path is unchanged here, so the next frame starts with it again.
    return std::unexpected(PathError::not_ready("no path could carry the frame"));
}

std::optional<std::pair<std::uint64_t, Bytes>> PathSelector::recv() {
    // A later path is asked only once the earlier ones have nothing left.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // Probe words are taken here and the call goes on to what follows
        // them: the round's owner stops asking at the first nothing, and may
        // then sleep until its next deadline with frames left waiting.
        while (auto got = entries_[i].path->recv()) {
            if (hand_up(i, *got)) return got;
        }
    }
    return std::nullopt;
}

// True when the frame is for the caller, false when it was a probe or an answer and is used up
// here. A probe is answered over the path it came in on, with its own sequence, so the sender
// measures that path and no other.
bool PathSelector::hand_up(std::size_t index, const std::pair<std::uint64_t, Bytes>& got) {
    const auto& [member, frame] = got;
    last_peer_ = member;
    // A probe that arrives says nothing of the way back, which is what
    // this member sends over; an answer to one of ours proves both ways.
    if (starts_with_word(frame, PROBE_WORD)) {
        (void)entries_[index].path->send(member, numbered(ANSWER_WORD, sequence_of(frame)));
        return false;
    }
    // Only a member frames were sent to is tracked: what arrives from
    // anyone else leaves no state behind.
    auto known = members_.find(member);
    PerPath* state = known == members_.end() ? nullptr : &known->second.paths[index];
    if (starts_with_word(frame, ANSWER_WORD)) {
        // Counted before the member is looked up, so answers from members without state are
        // included.
        ++counters_.probes_answered;
        if (state == nullptr) return false;
        state->heard = true;
        if (auto sequence = sequence_of(frame)) {
            // Only noted here, as there is no clock reading at hand. The round trip is taken at
            // the next tick, so it includes the wait until then.
            state->answers.push_back(*sequence);
        } else {
            state->answered = true;
        }
        return false;
    }
    // Ordinary frames prove the path alive just as answers do; the next tick turns the mark into a
    // time.
    if (state != nullptr) state->heard = true;
    return true;
}

bool PathSelector::can_send(std::uint64_t member) {
    // A pinned selector never falls back in send, so only the pinned path counts. A pin exists
    // only after its name was found, which keeps start_ a valid index.
    if (pinned_) return entries_[start_].path->can_send(member);
    return std::any_of(entries_.begin(), entries_.end(), [&](PathEntry& e) { return e.path->can_send(member); });
}

std::uint64_t PathSelector::take_undelivered() {
    std::uint64_t total = 0;
    for (PathEntry& e : entries_) total += e.path->take_undelivered();
    return total;
}

void PathSelector::close() {
    for (PathEntry& e : entries_) e.path->close();
}

void PathSelector::set_wakeup(std::shared_ptr<Wakeup> wake) {
    for (PathEntry& e : entries_) e.path->set_wakeup(wake);
}

void PathSelector::tick(Instant now) {
    // The paths under the selector get their upkeep as the engine's path would.
    for (PathEntry& e : entries_) e.path->tick(now);
    for (auto& [member, m] : members_) tick_member(member, m, now);
    // All members are evaluated with the same tick times, so the first one's time stands for all
    // and is handed to members that join later.
    if (!members_.empty()) evaluated_at_ = members_.begin()->second.evaluator.last_evaluation();
}

// The order matters: marks become times first, because liveness rests on them, and the evaluator
// is told the real active path before it scores. The dead-path rule comes last, and only when no
// score decision was made.
void PathSelector::tick_member(std::uint64_t member, MemberPaths& m, Instant now) {
    for (PerPath& s : m.paths) {
        if (s.heard) {
            s.heard = false;
            s.last_heard = now;
            s.sent_since_heard = 0;
        }
    }
    // Runs after the loop above, so a path heard again in this tick has its count cleared rather
    // than charged to silence.
    count_sends_to_silence(m, now);
    send_probes(member, m, now);
    for (std::size_t i = 0; i < entries_.size(); ++i) measure(m, i, now);
    std::vector<bool> alive_now(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) alive_now[i] = alive(m, i, now);
    // Scored against the path that carries the frames, however it got there:
    // a member the dead-path rule moved to the relay goes back to a direct
    // path that is healthy again by the near-tie rule.
    if (!pinned_) m.evaluator.follow(m.active);
    // Runs under a pin too: this is what closes the windows, which would otherwise grow without
    // end, and it keeps the scores in the snapshot current.
    auto decision = m.evaluator.evaluate(now, alive_now);
    if (pinned_) return;
    // The path an evaluation just chose is alive: the dead-path rule has
    // nothing to say about it in the same tick.
    if (decision) {
        apply_decision(m, *decision);
        return;
    }
    leave_dead_path(m, now);
}

std::optional<Instant> PathSelector::next_deadline(Instant now) {
    std::optional<Instant> due;
    for (PathEntry& e : entries_) take_earlier(due, e.path->next_deadline(now));
    for (const auto& [member, m] : members_) take_earlier(due, member_deadline(m, now));
    return due;
}

std::optional<Instant> PathSelector::member_deadline(const MemberPaths& m, Instant now) const {
    // The next evaluation is a deadline of its own, so a member with state never answers none.
    std::optional<Instant> due = m.evaluator.last_evaluation() + EVALUATION_PERIOD;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const PerPath& s = m.paths[i];
        if (entries_[i].path->carries_probes()) {
            // A path that would not take its probe is asked again a probe
            // interval later, or sooner by whatever wakes the loop.
            const bool refused = s.probe_refused && (!s.last_probe || *s.probe_refused > *s.last_probe);
            const std::optional<Instant> last = refused ? s.probe_refused : s.last_probe;
            // A path not yet probed, nor refused a probe, is due at once.
            take_earlier(due, last ? *last + PROBE_INTERVAL : now);
        } else {
            // With no sample yet the deadline is one interval from now, not now: a transport that
            // has no estimate would otherwise keep the caller waking without pause.
            take_earlier(due, s.last_sample ? *s.last_sample + TRANSPORT_SAMPLE_INTERVAL : now + TRANSPORT_SAMPLE_INTERVAL);
        }
        // Probes are appended as they are sent, so the front one is the oldest and the first to
        // run out.
        if (!s.outstanding.empty()) take_earlier(due, s.outstanding.front().sent + loss_timeout(s.probe_rtt));
        // Wakes the loop when a live path would turn silent. A path already silent is left out,
        // since its time has passed and would make every wait return at once.
        if (s.last_heard && alive(m, i, now)) take_earlier(due, *s.last_heard + SILENCE_LIMIT);
    }
    return due;
}

// A path never heard is not alive, however many frames it has accepted.
bool PathSelector::alive(const MemberPaths& m, std::size_t index, Instant now) const {
    const PerPath& s = m.paths.at(index);
    return s.last_heard && whole_seconds_since(now, *s.last_heard) < SILENCE_LIMIT;
}

bool PathSelector::alive(std::uint64_t member, std::size_t index, Instant now) const {
    const PerPath& s = path_state(member, index);
    return s.last_heard && whole_seconds_since(now, *s.last_heard) < SILENCE_LIMIT;
}

// A path heard once and silent since: what it accepted after it was last
// heard went nowhere as far as anyone can tell.
void PathSelector::count_sends_to_silence(MemberPaths& m, Instant now) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        PerPath& s = m.paths[i];
        // The count is moved out, so each frame is added once: 5 frames taken before the silence
        // add 5, and 2 more sent later add just 2. Paths never heard are not counted at all.
        if (s.last_heard && !alive(m, i, now)) counters_.sent_to_silent_path += std::exchange(s.sent_since_heard, 0);
    }
}

// Probes every path that carries them, not just the active one, so the alternatives have scores to
// compare.
void PathSelector::send_probes(std::uint64_t member, MemberPaths& m, Instant now) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        PerPath& s = m.paths[i];
        if (!entries_[i].path->carries_probes()) continue;
        if (s.last_probe && saturating_since(now, *s.last_probe) < PROBE_INTERVAL) continue;
        // The number is used up only when the path takes the probe. A refused one leaves
        // last_probe and the outstanding list alone, so it is tried again at the next tick and
        // never counted as lost.
        const std::uint64_t sequence = s.next_sequence;
        if (!entries_[i].path->send(member, numbered(PROBE_WORD, sequence))) {
            s.probe_refused = now;
            continue;
        }
        ++s.next_sequence;
        ++counters_.probes_sent;
        s.last_probe = now;
        s.outstanding.push_back({now, sequence});
    }
}

void PathSelector::take_probe_sample(MemberPaths& m, std::size_t index, Instant sent, Instant now) {
    PerPath& s = m.paths[index];
    const double sample = milliseconds(saturating_since(now, sent));
    // Also sets how long the next probes may stay unanswered, through loss_timeout.
    s.probe_rtt = sample;
    s.rtt_source = RttSource::Probe;
    s.last_sample = now;
    m.evaluator.file_sample(entries_[index].name, sample, now);
}

// Answers are paired before overdue probes are given up, so one that arrived since the last tick
// still yields a sample even if its probe has just run out of time.
void PathSelector::measure(MemberPaths& m, std::size_t index, Instant now) {
    PerPath& s = m.paths[index];
    PathEntry& entry = entries_[index];

    // Answers: a numbered one pairs with its own probe (one given up already
    // gives nothing); a bare one with the oldest outstanding probe, at most one
    // per tick.
    const bool answer_seen = s.answered || !s.answers.empty();
    // Taking the list out uses each answer once. A duplicate finds its probe already erased and is
    // skipped.
    for (std::uint64_t sequence : std::exchange(s.answers, {})) {
        auto probe = std::find_if(s.outstanding.begin(), s.outstanding.end(),
                                  [&](const Probe& p) { return p.sequence == sequence; });
        if (probe == s.outstanding.end()) continue;
        const Instant sent = probe->sent;
        s.outstanding.erase(probe);
        take_probe_sample(m, index, sent, now);
    }
    if (std::exchange(s.answered, false) && !s.outstanding.empty()) {
        const Instant sent = s.outstanding.front().sent;
        s.outstanding.pop_front();
        take_probe_sample(m, index, sent, now);
    }

    if (!entry.path->carries_probes() && !answer_seen &&
        !(s.last_sample && saturating_since(now, *s.last_sample) < TRANSPORT_SAMPLE_INTERVAL)) {
        // With no estimate last_sample stays as it is, so the transport is asked again at the next
        // tick rather than an interval later.
        if (auto rtt = entry.path->rtt_ms()) {
            m.evaluator.file_sample(entry.name, *rtt, now);
            s.last_sample = now;
            s.transport_rtt = *rtt;
            s.rtt_source = RttSource::Transport;
        }
    }

    // Worked out after the answers above, so a round trip measured in this tick already sets the
    // limit.
    const Duration timeout = loss_timeout(s.probe_rtt);
    bool lost_any = false;
    // Stops at the first probe still in time, as those behind it were sent no earlier.
    while (!s.outstanding.empty() && saturating_since(now, s.outstanding.front().sent) >= timeout) {
        s.outstanding.pop_front();
        m.evaluator.file_loss(entry.name, now);
        lost_any = true;
    }
    // A round trip from before the loss no longer sets the limit: the next probes get the floor
    // until an answer gives a new one. It waits for the loop to end, so all probes of this tick
    // are judged by one limit.
    if (lost_any) s.probe_rtt.reset();
}

void PathSelector::apply_decision(MemberPaths& m, const PathSwitch& decision) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const PathEntry& e) { return e.name == decision.to; });
    if (it == entries_.end()) return;  // the evaluator has moved all the same
    // Only the selector's index is left to move; record_switch has already moved the evaluator.
    m.active = static_cast<std::size_t>(it - entries_.begin());
    ++counters_.score_switches;
    last_reason_ = std::string(reason_text(decision.reason));
}

void PathSelector::leave_dead_path(MemberPaths& m, Instant now) {
    if (entries_.size() < 2) return;
    // A path never heard counts as dead too, so a new member leaves a silent first path as soon as
    // another one has been heard.
    if (alive(m, m.active, now)) return;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i == m.active || !alive(m, i, now)) continue;
        // The path heard last wins, and the later entry on a tie.
        if (!best || *m.paths[i].last_heard >= *m.paths[*best].last_heard) best = i;
    }
    // With nothing else alive the member stays where it is, as a move would gain nothing.
    if (!best) return;
    m.active = *best;
    ++counters_.dead_path_switches;
}

std::vector<std::string> PathSelector::path_names() const {
    std::vector<std::string> names;
    for (const PathEntry& e : entries_) names.push_back(e.name);
    return names;
}

// Moves the members that exist and sets where later ones begin. This alone is no pin: scores,
// refusals and silence may move them again. An unknown name changes nothing here.
bool PathSelector::force_path(std::string_view name) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const PathEntry& e) { return e.name == name; });
    if (it == entries_.end()) return false;
    start_ = static_cast<std::size_t>(it - entries_.begin());
    for (auto& [id, m] : members_) m.active = start_;
    return true;
}

bool PathSelector::pin_path(std::string_view name) {
    // The result itself becomes the pin, so an unknown name also ends an earlier pin, with the
    // members left on the paths they had.
    pinned_ = force_path(name);
    return pinned_;
}

std::vector<PathSnapshot> PathSelector::snapshot() const {
    // Shows the member last sent to or heard from. Hearing alone creates no state, so the blank
    // view may still be the answer.
    if (!last_peer_) return snapshot_of(nullptr);
    auto found = members_.find(*last_peer_);
    return snapshot_of(found == members_.end() ? nullptr : &found->second);
}

std::vector<PathSnapshot> PathSelector::snapshot(std::uint64_t member) const {
    auto found = members_.find(member);
    return snapshot_of(found == members_.end() ? nullptr : &found->second);
}

std::vector<PathSnapshot> PathSelector::snapshot_of(const MemberPaths* m) const {
    const PathEvaluator& scores = m == nullptr ? blank_ : m->evaluator;
    std::vector<PathSnapshot> out;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const PerPath& s = m == nullptr ? blank_path_ : m->paths[i];
        PathSnapshot snap;
        snap.name = entries_[i].name;
        switch (s.rtt_source) {
            case RttSource::Probe: snap.rtt = s.probe_rtt; break;
            case RttSource::Transport: snap.rtt = s.transport_rtt; break;
            case RttSource::None: snap.rtt = s.probe_rtt ? s.probe_rtt : s.transport_rtt; break;
        }
        if (const PathWindow* w = scores.window_named(snap.name)) {
            const bool open_window = !w->samples.empty() || w->lost != 0;
            const PathStats current = PathStats::of_window(w->samples, w->lost);
            // The open window is preferred once it has a sample; one holding only losses falls
            // through to the statistics of the last closed window.
            if (open_window && current.sample_count >= 1) {
                snap.score = current.score();
            } else if (w->last_stats && w->last_stats->sample_count >= 1) {
                snap.score = w->last_stats->score();
            }
        }
        // Before any window has a sample the bare round trip stands in for the score; without one
        // the score stays empty.
        if (!snap.score) snap.score = snap.rtt;
        // The source is reported as 0 without a round trip, even if one was measured earlier and
        // cleared by a loss.
        snap.rtt_source = snap.rtt ? static_cast<std::uint8_t>(s.rtt_source) : 0;
        out.push_back(std::move(snap));
    }
    return out;
}

}  // namespace korvitane::select
