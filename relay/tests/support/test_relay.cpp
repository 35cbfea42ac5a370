/*
 * Runs a small relay inside the test process that tests can steer and observe. serve() binds the
 * endpoint and starts accept_loop, which spawns serve_member for each connection; that reads the
 * registration, has judge check it, answers, and hands an accepted member to forward, which passes
 * datagrams on until the connection ends. These coroutines run on the runtime's workers while
 * tests call in from their own thread, so lock_ guards the member table, the forced answers and
 * the records.
 */
#include "relay/tests/support/test_relay.hpp"

#include <algorithm>

#include <asio/ip/address.hpp>

#include "engine/src/net/cert.hpp"
#include "engine/src/wire.hpp"
#include "relay/src/transport.hpp"

namespace korvitane::relay::testing {

namespace {

constexpr std::string_view RUNTIME_NAME = "korvitane-test-relay";
constexpr unsigned RUNTIME_WORKERS = 2;
constexpr std::uint64_t STOP_CODE = 0;
constexpr std::string_view STOP_REASON = "relay stopped";

net::UdpAddress loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

}  // namespace

std::expected<Registration, ControlError> decode_registration(ByteView m) {
    // Each length check comes before the reads that depend on it: first the prefix, then the full
    // header.
    if (m.size() < CONTROL_PREFIX_LEN) return std::unexpected(ControlError::unusable(m.size()));
    if (m[0] != CONTROL_MAGIC_0 || m[1] != CONTROL_MAGIC_1)
        return std::unexpected(ControlError::magic(static_cast<std::uint16_t>(m[0] << 8 | m[1])));
    if (m[OFFSET_VERSION] != CONTROL_VERSION) return std::unexpected(ControlError::version(m[OFFSET_VERSION]));
    if (m[OFFSET_KIND] != KIND_REGISTRATION) return std::unexpected(ControlError::kind_byte(m[OFFSET_KIND]));
    if (m.size() < REGISTRATION_HEADER_LEN) return std::unexpected(ControlError::unusable(m.size()));
    if (m[OFFSET_PEER_ID_LEN] != PEER_ID_LEN)
        return std::unexpected(ControlError::peer_id_length(m[OFFSET_PEER_ID_LEN]));
    // Two bytes, high byte first: 0x01 0x2c means 300. The message must then be exactly header
    // plus 300 bytes; a shorter or longer one is refused.
    const std::size_t payload = std::size_t{m[OFFSET_PAYLOAD_LEN]} << 8 | m[OFFSET_PAYLOAD_LEN + 1];
    if (m.size() != REGISTRATION_HEADER_LEN + payload) return std::unexpected(ControlError::unusable(m.size()));
    Registration r;
    // Most significant byte first, so an id ending in 01 02 with zeros before it gives 258.
    for (std::size_t i = 0; i < PEER_ID_LEN; ++i) r.member = r.member << 8 | m[OFFSET_PEER_ID + i];
    r.token.assign(m.begin() + REGISTRATION_HEADER_LEN, m.end());
    return r;
}

// No refusal means accepted, with a refusal code of 0; a refusal gives status 0 and its code. The
// trailing length is a single byte, so trailing may hold at most 255 bytes.
Bytes encode_answer(std::optional<RelayRefusal> refusal, ByteView trailing) {
    const std::uint8_t head[] = {CONTROL_MAGIC_0, CONTROL_MAGIC_1, CONTROL_VERSION, KIND_ANSWER,
                                 static_cast<std::uint8_t>(refusal ? 0 : STATUS_ACCEPTED),
                                 static_cast<std::uint8_t>(refusal ? refusal_code(*refusal) : 0),
                                 static_cast<std::uint8_t>(trailing.size())};
    // Sized once and filled: growing a braced list by insert sets off a false
    // bounds warning in g++ 12's optimised builds.
    Bytes out(sizeof head + trailing.size());
    std::copy(std::begin(head), std::end(head), out.begin());
    std::copy(trailing.begin(), trailing.end(), out.begin() + sizeof head);
    return out;
}

RelayRefusal refusal_for(const token::TokenError& error) {
    using K = token::TokenError::Kind;
    switch (error.kind) {
        case K::Signature: return RelayRefusal::TokenBadSignature;
        case K::Expired: return RelayRefusal::TokenExpired;
        case K::CertificateMismatch: return RelayRefusal::CertificateMismatch;
        // Every other token error is reported as malformed.
        default: return RelayRefusal::TokenMalformed;
    }
}

// The time is stored here, and judge measures expiry against this stored value rather than a
// running clock.
TestRelay::TestRelay(TestRelayOptions options) : options_(std::move(options)), now_ms_(token::now_unix_ms()) {}

std::unique_ptr<TestRelay> TestRelay::start(TestRelayOptions options) {
    auto relay = std::unique_ptr<TestRelay>(new TestRelay(std::move(options)));
    auto identity = net::generate_self_signed({"relay.test"});
    if (!identity) return nullptr;
    relay->identity_ = std::move(*identity);
    auto runtime = net::Runtime::start(std::string(RUNTIME_NAME), RUNTIME_WORKERS);
    if (!runtime) return nullptr;
    relay->runtime_ = std::move(*runtime);
    // Port 0 asks the system for a free port; serve() writes the real one back.
    relay->address_ = {relay->options_.bind_address, 0};
    if (!relay->serve()) return nullptr;
    return relay;
}

TestRelay::~TestRelay() {
    stop();
    // The coroutines use this object's fields, so the runtime is shut down before those are
    // destroyed. It is null when start() failed early.
    if (runtime_) runtime_->shutdown();
}

bool TestRelay::serve() {
    // Any client certificate passes the handshake; the registration decides.
    auto server = net::ServerConfig::create(
        transport::CryptoProvider::default_provider(), identity_, std::string(transport::RELAY_ALPN),
        [](const net::PeerCertificates&) -> std::expected<void, std::string> { return {}; },
        transport::transport_config(transport::RelayTransportConfig{}));
    if (!server) return false;
    auto endpoint = net::Endpoint::bind(*runtime_, address_, std::move(*server));
    if (!endpoint) return false;
    auto local = endpoint->local_address();
    if (!local) return false;
    // Keeping the bound port lets restart() come back on the same address with the same identity,
    // so existing client configurations still fit.
    address_ = *local;
    {
        std::lock_guard lock(lock_);
        endpoint_ = *endpoint;
    }
    runtime_->spawn(accept_loop(*endpoint));
    return true;
}

// The endpoint is taken by value so that the coroutine owns it after serve() returns. Closing the
// endpoint makes accept fail, which ends the loop.
asio::awaitable<void> TestRelay::accept_loop(net::Endpoint endpoint) {
    for (;;) {
        auto connection = co_await endpoint.accept();
        if (!connection) co_return;
        runtime_->spawn(serve_member(std::move(*connection)));
    }
}

asio::awaitable<void> TestRelay::serve_member(net::Connection connection) {
    if (auto up = co_await connection.established(); !up) co_return;
    auto stream = co_await connection.accept_bi();
    if (!stream) {
        // A member that only probes closes without registering.
        record_close(co_await connection.closed());
        co_return;
    }
    auto message = co_await stream->read_to_end(MAX_REGISTRATION_LEN);
    if (!message) co_return;

    std::optional<Bytes> forced;
    std::optional<RelayRefusal> refusal;
    std::optional<Registration> registration;
    {
        // The settings are copied out because the lock must not be held across a co_await, which
        // may resume on another thread.
        std::lock_guard lock(lock_);
        forced = forced_answer_;
        refusal = forced_refusal_;
    }
    // The registration has been read but gets no answer, so the member has to give up by itself.
    if (silent_.load()) {
        record_close(co_await connection.closed());
        co_return;
    }
    // A forced answer or refusal skips decoding and leaves registration empty; both cases return
    // before it is used.
    if (!forced && !refusal) {
        auto decoded = decode_registration(*message);
        if (decoded) {
            registration = std::move(*decoded);
            refusal = judge(*registration, connection.peer_certificate());
        } else {
            refusal = RelayRefusal::TokenMalformed;
        }
    }
    // Forced bytes win over a forced refusal and go out exactly as given.
    const Bytes answer = forced ? *forced : encode_answer(refusal);
    if (!(co_await stream->write_all(answer)) || !stream->finish()) co_return;

    // The relay leaves the closing to the member and records how it was done. Forced bytes never
    // register a member, even if they read as an acceptance, and are not listed as a refusal.
    if (forced || refusal) {
        if (refusal && !forced) {
            std::lock_guard lock(lock_);
            refusals_.push_back(*refusal);
        }
        record_close(co_await connection.closed());
        co_return;
    }
    // judge has already verified this token, so the result is used unchecked. A new way to get
    // here without judge would break that.
    const auto claims = token::parse(registration->token);
    co_await forward(claims->session_id, registration->member, connection);
}

// The first failing check names the refusal: an unlisted certificate with an expired token gives
// CertificateNotNamed. An empty named list admits any certificate, and a token for peer 3 used to
// register as 5 gives PeerNotInToken.
std::optional<RelayRefusal> TestRelay::judge(const Registration& registration,
                                             const std::optional<Bytes>& certificate) {
    if (!certificate) return RelayRefusal::CertificateNotNamed;
    const Fingerprint presented = Fingerprint::of_certificate(*certificate);
    if (!options_.named.empty() &&
        std::find(options_.named.begin(), options_.named.end(), presented) == options_.named.end())
        return RelayRefusal::CertificateNotNamed;
    auto claims = token::verify(registration.token, options_.secret, presented, now_ms_.load());
    if (!claims) return refusal_for(claims.error());
    if (claims->peer_id != registration.member) return RelayRefusal::PeerNotInToken;
    return std::nullopt;
}

asio::awaitable<void> TestRelay::forward(std::uint64_t session, std::uint64_t peer, net::Connection connection) {
    {
        std::lock_guard lock(lock_);
        // A second registration of the same peer replaces the first.
        members_[peer] = Member{session, connection};
    }
    registrations_.fetch_add(1);
    for (;;) {
        auto datagram = co_await connection.read_datagram();
        if (!datagram) break;
        // Only what this member may send goes on: its own session, itself as sender.
        auto header = wire::decode_frame(*datagram);
        std::optional<net::Connection> to;
        // Session and sender must match the token: from peer 3 in session 26, a frame claiming
        // sender 5 is dropped, as is one for a receiver in another session. The connection is
        // copied so that sending happens outside the lock.
        if (header && header->session_id == session && header->sender == peer) {
            std::lock_guard lock(lock_);
            auto it = members_.find(header->receiver);
            if (it != members_.end() && it->second.session == session) to = it->second.connection;
        }
        if (to && to->send_datagram(*datagram)) {
            forwarded_.fetch_add(1);
        } else {
            // Undecodable frames, unknown receivers and failed sends all land here, so each
            // datagram is counted once, as forwarded or dropped.
            dropped_.fetch_add(1);
        }
    }
    {
        std::lock_guard lock(lock_);
        auto it = members_.find(peer);
        // Erase only this connection's own entry; the peer may have registered again, and the
        // newer entry must stay.
        if (it != members_.end() && it->second.connection == connection) members_.erase(it);
    }
    record_close(co_await connection.closed());
}

void TestRelay::record_close(const net::QuicError& how) {
    std::lock_guard lock(lock_);
    closes_.push_back(how);
}

// Applies to registrations read from now on, until called with nullopt; members already accepted
// stay.
void TestRelay::refuse_with(std::optional<RelayRefusal> refusal) {
    std::lock_guard lock(lock_);
    forced_refusal_ = refusal;
}

void TestRelay::answer_with(std::optional<Bytes> answer) {
    std::lock_guard lock(lock_);
    forced_answer_ = std::move(answer);
}

bool TestRelay::close_member(std::uint64_t peer, std::uint64_t code, std::string_view reason) {
    std::optional<net::Connection> connection;
    {
        std::lock_guard lock(lock_);
        auto it = members_.find(peer);
        if (it == members_.end()) return false;
        connection = it->second.connection;
    }
    // Closed outside the lock. The table entry goes later, when forward sees its read fail.
    connection->close(code, reason);
    return true;
}

// Sends straight to the member, past the checks and counters in forward.
bool TestRelay::inject(std::uint64_t peer, ByteView datagram) {
    std::optional<net::Connection> connection;
    {
        std::lock_guard lock(lock_);
        auto it = members_.find(peer);
        if (it == members_.end()) return false;
        connection = it->second.connection;
    }
    return connection->send_datagram(datagram).has_value();
}

void TestRelay::stop() {
    std::optional<net::Endpoint> endpoint;
    {
        std::lock_guard lock(lock_);
        // Emptying endpoint_ makes a second stop() harmless, such as the destructor's after a test
        // has stopped the relay.
        endpoint = std::exchange(endpoint_, std::nullopt);
        members_.clear();
    }
    if (endpoint) endpoint->close(STOP_CODE, STOP_REASON);
}

// Counters, refusals and closes carry over from before the restart.
bool TestRelay::restart() {
    stop();
    return serve();
}

std::vector<RelayRefusal> TestRelay::refusals() const {
    std::lock_guard lock(lock_);
    return refusals_;
}

bool TestRelay::is_registered(std::uint64_t peer) const {
    std::lock_guard lock(lock_);
    return members_.contains(peer);
}

std::vector<net::QuicError> TestRelay::member_closes() const {
    std::lock_guard lock(lock_);
    return closes_;
}

BlackHole::BlackHole() {
    std::error_code ec;
    // Each step runs only if the one before succeeded, so ec keeps the first error. Nothing reads
    // the socket, so senders get silence.
    socket_.open(asio::ip::udp::v4(), ec);
    if (!ec) socket_.bind(loopback(0), ec);
    if (!ec) address_ = socket_.local_endpoint(ec);
    if (ec) invariant_failed("a loopback UDP socket binds");
}

net::UdpAddress unused_loopback_port() {
    // The port of a socket just closed stays free for the moment the test needs.
    const BlackHole probe;
    return probe.address();
}

// The condition is checked before the deadline, so even a limit of zero tests it once.
bool eventually(const std::function<bool()>& done, Duration limit) {
    const Instant until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace korvitane::relay::testing
