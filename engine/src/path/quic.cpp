#include "engine/src/path/quic.hpp"

#include <algorithm>
#include <cstdio>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "engine/src/os_error.hpp"

namespace korvitane::quic {

// Prints the exact wait in seconds from one second up and in milliseconds below that, without
// trailing zeros: 1,500,000,000 ns gives "1.5s" and 2,000,000 ns gives "2ms".
std::string format_wait(Duration waited) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
    const bool seconds = ns >= 1'000'000'000;
    const long long unit = seconds ? 1'000'000'000 : 1'000'000;
    const int digits = seconds ? 9 : 6;
    std::string text = fmt::format("{}", ns / unit);
    if (const long long fraction = ns % unit; fraction != 0) {
        // The leading zeros carry the place value. For 2,050,000 ns the fraction 50,000 becomes
        // "050000", then "05", and the result is "2.05ms"; without the padding it would read
        // "2.5ms".
        std::string decimals = fmt::format("{:0{}}", fraction, digits);
        decimals.erase(decimals.find_last_not_of('0') + 1);
        text += "." + decimals;
    }
    return text + (seconds ? "s" : "ms");
}

void report_registry_wait(Duration waited, std::string_view context) {
    if (waited < kRegistryWaitReport) return;
    // Built as one string first, so the line goes to stderr in a single call.
    const std::string line = fmt::format("... the registry lock waited {} in {}\n", format_wait(waited), context);
    std::fputs(line.c_str(), stderr);
}

}  // namespace korvitane::quic

namespace korvitane::quic {

namespace {

// IPv6 text contains colons itself, so the brackets mark where the port begins.
std::string address_text(const net::UdpAddress& at) {
    if (at.address().is_v6()) return fmt::format("[{}]:{}", at.address().to_string(), at.port());
    return fmt::format("{}:{}", at.address().to_string(), at.port());
}

constexpr auto nothrow_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
// The storage of datagrams taken and not yet handed back to the readers, at most.
constexpr std::size_t SPENT_DATAGRAMS = 64;

}  // namespace

struct DialCommand {
    QuicPeer peer;
};
struct SendCommand {
    std::uint64_t member;
    Bytes frame;
};
using Command = std::variant<DialCommand, SendCommand>;
enum class PostedFrame { Posted, Full, Stopped };
static_assert(SMALL_FRAME_SIZE == net::SMALL_DATAGRAM_SIZE, "the engine's small frames are the connection's");

// Bytes posted to a member and not yet on its connection, by the lane they
// will join there.
struct Posted {
    std::size_t large = 0;
    std::size_t small = 0;

    static bool is_small(std::size_t size) { return size <= net::SMALL_DATAGRAM_SIZE; }
    void add(std::size_t size) { (is_small(size) ? small : large) += size; }
    void release(Posted handed) {
        large -= std::min(large, handed.large);
        small -= std::min(small, handed.small);
    }
    bool empty() const { return large == 0 && small == 0; }
};

// Everything the path shares with its tasks. Each lock guards one short step
// and no step holds two.
struct PathState {
    ConnectionRegistry<net::Connection> registry{
        [](const net::Connection& connection, std::uint64_t code, std::string_view reason) {
            // The callback receives a const reference, so the close goes through a copy of the
            // handle.
            net::Connection handle = connection;
            handle.close(code, reason);
        }};

    std::mutex identity_mutex;
    // Names the member behind a certificate. Several fingerprints may lead to one member, but a
    // fingerprint has one member, the last one admitted with it.
    std::unordered_map<Fingerprint, std::uint64_t> identity;
    // Handed to the client verifier as a shared pointer and also filled by admit_peer, which can
    // run after the server configuration was made.
    std::shared_ptr<path::FingerprintSet> accepted = std::make_shared<path::FingerprintSet>();
    std::atomic<bool> closed{false};
    std::mutex error_mutex;
    std::optional<std::string> last_error;
    std::atomic<std::uint64_t> undelivered{0};
    // What every connection of the path lost after taking it.
    std::shared_ptr<std::atomic<std::uint64_t>> lost_datagrams = std::make_shared<std::atomic<std::uint64_t>>(0);

