// The endpoint: one socket, our connection-id map, accepting and dialling.
#include <algorithm>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "engine/src/net/internal.hpp"

namespace korvitane::net {

namespace {

// A client's first datagram is padded to this size; smaller packets of an
// unknown version get no answer, so we never amplify a spoofed one.
inline constexpr std::size_t MIN_INITIAL_DATAGRAM = 1200;
// A receive error that is not the socket closing is retried after this pause.
inline constexpr Duration RECEIVE_RETRY_PAUSE = 1ms;
// A move onto another socket waits this long for the strand to carry it out.
inline constexpr Duration REBIND_LIMIT = 2s;
// How long a Retry token stays good: a client answers a Retry at once.
inline constexpr Duration RETRY_TOKEN_LIFETIME = 10s;

}  // namespace

EndpointCore::EndpointCore(std::shared_ptr<Runtime::State> runtime, std::shared_ptr<UdpSocket> sock,
                           std::optional<ServerConfig> server_config)
    : rt(std::move(runtime)),
      socket(std::move(sock)),
      server(std::move(server_config)),
      guard(std::make_shared<StrandGuard>()),
      strand(GuardedExecutor<asio::io_context::executor_type>(rt->io.get_executor(), guard)),
      accept_signal(rt->io) {
    auto secret = std::make_shared<std::array<std::uint8_t, RESET_SECRET_LEN>>();
    expect_invariant(gnutls_rnd(GNUTLS_RND_KEY, secret->data(), secret->size()) == 0, "the system random source works");
    reset_secret = std::move(secret);
    expect_invariant(gnutls_rnd(GNUTLS_RND_KEY, retry_secret.data(), retry_secret.size()) == 0,
                     "the system random source works");
}

// Needs an endpoint already owned by a shared_ptr, so it cannot run from the constructor. The
// coroutine holds its own reference, which keeps the endpoint alive until the loop returns.
void EndpointCore::start() {
    asio::co_spawn(
        strand, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->receive_loop(); },
        asio::detached);
}

asio::awaitable<void> EndpointCore::receive_loop() {
    // Each loop serves one socket; a move onto another one starts a new loop.
    const std::shared_ptr<UdpSocket> sock = current_socket();
    Bytes buffer(UDP_RECEIVE_BUFFER);
    const std::span<std::uint8_t> room(buffer.data(), buffer.size());
    UdpAddress from;
    asio::steady_timer pause(rt->io);
    std::vector<std::shared_ptr<ConnectionCore>> touched;
    for (;;) {
        // A socket the last burst emptied is read again only once it is
        // readable: one batch read a wake-up, not a read to learn it is empty.
        const bool waits = sock->drained();
        std::error_code failed;
        std::expected<std::size_t, std::error_code> got;
        if (waits) {
            failed = co_await sock->wait_readable();
        } else {
            got = co_await sock->receive(room, from);
            if (!got) failed = got.error();
        }
        {
            std::lock_guard lock(mutex);
            if (closed || socket != sock) co_return;
        }
        if (failed) {
            if (failed == asio::error::operation_aborted || failed == asio::error::bad_descriptor) co_return;
            pause.expires_after(RECEIVE_RETRY_PAUSE);
            (void)co_await pause.async_wait(nothrow_awaitable);
            continue;
        }
        // The rest of a burst is read before anyone answers, so one
        // acknowledgement and one timer update cover many packets. A receive
        // error here is left for the awaited receive to meet.
        if (!waits) on_datagram(std::span<const std::uint8_t>(buffer.data(), *got), from, touched);
        (void)read_burst(*sock, touched);
        // On a loop's runtime the loop hands the datagrams on right after
        // this wait, and its next round sends what the device answered: the
        // acknowledgements go with that (`settle_held`).
        if (rt->driven.load(std::memory_order_relaxed)) {
            hold_answers(touched);
        } else {
            for (auto& core : touched) core->after_packets();
        }
        touched.clear();
    }
}

