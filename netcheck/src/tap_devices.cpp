/*
 * Wraps a frame device in layers that watch or add traffic. FrameLogDevice passes frames to the
 * device inside it, records both directions in a FrameLog and learns the peer's MAC from arriving
 * frames. SimulatedGame sits on top of that device, sending periodic queries and answering the
 * peer's. Frames leave through take_frame and arrive through inject. The log, the learned MAC and
 * the reply queue are each guarded by a mutex of their own.
 */
#include "netcheck/src/tap_devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "engine/src/base/utf8.hpp"
#include "engine/src/policy.hpp"
#include "netcheck/src/tap_text.hpp"
#include "netcheck/src/tap_watch.hpp"

namespace korvitane::netcheck {

namespace {

// The frame must be at least GAME_TEXT_OFFSET bytes long, since subspan does not check; inject
// tests this before calling. Bytes that are not valid UTF-8 go through the lossy conversion, so
// any payload can be printed.
std::string game_text(ByteView frame) {
    const auto rest = frame.subspan(GAME_TEXT_OFFSET);
    return trim_space(utf8::lossy(
        std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size())));
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// Counts every frame but formats a line only when one is wanted. Parsing happens before the lock
// is taken, to keep the locked part short.
void FrameLog::record(int direction, ByteView frame, Instant now) {
    const auto summary = FrameSummary::parse(frame);
    std::lock_guard lock(mutex_);
    if (!summary) {
        ++kind_counts_[{direction, "unreadable"}];
        return;
    }
    ++kind_counts_[{direction, std::string(kind_text(summary->kind))}];
    // Ports are optional in the summary; a frame without both still counts towards its kind.
    if (summary->ipv4 && summary->ipv4->source_port && summary->ipv4->destination_port) {
        ++port_counts_[{*summary->ipv4->source_port, direction, *summary->ipv4->destination_port}];
    }
    // A flood of frames must not cost a formatted line each that nobody reads.
    const bool keep_first = log_lines_ && first_lines_.size() < FIRST_LINES_KEPT;
    if (!print_frames_ && !keep_first) return;
    // The zero padding keeps the fraction right: 2,000,045 microseconds since the start print as
    // @2.000045.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(saturating_since(now, start_)).count();
    std::string line = fmt::format("frame @{}.{:06}s {} {}", micros / 1'000'000, micros % 1'000'000,
                                   direction == FROM_GAME ? "game ->" : "peer ->", summary->text());
    // This push has to copy, because the same line may be moved into first_lines_ just below.
    if (print_frames_) pending_.push_back(line);
    if (keep_first) first_lines_.push_back(std::move(line));
}

std::vector<std::string> FrameLog::take_pending() {
    std::lock_guard lock(mutex_);
    // The exchange leaves an empty list behind, so each line is handed out once.
    return std::exchange(pending_, {});
}

// Copies the matching counts under the lock, then sorts and formats without it, so that record()
// is not held up by the text work.
std::vector<std::string> FrameLog::kinds(int direction) const {
    std::vector<std::pair<std::string, std::uint64_t>> found;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, count] : kind_counts_)
            if (key.first == direction) found.emplace_back(key.second, count);
    }
    // The map already orders by kind text, so a stable sort keeps ties in that order.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> out;
    for (const auto& [kind, count] : found) out.push_back(fmt::format("{} {}", kind, count));
    return out;
}

std::vector<std::string> FrameLog::ports(int direction, std::size_t limit) const {
    std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint64_t>> found;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, count] : port_counts_)
            if (std::get<1>(key) == direction) found.emplace_back(std::get<0>(key), std::get<2>(key), count);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return std::get<2>(a) > std::get<2>(b); });
    std::vector<std::string> out;
    for (const auto& [src, dst, count] : found) {
        // The cut comes after the sort, so the limit keeps the busiest pairs. With counts 5, 9 and
        // 2 and a limit of 2, those with 9 and 5 remain.
        if (out.size() >= limit) break;
        out.push_back(fmt::format("{}>{} x{}", src, dst, count));
    }
    return out;
}

void FrameLog::write_footer(std::ostream& out) const {
    out << fmt::format("# frames the game sent: {}\n", fmt::join(kinds(FROM_GAME), ", "));
    out << fmt::format("# frames the peer sent: {}\n", fmt::join(kinds(FROM_PEER), ", "));
    out << fmt::format("# ports the game used: {}\n", fmt::join(ports(FROM_GAME, FOOTER_PORTS_LIMIT), ", "));
    out << fmt::format("# ports the peer used: {}\n", fmt::join(ports(FROM_PEER, FOOTER_PORTS_LIMIT), ", "));
    // Locked only now because kinds() and ports() above take the same mutex themselves. Frames
    // recorded between those calls can therefore show up in one footer line and not in an earlier
    // one.
    std::lock_guard lock(mutex_);
    for (const auto& line : first_lines_) out << "#   " << line << '\n';
}

PeerMacState::Value PeerMacState::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