    // Datagrams from every connection's reader to `QuicPath::recv`.
    std::mutex datagram_mutex;
    std::deque<std::pair<std::uint64_t, Bytes>> datagrams;
    // The storage of datagrams `QuicPath::recv` has taken, for the readers
    // to free: a thread that frees what another allocated contends with it
    // for the allocator's lock, on every datagram.
    std::vector<Bytes> spent;
    bool receiver_gone = false;
    WakeupSlot datagram_ready;

    // Commands from the path's operations to the actor. The actor is a drain
    // posted to the runtime whenever commands wait and none is under way, so
    // a burst of frames costs one wake-up.
    std::mutex command_mutex;
    std::deque<Command> commands;
    // Bytes of the frames posted to each member and not yet queued on its
    // connection, by the connection's lane (small frames leave first): with
    // the lane's queue they must fit its bound.
    std::unordered_map<std::uint64_t, Posted> posted_bytes;
    bool commands_closed = false;
    bool draining = false;
    // Whether this round may still send a frame itself (`send_here`); set
    // by the round's tick.
    std::atomic<bool> direct_open{true};

    // Fixed at start, read by the tasks.
    asio::any_io_executor executor;
    asio::any_io_executor actor_executor;  // the endpoint's strand
    net::Endpoint endpoint;
    net::Credentials credentials;
    Duration idle_timeout{};
    Duration keep_alive{};
    std::uint64_t local_peer_id = 0;
};

void record_error(PathState& state, std::string text) {
    try {
        std::lock_guard lock(state.error_mutex);
        // Only the latest error is kept; a new one replaces it even if nobody has read it.
        state.last_error = std::move(text);
    } catch (...) {
        // A slot that cannot take the text keeps the one it had.
    }
}

net::TransportSettings transport_settings(const PathState& state) {
    const auto idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(state.idle_timeout);
    expect_invariant(idle_ms.count() >= 0 && static_cast<std::uint64_t>(idle_ms.count()) < kIdleTimeoutLimitMs,
                     "idle timeout fits");
    net::TransportSettings settings;
    settings.idle_timeout = idle_ms;
    settings.keep_alive = state.keep_alive;
    settings.datagram_receive_buffer = kDatagramReceiveBuffer;
    settings.datagram_send_buffer = kDatagramSendBuffer;
    settings.lost_datagrams = state.lost_datagrams;
    settings.handshake_timeout = kHandshakeTimeout;
    return settings;
}

namespace {

// The certificates arrive as views; the verifiers are given buffers of their own.
std::vector<Bytes> copies_of(const std::vector<ByteView>& certificates) {
    std::vector<Bytes> copies;
    copies.reserve(certificates.size());
    for (ByteView c : certificates) copies.emplace_back(c.begin(), c.end());
    return copies;
}

}  // namespace

// Inbound connections are judged against the whole accepted set, because the peer is not known
// before it shows its certificate. Which member it is gets settled later, in peer_of_connection.
std::expected<net::ServerConfig, std::string> server_config(const PathState& state) {
    auto provider = transport::CryptoProvider::default_provider();
    path::PinnedClientVerifier verifier(provider, state.accepted);
    // The verifier is captured by value because the check runs during handshakes, long after this
    // function has returned.
    net::CertificateCheck check = [verifier](const net::PeerCertificates& peer) -> std::expected<void, std::string> {
        auto judged =
            verifier.verify_client_cert(peer.end_entity, copies_of(peer.intermediates), std::chrono::system_clock::now());
        if (!judged) return std::unexpected(judged.error().text());
        return {};
    };
    auto config = net::ServerConfig::create(provider, state.credentials, std::string(kAlpn), std::move(check),
                                            transport_settings(state));
    if (!config) return std::unexpected(config.error().text());
    return std::move(*config);
}

// A dialled connection is pinned to this one peer's fingerprint, unlike an inbound one. The
// configuration is therefore built anew for each dial.
std::expected<net::ClientConfig, std::string> client_config(const PathState& state, const QuicPeer& peer) {
    auto provider = transport::CryptoProvider::default_provider();
    path::PinnedServerVerifier verifier(provider, peer.fingerprint);
    net::CertificateCheck check = [verifier](const net::PeerCertificates& server) -> std::expected<void, std::string> {
        auto judged = verifier.verify_server_cert(server.end_entity, copies_of(server.intermediates),
                                                  server.server_name, {}, std::chrono::system_clock::now());
        if (!judged) return std::unexpected(judged.error().text());
        return {};
    };
    auto config = net::ClientConfig::create(provider, state.credentials, std::string(kAlpn), std::move(check),
                                            transport_settings(state));
    if (!config) return std::unexpected(config.error().text());
    return std::move(*config);
}

std::expected<std::unique_ptr<net::Runtime>, std::string> build_runtime() {
    return net::Runtime::start(std::string(kRuntimeName), kRuntimeWorkers, kRuntimeSpin);
}

// The member behind an inbound connection, by the certificate it presented.
std::optional<std::uint64_t> peer_of_connection(PathState& state, const net::Connection& connection) {
    std::optional<Bytes> certificate = connection.peer_certificate();
    if (!certificate || certificate->empty()) return std::nullopt;
    // Computed before the lock is taken, so the mutex covers only the lookup.
    const Fingerprint presented = Fingerprint::of_certificate(*certificate);
    std::lock_guard lock(state.identity_mutex);
    auto found = state.identity.find(presented);
    if (found == state.identity.end()) return std::nullopt;
    return found->second;
}

namespace {

// A handshake this side refused reads as this side's refusal, with its
// reason, not as an alert that came in.
std::string handshake_failure(const net::Connection& connection, const net::QuicError& error) {
    if (auto refused = connection.refusal()) return fmt::format("this side refused the peer: {}", *refused);
    return error.text();
}

// False once the path is gone: nobody will read the datagram.
bool deliver(PathState& state, std::uint64_t member, Bytes datagram) {
    std::vector<Bytes> spent;
    {
        std::lock_guard lock(state.datagram_mutex);
        if (state.receiver_gone) return false;
        state.datagrams.emplace_back(member, std::move(datagram));
        spent.swap(state.spent);
    }
    state.datagram_ready.notify();
    return true;
}

}  // namespace

// Stays suspended for as long as the connection delivers. Its callers register the connection
// first and pass on the generation they were given.
asio::awaitable<void> read_datagrams(std::shared_ptr<PathState> state, net::Connection connection,
                                     std::uint64_t member, std::uint64_t generation) {
    // The connection hands each datagram over as it is read off the socket.
    // Weak: the connection holds its sink, and the path holds the connection.
    std::function<bool(Bytes)> sink = [weak = std::weak_ptr<PathState>(state), member](Bytes datagram) {
        const std::shared_ptr<PathState> path = weak.lock();
        return path != nullptr && deliver(*path, member, std::move(datagram));
    };
    auto ended = co_await connection.deliver_datagrams(std::move(sink));
    if (ended) co_return;  // the path is gone
    // How it ended (the peer's close code and reason) is what a tester asks next.
    record_error(*state, fmt::format("the connection to peer {} ended: {}", member, ended.error().text()));
    // If the member has reconnected meanwhile, the registry holds a newer generation and that
    // entry stays.
    state->registry.remove_if_current(member, generation, "read_datagrams");
}

asio::awaitable<void> serve_inbound(std::shared_ptr<PathState> state, net::Connection connection) {
    // The handshake has to finish first, since the certificate that names the member is part of
    // it.
    auto up = co_await connection.established();
    if (!up) {
        record_error(*state, fmt::format("inbound connection failed: {}", handshake_failure(connection, up.error())));
        co_return;
    }
    // The certificate check and this lookup use separate tables, so a certificate that passed the
    // handshake may still name no member.
    const std::optional<std::uint64_t> member = peer_of_connection(*state, connection);
    if (!member) {
        record_error(*state, "inbound connection presented a certificate the contract never named");
        connection.close(kCloseCodeUnknownCertificate, kReasonUnknownCertificate);
        co_return;
    }
    const std::uint64_t generation = state->registry.register_connection(*member, connection);
    co_await read_datagrams(std::move(state), std::move(connection), *member, generation);
}

asio::awaitable<void> accept_loop(std::shared_ptr<PathState> state) {
    net::Endpoint endpoint = state->endpoint;
    for (;;) {
        auto attempt = co_await endpoint.accept();
        if (!attempt) co_return;
        // Served in a coroutine of its own, so a slow or failing handshake does not hold up the
        // next accept.
        asio::co_spawn(state->executor, serve_inbound(state, std::move(*attempt)), asio::detached);
    }
}

namespace {

// The parameters are references, and a coroutine does not keep their targets alive. This works
// because dial_forever awaits it directly and holds both in its own frame; do not spawn it
// detached.
asio::awaitable<void> dial_once(const std::shared_ptr<PathState>& state, const QuicPeer& peer) {
    auto config = client_config(*state, peer);
    if (!config) {
        record_error(*state, fmt::format("client configuration for peer {} failed: {}", peer.peer_id, config.error()));
        co_return;
    }
    auto connection = state->endpoint.connect(*config, peer.address, kServerName);
    if (!connection) {
        record_error(*state, fmt::format("dialling peer {} failed: {}", peer.peer_id, connection.error().text()));
        co_return;
    }
    auto up = co_await connection->established();
    if (!up) {
        record_error(*state, fmt::format("connecting to peer {} failed: {}", peer.peer_id,
                                         handshake_failure(*connection, up.error())));
        co_return;
    }
    const std::uint64_t generation = state->registry.register_connection(peer.peer_id, *connection);
    // Returns only when the connection has ended, so a dial that succeeds occupies dial_forever
    // for the connection's whole life.
    co_await read_datagrams(state, std::move(*connection), peer.peer_id, generation);
}

}  // namespace

// Keeps one peer connected until the path closes. It takes its arguments by value because it is
// spawned detached and outlives the command it came from.
asio::awaitable<void> dial_forever(std::shared_ptr<PathState> state, QuicPeer peer) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        if (state->closed) co_return;
        // A member that is already registered, for example through an inbound connection, is not
        // dialled again; the loop just looks once more after the pause.
        if (!state->registry.contains(peer.peer_id, "dial_forever")) co_await dial_once(state, peer);
        // The pause follows a failed dial and an ended connection alike, so an unreachable peer is
        // not retried in a tight loop.
        pause.expires_after(kDialRetry);
        co_await pause.async_wait(nothrow_awaitable);
        // The path may have closed during the pause.
        if (state->closed) co_return;
    }
}