std::size_t EndpointCore::read_burst(UdpSocket& sock, std::vector<std::shared_ptr<ConnectionCore>>& touched) {
    if (!burst_bytes) {
        // Left uninitialised: only the bytes datagrams bring are ever touched.
        burst_bytes.reset(new std::uint8_t[BURST * UDP_RECEIVE_BUFFER]);
        burst.resize(BURST);
        for (std::size_t i = 0; i < BURST; ++i)
            burst[i].buffer = std::span<std::uint8_t>(burst_bytes.get() + i * UDP_RECEIVE_BUFFER, UDP_RECEIVE_BUFFER);
    }
    const std::size_t filled = sock.try_receive_many(burst);
    std::size_t got = 0;
    for (std::size_t n = 0; n < filled; ++n) {
        const ReceiveSlot& slot = burst[n];
        if (slot.size == 0) {
            ++got;
            garbage_datagrams.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        for_each_datagram(slot, [&](std::span<const std::uint8_t> datagram) {
            ++got;
            on_datagram(datagram, slot.from, touched);
        });
    }
    return got;
}

std::size_t EndpointCore::receive_waiting() {
    {
        std::lock_guard lock(mutex);
        if (closed) return 0;
    }
    std::vector<std::shared_ptr<ConnectionCore>> touched;
    const std::size_t got = read_burst(*current_socket(), touched);
    hold_answers(touched);
    return got;
}

void EndpointCore::hold_answers(const std::vector<std::shared_ptr<ConnectionCore>>& touched) {
    // Once a connection is up, what its packets call for (acknowledgements,
    // mostly) leaves with the next flush (the reply about to be sent, say) or
    // when the answers are settled, once what came in has been handed on:
    // setting the timer now would wake the runtime (the acknowledgement's
    // deadline is a fraction of the round trip) before the datagrams reach
    // their reader, and send the acknowledgement on its own. A handshake,
    // datagrams waiting for the room the packets freed, the end of a silence,
    // or packets that brought no datagram (an acknowledgement: nothing will
    // answer them) flush now, and so do a transfer's: more than one datagram,
    // or more of ours in flight than a game's tick leaves (`HOLD_MAX_*`).
    const bool held_before = !owed.empty();
    const std::uint64_t wait = rt->waits.load(std::memory_order_relaxed);
    for (auto& core : touched) {
        const std::uint32_t brought = std::exchange(core->datagrams_in_burst, 0);
        bool now = brought == 0 || brought > HOLD_MAX_DATAGRAMS || core->terminated || core->silence_ended ||
                   ngtcp2_conn_get_handshake_completed(core->conn) == 0 ||
                   core->bytes_in_flight() > HOLD_MAX_IN_FLIGHT;
        if (!now) {
            std::lock_guard lock(core->mutex);
            now = core->queued_bytes_locked() > 0;
        }
        if (now) {
            core->after_packets();
        } else if (!core->terminated) {
            core->publish_stats();
            if (!core->timer_owed) {
                core->timer_owed = true;
                owed.emplace_back(core, wait);
            }
        }
    }
    if (owed.empty()) return;
    owing.store(true);
    if (!held_before && rt->driven.load(std::memory_order_relaxed)) rt->hold_for_loop(weak_from_this());
}

bool EndpointCore::settle_owed(std::uint64_t before) {
    std::vector<std::pair<std::shared_ptr<ConnectionCore>, std::uint64_t>> due;
    due.swap(owed);
    for (auto& entry : due) {
        // What a flush answered since is no longer owed, whatever its age.
        if (!entry.first->timer_owed) continue;
        if (entry.second >= before) {
            owed.push_back(std::move(entry));
            continue;
        }
        ConnectionCore& core = *entry.first;
        core.timer_owed = false;
        if (!core.terminated) core.after_packets();
    }
    owing.store(!owed.empty());
    return !owed.empty();
}

bool EndpointCore::settle_held(std::uint64_t before) {
    {
        std::lock_guard lock(mutex);
        if (closed) return false;
    }
    bool left = false;
    std::lock_guard lock(guard->mutex);
    work_holding(*guard, [&] { left = settle_owed(before); });
    return left;
}

void EndpointCore::on_datagram(std::span<const std::uint8_t> data, const UdpAddress& from,
                               std::vector<std::shared_ptr<ConnectionCore>>& touched) {
    // ngtcp2 asserts on an empty datagram; anyone can send one.
    if (data.empty()) {
        garbage_datagrams.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ngtcp2_version_cid vc{};
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), CONNECTION_ID_LEN);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (server && data.size() >= MIN_INITIAL_DATAGRAM) send_version_negotiation(vc, from);
        return;
    }
    if (rv != 0) {
        garbage_datagrams.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    std::shared_ptr<ConnectionCore> core;
    {
        std::lock_guard lock(mutex);
        if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) core = it->second;
    }
    if (!core) {
        // Late packets of a connection that ended, and resets, land here too.
        if (server && (data[0] & 0x80)) on_initial(data, from, touched);
        return;
    }
    // Connections share this strand, so the packet is read here and now; its
    // datagrams count towards this burst's.
    const bool first = std::find(touched.begin(), touched.end(), core) == touched.end();
    if (first) core->datagrams_in_burst = 0;
    core->on_packet(data, from);
    if (first) touched.push_back(std::move(core));
}

