/*
 * Carries one member's frames through a relay: it binds an endpoint, registers, and then leaves
 * the connection to two tasks on a runtime. send checks a frame and queues it for frame_pump,
 * which passes it to whichever connection is current; connection_task reads datagrams into the
 * queue that recv empties, and registers again when a connection is lost. A refused registration
 * or a close ends that task for good. Both tasks and the caller's thread meet in RelayShared,
 * where state, last error, connection and counters each have their own lock. Closing sets its flag
 * before anything else, and the tasks check that flag after their own writes.
 */
#include "relay/src/client.hpp"

#include <openssl/crypto.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/src/net/runtime_state.hpp"
#include "engine/src/net/shutdown_hooks.hpp"
#include "engine/src/wire.hpp"
#include "relay/src/registration.hpp"

namespace korvitane::relay {

namespace {

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void wipe(Bytes& key) {
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
}

// Waits `delay`, or less when the client closes meanwhile.
asio::awaitable<void> pause(Duration delay, Bell& closing) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // The first of the two to finish cancels the other. The result does not say which it was, so
    // connection_task checks the closed flag again at the top of its loop.
    co_await (timer.async_wait(asio::use_awaitable) || closing.wait());
}

// Ends the sending side of the incoming queue however the task ends, so that
// recv drains what is queued and then yields nothing for good.
struct SenderGuard {
    std::shared_ptr<Incoming> queue;
    ~SenderGuard() { queue->close_sender(); }
};

}  // namespace

// ---- configuration, state and errors ---------------------------------------

RelayConfig& RelayConfig::operator=(const RelayConfig& other) {
    // The copy is made first, so if it throws this object is unchanged. The move assignment then
    // wipes the old key.
    if (this != &other) *this = RelayConfig(other);
    return *this;
}

RelayConfig& RelayConfig::operator=(RelayConfig&& other) noexcept {
    if (this != &other) {
        // Moving a vector in would free the old buffer with the key still in it, so the key is
        // wiped first. The self check above matters for the same reason: without it, assigning a
        // config to itself would erase its own key.
        wipe(private_key);
        certificate = std::move(other.certificate);
        private_key = std::move(other.private_key);
        token = std::move(other.token);
        members = std::move(other.members);
        timeout = other.timeout;
        retry_delay = other.retry_delay;
        transport = other.transport;
        relay = other.relay;
        relay_fingerprint = other.relay_fingerprint;
        session_id = other.session_id;
        peer_id = other.peer_id;
    }
    return *this;
}

// Copies have their own key buffers, and each clears its own when it goes.
RelayConfig::~RelayConfig() { wipe(private_key); }

std::expected<RelayConfig, token::TokenError> RelayConfig::with_minted_token(
    const net::UdpAddress& relay, const Fingerprint& relay_fingerprint, const net::Credentials& identity,
    const token::TokenClaims& claims, ByteView secret, std::vector<std::uint64_t> members) {
    auto minted = token::mint(claims, secret);
    if (!minted) return std::unexpected(minted.error());
    RelayConfig config;
    config.certificate = identity.certificate;
    config.private_key = identity.private_key;
    config.token = std::move(*minted);
    config.members = std::move(members);
    config.timeout = DEFAULT_TIMEOUT;
    config.retry_delay = DEFAULT_RETRY_DELAY;
    config.transport = transport::RelayTransportConfig{};
    config.relay = relay;
    config.relay_fingerprint = relay_fingerprint;
    // Session and peer come from the claims the token was minted with, so the config and its token
    // name the same member.
    config.session_id = claims.session_id;
    config.peer_id = claims.peer_id;
    return config;
}

