#include "networkd/src/session_pump.hpp"

#include <algorithm>
#include <ctime>
#include <exception>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "engine/src/net/os_thread.hpp"
#include "engine/src/os_error.hpp"
#include "engine/src/round_loop.hpp"

namespace korvitane::room {

namespace {

void name_this_thread(std::string_view name) { net::os_thread::name_current(name); }

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Both factories refuse a null pointer, because every method that forwards to the variant
// dereferences it without a check.
SessionPath SessionPath::direct(std::unique_ptr<QuicPath> path) {
    expect_invariant(path != nullptr, "a direct session path has a QUIC path");
    return SessionPath(Inner(std::move(path)));
}

SessionPath SessionPath::selected(std::unique_ptr<select::PathSelector> selector) {
    expect_invariant(selector != nullptr, "a selected session path has a selector");
    return SessionPath(Inner(std::move(selector)));
}

std::expected<void, PathError> SessionPath::send(std::uint64_t member, ByteView frame) {
    auto sent = std::visit([&](auto& path) { return path->send(member, frame); }, inner_);
    if (sent && is_direct()) ++heard_[member].sent_since;
    return sent;
}

std::optional<std::pair<std::uint64_t, Bytes>> SessionPath::recv() {
    auto got = std::visit([](auto& path) { return path->recv(); }, inner_);
    if (got && is_direct()) heard_[got->first].since_tick = true;
    return got;
}

bool SessionPath::can_send(std::uint64_t member) {
    return std::visit([&](auto& path) { return path->can_send(member); }, inner_);
}

// Neither variant lets the engine see connection replacements.
std::optional<std::uint64_t> SessionPath::connection_generation(std::uint64_t) { return std::nullopt; }

std::uint64_t SessionPath::take_undelivered() {
    return std::visit([](auto& path) { return path->take_undelivered(); }, inner_);
}

void SessionPath::set_wakeup(std::shared_ptr<Wakeup> wake) {
    std::visit([&](auto& path) { path->set_wakeup(std::move(wake)); }, inner_);
}

void SessionPath::tick(Instant now) {
    std::visit(Overloaded{[&](std::unique_ptr<QuicPath>& path) { path->tick(now); },
                          [&](std::unique_ptr<select::PathSelector>& selector) { selector->tick(now); }},
               inner_);
    for (auto& [member, heard] : heard_) {
        if (std::exchange(heard.since_tick, false)) {
            heard.at = now;
            heard.sent_since = 0;
        } else if (heard.at && saturating_since(now, *heard.at) > MEMBER_SILENCE_LIMIT) {
            sent_to_silence_ += std::exchange(heard.sent_since, 0);
        }
    }
}

// The tick's own silence tally waits for no instant: whichever round comes
// next takes it.
std::optional<Instant> SessionPath::next_deadline(Instant now) {
    return std::visit([&](auto& path) { return path->next_deadline(now); }, inner_);
}

std::optional<Instant> SessionPath::last_heard(std::uint64_t member) {
    if (is_direct()) {
        auto found = heard_.find(member);
        return found == heard_.end() ? std::nullopt : found->second.at;
    }
    const auto& selector = std::get<std::unique_ptr<select::PathSelector>>(inner_);
    std::optional<Instant> latest;
    for (std::size_t i = 0; i < selector->path_names().size(); ++i) {
        if (auto at = selector->last_heard(member, i); at && (!latest || *at > *latest)) latest = at;
    }
    return latest;
}

std::optional<PathSilence> SessionPath::active_silence(Instant now) {
    if (is_direct()) return std::nullopt;
    const auto& selector = std::get<std::unique_ptr<select::PathSelector>>(inner_);
    const auto names = selector->path_names();
    for (std::uint64_t member : selector->members()) {
        const std::size_t active = selector->active(member);
        const auto heard = selector->last_heard(member, active);
        // A path never heard yet is still coming up, not silent.
        if (!heard || selector->alive(member, active, now)) continue;
        return PathSilence{names[active], member, *heard};
    }
    return std::nullopt;
}

std::uint64_t SessionPath::sent_to_silent_path() const {
    if (is_direct()) return sent_to_silence_;
    return std::get<std::unique_ptr<select::PathSelector>>(inner_)->counters().sent_to_silent_path;
}

std::optional<double> SessionPath::rtt_ms() {
    return std::visit(Overloaded{[](std::unique_ptr<QuicPath>& quic) { return quic->rtt_ms(); },
                                 [](std::unique_ptr<select::PathSelector>&) -> std::optional<double> {
                                     // With several paths there is no single round trip time to
                                     // give, so callers must accept an empty value even while
                                     // frames flow.
                                     return std::nullopt;
                                 }},
                      inner_);
}

void SessionPath::close_inner() {
    std::visit([](auto& path) { path->close(); }, inner_);
}

status::PathReport SessionPath::report() {
    status::PathReport report;
    std::visit(Overloaded{[&](std::unique_ptr<QuicPath>& quic) {
                              report.kind = std::string(PATH_KIND_DIRECT);
                              report.connected = quic->connected_peers();
                              report.last_error = quic->last_error();
                              report.local_addr = quic->local_addr();
                              const net::EndpointRefusals refused = quic->refusals();
                              report.garbage_datagrams = refused.garbage_datagrams;
                              report.refused_handshakes = refused.refused_handshakes;
                              report.retries_sent = refused.retries_sent;
                              report.failed_handshakes = refused.failed_handshakes;
                          },
                          [&](std::unique_ptr<select::PathSelector>& selector) {
                              const auto names = selector->path_names();
                              const bool has_active = selector->active() < names.size();
                              report.kind = fmt::format("{}+relay (active {})", PATH_KIND_DIRECT,
                                                        has_active ? std::string_view(names[selector->active()])
                                                                   : SELECTOR_NOTHING_YET);
                              if (has_active && selector->last_peer())
                                  report.connected.push_back(*selector->last_peer());
                          }},
               inner_);
    return report;
}

namespace {

// "4.2 s, since 17:45:03 UTC": how long, and the wall-clock moment it began.
std::string silent_for(Instant heard, Instant now) {
    const Duration silent = saturating_since(now, heard);
    const auto began = std::chrono::system_clock::now() -
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(silent);
    return fmt::format("{:.1f} s, since {:%H:%M:%S} UTC", std::chrono::duration<double>(silent).count(),
                       fmt::gmtime(std::chrono::system_clock::to_time_t(began)));
}

std::string_view user_of(const PumpMembers& members, std::uint64_t id) {
    for (const auto& member : members)
        if (member.peer_id == id) return member.user_id;
    return {};
}

}  // namespace

void PumpShared::update(const Engine& engine, SessionPath& path, Instant round_start, Instant pump_start,
                        Duration round_time, const PumpMembers& members, std::uint64_t rounds, Instant built_at) {
    PumpStatus next;
    next.path = path.report();
    // Heard is what the engine took from the member or what the path saw of
    // it; a member heard once and not for MEMBER_SILENCE_LIMIT is silent, and
    // no longer counted as connected.
    std::vector<std::uint64_t> silent;
    for (const auto& member : members) {
        std::optional<Instant> heard;
        auto take = [&](std::optional<Instant> at) {
            if (at && (!heard || *at > *heard)) heard = at;
        };
        if (const Peer* peer = engine.peer(member.peer_id)) take(peer->last_heard);
        take(path.last_heard(member.peer_id));
        if (auto kept = heard_.find(member.peer_id); kept != heard_.end()) take(kept->second);
        if (!heard) continue;
        heard_[member.peer_id] = *heard;
        if (saturating_since(built_at, *heard) <= MEMBER_SILENCE_LIMIT) continue;
        silent.push_back(member.peer_id);
        if (!next.silence)
            next.silence = fmt::format("member {} has not been heard for {}", member.user_id,
                                       silent_for(*heard, built_at));
    }
    std::erase_if(next.path.connected, [&](std::uint64_t id) {
        return std::find(silent.begin(), silent.end(), id) != silent.end();
    });
    if (!next.silence) {
        if (auto quiet = path.active_silence(built_at)) {
            next.silence = fmt::format("the {} path to member {} has been silent for {}", quiet->path,
                                       user_of(members, quiet->member), silent_for(quiet->last_heard, built_at));
        }
    }
    next.peers.reserve(members.size());
    for (const auto& member : members) {
        next.peers.push_back(status::PeerReport{
            .peer_id = member.peer_id,
            .user_id = member.user_id,
            .established = engine.is_peer_established(member.peer_id),
            .queued_bytes = engine.queued_bytes(member.peer_id).value_or(0),
        });
    }
    {
        std::lock_guard lock(lock_);
        next.engine_error = status_.engine_error;
    }
    next.counters = status::CounterReport::from_engine(engine.counters());
    next.counters.sent_to_silent_path = path.sent_to_silent_path();
    next.ready = engine.is_ready() && !next.silence;
    next.last_pump_ago_ms = status::duration_ms(saturating_since(built_at, round_start));
    next.uptime_ms = status::duration_ms(saturating_since(built_at, pump_start));
    next.last_pump_ms = status::duration_ms(round_time);
    next.pumps = rounds;
    publish(std::move(next));
}

std::optional<Instant> PumpShared::next_silence(Instant now) const {
    std::optional<Instant> due;
    for (const auto& [member, heard] : heard_) {
        const Instant silent = heard + MEMBER_SILENCE_LIMIT;
        if (silent > now && (!due || silent < *due)) due = silent;
    }
    return due;
}

void PumpShared::set_wakeup(std::shared_ptr<Wakeup> wake) {
    std::lock_guard lock(wake_lock_);
    wake_ = std::move(wake);
}

void PumpShared::wake_pump() {
    std::shared_ptr<Wakeup> wake;
    {
        std::lock_guard lock(wake_lock_);
        wake = wake_;
    }
    if (wake) wake->notify();
}

void PumpShared::publish(PumpStatus block) {
    std::lock_guard lock(lock_);
    status_ = std::move(block);
}

PumpStatus PumpShared::snapshot() const {
    std::lock_guard lock(lock_);
    return status_;
}

// Does not touch ready or pump_ended: the loop goes on after a failed round, and the text stays
// until a later error replaces it.
void PumpShared::record_pump_error(const EngineError& error) {
    std::string text = std::string(PUMP_ERROR_PREFIX) + error.text();
    std::lock_guard lock(lock_);
    status_.engine_error = std::move(text);
}

// Clears ready as well, because no further round will correct the value the last update left.
void PumpShared::record_pump_ended(std::string_view why) {
    std::string text = fmt::format("{}{}", PUMP_ENDED_PREFIX, why);
    std::lock_guard lock(lock_);
    status_.engine_error = std::move(text);
    status_.ready = false;
    status_.pump_ended = true;
}

void pump_thread(Engine engine, SessionPath path, std::shared_ptr<StopFlag> stop, std::shared_ptr<PumpShared> shared,
                 Duration interval, PumpMembers members) {
    const Instant pump_start = Clock::now();
    std::uint64_t rounds = 0;
    RoundHooks hooks;
    // A stop is seen at the top of a round: the round under way and its wait finish first.
    hooks.begin = [&](Instant) { return !stop->load(std::memory_order_relaxed); };
    hooks.end = [&](const Round& round) {
        if (!round.pumped) shared->record_pump_error(round.pumped.error());
        const Duration round_time = saturating_since(Clock::now(), round.start);
        ++rounds;
        shared->update(engine, path, round.start, pump_start, round_time, members, rounds);
        return true;
    };
    hooks.due = [&](Instant now) { return shared->next_silence(now); };
    RoundLoop loop(engine, path, interval);
    shared->set_wakeup(loop.shared_wakeup());
    // A stop set before the wake-up was in place is seen by the first round.
    loop.run(hooks);
    shared->set_wakeup(nullptr);
    path.close_inner();
    shared->mark_stopped();
    members.clear();
    shared.reset();
    stop.reset();
    // The path goes before the engine, which closes its device as it goes.
    { SessionPath dropped = std::move(path); }
    { Engine dropped = std::move(engine); }
}

std::expected<std::thread, std::string> start_pump_thread(Engine engine, SessionPath path,
                                                          std::shared_ptr<StopFlag> stop,
                                                          std::shared_ptr<PumpShared> shared, Duration interval,
                                                          PumpMembers members) {
    try {
        // A second reference taken before shared is moved: pump_thread receives shared and gives
        // it up, but the handlers below still need the block to report an exception.
        std::shared_ptr<PumpShared> watch = shared;
        return std::thread([engine = std::move(engine), path = std::move(path), stop = std::move(stop),
                            shared = std::move(shared), watch = std::move(watch), interval,
                            members = std::move(members)]() mutable {
            // Exceptions are caught inside the thread, since one that left the thread function
            // would call std::terminate and take the whole service down.
            name_this_thread(PUMP_THREAD_NAME);
            // Status must show the room's engine is gone, not its last round.
            try {
                pump_thread(std::move(engine), std::move(path), std::move(stop), std::move(shared), interval,
                            std::move(members));
            } catch (const std::exception& e) {
                watch->record_pump_ended(e.what());
            } catch (...) {
                watch->record_pump_ended("an exception of unknown type");
            }
        });
    } catch (const std::system_error& e) {
        // The thread could not be created. The engine and the path had already been moved into the
        // lambda, so they are destroyed with it and the caller has nothing to stop.
        return std::unexpected(os_error_text(e.code()));
    }
}

}  // namespace korvitane::room