std::size_t EndpointCore::handshaking_locked() const {
    std::size_t n = 0;
    for (const auto& [ptr, core] : connections)
        if (core->is_server && !core->handshake_completed && !core->terminated) ++n;
    return n;
}

void EndpointCore::on_initial(std::span<const std::uint8_t> data, const UdpAddress& from,
                              std::vector<std::shared_ptr<ConnectionCore>>& touched) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) {
        garbage_datagrams.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const TransportSettings& limits = server->transport();
    std::size_t handshaking = 0;
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        handshaking = handshaking_locked();
    }
    // Each accepted Initial holds a connection until its handshake ends: past
    // a few of them a client must show it receives at its address first
    // (a Retry costs us no state), and past the bound nothing more is taken.
    std::optional<ngtcp2_cid> validated;
    if (hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY2) {
        ngtcp2_cid odcid{};
        if (ngtcp2_crypto_verify_retry_token2(&odcid, hd.token, hd.tokenlen, retry_secret.data(), retry_secret.size(),
                                              hd.version, from.data(), static_cast<ngtcp2_socklen>(from.size()),
                                              &hd.dcid, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                            RETRY_TOKEN_LIFETIME)
                                                            .count(),
                                              timestamp_now()) != 0) {
            refused_handshakes.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        validated = odcid;
    } else if (handshaking >= limits.retry_above) {
        send_retry(hd, from);
        return;
    }
    if (handshaking >= limits.max_handshakes) {
        refused_handshakes.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    auto core = std::make_shared<ConnectionCore>(rt, shared_from_this(), true);
    core->remote = from;
    if (!core->init_server(*server, hd, validated)) {
        core->terminate(QuicError::config("the connection could not be set up"));
        return;
    }
    {
        std::lock_guard lock(mutex);
        connections.emplace(core.get(), core);
        accept_queue.push_back(Connection(std::make_shared<Connection::Handle>(core)));
    }
    accept_signal.notify();
    core->on_packet(data, from);
    touched.push_back(std::move(core));
}

void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const UdpAddress& to) {
    const ngtcp2_cid scid = generate_cid();
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN2];
    const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token2(
        token, retry_secret.data(), retry_secret.size(), hd.version, to.data(),
        static_cast<ngtcp2_socklen>(to.size()), &scid, &hd.dcid, timestamp_now());
    if (tokenlen < 0) return;
    std::uint8_t buf[MAX_PACKET_SIZE];
    const ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                                     static_cast<std::size_t>(tokenlen));
    if (n <= 0) return;
    if (!socket->send_to(to, ByteView(buf, static_cast<std::size_t>(n)))) retries_sent.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<UdpSocket> EndpointCore::current_socket() const {
    std::lock_guard lock(mutex);
    return socket;
}

UdpAddress EndpointCore::current_local() const {
    std::lock_guard lock(mutex);
    return local;
}

