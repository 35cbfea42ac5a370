#include "netcheck/src/tap_watch.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "relay/src/transport.hpp"

namespace korvitane::netcheck {

std::atomic<int> path_marker{MARK_NONE};
std::atomic<int> device_marker{MARK_NONE};

namespace {

// Marks one path call for the watchdog while it runs.
class PathMark {
public:
    // The destructor stores MARK_NONE, not the earlier value, so marks must not nest: an inner one
    // would clear the outer one's mark on leaving. For the same reason the marker suits one
    // calling thread at a time.
    explicit PathMark(int mark) { path_marker.store(mark, std::memory_order_relaxed); }
    ~PathMark() { path_marker.store(MARK_NONE, std::memory_order_relaxed); }
    // A copy would clear the marker when it died, while the marked call was still running.
    PathMark(const PathMark&) = delete;
    PathMark& operator=(const PathMark&) = delete;
};

}  // namespace

std::string_view phase_text(std::uint64_t phase) {
    switch (phase) {
        case PHASE_CAPTURE: return "capture_local (reading the adapter)";
        case PHASE_PUMP: return "pump (handshakes, queues, the path)";
        case PHASE_REPORT: return "the report (diagnostics and printing)";
        case PHASE_FRAME_LOG: return "the frame log";
        default: return "between phases";
    }
}

std::string_view path_marker_text(int marker) {
    switch (marker) {
        case MARK_SEND: return "path::send";
        case MARK_RECV: return "path::recv";
        case MARK_CAN_SEND: return "path::can_send";
        case MARK_TAKE_UNDELIVERED: return "path::take_undelivered";
        default: return "between path calls";  // a tick under way shows here too
    }
}

std::string_view device_marker_text(int marker) {
    switch (marker) {
        case MARK_TAKE_FRAME: return "device::take_frame (reading the adapter)";
        case MARK_INJECT: return "device::inject (writing the frame to the adapter)";
        default: return "between device calls";
    }
}

std::string stall_line(std::uint64_t phase, std::uint64_t seconds, std::uint64_t rounds, int path_mark,
                       int device_mark) {
    return fmt::format("  ... watchdog: stuck in {} for {}s (tick {}) at {}, {}", phase_text(phase), seconds, rounds,
                       path_marker_text(path_mark), device_marker_text(device_mark));
}

// The stall is timed from the look that first saw the current count, not from the round's own
// start, so it can fall short by up to a period. With looks every 5 s, a count first seen at 20 s
// and unchanged gives "5s" at 25 s and "10s" at 30 s.
std::optional<std::string> StallDetector::look(const RoundWatch& watch, Clock::time_point now) {
    const std::uint64_t rounds = watch.rounds.load();
    if (rounds != rounds_) {
        rounds_ = rounds;
        since_ = now;
        return std::nullopt;
    }
    // The remembered instant stays, so a lasting stall reports a growing time.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(saturating_since(now, since_)).count();
    // Phase and markers are loaded one after the other while the run may move on, so the line can
    // mix two moments.
    return stall_line(watch.phase.load(std::memory_order_relaxed), static_cast<std::uint64_t>(seconds), rounds,
                      path_marker.load(std::memory_order_relaxed), device_marker.load(std::memory_order_relaxed));
}

void tap_watchdog(std::shared_ptr<RoundWatch> watch) {
    // Starting from the present count means the first look already has a full period to judge.
    StallDetector detector(watch->rounds.load(), Clock::now());
    for (;;) {
        std::this_thread::sleep_for(WATCHDOG_PERIOD);
        if (auto line = detector.look(*watch, Clock::now())) {
            std::fprintf(stderr, "%s\n", line->c_str());
            std::fflush(stderr);
        }
    }
}

std::string connection_text(const std::vector<std::uint64_t>& connected, const std::optional<std::string>& last_error) {
    if (!connected.empty()) {
        const std::string ids = fmt::format("[{}]", fmt::join(connected, ", "));
        if (last_error) return fmt::format("connected {}, last error: {}", ids, *last_error);
        return fmt::format("connected {}", ids);
    }
    if (last_error) return fmt::format("no connection: {}", *last_error);
    return "no connection yet";
}

std::string live_connection_text(const std::vector<std::uint64_t>& connected,
                                 const std::optional<std::string>& last_error, Instant now, const LastHeard& heard,
                                 Duration keep_alive) {
    // A path that carries nothing is not shown as connected while its
    // connection waits for the idle timeout.
    if (connected.empty() || !heard.silent(now, keep_alive)) return connection_text(connected, last_error);
    const std::string ids = fmt::format("[{}]", fmt::join(connected, ", "));
    const std::string silence = silent_text(now, heard);
    if (last_error) return fmt::format("{} {}, last error: {}", silence, ids, *last_error);
    return fmt::format("{} {}", silence, ids);
}

std::string bracketed_names(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("\"{}\"", names[i]);
    }
    return out + "]";
}