namespace {

void carry_out(const std::shared_ptr<PathState>& state, Command& command) {
    if (auto* dial = std::get_if<DialCommand>(&command)) {
        // Of two members only the lower id dials; the other waits for it.
        if (state->local_peer_id < dial->peer.peer_id)
            asio::co_spawn(state->executor, dial_forever(state, std::move(dial->peer)), asio::detached);
        return;
    }
    auto& send = std::get<SendCommand>(command);
    // Looked up again here because the connection send saw may have ended or been replaced while
    // the frame waited in the queue.
    std::optional<net::Connection> connection = state->registry.connection_of(send.member, "Command::Send");
    if (!connection) {
        state->undelivered.fetch_add(1);
        record_error(*state, fmt::format("peer {} has no registered connection, so a frame was dropped", send.member));
        return;
    }
    if (auto sent = connection->send_datagram(std::move(send.frame)); !sent) {
        state->undelivered.fetch_add(1);
        record_error(*state, fmt::format("sending to peer {} failed: {}", send.member, sent.error().text()));
    }
}

}  // namespace

// Empties the command channel in order, then goes idle until the next post.
void connection_actor(const std::shared_ptr<PathState>& state) {
    std::deque<Command> batch;
    std::unordered_map<std::uint64_t, Posted> handed;
    for (;;) {
        {
            std::lock_guard lock(state->command_mutex);
            // Released only once the frames sit in their connections' queues,
            // so a sender meanwhile sees them twice rather than not at all.
            for (auto [member, bytes] : handed) {
                auto posted = state->posted_bytes.find(member);
                if (posted == state->posted_bytes.end()) continue;
                posted->second.release(bytes);
                if (posted->second.empty()) state->posted_bytes.erase(posted);
            }
            if (state->commands.empty() || state->commands_closed) {
                state->draining = false;
                return;
            }
            batch.swap(state->commands);
        }
        handed.clear();
        {
            // The batch's datagrams leave when it has been carried out, not
            // in a flush posted behind this handler.
            net::DeferredFlush flush_after;
            for (Command& command : batch) {
                if (auto* send = std::get_if<SendCommand>(&command)) handed[send->member].add(send->frame.size());
                carry_out(state, command);
            }
        }
        batch.clear();
    }
}