// Must run on the strand, as `rebind` arranges. The new socket is put in place under the lock
// first, the open connections are switched next, and only then is the old socket closed and a new
// loop started. In that order the old loop, once woken, sees a different socket and ends.
std::expected<void, QuicError> EndpointCore::move_to(std::shared_ptr<UdpSocket> fresh, const UdpAddress& at) {
    std::shared_ptr<UdpSocket> old;
    std::vector<std::shared_ptr<ConnectionCore>> open;
    {
        std::lock_guard lock(mutex);
        if (closed) return std::unexpected(QuicError::endpoint_closed());
        old = std::exchange(socket, fresh);
        local = at;
        for (auto& [ptr, core] : connections) open.push_back(core);
    }
    // Connections share this strand, so their fields change between packets.
    for (auto& core : open) {
        core->socket = fresh;
        core->local = at;
        // A connection may have no ngtcp2 object at this point; its socket and address fields are
        // updated all the same.
        if (core->conn) {
            ngtcp2_addr addr;
            ngtcp2_addr_init(&addr, core->local.data(), static_cast<ngtcp2_socklen>(core->local.size()));
            ngtcp2_conn_set_local_addr(core->conn, &addr);
        }
    }
    old->close();
    start();
    return {};
}

// Tells a client which version we speak. The ids are swapped on purpose: the client's source id
// becomes the destination of the reply, and the other way round, which is how the client
// recognises the answer as its own.
void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, const UdpAddress& to) {
    std::uint8_t buf[MAX_PACKET_SIZE];
    std::uint8_t unused = 0;
    (void)gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid,
                                                                vc.dcidlen, versions, 1);
    // A result of zero or less means no packet was written, and then nothing is sent.
    if (n > 0) socket->send_to(to, ByteView(buf, static_cast<std::size_t>(n)));
}

// Removes a connection from both maps. An id is erased only if it still points to this very
// connection, so a stale list cannot cut off another one. `last` is declared before the lock and
// so destroyed after it, which means the connection's destructor does not run with the mutex held.
void EndpointCore::forget(ConnectionCore* core, const std::vector<std::string>& cids) {
    std::shared_ptr<ConnectionCore> last;  // released after the lock
    std::lock_guard lock(mutex);
    for (const auto& key : cids)
        if (auto it = by_cid.find(key); it != by_cid.end() && it->second.get() == core) by_cid.erase(it);
    if (auto it = connections.find(core); it != connections.end()) {
        last = std::move(it->second);
        connections.erase(it);
    }
}

void EndpointCore::close(std::uint64_t code, std::string_view reason) {
    std::vector<std::shared_ptr<ConnectionCore>> open;
    std::deque<Connection> unaccepted;
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        closed = true;
        for (auto& [ptr, core] : connections) open.push_back(core);
        unaccepted.swap(accept_queue);
    }
    accept_signal.close();
    const std::string text(reason);
    for (auto& core : open) core->run_on_strand([core, code, text] { core->close_now(code, text); });
    auto stop_receiving = [self = shared_from_this()] {
        self->socket->close();
        // Closed connections owe nothing, and must not be held here.
        self->owed.clear();
        self->owing.store(false);
    };
    if (rt->joined.load()) {
        stop_receiving();
    } else if (rt->driven.load() && guard_held_here() == nullptr) {
        // A loop's runtime: done here, as its connections' closes are.
        std::lock_guard lock(guard->mutex);
        work_holding(*guard, stop_receiving);
    } else {
        asio::post(strand, stop_receiving);
    }
}

// Copies of an Endpoint share one handle, so this runs when the last copy goes and closes with
// code 0 and no reason.
Endpoint::Handle::~Handle() {
    if (core) core->close(0, "");
}

Connection::Handle::~Handle() {
    if (!core) return;
    // The work on the strand may run after this handle is gone, so it holds its own reference to
    // the connection.
    auto c = core;
    c->run_on_strand([c] { c->close_now(0, ""); });
}