std::string_view RelayState::name() const {
    switch (kind) {
        case Kind::Live: return "registered";
        case Kind::Lost: return "lost";
        case Kind::Refused: return "refused";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can warn when a new kind is left out.
    return "lost";
}

// The kind decides which other field is read: `refusal` for Refused, `control` for BadAnswer, and
// `detail` for the rest, with `relay` added for Unreachable.
std::string RelayError::text() const {
    switch (kind) {
        case Kind::Transport: return fmt::format("relay path transport: {}", detail);
        case Kind::Runtime: return fmt::format("relay path runtime failed: {}", detail);
        case Kind::Unreachable:
            return fmt::format("cannot reach the relay at {}: {}", transport::address_text(relay), detail);
        case Kind::Refused:
            return fmt::format("the relay refused this member's registration: {}", refusal_name(refusal));
        case Kind::BadAnswer:
            return fmt::format("the relay's registration answer did not decode: {}", control.text());
    }
    return {};
}

// ---- shared state ----------------------------------------------------------

RelayState RelayShared::state() const {
    // Callers get a copy, so they can format or compare it after the lock is released, but it may
    // be out of date by then.
    std::lock_guard lock(state_lock_);
    return state_;
}

void RelayShared::set_state(RelayState state) {
    std::lock_guard lock(state_lock_);
    state_ = std::move(state);
}

std::optional<std::string> RelayShared::last_error() const {
    std::lock_guard lock(last_error_lock_);
    return last_error_;
}

void RelayShared::set_last_error(std::string text) {
    std::lock_guard lock(last_error_lock_);
    last_error_ = std::move(text);
}

std::optional<net::Connection> RelayShared::connection() const {
    std::lock_guard lock(connection_lock_);
    return connection_;
}

void RelayShared::set_connection(net::Connection connection) {
    // Declared before the lock so that it is destroyed after it: the old connection is let go with
    // `connection_lock_` already free. Swapping these two lines would run its destructor under the
    // lock.
    std::optional<net::Connection> released;
    std::lock_guard lock(connection_lock_);
    released = std::exchange(connection_, std::move(connection));
}

std::optional<net::Connection> RelayShared::take_connection() {
    std::lock_guard lock(connection_lock_);
    // The exchange gives the connection to one caller only; a second call gets nothing, which is
    // part of what lets Ending::run be repeated.
    return std::exchange(connection_, std::nullopt);
}

void RelayShared::clear_connection_if(const net::Connection& connection) {
    std::optional<net::Connection> released;
    std::lock_guard lock(connection_lock_);
    // The comparison keeps a task that is tidying up after an old connection from removing a newer
    // one that has taken its place.
    if (connection_ && *connection_ == connection) released = std::exchange(connection_, std::nullopt);
}

RelayCounters RelayShared::counters() const {
    std::lock_guard lock(counters_lock_);
    return counters_;
}

void RelayShared::count_accepted() { bump(&RelayCounters::accepted); }

void RelayShared::count_handed_over() { bump(&RelayCounters::handed_over); }

void RelayShared::count_undelivered() {
    // Losses are counted twice: in this atomic tally, which needs no lock, and in the running
    // total in `counters_`.
    undelivered_pending_.fetch_add(1);
    bump(&RelayCounters::undelivered);
}

// The member pointer picks the counter, so the locking is written once for all of them.
void RelayShared::bump(std::uint64_t RelayCounters::*counter) {
    std::lock_guard lock(counters_lock_);
    ++(counters_.*counter);
}

void RelayShared::count_refused() { bump(&RelayCounters::refused); }

void RelayShared::count_incoming_dropped() { bump(&RelayCounters::incoming_dropped); }

void RelayShared::count_registration_refused() { bump(&RelayCounters::registrations_refused); }

// ---- probes across the relay ----------------------------------------------

namespace {

bool is_probe_word(ByteView frame) {
    // The length check has to come first, because the comparison below reads a whole word from the
    // start of the frame.
    if (frame.size() < select::PROBE_WORD_LEN || frame.size() > select::NUMBERED_PROBE_LEN) return false;
    const auto starts = [&](const auto& word) { return std::equal(word.begin(), word.end(), frame.begin()); };
    return starts(select::PROBE_WORD) || starts(select::ANSWER_WORD);
}

}  // namespace

std::optional<Bytes> probe_envelope(ByteView word, std::uint64_t session_id, std::uint64_t sender,
                                    std::uint64_t receiver) {
    if (!is_probe_word(word)) return std::nullopt;
    // The body has a fixed length and the word is padded with zeros, so its length cannot tell the
    // receiver how long the word was. The marker at PROBE_NUMBERED_AT does that.
    Bytes body(wire::PATH_PROBE_BODY_LEN, 0);
    const bool numbered = word.size() == select::NUMBERED_PROBE_LEN;
    std::copy_n(word.begin(), numbered ? select::NUMBERED_PROBE_LEN : select::PROBE_WORD_LEN, body.begin());
    body[PROBE_NUMBERED_AT] = numbered ? 1 : 0;
    wire::FrameHeader header;
    header.body = body;
    header.session_id = session_id;
    header.sender = sender;
    header.receiver = receiver;
    header.message_type = wire::MessageType::PathProbe;
    return wire::encode_frame(header);
}

std::optional<Bytes> probe_in_envelope(ByteView frame) {
    auto header = wire::decode_frame(frame);
    if (!header || header->message_type != wire::MessageType::PathProbe) return std::nullopt;
    const ByteView body = header->body;
    const std::size_t length = body[PROBE_NUMBERED_AT] == 1 ? select::NUMBERED_PROBE_LEN : select::PROBE_WORD_LEN;
    // The word is checked again because the envelope came from another member. If it is no probe
    // word, recv passes the frame on as it arrived.
    if (!is_probe_word(body.first(length))) return std::nullopt;
    return Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
}

// ---- the two tasks ---------------------------------------------------------

asio::awaitable<void> frame_pump(std::shared_ptr<Outgoing> outgoing, std::shared_ptr<RelayShared> shared) {
    for (;;) {
        // Nothing comes back once the sending side is closed, which is how Ending::run stops this
        // task.
        auto frame = co_await outgoing->pop();
        if (!frame) break;
        // Looked up anew for each frame, so one queued before a reconnect goes out on the new
        // connection. If there is none at that moment, the frame is counted as undelivered and
        // dropped, not queued again.
        auto connection = shared->connection();
        if (!connection) {
            shared->count_undelivered();
            shared->set_last_error("no live relay connection, so a frame was not delivered");
            continue;
        }
        // Frames go out one at a time and in order; while this one waits, later ones stay in the
        // queue.
        auto sent = co_await connection->send_datagram_wait(std::move(*frame));
        if (sent) {
            shared->count_handed_over();
        } else {
            shared->count_undelivered();
            shared->set_last_error(fmt::format("the relay transport refused a frame: {}", sent.error().text()));
        }
    }
    outgoing->close_receiver();
}

bool install_registration(RelayShared& shared, const net::Connection& connection) {
    shared.set_connection(connection);
    shared.set_state(RelayState::live());
    // The flag is read after the connection is stored, and Ending::run sets it before taking the
    // connection. Whichever side comes second therefore sees the other, and the connection gets
    // closed. Checking before storing would leave a gap in which a close finds nothing to take.
    if (!shared.closed()) return true;
    shared.clear_connection_if(connection);
    // The live state set above may have overwritten the one the close wrote, so it is put back.
    shared.set_state(RelayState::lost(std::string(DETAIL_PATH_CLOSED)));
    auto doomed = connection;
    doomed.close(CLOSE_CODE, CLOSE_PATH_CLOSED);
    return false;
}

namespace {

// Reads frames until the connection ends or nobody takes them any more.
asio::awaitable<void> read_frames(net::Connection& connection, const ConnectionTaskInputs& in) {
    for (;;) {
        auto datagram = co_await connection.read_datagram();
        if (!datagram) co_return;
        auto header = wire::decode_frame(*datagram);
        // A frame that does not decode, or that names another receiver or session, costs only
        // itself: it is counted and reading goes on.
        if (!header || header->receiver != in.peer_id || header->session_id != in.session_id) {
            in.shared->count_incoming_dropped();
            continue;
        }
        // Only the frame's own word: a relay need not check it, so the engine
        // lets nothing it has not authenticated as this member change its state.
        const std::uint64_t sender = header->sender;
        if (!in.incoming->push({sender, std::move(*datagram)})) co_return;
    }
}

}  // namespace

asio::awaitable<void> connection_task(ConnectionTaskInputs in) {
    SenderGuard guard{in.incoming};
    RelayShared& shared = *in.shared;
    for (;;) {
        if (shared.closed()) co_return;
        net::Connection connection;
        if (in.first) {
            connection = std::move(*in.first);
            // Moving out of an optional leaves it engaged, so without the reset the next round
            // would take the spent connection instead of registering.
            in.first.reset();
        } else {
            auto registered = co_await register_member(in.endpoint, in.client, in.config, in.peer_id);
            if (registered) {
                // False means the path was closed during the registration; the new connection has
                // already been closed, so the task just ends.
                if (!install_registration(shared, *registered)) co_return;
                connection = std::move(*registered);
            } else if (registered.error().kind == RelayError::Kind::Refused) {
                const RelayRefusal reason = registered.error().refusal;
                // A refusal is final: send reports it as a failure from now on, and the task
                // returns instead of trying again.
                shared.set_state(RelayState::refused(reason));
                shared.count_registration_refused();
                shared.set_last_error(fmt::format("the relay refused the registration: {}", refusal_name(reason)));
                // Only close replaces a refusal; a close that ran meanwhile wins.
                if (shared.closed()) shared.set_state(RelayState::lost(std::string(DETAIL_PATH_CLOSED)));
                co_return;
            } else {
                shared.set_last_error(registered.error().text());
                // Failures other than a refusal are retried after the delay. The state is left
                // alone, since the round that lost the last connection has already set it to lost.
                co_await pause(in.config.retry_delay, *in.closing);
                continue;
            }
        }

        co_await read_frames(connection, in);

        shared.clear_connection_if(connection);
        const auto reason = connection.close_reason();
        // There may be no close reason, for instance when reading stopped because the incoming
        // queue no longer takes frames.
        const std::string detail = reason ? reason->text() : std::string(DETAIL_CONNECTION_ENDED);
        shared.set_last_error(fmt::format("the relay connection ended: {}", detail));
        // A close ends the connection only after it has set the flag, so an
        // end that close caused leaves close's own "the path was closed".
        if (shared.closed()) co_return;
        shared.set_state(RelayState::lost(detail));
        co_await pause(in.config.retry_delay, *in.closing);
    }
}

// ---- the client ------------------------------------------------------------

struct RelayClient::Ending {
    std::mutex lock;
    std::shared_ptr<RelayShared> shared;
    std::shared_ptr<Bell> closing;
    std::shared_ptr<Outgoing> outgoing;
    std::optional<net::Endpoint> endpoint;
    std::shared_ptr<net::Runtime::State> runtime;

    // Once the runtime has stopped, its tasks and their waits are gone, and
    // nothing may ring the bells they waited on.
    bool runtime_running() const { return !runtime->stopped.load(); }

    // Safe to repeat.
    void run() {
        // Both the client's close and the runtime's shutdown hook come here, possibly from
        // different threads; the lock makes the second wait for the first. It then finds no
        // connection and no endpoint left to close.
        std::lock_guard guard(lock);
        // Has to come before the connection is taken, or a registration finishing in between could
        // install a connection that nobody closes.
        shared->set_closed();
        auto connection = shared->take_connection();
        shared->set_state(RelayState::lost(std::string(DETAIL_PATH_CLOSED)));
        if (connection) connection->close(CLOSE_CODE, CLOSE_PATH_CLOSED);
        connection.reset();
        if (runtime_running()) {
            closing->close();
            outgoing->close_sender();
        }
        if (endpoint) {
            endpoint->close(CLOSE_CODE, CLOSE_PATH_CLOSED);
            endpoint.reset();
        }
    }
};


std::expected<std::unique_ptr<RelayClient>, RelayError> RelayClient::spawn(RelayConfig config) {
    return spawn_with(std::move(config), std::nullopt);
}

std::expected<std::unique_ptr<RelayClient>, RelayError> RelayClient::spawn_with(
    RelayConfig config, std::optional<std::uint64_t> peer_override) {
    // The override replaces the config's peer id throughout: in the registration, in send's sender
    // check and in the filter on incoming frames.
    const std::uint64_t peer_id = peer_override.value_or(config.peer_id);
    auto runtime = net::Runtime::start(std::string(RUNTIME_NAME), RUNTIME_WORKERS);
    if (!runtime) return std::unexpected(RelayError::runtime(runtime.error()));
    // A failure lets go of the runtime, whose threads end.
    auto client = spawn_on(**runtime, std::move(config), peer_id);
    // Only a client that started its own runtime keeps it here. One placed on a shared runtime has
    // none, so its close leaves that runtime running.
    if (client) (*client)->runtime_ = std::move(*runtime);
    return client;
}

std::expected<std::unique_ptr<RelayClient>, RelayError> RelayClient::spawn_beside(RelayConfig config,
                                                                                  net::Runtime* runtime) {
    // spawn_on blocks until the registration is done, so the runtime must be one that still runs
    // by itself. In the other cases the client starts its own.
    if (runtime == nullptr || runtime->is_shut_down() || runtime->is_handed_over()) return spawn(std::move(config));
    const std::uint64_t peer_id = config.peer_id;
    return spawn_on(*runtime, std::move(config), peer_id);
}

std::expected<std::unique_ptr<RelayClient>, RelayError> RelayClient::spawn_on(net::Runtime& rt, RelayConfig config,
                                                                              std::uint64_t peer_id) {
    auto shared = std::make_shared<RelayShared>();
    auto bound = bind_endpoint(rt, config.relay, config.relay_fingerprint, config.credentials(), config.transport);
    if (!bound) return std::unexpected(RelayError::from_transport(bound.error()));

    // Blocks the caller for the first registration, which is not retried. The outer result fails
    // when the runtime stopped, the inner one when the registration itself did.
    auto registered = rt.block_on(register_member(bound->endpoint, bound->client, config, peer_id));
    if (!registered || !*registered) {
        bound->endpoint.close(CLOSE_CODE, CLOSE_PATH_CLOSED);
        if (!registered) return std::unexpected(RelayError::runtime("the runtime stopped during the registration"));
        return std::unexpected(registered->error());
    }
    // Stored before the tasks start, so frame_pump finds a connection for the very first frame.
    shared->set_connection(**registered);
    shared->set_state(RelayState::live());

    auto client = std::unique_ptr<RelayClient>(new RelayClient());
    client->outgoing_ = std::make_shared<Outgoing>(rt.executor(), rt.state());
    client->incoming_ = std::make_shared<Incoming>(rt.executor(), rt.state());
    client->closing_ = std::make_shared<Bell>(rt.executor(), rt.state());
    client->shared_ = shared;
    client->relay_ = config.relay;
    client->members_ = std::unordered_set<std::uint64_t>(config.members.begin(), config.members.end());
    client->ending_ = std::make_shared<Ending>();
    client->ending_->shared = shared;
    client->ending_->closing = client->closing_;
    client->ending_->outgoing = client->outgoing_;
    client->ending_->endpoint = bound->endpoint;
    client->ending_->runtime = rt.state();
    // Before the runtime's sockets close, whoever shuts it down.
    asio::use_service<net::ShutdownHooks>(rt.context())
        .add(client->ending_, [weak = std::weak_ptr<Ending>(client->ending_)] {
            // The hook holds only a weak pointer, so it does not keep a finished client's
            // connection state alive and does nothing once that client is gone.
            if (auto ending = weak.lock()) ending->run();
        });
    client->session_id_ = config.session_id;
    client->peer_id_ = peer_id;

    rt.spawn(frame_pump(client->outgoing_, shared));
    const std::uint64_t session_id = config.session_id;
    // The connection registered above goes in as `first`, so the task starts by reading and
    // registers only after that connection ends.
    ConnectionTaskInputs inputs{std::move(config), bound->endpoint, bound->client, client->incoming_, shared,
                                client->closing_, peer_id, session_id, std::move(**registered)};
    rt.spawn(connection_task(std::move(inputs)));
    return client;
}

RelayClient::~RelayClient() {
    close();
    // On a shared runtime the reading task can outlive close for a moment; with the receiving side
    // closed it has nobody left to push frames to.
    if (incoming_) incoming_->close_receiver();
}

std::expected<void, PathError> RelayClient::send(std::uint64_t member, ByteView frame) {
    auto refuse = [&](PathError error) -> std::expected<void, PathError> {
        shared_->count_refused();
        return std::unexpected(std::move(error));
    };
    // A probe word has no frame header, so it is wrapped first and then passes the same checks as
    // any frame. `probe` must stay in scope until the push, because `frame` becomes a view into
    // it.
    const std::optional<Bytes> probe = probe_envelope(frame, session_id_, peer_id_, member);
    if (probe) frame = *probe;
    const RelayState state = shared_->state();
    // Lost is answered with not ready because connection_task may bring the connection back; a
    // refusal below is a failure because nothing will.
    if (state.kind == RelayState::Kind::Lost)
        return refuse(PathError::not_ready(fmt::format("the relay connection is not live: {}", state.detail)));
    if (state.kind == RelayState::Kind::Refused)
        return refuse(PathError::failed(
            fmt::format("the relay refused this member's registration: {}", refusal_name(state.reason))));
    if (!members_.contains(member))
        return refuse(PathError::not_ready(
            fmt::format("peer {:#x} is not a member of relay session {:#x}", member, session_id_)));
    if (frame.size() > FRAME_CEILING)
        return refuse(PathError::failed(
            fmt::format("frame of {} bytes exceeds the {} byte frame ceiling", frame.size(), FRAME_CEILING)));
    auto header = wire::decode_frame(frame);
    if (!header) return refuse(PathError::failed(fmt::format("the frame does not decode: {}", header.error().text())));
    // The header must agree with this path: peer 3 sending to member 5 in session 7 needs exactly
    // session 7, sender 3 and receiver 5. The receiving client drops frames whose session or
    // receiver differs from its own.
    if (header->session_id != session_id_)
        return refuse(PathError::failed(fmt::format("frame names session {:#x}, this path is registered in {:#x}",
                                                    header->session_id, session_id_)));
    if (header->sender != peer_id_)
        return refuse(PathError::failed(
            fmt::format("frame claims sender {:#x}, this path is peer {:#x}", header->sender, peer_id_)));
    if (header->receiver != member)
        return refuse(PathError::failed(fmt::format("frame is addressed to {:#x} but is being sent to {:#x}",
                                                    header->receiver, member)));
    // The queue gets its own copy, since the caller's view may end when send returns. Success
    // means queued, not delivered: a later loss shows only in the undelivered count and the last
    // error.
    if (!runtime_running() || !outgoing_->push(Bytes(frame.begin(), frame.end())))
        return refuse(PathError::failed("the relay writer stopped, so the frame was not handed over"));
    shared_->count_accepted();
    return {};
}

std::optional<std::pair<std::uint64_t, Bytes>> RelayClient::recv() {
    auto got = incoming_->try_pop();
    if (got) {
        // Undoes the wrapping done by the other side's send, so the caller sees the bare probe
        // word; the sender's id beside it is unchanged.
        if (auto word = probe_in_envelope(got->second)) got->second = std::move(*word);
    }
    return got;
}

void RelayClient::set_wakeup(std::shared_ptr<Wakeup> wake) {
    // As the direct path does: the loop that waits on `wake` runs the
    // client's own runtime from now on, on its thread alone. A runtime shared
    // with the direct path is handed over by its owner.
    if (wake && runtime_ && !wake->driving()) {
        if (auto driver = runtime_->hand_over()) wake->drive(std::move(driver));
    }
    // Done for a null `wake` as well, and whether or not a runtime was handed over.
    incoming_->set_wakeup(std::move(wake));
}

bool RelayClient::runtime_running() const { return ending_ && ending_->runtime_running(); }

bool RelayClient::is_registered() const {
    // State and connection are read under separate locks, one after the other, so the answer is a
    // snapshot. send does not rely on it and checks the state itself.
    return shared_->state().kind == RelayState::Kind::Live && shared_->connection().has_value();
}

bool RelayClient::can_send(std::uint64_t member) { return is_registered() && members_.contains(member); }

std::optional<double> RelayClient::rtt_ms() {
    auto connection = shared_->connection();
    if (!connection) return std::nullopt;
    // Converts to fractional milliseconds: a round trip of 12500 microseconds gives 12.5.
    return std::chrono::duration<double, std::milli>(connection->rtt()).count();
}

void RelayClient::close() {
    // Runs while the runtime is still up, so the tasks can be woken and the connection closed with
    // its code. The shutdown below may call the same ending again through the hook, which then
    // finds nothing left to close.
    if (ending_) ending_->run();
    if (runtime_) {
        runtime_->shutdown(RUNTIME_SHUTDOWN_LIMIT);
        runtime_.reset();
    }
}

std::string RelayClient::summary() const {
    // Counters first, then the state: the two locks are never held together.
    const RelayCounters c = counters();
    return summary_line(relay_, session_id_, peer_id_, state(), c);
}

std::string summary_line(const net::UdpAddress& relay, std::uint64_t session_id, std::uint64_t peer_id,
                         const RelayState& state, const RelayCounters& c) {
    // Ids are written in hexadecimal, so peer 26 appears as 0x1a, while counts are decimal.
    // Refused registrations are not part of the line; "refused" counts frames that send turned
    // away.
    return fmt::format(
        "relay {} session {:#x} peer {:#x} {} accepted {} handed over {} undelivered {} refused {} incoming "
        "dropped {}",
        transport::address_text(relay), session_id, peer_id, state.name(), c.accepted, c.handed_over,
        c.undelivered, c.refused, c.incoming_dropped);
}

}  // namespace korvitane::relay