// The mark is declared first and so outlasts the visit. The branch must be `if constexpr`: the
// visitor is compiled for both alternatives, and a unique_ptr has no `selector` member.
std::expected<void, PathError> WatchedPath::send(std::uint64_t member, ByteView frame) {
    PathMark mark(MARK_SEND);
    return std::visit([&](auto& p) -> std::expected<void, PathError> {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Selector>) return p.selector->send(member, frame);
        else return p->send(member, frame);
    }, inner_);
}

std::optional<std::pair<std::uint64_t, Bytes>> WatchedPath::recv() {
    PathMark mark(MARK_RECV);
    return std::visit([&](auto& p) -> std::optional<std::pair<std::uint64_t, Bytes>> {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Selector>) return p.selector->recv();
        else return p->recv();
    }, inner_);
}

// The direct path has no question of its own for this here: being connected to the member counts
// as able to send.
bool WatchedPath::can_send(std::uint64_t member) {
    PathMark mark(MARK_CAN_SEND);
    return std::visit([&](auto& p) -> bool {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Selector>) return p.selector->can_send(member);
        else return p->is_peer_connected(member);
    }, inner_);
}

std::uint64_t WatchedPath::take_undelivered() {
    PathMark mark(MARK_TAKE_UNDELIVERED);
    return std::visit([&](auto& p) -> std::uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Selector>) return p.selector->take_undelivered();
        else return p->take_undelivered();
    }, inner_);
}

// Moving `wake` inside the visitor is sound because visit calls it once, for the alternative held.
void WatchedPath::set_wakeup(std::shared_ptr<Wakeup> wake) {
    std::visit([&](auto& p) {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Selector>) p.selector->set_wakeup(std::move(wake));
        else p->set_wakeup(std::move(wake));
    }, inner_);
}

void WatchedPath::tick(Instant now) {
    PathMark mark(MARK_TICK);
    std::visit([&](auto& p) {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Selector>) p.selector->tick(now);
        else p->tick(now);
    }, inner_);
}

std::optional<Instant> WatchedPath::next_deadline(Instant now) {
    return std::visit([&](auto& p) {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Selector>) return p.selector->next_deadline(now);
        else return p->next_deadline(now);
    }, inner_);
}

// The pointer is borrowed: the wrapper keeps ownership, and the direct path gives null.
select::PathSelector* WatchedPath::selector() {
    auto* s = std::get_if<Selector>(&inner_);
    return s ? s->selector.get() : nullptr;
}

std::optional<std::string> WatchedPath::active_name() {
    auto* s = selector();
    if (!s) return std::nullopt;
    const auto names = s->path_names();
    // An index past the list counts as no active entry: with two names, index 2 gives nothing.
    if (s->active() >= names.size()) return std::nullopt;
    return names[s->active()];
}

std::string WatchedPath::describe() {
    if (auto* quic = std::get_if<std::unique_ptr<QuicPath>>(&inner_)) {
        return fmt::format("direct quic on {}", transport::address_text((*quic)->local_addr()));
    }
    // std::get throws on the wrong alternative; the return above leaves only the selector here.
    const auto& s = std::get<Selector>(inner_);
    return fmt::format("multi-path {}, active {}, forced {}", bracketed_names(s.selector->path_names()),
                       active_name().value_or("none"), s.forced.value_or("nothing"));
}

std::optional<net::UdpAddress> WatchedPath::quic_endpoint() {
    if (auto* quic = std::get_if<std::unique_ptr<QuicPath>>(&inner_)) return (*quic)->local_addr();
    return std::nullopt;
}

std::optional<std::string> WatchedPath::last_error() {
    if (auto* quic = std::get_if<std::unique_ptr<QuicPath>>(&inner_)) return (*quic)->last_error();
    return std::nullopt;
}

// A selector reports its one member only if an entry is active and it can send; otherwise the list
// is empty. It is asked directly, without a path mark.
std::vector<std::uint64_t> WatchedPath::connected_peers() {
    if (auto* quic = std::get_if<std::unique_ptr<QuicPath>>(&inner_)) return (*quic)->connected_peers();
    auto& s = std::get<Selector>(inner_);
    if (active_name() && s.selector->can_send(s.peer_id)) return {s.peer_id};
    return {};
}

std::optional<std::string> WatchedPath::forced_but_unusable() {
    auto* s = std::get_if<Selector>(&inner_);
    if (!s || !s->forced || s->selector->can_send(s->peer_id)) return std::nullopt;
    return s->forced;
}

// Acts on the direct path alone; with a selector it does nothing.
void WatchedPath::close_path() {
    if (auto* quic = std::get_if<std::unique_ptr<QuicPath>>(&inner_)) (*quic)->close();
}

}  // namespace korvitane::netcheck