std::expected<Endpoint, QuicError> Endpoint::bind(Runtime& runtime, const UdpAddress& at,
                                                  std::optional<ServerConfig> server) {
    auto socket = OwnedUdpSocket::bind(runtime.context(), at);
    if (!socket) return std::unexpected(QuicError::from_io(socket.error()));
    return over(runtime, std::move(*socket), std::move(server));
}

std::expected<Endpoint, QuicError> Endpoint::over(Runtime& runtime, std::shared_ptr<UdpSocket> socket,
                                                  std::optional<ServerConfig> server) {
    if (!socket) return std::unexpected(QuicError::config("an endpoint needs a socket"));
    auto local = socket->local_address();
    if (!local) return std::unexpected(QuicError::from_io(local.error()));
    // The order matters: `start` needs the shared_ptr that make_shared sets up, and `local` is
    // filled in before the loop runs, since `connect` compares address families against it.
    auto core = std::make_shared<EndpointCore>(runtime.state(), std::move(socket), std::move(server));
    core->local = *local;
    core->start();
    Endpoint e;
    e.handle_ = std::make_shared<Handle>(std::move(core));
    return e;
}

asio::any_io_executor Endpoint::executor() const {
    if (!handle_) return {};
    return handle_->core->strand;
}

std::expected<UdpAddress, std::error_code> Endpoint::local_address() const {
    if (!handle_) return std::unexpected(std::make_error_code(std::errc::not_connected));
    return handle_->core->current_socket()->local_address();
}

namespace {

thread_local const StrandGuard* held_here = nullptr;

}  // namespace

const StrandGuard* guard_held_here() { return held_here; }