namespace {

void wake_actor(const std::shared_ptr<PathState>& state) {
    // On the endpoint's strand the actor's sends are written out right after
    // it, without another hand-off.
    asio::post(state->actor_executor, [state] { connection_actor(state); });
}

}  // namespace

// False when the actor has ended: the command is discarded.
bool post_command(const std::shared_ptr<PathState>& state, Command command) {
    bool wake = false;
    {
        std::lock_guard lock(state->command_mutex);
        if (state->commands_closed) return false;
        state->commands.push_back(std::move(command));
        // The exchange returns the old value: only the post that turns draining from false to true
        // wakes the actor, so no two drains run at once.
        wake = !std::exchange(state->draining, true);
    }
    if (wake) wake_actor(state);
    return true;
}

// The bytes posted to the member and not yet in its connection's queue.
Posted posted_locked(const PathState& state, std::uint64_t member) {
    auto posted = state.posted_bytes.find(member);
    return posted == state.posted_bytes.end() ? Posted{} : posted->second;
}

// Whether `size` more bytes fit the member's send buffer beside `posted`, which
// must be read before this looks at the connection's queue: the actor adds a
// batch to the queue before it takes the batch off the posted bytes, so a batch
// handed over between the two reads counts twice, never not at all.
bool fits(Posted posted, const net::Connection& connection, std::size_t size) {
    const net::QueuedDatagrams queued = connection.queued_datagrams();
    if (Posted::is_small(size)) return queued.small + posted.small + size <= kDatagramSendBuffer;
    return queued.large + posted.large + size <= kDatagramSendBuffer;
}