std::optional<Bytes> FrameLogDevice::take_frame() {
    // The marker names the device call in progress and is cleared as soon as the inner device
    // returns. Relaxed order is enough for the marker's own value, but it publishes no other data.
    device_marker.store(MARK_TAKE_FRAME, std::memory_order_relaxed);
    auto frame = inner_->take_frame();
    device_marker.store(MARK_NONE, std::memory_order_relaxed);
    if (frame) log_->record(FROM_GAME, *frame);
    return frame;
}

std::expected<void, l2::L2FrameError> FrameLogDevice::inject(ByteView frame) {
    // Recorded before the inner device sees the frame, so a frame it refuses is still in the log.
    log_->record(FROM_PEER, frame);
    device_marker.store(MARK_INJECT, std::memory_order_relaxed);
    if (const auto summary = FrameSummary::parse(frame)) learn_peer_mac(summary->source);
    auto result = inner_->inject(frame);
    device_marker.store(MARK_NONE, std::memory_order_relaxed);
    return result;
}

void FrameLogDevice::learn_peer_mac(const MacAddress& source) {
    auto& state = *peer_mac_;
    // Held to the end of the function, so that comparing and replacing the address is one step for
    // anyone calling get(). warned_mutex_ is taken inside it; other code needing both must keep
    // that order.
    std::lock_guard lock(state.mutex_);
    if (state.value_.kind == PeerMacState::Kind::Unset) {
        state.value_ = {PeerMacState::Kind::Observed, source};
        return;
    }
    if (state.value_.mac == source) return;
    bool first_warning = false;
    {
        std::lock_guard warned(state.warned_mutex_);
        // The exchange returns the old flag, so only the first caller to get here sees a first
        // warning.
        first_warning = !std::exchange(state.warned_, true);
    }
    if (!first_warning) return;
    out_ << fmt::format("peer mac mismatch: the contract says {} but the peer sends from {}; using the observed address\n",
                        policy::format_mac(state.value_.mac), policy::format_mac(source));
    state.value_ = {PeerMacState::Kind::Changed, source};
}

// The initialisers read now_ and device_ rather than the parameters, which have been moved from by
// then. Both members must be declared before those that use them. Setting next_query_ to the
// current time makes the first query due at once.
SimulatedGame::SimulatedGame(std::unique_ptr<FrameLogDevice> device, Ipv4 local, Ipv4 peer, std::ostream& out, Now now)
    : now_(std::move(now)),
      next_query_(now_()),
      device_(std::move(device)),
      local_(local),
      peer_(peer),
      mac_(device_->mac()),
      out_(out) {}

// Waiting replies go first, then a query if one is due, and otherwise whatever the wrapped device
// has. The lock covers only the reply queue and its counter and is released before the clock or
// the device is used.
std::optional<Bytes> SimulatedGame::take_frame() {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(replies_mutex_);
        if (!replies_.empty()) {
            Bytes reply = std::move(replies_.front());
            replies_.pop_front();
            ++handed_out_;
            return reply;
        }
        number = handed_out_ + 1;
    }
    const Instant now = now_();
    if (now < next_query_) return device_->take_frame();
    // Counted from now and not from the missed due time, so a long pause is followed by one query
    // and not a burst.
    next_query_ = now + QUERY_PERIOD;
    const std::string query = fmt::format("DPN_MSGID_QUERY {}", number);
    return build_udp_frame(ETHERNET_BROADCAST_MAC, mac_, local_, BROADCAST_IPV4, SIM_SOURCE_PORT, GAME_PORT, text_bytes(query));
}

std::expected<void, l2::L2FrameError> SimulatedGame::inject(ByteView frame) {
    const auto summary = FrameSummary::parse(frame);
    if (summary && summary->ipv4 && summary->ipv4->source_port && summary->ipv4->destination_port &&
        frame.size() >= GAME_TEXT_OFFSET) {
        const std::string text = game_text(frame);
        const auto& ip = *summary->ipv4;
        // The destination port is tested first, so a frame with GAME_PORT on both ends is treated
        // as a query and gets an answer.
        if (*ip.destination_port == GAME_PORT) {
            const std::string reply = fmt::format("DPN_MSGID_SESSIONLIST host={} ({})", ipv4_text(local_), text);
            // The reply swaps the ports: a query from port 5000 to GAME_PORT is answered from
            // GAME_PORT to 5000. It is only queued here and leaves on a later take_frame call.
            Bytes answer = build_udp_frame(summary->source, mac_, local_, peer_, GAME_PORT, *ip.source_port,
                                           text_bytes(reply));
            {
                std::lock_guard lock(replies_mutex_);
                replies_.push_back(std::move(answer));
            }
            out_ << fmt::format("  simulated game: answered a query from {} ({})\n", ipv4_text(ip.source), text);
        } else if (*ip.source_port == GAME_PORT) {
            out_ << fmt::format("  simulated game: the peer answered ({})\n", text);
        }
    }
    // Every frame goes on to the wrapped device, whether or not the simulated game reacted to it,
    // and that device's result is what the caller gets.
    return device_->inject(frame);
}

}  // namespace korvitane::netcheck
