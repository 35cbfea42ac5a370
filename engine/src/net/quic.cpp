// The public handles: each call checks shared state under the connection's
// lock, asks the strand for ngtcp2 work, and waits on the connection's signals.
#include "engine/src/net/quic.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <openssl/crypto.h>

#include "engine/src/net/internal.hpp"

namespace korvitane::net {

// The old key is wiped before the move replaces it, because moving in the new buffer would release
// the old bytes still readable in memory. The self check matters for the same reason: assigning an
// object to itself would otherwise erase the key it is meant to keep.
Credentials& Credentials::operator=(Credentials&& other) noexcept {
    if (this != &other) {
        if (!private_key.empty()) OPENSSL_cleanse(private_key.data(), private_key.size());
        certificate = std::move(other.certificate);
        private_key = std::move(other.private_key);
    }
    return *this;
}

Credentials::~Credentials() {
    // OPENSSL_cleanse rather than a plain fill: the optimiser may drop a write to memory that is
    // about to be freed, but not this call.
    if (!private_key.empty()) OPENSSL_cleanse(private_key.data(), private_key.size());
}

namespace {

// The answer for a handle that holds no connection. It has the same kind as a close from this
// side, so callers need no separate case for a default-constructed Connection.
QuicError no_connection() { return QuicError::locally_closed(0, "no connection"); }

// Runs `work` on the connection's strand and hands its result back to the
// calling coroutine on its own executor. Plain handlers, no coroutine lambda:
// g++ 12 mishandles the captures of those.
template <class R, class F>
asio::awaitable<R> on_strand(ConnectionCore& core, const F& work) {
    // The coroutine stays suspended across two posts: one to the strand to run the job, one back
    // with its result. `work` is copied into the operation, so it must be copyable and own what it
    // uses. R must be a real value, not void, since it is stored and moved along.
    return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
        [strand = core.strand](auto handler, F job) {
            asio::post(strand, [handler = std::move(handler), job = std::move(job)]() mutable {
                R result = job();
                auto ex = asio::get_associated_executor(handler);
                // Resuming the handler directly here would run the caller's coroutine on the
                // strand and hold up the connection's other work; posting to its own executor
                // returns it to where it came from.
                asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable, work);
}

}  // namespace

// ---- Connection -------------------------------------------------------------

ConnectionCore* Connection::core() const { return handle_ ? handle_->core.get() : nullptr; }

// The pattern of the waiting calls here: look at the state under the lock, leave the lock's scope,
// wait on a signal, look again. A wake-up proves nothing by itself, so the state is read anew each
// round, and the mutex is never held across a suspension.
asio::awaitable<std::expected<void, QuicError>> Connection::established() {
    if (!handle_) co_return std::unexpected(no_connection());
    // A copy of the shared pointer, so the core outlives the suspension even if the handle is
    // dropped meanwhile.
    auto c = handle_->core;
    for (;;) {
        {
            std::lock_guard lock(c->mutex);
            // The end is checked before success: a connection that came up and has since closed
            // answers with its reason, not with success.
            if (c->reason) co_return std::unexpected(*c->reason);
            if (c->established) co_return std::expected<void, QuicError>{};
        }
        const bool woke = co_await c->established_signal.wait();
        if (!woke) co_return std::unexpected(QuicError::cancelled());
    }
}

bool Connection::is_established() const {
    auto* c = core();
    if (c == nullptr) return false;
    std::lock_guard lock(c->mutex);
    return c->established && !c->reason;
}

namespace {

// Why a datagram of `size` bytes cannot be queued now, if it cannot.
std::optional<QuicError> datagram_refusal_locked(const ConnectionCore& c, std::size_t size) {
    // The order decides which error a caller sees: how the connection ended comes first, then what
    // the peer can take, then our own buffer. Call with the mutex held.
    if (c.reason) return c.reason;
    // Before the handshake completes the peer's limits are not known, so a datagram is judged by
    // the send buffer alone and may be queued early.
    if (c.established) {
        if (c.peer_max_datagram_frame == 0) return QuicError::datagrams_unsupported();
        const std::size_t limit = c.max_datagram.load();
        if (size > limit) return QuicError::datagram_too_large(size, limit);
    }
    // Waiting for room could never help a datagram larger than the whole buffer, so it is refused
    // outright and not left to wait in `send_datagram_wait`.
    if (size > c.transport.datagram_send_buffer)
        return QuicError::datagram_too_large(size, c.transport.datagram_send_buffer);
    return std::nullopt;
}

}  // namespace

// Appends first and then drops from the front, so the oldest datagrams of the same lane make way
// for the newest. The other lane is left alone: a burst of large datagrams pushes out no small
// ones. Call with the mutex held.
void ConnectionCore::push_out_locked(Bytes&& datagram) {
    const std::size_t size = datagram.size();
    auto [lane, bytes] = lane_for(size);
    bytes += size;
    lane.push_back(std::move(datagram));
    // The size check keeps the datagram just added: at most everything older goes, even if the
    // load still exceeds the buffer after that. Each one dropped is counted as lost.
    while (lane_load_locked(size) > transport.datagram_send_buffer && lane.size() > 1) {
        bytes -= lane.front().size();
        lane.pop_front();
        count_lost(1);
    }
}

std::optional<Bytes> ConnectionCore::pop_out_locked() {
    // Large datagrams leave only while no small one is queued; within a lane the order is first
    // in, first out. The byte counter is picked together with its lane, as the two must change
    // together.
    auto [lane, bytes] = out_small.empty() ? OutLane{out_datagrams, out_bytes} : OutLane{out_small, small_bytes};
    if (lane.empty()) return std::nullopt;
    Bytes d = std::move(lane.front());
    lane.pop_front();
    bytes -= d.size();
    return d;
}

// Undoes a `pop_out_locked` whose datagram could not be sent: it returns to the front of its lane,
// so order is kept, and its bytes count again. Nothing is dropped here to make room.
void ConnectionCore::put_back_locked(Bytes&& datagram) {
    auto [lane, bytes] = lane_for(datagram.size());
    bytes += datagram.size();
    lane.push_front(std::move(datagram));
}

// Empties both lanes and resets both byte counters with them, since later room checks build on
// those counters. It only returns how many were dropped; counting them as lost is left to the
// caller.
std::size_t ConnectionCore::drop_out_locked() {
    const std::size_t dropped = out_datagrams.size() + out_small.size();
    out_datagrams.clear();
    out_small.clear();
    out_bytes = 0;
    small_bytes = 0;
    return dropped;
}

std::expected<void, QuicError> Connection::send_datagram(ByteView datagram) {
    auto* c = core();
    if (c == nullptr) return std::unexpected(no_connection());
    {
        std::lock_guard lock(c->mutex);
        // Checked before the copy below, so a refused datagram costs no allocation. The overload
        // called next checks again, because the lock is released in between and the connection may
        // have ended by then.
        if (auto refusal = datagram_refusal_locked(*c, datagram.size())) return std::unexpected(*refusal);
    }
    return send_datagram(Bytes(datagram.begin(), datagram.end()));
}

std::expected<void, QuicError> Connection::send_datagram(Bytes&& datagram) {
    auto* c = core();
    if (c == nullptr) return std::unexpected(no_connection());
    {
        std::lock_guard lock(c->mutex);
        if (auto refusal = datagram_refusal_locked(*c, datagram.size())) return std::unexpected(*refusal);
        c->push_out_locked(std::move(datagram));
    }
    c->schedule_flush();
    return {};
}

asio::awaitable<std::expected<void, QuicError>> Connection::send_datagram_wait(Bytes datagram) {
    if (!handle_) co_return std::unexpected(no_connection());
    auto c = handle_->core;
    for (;;) {
        {
            std::lock_guard lock(c->mutex);
            // Repeated after every wake-up: while this call waited, the connection may have ended
            // or the packet limit may have become smaller than the datagram.
            if (auto refusal = datagram_refusal_locked(*c, datagram.size())) co_return std::unexpected(*refusal);
            // Pushing without this check could drop older datagrams, which is what this variant
            // exists to avoid. The datagram is moved from only on this path, so it is still whole
            // for another round.
            if (c->fits_locked(datagram.size())) {
                c->push_out_locked(std::move(datagram));
                break;
            }
        }
        const bool woke = co_await c->datagram_space.wait();
        if (!woke) co_return std::unexpected(QuicError::cancelled());
    }
    c->schedule_flush();
    co_return std::expected<void, QuicError>{};
}

asio::awaitable<std::expected<Bytes, QuicError>> Connection::read_datagram() {
    if (!handle_) co_return std::unexpected(no_connection());
    auto c = handle_->core;
    for (;;) {
        {
            std::lock_guard lock(c->mutex);
            // Queued datagrams come before the close reason, so what arrived before the end can
            // still be read; the reason is answered only once the queue is empty.
            if (!c->in_datagrams.empty()) {
                Bytes d = std::move(c->in_datagrams.front());
                c->in_datagrams.pop_front();
                c->in_bytes -= d.size();
                // One wake-up may stand for several arrivals. Passing it on lets another waiting
                // reader take the next datagram instead of sleeping beside a filled queue.
                if (!c->in_datagrams.empty()) c->datagram_arrived.notify();
                co_return d;
            }
            if (c->reason) co_return std::unexpected(*c->reason);
        }
        const bool woke = co_await c->datagram_arrived.wait();
        if (!woke) co_return std::unexpected(QuicError::cancelled());
    }
}

asio::awaitable<std::expected<void, QuicError>> Connection::deliver_datagrams(std::function<bool(Bytes)> sink) {
    if (!handle_) co_return std::unexpected(no_connection());
    auto c = handle_->core;
    // What came before the sink goes to it first; an ended connection still
    // hands over what it had received.
    auto install = [c, sink = std::move(sink)]() mutable -> bool {
        // Swapped out under the lock and handed over without it, so the sink may itself call
        // operations of this connection that take the same mutex.
        std::deque<Bytes> queued;
        {
            std::lock_guard lock(c->mutex);
            queued.swap(c->in_datagrams);
            c->in_bytes = 0;
            c->sink_declined = false;  // an earlier sink's answer is not this one's
        }
        for (Bytes& datagram : queued) {
            if (!sink(std::move(datagram))) {
                std::lock_guard lock(c->mutex);
                // The sink is not installed after it declines, and datagrams behind the declined
                // one are discarded with `queued`. The flag ends the wait below with success.
                c->sink_declined = true;
                return true;
            }
        }
        // Installed on the strand only after the backlog has gone through, so newer datagrams
        // cannot overtake older ones.
        if (!c->terminated) c->datagram_sink = std::move(sink);
        return true;
    };
    (void)co_await on_strand<bool>(*c, install);
    for (;;) {
        {
            std::lock_guard lock(c->mutex);
            // Looked at before the reason: a sink that said it was done counts as success even if
            // the connection ended right afterwards.
            if (c->sink_declined) co_return std::expected<void, QuicError>{};
            if (c->reason) co_return std::unexpected(*c->reason);
        }
        const bool woke = co_await c->datagram_arrived.wait();
        if (!woke) co_return std::unexpected(QuicError::cancelled());
    }
}

std::size_t Connection::max_datagram_size() const {
    auto* c = core();
    return c == nullptr ? 0 : c->max_datagram.load();
}

std::size_t Connection::queued_datagram_bytes() const {
    auto* c = core();
    if (c == nullptr) return 0;
    std::lock_guard lock(c->mutex);
    return c->queued_bytes_locked();
}

QueuedDatagrams Connection::queued_datagrams() const {
    auto* c = core();
    if (c == nullptr) return {};
    std::lock_guard lock(c->mutex);
    return {.large = c->bulk_bytes_locked(), .small = c->small_bytes};
}

asio::awaitable<std::expected<Stream, QuicError>> Connection::open_bi() {
    // This also covers an empty handle, which fails here, so the handle can be dereferenced below.
    auto up = co_await established();
    if (!up) co_return std::unexpected(up.error());
    auto c = handle_->core;
    for (;;) {
        using Opened = std::expected<std::shared_ptr<StreamData>, QuicError>;
        // Named, not a temporary: g++ 12 destroys a capturing lambda written
        // inside a co_await expression twice.
        auto open_one = [c]() -> Opened {
            // Runs on the strand, the only place where the ngtcp2 connection may be touched; the
            // mutex is taken just for the shared stream table.
            if (c->terminated) return std::unexpected(c->reason.value_or(no_connection()));
            std::int64_t sid = -1;
            const int rv = ngtcp2_conn_open_bidi_stream(c->conn, &sid, nullptr);
            // A null pointer inside a successful result means "no stream credit yet", which is no
            // error: the loop then waits for the peer to raise its limit and tries again.
            if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::shared_ptr<StreamData>{};
            if (rv != 0) return std::unexpected(QuicError::stream_closed());
            std::lock_guard lock(c->mutex);
            return c->stream_locked(sid);
        };
        Opened opened = co_await on_strand<Opened>(*c, open_one);
        if (!opened) co_return std::unexpected(opened.error());
        if (*opened) co_return Stream(std::make_shared<StreamState>(c, std::move(*opened)));
        const bool woke = co_await c->stream_credit_signal.wait();
        if (!woke) co_return std::unexpected(QuicError::cancelled());
        std::lock_guard lock(c->mutex);
        if (c->reason) co_return std::unexpected(*c->reason);
    }
}

asio::awaitable<std::expected<Stream, QuicError>> Connection::accept_bi() {
    if (!handle_) co_return std::unexpected(no_connection());
    auto c = handle_->core;
    for (;;) {
        {
            std::lock_guard lock(c->mutex);
            // As with datagrams, streams that arrived before the connection ended are still handed
            // out, and a remaining one wakes the next acceptor.
            if (!c->incoming_streams.empty()) {
                auto s = std::move(c->incoming_streams.front());
                c->incoming_streams.pop_front();
                if (!c->incoming_streams.empty()) c->stream_arrived.notify();
                co_return Stream(std::make_shared<StreamState>(c, std::move(s)));
            }
            if (c->reason) co_return std::unexpected(*c->reason);
        }
        const bool woke = co_await c->stream_arrived.wait();
        if (!woke) co_return std::unexpected(QuicError::cancelled());
    }
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    if (!handle_) return;
    auto c = handle_->core;
    // The text is copied because the close may run after the caller's string is gone; the captured
    // core likewise stays alive until then.
    c->run_on_strand([c, code, text = std::string(reason)] { c->close_now(code, text); });
}

asio::awaitable<QuicError> Connection::closed() {
    if (!handle_) co_return no_connection();
    auto c = handle_->core;
    for (;;) {
        {
            std::lock_guard lock(c->mutex);
            if (c->reason) co_return *c->reason;
        }
        const bool woke = co_await c->closed_signal.wait();
        // The same type carries both outcomes: kind Cancelled means that this wait ended, not that
        // the connection did.
        if (!woke) co_return QuicError::cancelled();
    }
}

std::optional<QuicError> Connection::close_reason() const {
    auto* c = core();
    // An empty handle reads as closed, not as open, which an empty optional would mean.
    if (c == nullptr) return no_connection();
    std::lock_guard lock(c->mutex);
    return c->reason;
}

Duration Connection::rtt() const {
    auto* c = core();
    return c == nullptr ? Duration::zero()
                        : std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(c->rtt_ns.load()));
}

std::optional<Bytes> Connection::peer_certificate() const {
    auto* c = core();
    if (c == nullptr) return std::nullopt;
    std::lock_guard lock(c->mutex);
    return c->peer_cert;
}

std::uint64_t Connection::stable_id() const {
    auto* c = core();
    return c == nullptr ? 0 : c->id;
}

UdpAddress Connection::remote_address() const {
    auto* c = core();
    return c == nullptr ? UdpAddress{} : c->remote;
}

std::optional<std::string> Connection::refusal() const {
    auto* c = core();
    if (c == nullptr) return std::nullopt;
    std::lock_guard lock(c->mutex);
    return c->refusal_text;
}

// ---- Stream -----------------------------------------------------------------

StreamState::~StreamState() {
    if (!core || !data) return;
    bool touched = false;
    {
        std::lock_guard lock(core->mutex);
        // Once the connection or the stream is over there is nobody left to tell.
        if (core->reason || data->closed) return;
        // An abandoned half tells the peer, instead of leaving it waiting.
        if (!data->fin_wanted && !data->reset_sent) {
            data->reset_sent = true;
            core->pending_resets.emplace_back(data->id, 0);
            touched = true;
        }
        // The two halves are judged apart. After `finish` and a drop before the reply has ended,
        // the sending side still completes without a reset, while the peer is asked with code 0 to
        // stop sending.
        if (!data->fin_received && !data->reset_code) {
            core->pending_stops.emplace_back(data->id, 0);
            touched = true;
        }
    }
    if (touched) core->schedule_flush();
}

std::int64_t Stream::id() const { return state_ ? state_->data->id : -1; }

asio::awaitable<std::expected<void, QuicError>> Stream::write_all(Bytes bytes) {
    if (!state_) co_return std::unexpected(QuicError::stream_closed());
    auto c = state_->core;
    auto s = state_->data;
    std::uint64_t end = 0;
    {
        std::lock_guard lock(c->mutex);
        if (c->reason) co_return std::unexpected(*c->reason);
        if (s->stop_code) co_return std::unexpected(QuicError::stream_stopped(*s->stop_code));
        if (s->fin_wanted || s->reset_sent || s->closed) co_return std::unexpected(QuicError::stream_closed());
        // Placed after the state checks, so even an empty write fails on a finished or stopped
        // stream; otherwise it succeeds without queuing a chunk.
        if (bytes.empty()) co_return std::expected<void, QuicError>{};
        // Positions are totals over the stream's life. With 100 bytes queued so far, a write of 50
        // sets `end` to 150 and is done once `written` reaches 150, whatever other writers queue
        // behind it.
        s->queued_end += bytes.size();
        end = s->queued_end;
        s->chunks.push_back(std::move(bytes));
    }
    c->schedule_flush();
    for (;;) {
        {
            std::lock_guard lock(c->mutex);
            // Success is tested first: if all these bytes were written, a later stop or close does
            // not turn the call into a failure.
            if (s->written >= end) co_return std::expected<void, QuicError>{};
            if (s->stop_code) co_return std::unexpected(QuicError::stream_stopped(*s->stop_code));
            if (c->reason) co_return std::unexpected(*c->reason);
            if (s->closed) co_return std::unexpected(QuicError::stream_closed());
        }
        const bool woke = co_await s->writable.wait();
        // Cancelling ends only the wait. The chunk was handed over above and may still be sent.
        if (!woke) co_return std::unexpected(QuicError::cancelled());
    }
}

std::expected<void, QuicError> Stream::finish() {
    if (!state_) return std::unexpected(QuicError::stream_closed());
    auto& c = state_->core;
    auto& s = state_->data;
    {
        std::lock_guard lock(c->mutex);
        if (c->reason) return std::unexpected(*c->reason);
        if (s->stop_code) return std::unexpected(QuicError::stream_stopped(*s->stop_code));
        if (s->fin_wanted || s->reset_sent || s->closed) return std::unexpected(QuicError::stream_closed());
        // Only marks the wish and returns without waiting. From here on `write_all` and a second
        // `finish` are refused, while chunks queued earlier still go out ahead of the end.
        s->fin_wanted = true;
    }
    c->schedule_flush();
    return {};
}

namespace {

// Decides what `n` means in `read_stream`: an upper limit for ToEnd, the exact count wanted for
// Exact.
enum class ReadMode { ToEnd, Exact };

// Takes what has arrived, granting the peer that much credit back, until the
// stream ends (ToEnd) or `n` bytes are there (Exact).
asio::awaitable<std::expected<Bytes, QuicError>> read_stream(std::shared_ptr<ConnectionCore> c,
                                                            std::shared_ptr<StreamData> s, ReadMode mode,
                                                            std::size_t n) {
    Bytes out;
    for (;;) {
        std::optional<std::expected<Bytes, QuicError>> result;
        {
            std::lock_guard lock(c->mutex);
            // Exact never takes more than it lacks. For n = 10 with 6 bytes there it takes 6; when
            // 8 more arrive it takes 4 and leaves 4 for the next read.
            const std::size_t want = mode == ReadMode::Exact ? n - out.size() : s->received.size();
            const std::size_t take = std::min(want, s->received.size());
            if (take > 0) {
                out.insert(out.end(), s->received.begin(), s->received.begin() + static_cast<std::ptrdiff_t>(take));
                s->received.erase(s->received.begin(), s->received.begin() + static_cast<std::ptrdiff_t>(take));
                // Noted per stream and as a sum for the connection, because QUIC limits both;
                // without either grant the peer would in time have to stop sending.
                c->stream_credit.emplace_back(s->id, take);
                c->credit_to_grant += take;
            }
            // Exactly `n` bytes are allowed. With a limit of 10, reading 8 and then 5 gives 13 and
            // fails; the peer is told to stop unless its side has already ended.
            if (mode == ReadMode::ToEnd && out.size() > n) {
                if (!s->fin_received && !s->reset_code) c->pending_stops.emplace_back(s->id, 0);
                result = std::unexpected(QuicError::stream_too_long(n));
            } else if (mode == ReadMode::Exact && out.size() == n) {
                // Tested before any reset or close, so bytes that are complete count even if the
                // stream broke afterwards. For n = 0 this holds in the first round.
                result = std::move(out);
            } else if (s->reset_code) {
                result = std::unexpected(QuicError::stream_reset(*s->reset_code));
            } else if (s->fin_received && s->received.empty()) {
                if (mode == ReadMode::ToEnd)
                    result = std::move(out);
                else
                    result = std::unexpected(QuicError::stream_finished_early(n));
            } else if (c->reason) {
                // Comes after the end-of-stream case, so a stream received in full is still
                // returned when the connection has closed since.
                result = std::unexpected(*c->reason);
            } else if (s->closed && s->received.empty()) {
                result = std::unexpected(QuicError::stream_closed());
            }
        }
        c->schedule_flush();  // credit and any STOP_SENDING go out with it
        if (result) co_return std::move(*result);
        const bool woke = co_await s->readable.wait();
        if (!woke) co_return std::unexpected(QuicError::cancelled());
    }
}

}  // namespace

asio::awaitable<std::expected<Bytes, QuicError>> Stream::read_to_end(std::size_t limit) {
    if (!state_) co_return std::unexpected(QuicError::stream_closed());
    auto r = co_await read_stream(state_->core, state_->data, ReadMode::ToEnd, limit);
    co_return r;
}

asio::awaitable<std::expected<Bytes, QuicError>> Stream::read_exact(std::size_t n) {
    if (!state_) co_return std::unexpected(QuicError::stream_closed());
    auto r = co_await read_stream(state_->core, state_->data, ReadMode::Exact, n);
    co_return r;
}

void Stream::reset(std::uint64_t code) {
    if (!state_) return;
    auto& c = state_->core;
    auto& s = state_->data;
    {
        std::lock_guard lock(c->mutex);
        // Allowed after `finish` as long as the end has not been written yet, so a sender can
        // still abandon data that is waiting to go out.
        if (s->reset_sent || s->fin_written || s->closed) return;
        s->reset_sent = true;
        c->pending_resets.emplace_back(s->id, code);
    }
    c->schedule_flush();
}

void Stream::stop(std::uint64_t code) {
    if (!state_) return;
    auto& c = state_->core;
    auto& s = state_->data;
    {
        std::lock_guard lock(c->mutex);
        // When the peer has ended or reset its side there is nothing left to stop.
        if (s->fin_received || s->reset_code || s->closed) return;
        c->pending_stops.emplace_back(s->id, code);
    }
    c->schedule_flush();
}

}  // namespace korvitane::net