// The round's first frame, when nothing of the path's runs: this thread hands
// it to its connection and writes it out itself, on the endpoint's strand's
// behalf, before the round goes on; the rest of the round's frames leave
// together when the loop's wait runs the actor (or a worker does, for a path
// no loop runs). Never past a frame posted earlier and not yet carried out,
// so frames keep their order.
bool send_here(const std::shared_ptr<PathState>& state, std::uint64_t member, ByteView frame) {
    bool sent = false;
    const bool ran = state->endpoint.try_run_here([&] {
        {
            std::lock_guard lock(state->command_mutex);
            if (state->commands_closed || state->draining || !state->commands.empty()) return;
        }
        Command command = SendCommand{member, Bytes(frame.begin(), frame.end())};
        carry_out(state, command);
        sent = true;
    });
    return ran && sent;
}

// Posts a frame only while it fits the member's send buffer beside the bytes
// its connection holds and the frames posted before it. Only the engine's
// thread posts, so the room seen stays until the frame is in.
PostedFrame post_frame(const std::shared_ptr<PathState>& state, std::uint64_t member, ByteView frame,
                       const net::Connection& connection) {
    Posted posted;
    {
        std::lock_guard lock(state->command_mutex);
        if (state->commands_closed) return PostedFrame::Stopped;
        posted = posted_locked(*state, member);
    }
    if (!fits(posted, connection, frame.size())) return PostedFrame::Full;
    if (state->direct_open.exchange(false) && send_here(state, member, frame)) return PostedFrame::Posted;
    bool wake = false;
    {
        std::lock_guard lock(state->command_mutex);
        if (state->commands_closed) return PostedFrame::Stopped;
        state->commands.push_back(SendCommand{member, Bytes(frame.begin(), frame.end())});
        state->posted_bytes[member].add(frame.size());
        wake = !std::exchange(state->draining, true);
    }
    if (wake) wake_actor(state);
    return PostedFrame::Posted;
}

// Whether a frame of `size` bytes to the member would be posted now.
bool has_room(PathState& state, std::uint64_t member, const net::Connection& connection, std::size_t size) {
    Posted posted;
    {
        std::lock_guard lock(state.command_mutex);
        posted = posted_locked(state, member);
    }
    return fits(posted, connection, size);
}

// An empty span gives no value rather than zero, which would read as a perfect connection.
std::optional<double> smallest_rtt_ms(std::span<const Duration> estimates) {
    std::optional<double> smallest;
    for (Duration estimate : estimates) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(estimate).count();
        // Whole seconds and the remainder are converted apart: 1,250,000,000 ns gives 1 + 0.25
        // seconds, hence 1250 ms.
        const double ms = (static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9) * 1000.0;
        if (!smallest || ms < *smallest) smallest = ms;
    }
    return smallest;
}

}  // namespace korvitane::quic