bool Endpoint::try_run_here(const std::function<void()>& work) const {
    if (!handle_) return false;
    EndpointCore& core = *handle_->core;
    if (core.rt->stopped.load() || held_here != nullptr || core.rt->in_worker()) return false;
    std::unique_lock lock(core.guard->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    work_holding(*core.guard, work);
    return true;
}

void work_holding(const StrandGuard& guard, const std::function<void()>& work) {
    // Held until the deferred flush below has sent what the work queued.
    struct Holding {
        explicit Holding(const StrandGuard* guard) { held_here = guard; }
        ~Holding() { held_here = nullptr; }
    } holding(&guard);
    DeferredFlush flush_after;
    work();
}

std::size_t Endpoint::receive_waiting() const {
    if (!handle_) return 0;
    return handle_->core->receive_waiting();
}

bool Endpoint::owes_answers() const { return handle_ && handle_->core->owing.load(); }

void Endpoint::settle_answers() const {
    if (!owes_answers()) return;
    auto core = handle_->core;
    if (try_run_here([&] { (void)core->settle_owed(); })) return;
    // A handler of the strand runs now: this goes after it.
    asio::post(core->strand, [core] { (void)core->settle_owed(); });
}

int Endpoint::ready_descriptor() const {
    if (!handle_) return -1;
    return handle_->core->current_socket()->ready_descriptor();
}

// Hands the move to the strand and blocks until it is done or REBIND_LIMIT passes. It must not be
// called from work on that strand: the move could not start until this returned, and the call
// would end as cancelled after two seconds.
std::expected<void, QuicError> Endpoint::rebind(std::shared_ptr<UdpSocket> socket) {
    if (!handle_) return std::unexpected(QuicError::endpoint_closed());
    if (!socket) return std::unexpected(QuicError::config("an endpoint needs a socket"));
    auto at = socket->local_address();
    if (!at) return std::unexpected(QuicError::from_io(at.error()));
    auto core = handle_->core;
    // Shared with the posted work, so the promise is still there to be set if the caller has given
    // up waiting.
    auto done = std::make_shared<std::promise<std::expected<void, QuicError>>>();
    std::future<std::expected<void, QuicError>> moved = done->get_future();
    asio::post(core->strand, [core, socket = std::move(socket), at = *at, done] {
        done->set_value(core->move_to(socket, at));
    });
    if (moved.wait_for(REBIND_LIMIT) != std::future_status::ready) return std::unexpected(QuicError::cancelled());
    return moved.get();
}

// Checks the address, builds the connection with no lock held, then registers it and schedules the
// first flush. It returns without waiting for the handshake, so a Connection in hand does not yet
// mean that the peer has answered.
std::expected<Connection, QuicError> Endpoint::connect(const ClientConfig& config, const UdpAddress& remote,
                                                       std::string_view server_name) {
    if (!handle_) return std::unexpected(QuicError::endpoint_closed());
    auto& ep = handle_->core;
    if (remote.port() == 0 || remote.address().is_unspecified() || remote.address().is_multicast())
        return std::unexpected(QuicError::invalid_remote(fmt::format("{}:{} is not a peer address",
                                                                     remote.address().to_string(), remote.port())));
    if (remote.protocol() != ep->current_local().protocol())
        return std::unexpected(QuicError::invalid_remote("the address family differs from the socket's"));
    {
        std::lock_guard lock(ep->mutex);
        if (ep->closed) return std::unexpected(QuicError::endpoint_closed());
    }
    auto core = std::make_shared<ConnectionCore>(ep->rt, ep, false);
    core->remote = remote;
    if (auto ok = core->init_client(config, server_name); !ok) {
        core->terminate(ok.error());
        return std::unexpected(ok.error());
    }
    {
        std::lock_guard lock(ep->mutex);
        // Checked a second time because `close` may have run during the set-up. A connection added
        // after that would be missing from the list `close` walks, and nothing there would end it.
        if (ep->closed) {
            core->terminate(QuicError::endpoint_closed());
            return std::unexpected(QuicError::endpoint_closed());
        }
        ep->connections.emplace(core.get(), core);
    }
    core->schedule_flush();
    return Connection(std::make_shared<Connection::Handle>(std::move(core)));
}

// Takes the oldest waiting connection, or sleeps on the signal and looks again. An endpoint made
// without a server configuration has nothing to accept and reports itself closed at once.
asio::awaitable<std::expected<Connection, QuicError>> Endpoint::accept() {
    if (!handle_) co_return std::unexpected(QuicError::endpoint_closed());
    auto ep = handle_->core;
    if (!ep->server) co_return std::unexpected(QuicError::endpoint_closed());
    for (;;) {
        {
            std::lock_guard lock(ep->mutex);
            if (!ep->accept_queue.empty()) {
                Connection next = std::move(ep->accept_queue.front());
                ep->accept_queue.pop_front();
                // The signal holds a single pending wake-up, so two connections arriving together
                // may wake just one waiter. Whoever takes the first passes the wake-up on while
                // more are queued.
                if (!ep->accept_queue.empty()) ep->accept_signal.notify();
                co_return next;
            }
            if (ep->closed) co_return std::unexpected(QuicError::endpoint_closed());
        }
        const bool woke = co_await ep->accept_signal.wait();
        // A false result means the wait itself was cancelled, not that the endpoint closed. A
        // closed signal returns true, and the loop then finds `closed` set under the lock.
        if (!woke) co_return std::unexpected(QuicError::cancelled());
    }
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
    if (handle_) handle_->core->close(code, reason);
}

bool Endpoint::is_closed() const {
    if (!handle_) return true;
    std::lock_guard lock(handle_->core->mutex);
    return handle_->core->closed;
}

EndpointRefusals Endpoint::refusals() const {
    if (!handle_) return {};
    const EndpointCore& core = *handle_->core;
    EndpointRefusals r;
    r.garbage_datagrams = core.garbage_datagrams.load(std::memory_order_relaxed);
    r.refused_handshakes = core.refused_handshakes.load(std::memory_order_relaxed);
    r.retries_sent = core.retries_sent.load(std::memory_order_relaxed);
    r.failed_handshakes = core.failed_handshakes.load(std::memory_order_relaxed);
    return r;
}

// Counts connections not yet accepted or still in their handshake as well, since they are
// registered as soon as they are set up and stay until `forget` removes them.
std::size_t Endpoint::connection_count() const {
    if (!handle_) return 0;
    std::lock_guard lock(handle_->core->mutex);
    return handle_->core->connections.size();
}

}  // namespace korvitane::net
