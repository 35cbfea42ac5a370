#include "networkd/src/session_pump.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "engine/src/net/os_thread.hpp"
#include "engine/src/os_error.hpp"
#include "engine/src/round_loop.hpp"

namespace korvitane::session {

namespace {

void name_this_thread(std::string_view name) { net::os_thread::name_current(name); }

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

SessionPath SessionPath::direct(std::unique_ptr<QuicPath> path) {
    expect_invariant(path != nullptr, "a direct session path has a QUIC path");
    return SessionPath(Inner(std::move(path)));
}

SessionPath SessionPath::selected(std::unique_ptr<select::PathSelector> selector) {
    expect_invariant(selector != nullptr, "a selected session path has a selector");
    return SessionPath(Inner(std::move(selector)));
}

std::expected<void, PathError> SessionPath::send(std::uint64_t member, ByteView frame) {
    return std::visit([&](auto& path) { return path->send(member, frame); }, inner_);
}

std::optional<std::pair<std::uint64_t, Bytes>> SessionPath::recv() {
    return std::visit([](auto& path) { return path->recv(); }, inner_);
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
}

std::optional<double> SessionPath::rtt_ms() {
    return std::visit(Overloaded{[](std::unique_ptr<QuicPath>& quic) { return quic->rtt_ms(); },
                                 [](std::unique_ptr<select::PathSelector>&) -> std::optional<double> {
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

void PumpShared::update(const Engine& engine, SessionPath& path, Instant round_start, Instant pump_start,
                        Duration round_time, const PumpMembers& members, std::uint64_t rounds, Instant built_at) {
    PumpStatus next;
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
    next.ready = engine.is_ready();
    next.path = path.report();
    next.last_pump_ago_ms = status::duration_ms(saturating_since(built_at, round_start));
    next.uptime_ms = status::duration_ms(saturating_since(built_at, pump_start));
    next.last_pump_ms = status::duration_ms(round_time);
    next.pumps = rounds;
    publish(std::move(next));
}

void PumpShared::publish(PumpStatus block) {
    std::lock_guard lock(lock_);
    status_ = std::move(block);
}

PumpStatus PumpShared::snapshot() const {
    std::lock_guard lock(lock_);
    return status_;
}

void PumpShared::record_pump_error(const EngineError& error) {
    std::string text = std::string(PUMP_ERROR_PREFIX) + error.text();
    std::lock_guard lock(lock_);
    status_.engine_error = std::move(text);
}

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
    RoundLoop(engine, path, interval).run(hooks);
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
        std::shared_ptr<PumpShared> watch = shared;
        return std::thread([engine = std::move(engine), path = std::move(path), stop = std::move(stop),
                            shared = std::move(shared), watch = std::move(watch), interval,
                            members = std::move(members)]() mutable {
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
        return std::unexpected(os_error_text(e.code()));
    }
}

}  // namespace korvitane::session