namespace korvitane {

QuicPathConfig::~QuicPathConfig() {
    // OPENSSL_cleanse is used because a plain memset just before the memory is released may be
    // optimised away.
    if (!private_key.empty()) OPENSSL_cleanse(private_key.data(), private_key.size());
}

QuicSetupError QuicSetupError::bind(net::UdpAddress at, std::error_code io) {
    std::string text = os_error_text(io);
    return bind(at, io, std::move(text));
}

QuicSetupError QuicSetupError::bind(net::UdpAddress at, std::error_code io, std::string text) {
    return {Kind::Bind, at, io, std::move(text)};
}

std::string QuicSetupError::text() const {
    switch (kind) {
        case Kind::Bind: return fmt::format("cannot bind {}: {}", quic::address_text(address), detail);
        case Kind::Tls: return fmt::format("TLS configuration failed: {}", detail);
        case Kind::Driver: return fmt::format("driver failed: {}", detail);
    }
    return {};
}

std::expected<std::unique_ptr<QuicPath>, QuicSetupError> QuicPath::start(QuicPathConfig config) {
    auto runtime = quic::build_runtime();
    if (!runtime) return std::unexpected(QuicSetupError::driver(runtime.error()));
    return launch(std::move(config), std::move(*runtime), nullptr);
}

// Like start, but binds the socket itself so the caller gets it back with its STUN receiver. The
// endpoint and the caller then share one socket and so one local port.
std::expected<QuicPath::SharedStart, QuicSetupError> QuicPath::start_shared(QuicPathConfig config) {
    auto runtime = quic::build_runtime();
    if (!runtime) return std::unexpected(QuicSetupError::driver(runtime.error()));
    // The socket needs the runtime's context, so the runtime is built first. The bind address is
    // read here and in the error below, before config is moved into launch.
    auto bound = udp::SharedUdpSocket::bind((*runtime)->context(), config.bind, (*runtime)->state());
    if (!bound) return std::unexpected(QuicSetupError::bind(config.bind, bound.error()));
    auto path = launch(std::move(config), std::move(*runtime), udp::SharedUdpSocket::for_quic(bound->first));
    if (!path) return std::unexpected(path.error());
    return SharedStart{std::move(*path), std::move(bound->first), std::move(bound->second)};
}

std::expected<std::unique_ptr<QuicPath>, QuicSetupError> QuicPath::launch(QuicPathConfig config,
                                                                          std::unique_ptr<net::Runtime> runtime,
                                                                          std::shared_ptr<net::UdpSocket> socket) {
    auto state = std::make_shared<quic::PathState>();
    state->executor = runtime->executor();
    // Certificate and key are moved out of config here; the later steps use only its peers and
    // bind address.
    state->credentials = net::Credentials(std::move(config.certificate), std::move(config.private_key));
    state->idle_timeout = config.idle_timeout;
    state->keep_alive = config.keep_alive;
    state->local_peer_id = config.local_peer_id;
    // Filled before the endpoint exists, so even the first inbound handshake finds its
    // fingerprint.
    for (const QuicPeer& peer : config.peers) {
        state->identity[peer.fingerprint] = peer.peer_id;
        state->accepted->insert(peer.fingerprint);
    }

    auto server = quic::server_config(*state);
    if (!server) return std::unexpected(QuicSetupError::tls(server.error()));
    // A socket passed in is already bound; without one the endpoint binds config.bind itself.
    auto endpoint = socket ? net::Endpoint::over(*runtime, std::move(socket), std::move(*server))
                           : net::Endpoint::bind(*runtime, config.bind, std::move(*server));
    if (!endpoint) {
        const net::QuicError& error = endpoint.error();
        return std::unexpected(QuicSetupError::bind(
            config.bind, error.io, error.text()));
    }
    auto local = endpoint->local_address();
    if (!local) {
        // The endpoint is already open at this point, so it is closed before the error is
        // returned.
        endpoint->close(quic::kCloseCodeNormal, quic::kReasonSessionEnded);
        return std::unexpected(QuicSetupError::bind(config.bind, local.error()));
    }
    // The accept loop and the dials read these two fields, so they must be set before anything is
    // spawned or posted below.
    state->endpoint = *endpoint;
    state->actor_executor = endpoint->executor();

    std::unique_ptr<QuicPath> path(new QuicPath());
    path->runtime_ = std::move(runtime);
    path->endpoint_ = std::move(*endpoint);
    path->state_ = state;
    path->local_ = *local;
    asio::co_spawn(state->executor, quic::accept_loop(state), asio::detached);
    // Admitting the peers a second time writes the same entries again; what this call adds is the
    // dial command.
    for (const QuicPeer& peer : config.peers) path->connect_peer(peer);
    return path;
}

QuicPath::~QuicPath() {
    // Has to come first: it stops the tasks that still use the state. The flag set afterwards
    // makes deliver refuse whatever a surviving sink may bring.
    close();
    std::lock_guard lock(state_->datagram_mutex);
    state_->receiver_gone = true;
    state_->datagrams.clear();
}

// Takes over the socket handle whatever the outcome: a refused one is closed, so the caller must
// not use or close it afterwards. The recorded local address changes only once the endpoint has
// moved.
std::expected<net::UdpAddress, QuicSetupError> QuicPath::rebind(net::datagram::Handle socket) {
    const net::UdpAddress present = local_addr();
    const auto refuse = [&](std::error_code io) {
        net::datagram::close(socket);
        return std::unexpected(QuicSetupError::bind(present, io));
    };
    auto bound = net::datagram::bound_address(socket);
    if (!bound) return refuse(bound.error());
    const net::UdpAddress at = *bound;
    if (auto prepared = net::datagram::prepare(socket)) return refuse(prepared);

    const auto cannot_move = [](const std::string& why) {
        return std::unexpected(
            QuicSetupError::driver(fmt::format("cannot move the endpoint onto the given socket: {}", why)));
    };
    asio::ip::udp::socket adopted(runtime_->context());
    std::error_code ec;
    adopted.assign(at.protocol(), socket, ec);
    if (ec) {
        // A failed assign leaves the handle outside the socket object, so it is closed by hand.
        // From here on adopted owns it, and the later error returns close it through the
        // destructor.
        net::datagram::close(socket);
        return cannot_move(os_error_text(ec));
    }
    adopted.non_blocking(true, ec);
    if (ec) return cannot_move(os_error_text(ec));
    auto moved = endpoint_.rebind(std::make_shared<net::OwnedUdpSocket>(std::move(adopted)));
    if (!moved) return cannot_move(moved.error().text());
    std::lock_guard lock(local_mutex_);
    local_ = at;
    return at;
}

// The accepted set lets the peer's handshake through and the identity map says which member it is;
// an inbound connection needs both. Either step is attempted even if the other throws.
void QuicPath::admit_peer(const QuicPeer& peer) {
    try {
        std::lock_guard lock(state_->identity_mutex);
        state_->identity[peer.fingerprint] = peer.peer_id;
    } catch (...) {
        // Admission skips a step it cannot carry out.
    }
    try {
        state_->accepted->insert(peer.fingerprint);
    } catch (...) {
    }
}

void QuicPath::connect_peer(const QuicPeer& peer) {
    // Admitted first and on both sides of the id order, because a member that does not dial must
    // still accept the other's connection.
    admit_peer(peer);
    quic::post_command(state_, quic::DialCommand{peer});
}

std::vector<std::uint64_t> QuicPath::connected_peers() { return state_->registry.members("connected_peers"); }

bool QuicPath::is_peer_connected(std::uint64_t member) {
    return state_->registry.contains(member, "is_peer_connected");
}

std::optional<std::string> QuicPath::last_error() {
    std::lock_guard lock(state_->error_mutex);
    return state_->last_error;
}

net::UdpAddress QuicPath::local_addr() {
    // rebind may replace the address from another thread, so it is copied under the lock.
    std::lock_guard lock(local_mutex_);
    return local_;
}

std::expected<void, PathError> QuicPath::send(std::uint64_t member, ByteView frame) {
    if (frame.size() > quic::kDatagramBudget)
        return std::unexpected(PathError::failed(
            fmt::format("frame of {} bytes exceeds the {} byte datagram budget", frame.size(), quic::kDatagramBudget)));
    const std::optional<net::Connection> connection = state_->registry.connection_of(member, "send");
    if (!connection)
        return std::unexpected(PathError::not_ready(fmt::format("no QUIC connection to peer {} yet", member)));
    // A full send buffer refuses the frame, so the engine keeps it for a
    // later round instead of the connection dropping queued ones.
    switch (quic::post_frame(state_, member, frame, *connection)) {
        case quic::PostedFrame::Posted: return {};
        case quic::PostedFrame::Full:
            return std::unexpected(PathError::busy(fmt::format("the send queue to peer {} is full", member)));
        case quic::PostedFrame::Stopped: break;
    }
    return std::unexpected(PathError::failed("QUIC driver stopped"));
}

std::optional<std::pair<std::uint64_t, Bytes>> QuicPath::recv() {
    std::pair<std::uint64_t, Bytes> next;
    {
        std::lock_guard lock(state_->datagram_mutex);
        if (spent_.capacity() != 0 && state_->spent.size() < quic::SPENT_DATAGRAMS)
            state_->spent.push_back(std::exchange(spent_, Bytes{}));
        if (state_->datagrams.empty()) return std::nullopt;
        next = std::move(state_->datagrams.front());
        state_->datagrams.pop_front();
    }
    // Handed on in storage of this thread's own; the reader's goes back to
    // the readers with the next take.
    std::pair<std::uint64_t, Bytes> out{next.first, Bytes(next.second.begin(), next.second.end())};
    spent_ = std::move(next.second);
    return out;
}

bool QuicPath::can_send(std::uint64_t member) {
    const std::optional<net::Connection> connection = state_->registry.connection_of(member, "can_send");
    // Asks for the largest frame send allows, so it can say no while a smaller frame would still
    // be accepted.
    return connection && quic::has_room(*state_, member, *connection, quic::kDatagramBudget);
}

std::optional<std::uint64_t> QuicPath::connection_generation(std::uint64_t member) {
    return state_->registry.generation_of(member, "connection_generation");
}

net::EndpointRefusals QuicPath::refusals() const { return endpoint_.refusals(); }

std::uint64_t QuicPath::take_undelivered() {
    // Reading resets both counters in the same step, so a loss is reported once and none that
    // arrives in between is missed.
    return state_->undelivered.exchange(0) + state_->lost_datagrams->exchange(0);
}

void QuicPath::tick(Instant) { state_->direct_open.store(true); }

std::optional<double> QuicPath::rtt_ms() {
    return state_->registry
        .with_lock(std::nullopt,
                   [](auto& entries) {
                       std::vector<Duration> estimates;
                       estimates.reserve(entries.size());
                       for (const auto& [member, entry] : entries) estimates.push_back(entry.connection.rtt());
                       return quic::smallest_rtt_ms(estimates);
                   })
        .value_or(std::nullopt);
}

// The order matters. Connections are closed with a reason while the runtime can still send it, the
// flag ends the dial loops, and the command queue is settled only after the shutdown. A second
// call returns at once because runtime_ is already empty.
void QuicPath::close() {
    if (!runtime_) return;
    for (net::Connection& connection : state_->registry.connections("close"))
        connection.close(quic::kCloseCodeNormal, quic::kReasonSessionEnded);
    state_->closed = true;
    endpoint_.close(quic::kCloseCodeNormal, quic::kReasonSessionEnded);
    runtime_->shutdown(quic::kRuntimeShutdownLimit);
    {
        std::lock_guard lock(state_->command_mutex);
        // From here on a post is refused, so send reports a stopped driver instead of queueing
        // frames nobody would carry out.
        state_->commands_closed = true;
        // Frames accepted and never handed to a connection are undelivered.
        for (const quic::Command& command : state_->commands)
            if (std::holds_alternative<quic::SendCommand>(command)) state_->undelivered.fetch_add(1);
        state_->commands.clear();
        state_->posted_bytes.clear();
    }
    runtime_.reset();
}

bool QuicPath::carries_probes() { return true; }

void QuicPath::set_wakeup(std::shared_ptr<Wakeup> wake) {
    // The loop that waits on `wake` runs the path from now on: its sockets
    // and timers sleep in the loop's wait, and their handlers run on the
    // loop's thread, so a frame goes to and from the socket with no hand-off.
    if (wake && runtime_ && !wake->driving()) {
        if (auto driver = runtime_->hand_over()) wake->drive(std::move(driver));
    }
    state_->datagram_ready.set(std::move(wake));
}

}  // namespace korvitane
