// The QUIC layer between endpoints on loopback: pinned handshakes, datagrams,
// streams, closes and timeouts.
#include "engine/src/net/quic.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/src/net/cert.hpp"
#include "engine/tests/support/within.hpp"

namespace korvitane::net {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// One participant of a test: the credentials it presents, and the fingerprint by which the other
// side recognises it. A test hands the whole identity to one endpoint and just the fingerprint to
// its peer.
struct Identity {
    Credentials credentials;
    Fingerprint fingerprint;
};

// Makes a fresh certificate and key for `name`. A failure to generate them breaks an invariant
// instead of failing one expectation, since no test could go on without them.
Identity make_identity(const std::string& name) {
    auto creds = generate_self_signed({name});
    expect_invariant(creds.has_value(), "a test certificate can be made");
    Identity id{std::move(*creds), {}};
    // The certificate is read back from `id`, not from `creds`, because the credentials were moved
    // out of `creds` on the line before.
    id.fingerprint = Fingerprint::of_certificate(id.credentials.certificate);
    return id;
}

const auto PROVIDER = transport::CryptoProvider::default_provider();
// Both configurations built by the fixture offer this one protocol name, so a handshake between
// them agrees on it. The test for a foreign protocol passes a different name on the client side.
constexpr std::string_view ALPN = "korvitane-net-v2";

// The dialler's check: accepts the server whose certificate has the expected fingerprint. The
// verifier lives inside the returned closure, so the check needs nothing from the caller
// afterwards. The verifier's error is flattened to text, and that text is what later shows up in
// the handshake error and in `refusal()`.
CertificateCheck pin(Fingerprint expected) {
    return [v = path::PinnedServerVerifier(PROVIDER, expected)](const PeerCertificates& pc) -> std::expected<void, std::string> {
        auto r = v.verify_server_cert(pc.end_entity, {}, pc.server_name, {}, std::chrono::system_clock::now());
        if (!r) return std::unexpected(r.error().text());
        return {};
    };
}

// The acceptor's counterpart of `pin`: checks a client against a set of fingerprints instead of a
// single one. The closure shares ownership of the set, so the set lives as long as the check does.
CertificateCheck members(std::shared_ptr<path::FingerprintSet> set) {
    return [v = path::PinnedClientVerifier(PROVIDER, std::move(set))](const PeerCertificates& pc) -> std::expected<void, std::string> {
        auto r = v.verify_client_cert(pc.end_entity, {}, std::chrono::system_clock::now());
        if (!r) return std::unexpected(r.error().text());
        return {};
    };
}

// Port 0 lets the system choose a free port, so endpoints of one test, or of tests run side by
// side, don't collide. The real port has to be asked for after binding, which `address_of` does.
const UdpAddress LOOPBACK(asio::ip::make_address("127.0.0.1"), 0);

// Fixture that owns a runtime with two workers and the endpoints bound on it. Test bodies run on a
// plain thread outside that runtime and wait for its coroutines through `run`, so blocking calls
// and sleeps in a body don't take a worker away.
class QuicNet : public testing::Test {
protected:
    void SetUp() override {
        auto started = Runtime::start("korvitane-quic", 2);
        ASSERT_TRUE(started) << started.error();
        rt = std::move(*started);
        settings.idle_timeout = 5s;
        // Shorter than the 5 s default limit of `run`: a handshake that stalls ends with its own
        // QUIC error, which the failure message can print, before the wait for it gives up.
        settings.handshake_timeout = 3s;
    }
    void TearDown() override {
        // Endpoints are closed while the runtime still works, and their handles are dropped before
        // it is shut down. `endpoints` holds a copy of each handle the helpers gave out, so a test
        // need not close anything itself.
        for (auto& e : endpoints) e.close(0, "test over");
        endpoints.clear();
        rt->shutdown();
    }

    // An endpoint that accepts the clients in `admitted`.
    Endpoint serving(const Identity& me, std::vector<Fingerprint> admitted, TransportSettings t) {
        // The set is filled before the configuration is built from it, and nothing adds to it
        // later: whom this endpoint admits is settled at this point.
        auto set = std::make_shared<path::FingerprintSet>();
        for (auto& f : admitted) set->insert(f);
        auto config = ServerConfig::create(PROVIDER, me.credentials, std::string(ALPN), members(set), t);
        expect_invariant(config.has_value(), "the test server configuration builds");
        auto e = Endpoint::bind(*rt, LOOPBACK, std::move(*config));
        expect_invariant(e.has_value(), "a loopback endpoint binds");
        endpoints.push_back(*e);
        return *e;
    }
    // An endpoint bound without a server configuration. It can dial, and it isn't told whom to
    // admit; an accept on it ends with an error, as the test of dials that cannot start shows.
    Endpoint dialling_only() {
        auto e = Endpoint::bind(*rt, LOOPBACK, std::nullopt);
        expect_invariant(e.has_value(), "a loopback endpoint binds");
        endpoints.push_back(*e);
        return *e;
    }
    // `me` is what the dialler presents and `server` is what it demands in return. Mixing up the
    // two identities gives a handshake that one side refuses.
    ClientConfig dial_config(const Identity& me, Fingerprint server, TransportSettings t) {
        auto c = ClientConfig::create(PROVIDER, me.credentials, std::string(ALPN), pin(server), t);
        expect_invariant(c.has_value(), "the test client configuration builds");
        return *c;
    }
    static UdpAddress address_of(const Endpoint& e) { return *e.local_address(); }

    // Runs a coroutine on the runtime and blocks the calling thread for its result. Two layers of
    // optional are folded into one: `block_on` gives nothing once the runtime is shut down, and
    // `within` gives nothing when the limit passes. Many operations return an expected themselves,
    // so callers test twice: `got` for the wait, `*got` for the operation.
    template <class T>
    std::optional<T> run(asio::awaitable<T> op, Duration limit = 5s) {
        // `block_on` waits for the runtime's workers, so this belongs on the test's thread or a
        // thread the test started, not inside a handler.
        auto r = rt->block_on(within(limit, std::move(op)));
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    // A connected pair: `client` dialled `server`'s endpoint and both are up.
    struct Pair {
        Connection client;
        Connection server;
    };
    // Dials and brings both ends up. The order matters: `connect` returns before the handshake is
    // done, `accept` yields the server's end while it may still be in progress, and waiting for
    // `established` on both comes last. Expects the handshake to succeed, so tests of refused
    // handshakes dial by hand.
    Pair connect(Endpoint& from, const ClientConfig& config, Endpoint& to) {
        auto dialled = from.connect(config, address_of(to), "korvitane");
        expect_invariant(dialled.has_value(), "a loopback dial starts");
        auto accepted = run(to.accept());
        expect_invariant(accepted && accepted->has_value(), "the dial arrives");
        Pair p{*dialled, **accepted};
        auto up_client = run(p.client.established());
        auto up_server = run(p.server.established());
        // Expectations rather than assertions, because a fatal gtest assertion needs a function
        // that returns void. After a failed handshake the pair is still returned and the test goes
        // on with a recorded failure.
        EXPECT_TRUE(up_client && *up_client) << (up_client ? up_client->error().text() : "timed out");
        EXPECT_TRUE(up_server && *up_server) << (up_server ? up_server->error().text() : "timed out");
        return p;
    }

    // Declared before the endpoints, so it is destroyed after them: members go in reverse order.
    std::unique_ptr<Runtime> rt;
    TransportSettings settings;
    std::vector<Endpoint> endpoints;
    // gtest builds a new fixture for each test, so these three certificates are made anew every
    // time and no test depends on the keys of another.
    Identity alice = make_identity("alice.example");
    Identity bob = make_identity("bob.example");
    Identity carol = make_identity("carol.example");
};

// The plain case the other tests build on: each end sees the other's certificate, and a datagram
// travels in both directions.
TEST_F(QuicNet, PinnedHandshakeAndDatagramsBothWays) {
    Endpoint server = serving(bob, {alice.fingerprint}, settings);
    Endpoint client = dialling_only();
    auto pair = connect(client, dial_config(alice, bob.fingerprint, settings), server);
    Connection a = pair.client, b = pair.server;

    EXPECT_EQ(a.peer_certificate(), bob.credentials.certificate);
    EXPECT_EQ(b.peer_certificate(), alice.credentials.certificate);
    // The two ends of one connection have ids of their own, even though they live in the same
    // process and runtime.
    EXPECT_NE(a.stable_id(), b.stable_id());
    EXPECT_GE(a.max_datagram_size(), DATAGRAM_ALWAYS_FITS);

    const Bytes full(DATAGRAM_ALWAYS_FITS, 0xab);
    // Both sends are made before either read, so each datagram may already be waiting in the
    // receiver's queue or still be on its way. `read_datagram` has to serve both cases.
    ASSERT_TRUE(a.send_datagram(full));
    ASSERT_TRUE(b.send_datagram(Bytes{1, 2, 3}));
    auto at_b = run(b.read_datagram());
    auto at_a = run(a.read_datagram());
    ASSERT_TRUE(at_b && *at_b);
    ASSERT_TRUE(at_a && *at_a);
    EXPECT_EQ(**at_b, full);
    EXPECT_EQ(**at_a, (Bytes{1, 2, 3}));
    EXPECT_GT(a.rtt(), Duration::zero());
    EXPECT_TRUE(a.is_established());
    EXPECT_FALSE(a.close_reason());
}

// A datagram that can't fit must be turned away at the call. If it entered the send queue instead,
// it would sit at the head and hold up those behind it.
TEST_F(QuicNet, OverLargeDatagramIsRefusedWithoutBlockingLaterOnes) {
    Endpoint server = serving(bob, {alice.fingerprint}, settings);
    Endpoint client = dialling_only();
    auto pair = connect(client, dial_config(alice, bob.fingerprint, settings), server);
    Connection a = pair.client, b = pair.server;

    // The limit is asked of the live connection rather than assumed, so the test works at the
    // exact boundary: `limit + 1` is refused and `limit` goes through.
    const std::size_t limit = a.max_datagram_size();
    auto refused = a.send_datagram(Bytes(limit + 1, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, QuicError::Kind::DatagramTooLarge);
    // The error reports the size that was asked for, not the size that was allowed.
    EXPECT_EQ(refused.error().size, limit + 1);
    EXPECT_FALSE(a.send_datagram(Bytes(MAX_PACKET_SIZE * 2, 1)));

    // Datagrams of exactly the limit, sent after the refusals, arrive in order with their contents
    // intact, which shows that the refused ones left nothing behind in the queue.
    for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(a.send_datagram(Bytes(limit, i)));
    for (std::uint8_t i = 0; i < 3; ++i) {
        auto got = run(b.read_datagram());
        ASSERT_TRUE(got && *got) << int(i);
        EXPECT_EQ(**got, Bytes(limit, i));
    }
}

TEST_F(QuicNet, ABurstLargerThanTheCongestionWindowAllArrives) {
    Endpoint server = serving(bob, {alice.fingerprint}, settings);
    Endpoint client = dialling_only();
    auto pair = connect(client, dial_config(alice, bob.fingerprint, settings), server);
    constexpr int COUNT = 100;
    // Sending succeeds for the whole burst at once: what the window doesn't let out yet waits in
    // the send queue and follows as acknowledgements come in.
    for (int i = 0; i < COUNT; ++i) ASSERT_TRUE(pair.client.send_datagram(Bytes(DATAGRAM_ALWAYS_FITS, std::uint8_t(i))));
    for (int i = 0; i < COUNT; ++i) {
        auto got = run(pair.server.read_datagram(), 3s);
        ASSERT_TRUE(got && *got) << "datagram " << i;
        // The first byte is the index, and 100 values fit in one byte, so this checks order as
        // well as arrival.
        EXPECT_EQ((**got)[0], std::uint8_t(i));
    }
}

// Small datagrams pack many to a packet: a whole congestion window of them
// released in one flush must still leave every packet complete. Queued from
// the strand, as the direct path's actor does, so that one flush meets them
// all; a warmed-up window lets that flush write dozens of packets.
TEST_F(QuicNet, ABurstOfSmallDatagramsArrivesWhole) {
    constexpr int WARM_UP = 200;
    constexpr int COUNT = 1000;
    // The sizes change how many datagrams share a packet, and with it where a packet fills up.
    // Each size gets its own pair of endpoints, so the window grown in one round doesn't carry
    // over to the next.
    for (const std::size_t size : {60u, 100u, 140u}) {
        SCOPED_TRACE(size);
        Endpoint server = serving(bob, {alice.fingerprint}, settings);
        Endpoint client = dialling_only();
        auto pair = connect(client, dial_config(alice, bob.fingerprint, settings), server);
        for (int i = 0; i < WARM_UP; ++i) ASSERT_TRUE(pair.client.send_datagram(Bytes(DATAGRAM_ALWAYS_FITS, 0xee)));
        // The warm-up is read to the end before the burst starts, so the later reads see burst
        // datagrams and none of the 0xee filler.
        for (int i = 0; i < WARM_UP; ++i) ASSERT_TRUE(run(pair.server.read_datagram(), 3s)) << "warm-up " << i;

        std::promise<int> queued;
        // The handler captures `queued` by reference. That holds because the test waits on the
        // future below before the promise leaves its scope.
        asio::post(client.executor(), [&queued, a = pair.client, size]() mutable {
            int accepted = 0;
            for (int i = 0; i < COUNT; ++i) {
                Bytes datagram(size, 0);
                // The index is split over two bytes, low byte first, since 1000 values don't fit
                // in one. Index 999 is stored as 231 and 3, and read back as 231 | 3 << 8 = 999.
                datagram[0] = std::uint8_t(i);
                datagram[1] = std::uint8_t(i >> 8);
                if (a.send_datagram(std::move(datagram))) ++accepted;
            }
            queued.set_value(accepted);
        });
        ASSERT_EQ(queued.get_future().get(), COUNT);
        // A burst this size overflows loopback's receive buffer (an eighth of
        // it was lost on an idle machine), so what counts is that every
        // datagram that arrives is whole and in order, that most of the burst
        // is not lost, and that the connection lives on.
        int received = 0;
        int last = -1;
        // Ends with the last index or, if the tail of the burst was lost, when a read waits 3 s
        // for nothing.
        while (last < COUNT - 1) {
            auto got = run(pair.server.read_datagram(), 3s);
            if (!got || !*got) break;
            ASSERT_EQ((**got).size(), size);
            const int index = (**got)[0] | ((**got)[1] << 8);
            // Strictly greater: gaps from lost datagrams pass, while a datagram that is repeated
            // or overtaken by a later one fails.
            ASSERT_GT(index, last) << "after " << received << " datagrams";
            last = index;
            ++received;
        }
        EXPECT_GE(received, COUNT / 4);
        EXPECT_FALSE(pair.client.close_reason());
    }
}

// Datagrams of at most the small size leave ahead of larger ones queued
// before them, each kind in its own order; the send buffer bounds the small
// ones on their own, dropping their oldest, counted as lost.
TEST_F(QuicNet, SmallDatagramsLeaveAheadOfLargerOnesQueuedBeforeThem) {
    constexpr int LARGE = 40, SMALL = 5;
    // Both ends are configured with `counted` and so share this one counter; it adds up the losses
    // of client and server.
    auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
    TransportSettings counted = settings;
    counted.lost_datagrams = lost;
    counted.datagram_send_buffer = 65'536;
    Endpoint server = serving(bob, {alice.fingerprint}, counted);
    Endpoint client = dialling_only();
    auto pair = connect(client, dial_config(alice, bob.fingerprint, counted), server);

    std::promise<int> queued;
    // Everything is queued within one handler of the strand, so the large datagrams are still
    // waiting when the small ones join them. Sent one by one from this thread, the first large
    // ones could have left already.
    asio::post(client.executor(), [&queued, a = pair.client]() mutable {
        int accepted = 0;
        // One byte over the small size is the smallest datagram that counts as large, and the next
        // loop uses the largest that counts as small, so the boundary is tested from both sides.
        for (int i = 0; i < LARGE; ++i) accepted += a.send_datagram(Bytes(SMALL_DATAGRAM_SIZE + 1, std::uint8_t(i))).has_value();
        for (int i = 0; i < SMALL; ++i) accepted += a.send_datagram(Bytes(SMALL_DATAGRAM_SIZE, std::uint8_t(100 + i))).has_value();
        queued.set_value(accepted);
    });
    ASSERT_EQ(queued.get_future().get(), LARGE + SMALL);
    // Pairs of size and first byte. The small ones carry tags from 100 up and the large ones from
    // 0, so a mismatch shows which datagram is out of place.
    std::vector<std::pair<std::size_t, int>> arrived;
    for (int i = 0; i < LARGE + SMALL; ++i) {
        auto got = run(pair.server.read_datagram(), 3s);
        ASSERT_TRUE(got && *got) << "datagram " << i;
        arrived.emplace_back((**got).size(), (**got)[0]);
    }
    std::vector<std::pair<std::size_t, int>> expected;
    // The expected order is (small, 100) to (small, 104), then (large, 0) to (large, 39): the five
    // queued last arrive first.
    for (int i = 0; i < SMALL; ++i) expected.emplace_back(SMALL_DATAGRAM_SIZE, 100 + i);
    for (int i = 0; i < LARGE; ++i) expected.emplace_back(SMALL_DATAGRAM_SIZE + 1, i);
    EXPECT_EQ(arrived, expected);

    // More small ones than their bound at once: the newest stay.
    constexpr int OVER = 65'536 / 100 + 50;
    std::promise<void> flooded;
    asio::post(client.executor(), [&flooded, a = pair.client]() mutable {
        for (int i = 0; i < OVER; ++i) {
            Bytes d(100, 0);
            d[0] = std::uint8_t(i);
            // The index needs a second byte here as well, because it runs to 704.
            d[1] = std::uint8_t(i >> 8);
            (void)a.send_datagram(std::move(d));
        }
        flooded.set_value();
    });
    flooded.get_future().get();
    // At most 655 of the 705 fit in the buffer together, so at least 50 must have been dropped and
    // counted by the time the handler is done.
    EXPECT_GE(lost->load(), 50u);
    std::optional<int> first;
    int received = 0;
    // The counter is read again in each round, so a loss that is noticed late still shortens the
    // wait. Without it the loop would wait for datagrams that can't come.
    while (received + int(lost->load()) < OVER) {
        auto got = run(pair.server.read_datagram(), 2s);
        if (!got || !*got) break;
        if (!first) first = (**got)[0] | ((**got)[1] << 8);
        ++received;
    }
    ASSERT_TRUE(first);
    // The oldest are the ones dropped, so indexes 0 to 49 are gone and the first to arrive is 50
    // or later. Dropping the newest instead would let index 0 through.
    EXPECT_GE(*first, 50);
    // Each datagram is either received or counted as lost, and none is both.
    EXPECT_EQ(received + int(lost->load()), OVER);
}

// On the strand, sends under a deferred flush stay queued until it ends and
// leave in its end, before the handler returns; anywhere else it holds
// nothing back.
TEST_F(QuicNet, ADeferredFlushSendsAtItsEndOnTheStrandAndIsInertElsewhere) {
    Endpoint server = serving(bob, {alice.fingerprint}, settings);
    Endpoint client = dialling_only();
    auto pair = connect(client, dial_config(alice, bob.fingerprint, settings), server);
    constexpr std::uint8_t COUNT = 3;

    std::promise<std::pair<std::size_t, std::size_t>> queued;  // while deferred, after its end
    asio::post(client.executor(), [&queued, a = pair.client]() mutable {
        std::size_t held = 0;
        {
            // The inner block sets where the deferral ends: its destructor runs at the closing
            // brace. The queue is therefore measured once inside the block and once after it, both
            // within the same handler.
            DeferredFlush deferred;
            for (std::uint8_t i = 0; i < COUNT; ++i) (void)a.send_datagram(Bytes(100, i));
            held = a.queued_datagram_bytes();
        }
        queued.set_value({held, a.queued_datagram_bytes()});
    });
    const auto [held, after] = queued.get_future().get();
    // Three datagrams of 100 bytes are held, 300 in all; the queue is empty again before the
    // handler returns.
    EXPECT_EQ(held, COUNT * 100u);
    EXPECT_EQ(after, 0u);
    for (std::uint8_t i = 0; i < COUNT; ++i) {
        auto got = run(pair.server.read_datagram(), 3s);
        ASSERT_TRUE(got && *got) << "datagram " << int(i);
        EXPECT_EQ((**got)[0], i);
    }

    // This one lives to the end of the test, so it is still in force during the send and the read
    // below. If it had any effect on this thread, the read would time out.
    DeferredFlush off_the_strand;
    ASSERT_TRUE(pair.client.send_datagram(Bytes(100, 7)));
    auto got = run(pair.server.read_datagram(), 3s);
    ASSERT_TRUE(got && *got) << "a deferral off the strand held the datagram back";
    EXPECT_EQ((**got)[0], 7);
}

// Waits until `holds` or the patience is out; answers whether it held.
template <class F>
bool eventually(F holds) {
    // The patience is generous because it is spent only on failure. The condition is checked
    // before the clock, so it is tried at least once, and it runs on the calling thread, which
    // lets callers put an attempt with side effects in it.
    const auto until = Clock::now() + 30s;
    while (!holds()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A plain thread may do the endpoint strand's work itself while no handler of
// the strand runs: what it sends leaves before the call returns. While a
// handler runs, or from a worker, it is refused and the work does not run.
TEST_F(QuicNet, TryRunHereDoesTheStrandsWorkOnlyWhileNoHandlerOfItRuns) {
    Endpoint server = serving(bob, {alice.fingerprint}, settings);
    Endpoint client = dialling_only();
    auto pair = connect(client, dial_config(alice, bob.fingerprint, settings), server);

    // Plain variables are enough here: the work runs on this thread inside the call, so nothing
    // else writes them.
    std::size_t held = 0;
    bool sent = false;
    // A timer's handler may hold the strand right now: a refused call runs
    // nothing, so asking again is safe.
    ASSERT_TRUE(eventually([&] {
        return client.try_run_here([&] {
            sent = pair.client.send_datagram(Bytes(100, 1)).has_value();
            // Read while the work is still running. The datagram is queued at this point, and the
            // flush comes after the work but before `try_run_here` returns.
            held = pair.client.queued_datagram_bytes();
        });
    }));
    EXPECT_TRUE(sent);
    EXPECT_EQ(held, 100u) << "the datagram left before the work ended";
    EXPECT_EQ(pair.client.queued_datagram_bytes(), 0u) << "the datagram waited for a worker";
    auto got = run(pair.server.read_datagram(), 3s);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((**got)[0], 1);

    // A handler of the strand holds it: the call is refused until it ends.
    std::promise<void> entered, release;
    // A shared future can be copied into the handler, which a plain future can't.
    std::shared_future<void> released = release.get_future().share();
    asio::post(client.executor(), [&entered, released] {
        entered.set_value();
        released.wait();
    });
    // Waits until the handler is actually running. Without this the call below could come before
    // the handler and be granted.
    entered.get_future().wait();
    bool ran = false;
    EXPECT_FALSE(client.try_run_here([&] { ran = true; }));
    EXPECT_FALSE(ran);
    release.set_value();
    // After the release the handler still needs a moment to return, so the first attempts may be
    // refused.
    EXPECT_TRUE(eventually([&] { return client.try_run_here([&] { ran = true; }); }));
    EXPECT_TRUE(ran);

    // A worker goes through the strand, never around it.
    std::promise<bool> from_worker;
    // Posted to the runtime's context and not to the endpoint's strand, so the refusal comes from
    // running on a worker, not from a handler that holds the strand. Waiting on the future keeps
    // the captured references valid.
    asio::post(rt->context(), [&] { from_worker.set_value(client.try_run_here([] {})); });
    EXPECT_FALSE(from_worker.get_future().get());
}

// Packets a plain thread reads leave their answers owed (no timer set, so no
// worker woken, before their datagrams are handed on); settling sends what is
// due and leaves nothing owed, and the datagrams read are delivered.
TEST_F(QuicNet, ReadsOnAPlainThreadOweTheirAnswersUntilSettled) {
    Endpoint server = serving(bob, {alice.fingerprint}, settings);
    Endpoint client = dialling_only();
    auto pair = connect(client, dial_config(alice, bob.fingerprint, settings), server);
    // The baseline: once the handshake is over nothing is owed, so a debt seen later comes from
    // the read this thread makes.
    EXPECT_FALSE(server.owes_answers());

    // The server's workers read as well: try until this thread is first, and
    // reads one datagram alone (a read of more is a transfer's, answered at once).
    std::size_t read = 0;
    int sent = 0;
    // Each round sends one datagram and tries to read it here. `sent` also counts the successful
    // round, since the increment runs before the condition is checked, so it equals the number of
    // datagrams to expect at the end.
    for (; sent < 200 && read != 1; ++sent) {
        ASSERT_TRUE(client.try_run_here([&] { ASSERT_TRUE(pair.client.send_datagram(Bytes(50, 7))); }));
        // Cleared each round because a refused `try_run_here` doesn't run its work and would leave
        // the number of an earlier round standing.
        read = 0;
        (void)server.try_run_here([&] { read = server.receive_waiting(); });
        // Zero means that the datagram had not arrived yet, that a worker took it, or that the
        // strand was busy. The pause lets things settle before the next attempt.
        if (read == 0) std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(read, 1u) << "the workers read every datagram first";
    EXPECT_TRUE(server.owes_answers());
    server.settle_answers();
    // Here, or right after a worker's handler that runs now.
    EXPECT_TRUE(eventually([&] { return !server.owes_answers(); }));
    server.settle_answers();  // nothing owed: nothing to do
    // Whichever thread read a datagram from the socket, it ends up in the same queue, so all that
    // were sent can be read here.
    for (int i = 0; i < sent; ++i) {
        auto got = run(pair.server.read_datagram(), 3s);
        ASSERT_TRUE(got && *got) << i;
        EXPECT_EQ(**got, Bytes(50, 7));
    }
}

// A transfer's packets are answered at once: their acknowledgements clock
// the sender. Eight datagrams written in one go share a packet.
TEST_F(QuicNet, ReadsThatBroughtSeveralDatagramsOweNothing) {
    Endpoint server = serving(bob, {alice.fingerprint}, settings);
    Endpoint client = dialling_only();
    auto pair = connect(client, dial_config(alice, bob.fingerprint, settings), server);
    constexpr int TOGETHER = 8;
    std::size_t read = 0;
    int sent = 0;
    // Unlike the test before, any read that brought something ends the loop.
    for (int tries = 0; tries < 200 && read == 0; ++tries) {
        ASSERT_TRUE(client.try_run_here([&] {
            // All eight are sent inside one piece of work, so they leave in the single flush at
            // its end.
            for (int i = 0; i < TOGETHER; ++i) ASSERT_TRUE(pair.client.send_datagram(Bytes(50, 9)));
        }));
        // Counted in every round, also those in which the workers did the reading, because these
        // datagrams have to be read at the end too.
        sent += TOGETHER;
        (void)server.try_run_here([&] { read = server.receive_waiting(); });
        if (read == 0) std::this_thread::sleep_for(2ms);
    }
    ASSERT_GT(read, 0u) << "the workers read every datagram first";
    EXPECT_FALSE(server.owes_answers());
    for (int i = 0; i < sent; ++i) {
        auto got = run(pair.server.read_datagram(), 3s);
        ASSERT_TRUE(got && *got) << i;
        EXPECT_EQ(**got, Bytes(50, 9));
    }
}

// A sink first takes what arrived before it, in order, then each arrival,
// until it declines; later datagrams queue for read_datagram again. A second
// sink ends with the connection, carrying how it ended.
TEST_F(QuicNet, ADatagramSinkTakesQueuedThenArrivingDatagramsUntilItDeclines) {
    Endpoint server = serving(bob, {alice.fingerprint}, settings);
    Endpoint client = dialling_only();
    auto pair = connect(client, dial_config(alice, bob.fingerprint, settings), server);
    // Datagrams 0 to 2 are sent before the sink exists and 3 to 6 after it. The sink takes 0 to 4,
    // which leaves 5 and 6 for `read_datagram`.
    constexpr std::uint8_t BEFORE = 3, TAKEN = 5, TOTAL = 7;
    for (std::uint8_t i = 0; i < BEFORE; ++i) ASSERT_TRUE(pair.client.send_datagram(Bytes(10, i)));
    std::this_thread::sleep_for(100ms);  // they wait in the server's queue

    std::mutex mutex;
    std::vector<std::uint8_t> taken;
    std::optional<std::expected<void, QuicError>> declined;
    // Waiting for the sink to finish blocks its thread, so it gets one of its own while this
    // thread goes on sending.
    std::thread sinking([&] {
        declined = run(pair.server.deliver_datagrams([&](Bytes d) {
            std::lock_guard lock(mutex);
            taken.push_back(d.at(0));
            // The datagram that makes the sink decline has already been taken: at the fifth, the
            // size is 5 and the answer is false. Number 4 is therefore in `taken` and isn't queued
            // again.
            return taken.size() < TAKEN;
        }));
    });
    std::this_thread::sleep_for(50ms);
    for (std::uint8_t i = BEFORE; i < TOTAL; ++i) ASSERT_TRUE(pair.client.send_datagram(Bytes(10, i)));
    sinking.join();
    ASSERT_TRUE(declined);
    // Declining is a normal end and gives a success value; an error is kept for the end of the
    // connection, as with the second sink below.
    EXPECT_TRUE(*declined);
    // Read without the lock, which is fine after the join: the sinking thread has its result and
    // the sink is no longer called.
    EXPECT_EQ(taken, (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
    for (std::uint8_t i = TAKEN; i < TOTAL; ++i) {
        auto got = run(pair.server.read_datagram());
        ASSERT_TRUE(got && *got) << "datagram " << int(i);
        EXPECT_EQ((**got)[0], i);
    }

    std::thread closing([&] {
        std::this_thread::sleep_for(50ms);
        pair.client.close(7, "done");
    });
    // This sink accepts whatever comes, so only the end of the connection, or the time limit,
    // finishes the wait.
    auto ended = run(pair.server.deliver_datagrams([](Bytes) { return true; }));
    closing.join();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().kind, QuicError::Kind::ApplicationClosed);
    EXPECT_EQ(ended->error().code, 7u);
}

// Either side can refuse the other. The one that refuses keeps its verifier's text as a TLS error,
// and the other one learns of it through the close it receives.
TEST_F(QuicNet, RefusedCertificatesEndTheHandshakeWithTheVerifiersText) {
    struct Case {
        std::string name;
        Fingerprint client_pins;                 // what the dialler expects of the server
        std::vector<Fingerprint> server_admits;  // whom the server lets in
        std::string text;                        // the refusing verifier's text
        bool client_refuses;
    };
    // In the first case the server is Bob but the client expects Carol. In the second the client
    // rightly expects Bob, but the server admits Carol while Alice dials.
    const std::vector<Case> cases = {
        {"wrong server certificate", carol.fingerprint, {alice.fingerprint},
         "peer certificate does not match the session contract", true},
        {"unknown client certificate", bob.fingerprint, {carol.fingerprint},
         "client certificate is not a member of this session", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint server = serving(bob, c.server_admits, settings);
        Endpoint client = dialling_only();
        auto dialled = client.connect(dial_config(alice, c.client_pins, settings), address_of(server), "korvitane");
        ASSERT_TRUE(dialled);
        // Accepting succeeds although the handshake is going to fail: the certificates are judged
        // later, and the verdict comes out of `established`.
        auto accepted = run(server.accept());
        ASSERT_TRUE(accepted && *accepted);
        auto at_client = run(dialled->established());
        auto at_server = run((*accepted)->established());
        ASSERT_TRUE(at_client && at_server);
        ASSERT_FALSE(*at_client);
        ASSERT_FALSE(*at_server);
        const QuicError& refuser = c.client_refuses ? at_client->error() : at_server->error();
        const QuicError& refused = c.client_refuses ? at_server->error() : at_client->error();
        EXPECT_EQ(refuser.kind, QuicError::Kind::Tls);
        EXPECT_EQ(refuser.text(), "the TLS handshake failed: " + c.text);
        // `refusal()` gives the verifier's text bare, without the prefix that the error's text
        // puts in front of it.
        EXPECT_EQ((c.client_refuses ? *dialled : **accepted).refusal(), c.text);
        // The other side hears the alert with the text as its reason.
        EXPECT_EQ(refused.kind, QuicError::Kind::TransportClosed);
        // TLS alert 42 is bad_certificate.
        EXPECT_THAT(refused.text(), HasSubstr("TLS alert 42"));
        EXPECT_THAT(refused.text(), HasSubstr(c.text));
        EXPECT_FALSE(dialled->is_established());
    }
}

TEST_F(QuicNet, AnotherApplicationProtocolIsRefused) {
    Endpoint server = serving(bob, {alice.fingerprint}, settings);
    Endpoint client = dialling_only();
    // Everything but the protocol name is right here: Alice is admitted and Bob is pinned. The
    // refusal can thus only come from the name.
    auto relay_speaker =
        ClientConfig::create(PROVIDER, alice.credentials, "korvitane-relay-v2", pin(bob.fingerprint), settings);
    ASSERT_TRUE(relay_speaker);
    auto dialled = client.connect(*relay_speaker, address_of(server), "korvitane-relay");
    ASSERT_TRUE(dialled);
    auto up = run(dialled->established());
    ASSERT_TRUE(up);
    ASSERT_FALSE(*up);
    EXPECT_EQ(up->error().kind, QuicError::Kind::TransportClosed);
    // TLS alert 120 is no_application_protocol, which a server sends when it shares no protocol
    // with the client. The client sees it as a close by the peer.
    EXPECT_THAT(up->error().text(), HasSubstr("TLS alert 120"));
    EXPECT_FALSE(ClientConfig::create(PROVIDER, alice.credentials, "", pin(bob.fingerprint), settings));
}

TEST_F(QuicNet, UnusableCredentialsAreAConfigurationError) {
    const std::vector<std::pair<std::string, Credentials>> cases = {
        {"key that is no PKCS#8", Credentials(alice.credentials.certificate, Bytes{0x30, 0x03, 0x02, 0x01, 0x00})},
        {"key of another certificate", Credentials(alice.credentials.certificate, bob.credentials.private_key)},
        {"no certificate", Credentials(Bytes{}, alice.credentials.private_key)},
    };
    // The same credentials go to both kinds of configuration. A mistake in them has to surface
    // when the configuration is built, before an endpoint is bound or a peer is dialled.
    for (const auto& [name, creds] : cases) {
        auto server = ServerConfig::create(PROVIDER, creds, std::string(ALPN), members(std::make_shared<path::FingerprintSet>()), settings);
        auto client = ClientConfig::create(PROVIDER, creds, std::string(ALPN), pin(bob.fingerprint), settings);
        ASSERT_FALSE(server) << name;
        ASSERT_FALSE(client) << name;
        EXPECT_EQ(server.error().kind, QuicError::Kind::Config) << name;
        EXPECT_THAT(server.error().text(), HasSubstr("cannot be used")) << name;
    }
}

TEST_F(QuicNet, CloseCodeAndReasonReachThePeer) {
    struct Case {
        bool client_closes;
        std::uint64_t code;
        std::string reason;
    };
    for (const auto& c : {Case{true, 1, "unknown certificate"}, Case{false, 0, "session ended"},
                          Case{true, 7, ""}}) {
        SCOPED_TRACE(c.reason);
        Endpoint server = serving(bob, {alice.fingerprint}, settings);
        Endpoint client = dialling_only();
        auto pair = connect(client, dial_config(alice, bob.fingerprint, settings), server);
    Connection a = pair.client, b = pair.server;
        // References let the checks below be written once for both directions; the closer must see
        // its own close as local and the peer must see it as the application's.
        Connection& closer = c.client_closes ? a : b;
        Connection& peer = c.client_closes ? b : a;
        closer.close(c.code, c.reason);
        // Closing from plain code has sent the close when it returns.
        ASSERT_TRUE(closer.close_reason());
        EXPECT_EQ(closer.close_reason()->kind, QuicError::Kind::LocallyClosed);
        auto heard = run(peer.closed());
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->kind, QuicError::Kind::ApplicationClosed);
        EXPECT_EQ(heard->code, c.code);
        EXPECT_EQ(heard->detail, c.reason);
        // A read after the close has to answer with an error straight away. The outer check tells
        // that apart from a read that just waited until its limit.
        auto after = run(peer.read_datagram());
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after);
        EXPECT_FALSE(closer.send_datagram(Bytes{1}));
        closer.close(9, "again");  // a later close changes nothing
        EXPECT_EQ(closer.close_reason()->code, c.code);
    }
}

TEST_F(QuicNet, IdleTimeoutClosesAndKeepAliveKeepsOpen) {
    TransportSettings idle = settings;
    idle.idle_timeout = 500ms;
    TransportSettings kept = idle;
    // Five keep-alives fit in one idle timeout of 500 ms, so a few late ones don't end the
    // connection.
    kept.keep_alive = 100ms;

    Endpoint server = serving(bob, {alice.fingerprint}, idle);
    Endpoint client = dialling_only();
    auto quiet = connect(client, dial_config(alice, bob.fingerprint, idle), server);
    Endpoint server2 = serving(bob, {alice.fingerprint}, kept);
    // Both connections share the client's endpoint, so timing out the quiet one must leave the
    // other alone.
    auto alive = connect(client, dial_config(alice, bob.fingerprint, kept), server2);

    auto ended = run(quiet.client.closed(), 3s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, QuicError::Kind::TimedOut);
    EXPECT_EQ(ended->text(), "timed out");
    auto ended_server = run(quiet.server.closed(), 3s);
    ASSERT_TRUE(ended_server);
    EXPECT_EQ(ended_server->kind, QuicError::Kind::TimedOut);

    // Several idle timeouts later the kept connection still carries datagrams.
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(alive.client.close_reason());
    ASSERT_TRUE(alive.client.send_datagram(Bytes{9}));
    auto got = run(alive.server.read_datagram());
    ASSERT_TRUE(got && *got);
}

TEST_F(QuicNet, HandshakeTimesOutAgainstASilentPeer) {
    // A bound socket that nobody reads: the packets are taken in and never answered. With no
    // socket on the port, the system could report the port as unreachable, which is a different
    // failure from silence.
    asio::ip::udp::socket silent(rt->context(), LOOPBACK);
    TransportSettings quick = settings;
    quick.handshake_timeout = 300ms;
    Endpoint client = dialling_only();
    auto dialled = client.connect(dial_config(alice, bob.fingerprint, quick), silent.local_endpoint(), "korvitane");
    ASSERT_TRUE(dialled);
    auto up = run(dialled->established(), 3s);
    ASSERT_TRUE(up);
    ASSERT_FALSE(*up);
    EXPECT_EQ(up->error().kind, QuicError::Kind::TimedOut);
}

// Takes its arguments by value, so the coroutine's frame owns them however it is awaited. Outcomes
// come back as text, "ok" or the step that failed, because gtest's fatal assertions use a plain
// `return`, which a coroutine doesn't allow.
asio::awaitable<std::string> write_message(Stream s, Bytes head, Bytes body) {
    auto w1 = co_await s.write_all(head);
    if (!w1) co_return "write: " + w1.error().text();
    auto w2 = co_await s.write_all(body);
    if (!w2) co_return "write: " + w2.error().text();
    auto f = s.finish();
    if (!f) co_return "finish: " + f.error().text();
    co_return std::string("ok");
}

// Reads what `write_message` wrote: the head by its exact length, then the rest up to the end of
// the stream. The accepted stream is handed out through `accepted`, which must outlive the
// coroutine, so that the caller can answer on it.
asio::awaitable<std::string> read_message(Connection b, Bytes head, Bytes body, std::optional<Stream>& accepted) {
    auto in = co_await b.accept_bi();
    if (!in) co_return "accept: " + in.error().text();
    accepted = *in;
    auto got_head = co_await in->read_exact(head.size());
    if (!got_head || *got_head != head) co_return std::string("head");
    // The limit is exactly the body's length, so a message that just reaches the limit has to
    // pass.
    auto got_body = co_await in->read_to_end(body.size());
    if (!got_body) co_return "body: " + got_body.error().text();
    if (*got_body != body) co_return std::string("body differs");
    co_return std::string("ok");
}

// Note for these coroutines: g++ 12 mishandles braced lists and capturing
// lambdas written inside a co_await expression, so such values are named first.
asio::awaitable<std::string> stream_exchange(Connection a, Connection b, Bytes big) {
    using namespace asio::experimental::awaitable_operators;
    // The checks run in sequence on two streams: a large message with an answer that is too long,
    // then a stream that carries no data at all.
    auto s = co_await a.open_bi();
    if (!s) co_return "open: " + s.error().text();
    const Bytes head_bytes = {'K', 'R', 1, 1};
    std::optional<Stream> in;
    // Writer and reader run together: the message is larger than the window.
    auto [written, read] = co_await (write_message(*s, head_bytes, big) && read_message(b, head_bytes, big, in));
    if (written != "ok") co_return written;
    if (read != "ok") co_return read;
    const Bytes answer_bytes(136, 'x');
    // The answer goes back on the stream that brought the message, in its other direction, which
    // is still open after the writer finished its own.
    auto w3 = co_await in->write_all(answer_bytes);
    if (!w3) co_return "answer: " + w3.error().text();
    (void)in->finish();
    // 136 bytes where at most 135 are taken: a read failure, not a decode.
    auto answer = co_await s->read_to_end(135);
    if (answer || answer.error().kind != QuicError::Kind::StreamTooLong) co_return std::string("limit not enforced");
    auto again = co_await a.open_bi();
    if (!again) co_return std::string("second open");
    (void)again->finish();
    // A stream that was opened and finished without a byte still reaches the acceptor.
    auto second = co_await b.accept_bi();
    if (!second) co_return std::string("second accept");
    // An empty stream read to its end is a success with no bytes. Asking it for an exact count is
    // an error, because the end comes before the first byte.
    auto empty = co_await second->read_to_end(135);
    if (!empty || !empty->empty()) co_return std::string("empty stream");
    auto short_read = co_await second->read_exact(1);
    if (short_read || short_read.error().kind != QuicError::Kind::StreamFinishedEarly) co_return std::string("early end");
    co_return std::string("ok");
}

// Two ways for a reader to be cut off: the peer resets the stream, or it closes the whole
// connection. In both, the error must carry what the peer gave as its cause.
asio::awaitable<std::string> reset_and_close(Connection a, Connection b) {
    auto s = co_await a.open_bi();
    if (!s) co_return std::string("open");
    const Bytes some = {1, 2};
    (void)co_await s->write_all(some);
    s->reset(5);
    // The stream was reset after two bytes were written, and it is still handed to the acceptor;
    // the reset shows up when the stream is read.
    auto in = co_await b.accept_bi();
    if (!in) co_return std::string("accept");
    auto r = co_await in->read_to_end(100);
    if (r || r.error().kind != QuicError::Kind::StreamReset || r.error().code != 5) co_return std::string("reset not seen");
    // Nothing is written on this stream and `b` doesn't accept it. The read on it can only end
    // through the close that follows.
    auto waiting = co_await a.open_bi();
    if (!waiting) co_return std::string("open 2");
    b.close(0, "registration refused");
    auto read = co_await waiting->read_to_end(100);
    if (read || read.error().kind != QuicError::Kind::ApplicationClosed) co_return std::string("close not seen");
    if (read.error().detail != "registration refused") co_return std::string("reason lost");
    co_return std::string("ok");
}

// Valid Initials of clients that never finish, each opening a handshake:
// past a few the server answers with Retry (which a replayed Initial cannot
// follow) and past the bound with nothing, so the handshakes in progress stay
// bounded, while a real client, which follows the Retry, still gets in.
TEST_F(QuicNet, HandshakesInProgressStayBoundedUnderAFloodOfValidInitials) {
    constexpr int FLOOD = 300;
    TransportSettings bounded = settings;
    // The first four handshakes open without further ado, Retry comes in above that, and eight is
    // the ceiling.
    bounded.retry_above = 4;
    bounded.max_handshakes = 8;
    Endpoint server = serving(bob, {alice.fingerprint}, bounded);

    // A stranger collects real Initials, one per dial, and replays them.
    asio::io_context io;
    // This context is never run. The two sockets on it are used with direct calls from this thread
    // alone.
    asio::ip::udp::socket listener(io, LOOPBACK);
    Endpoint stranger_dials = dialling_only();
    const ClientConfig stranger_config = dial_config(carol, bob.fingerprint, settings);
    std::vector<Connection> dials;
    std::vector<Bytes> initials;
    // Without this the receive below would block once the socket is empty, and the deadline would
    // not be looked at.
    listener.non_blocking(true);
    for (int i = 0; i < FLOOD; ++i) {
        auto dialled = stranger_dials.connect(stranger_config, listener.local_endpoint(), "korvitane");
        ASSERT_TRUE(dialled.has_value());
        dials.push_back(*dialled);
    }
    const Instant until = Clock::now() + 5s;
    while (initials.size() < std::size_t(FLOOD) && Clock::now() < until) {
        Bytes datagram(2048);
        UdpAddress from;
        asio::error_code ec;
        const std::size_t n = listener.receive_from(asio::buffer(datagram), from, 0, ec);
        if (ec) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        datagram.resize(n);
        // Keeps client Initials. QUIC has them padded to at least 1200 bytes, and the upper four
        // bits of the first byte, 1100, mean a long header of type Initial in version 1. The lower
        // four bits are protected and may hold anything, so they are masked out.
        if (n >= 1200 && (datagram[0] & 0xf0) == 0xc0) initials.push_back(std::move(datagram));
    }
    // Some of the flood may overflow the socket's buffer, so half of it, 150, is enough to go on.
    // That also keeps the subtraction of 8 further down from going below zero.
    ASSERT_GE(initials.size(), std::size_t(FLOOD / 2));
    // The replay comes from one socket that doesn't read the answers, so a Retry sent to it leads
    // nowhere.
    asio::ip::udp::socket stranger(io, LOOPBACK);
    for (const Bytes& initial : initials) {
        stranger.send_to(asio::buffer(initial), address_of(server));
        // A short pause between sends gives the server time to read, so that the flood reaches it
        // instead of being lost in its receive buffer.
        std::this_thread::sleep_for(100us);
    }
    // All but the few that may open a handshake must be answered with a Retry: with 300 Initials
    // collected, at least 292.
    EXPECT_TRUE(eventually([&] { return server.refusals().retries_sent >= initials.size() - bounded.max_handshakes; }))
        << server.refusals().retries_sent << " retries of " << initials.size();
    EXPECT_LE(server.connection_count(), bounded.max_handshakes);

    // A member gets in while the stranger's handshakes are still open: it
    // follows the Retry, and it is up only once the server has judged it.
    Endpoint member = dialling_only();
    auto dialled = member.connect(dial_config(alice, bob.fingerprint, settings), address_of(server), "korvitane");
    ASSERT_TRUE(dialled.has_value());
    auto up = run(dialled->established());
    ASSERT_TRUE(up && *up) << (up ? up->error().text() : "timed out");
    EXPECT_EQ(server.refusals().refused_handshakes, 0u);
    // The stranger's open handshakes end with the handshake timeout.
    EXPECT_TRUE(eventually([&] { return server.refusals().failed_handshakes >= bounded.retry_above; }));
}

TEST_F(QuicNet, StreamExchange) {
    Endpoint server = serving(bob, {alice.fingerprint}, settings);
    Endpoint client = dialling_only();
    auto pair = connect(client, dial_config(alice, bob.fingerprint, settings), server);
    Connection a = pair.client, b = pair.server;

    // A message larger than the stream window has to flow with credit.
    Bytes big(600 * 1024);
    // The bytes repeat with a period of 256, because 7 and 256 have no common factor, and they
    // take every value once per period. Index 37 gives 259, stored as 3. A chunk that is lost, or
    // moved by something other than a multiple of 256, thus changes the body.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    // Twice the usual limit, since 600 KiB need many rounds of credit.
    auto outcome = run(stream_exchange(a, b, big), 10s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "ok");
}

TEST_F(QuicNet, StreamResetAndConnectionCloseReachTheReader) {
    Endpoint server = serving(bob, {alice.fingerprint}, settings);
    Endpoint client = dialling_only();
    auto pair = connect(client, dial_config(alice, bob.fingerprint, settings), server);
    Connection a = pair.client, b = pair.server;
    auto outcome = run(reset_and_close(a, b));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "ok");
}

TEST_F(QuicNet, EndpointCloseEndsAcceptAndClosesEveryConnection) {
    Endpoint server = serving(bob, {alice.fingerprint, carol.fingerprint}, settings);
    Endpoint client = dialling_only();
    auto first = connect(client, dial_config(alice, bob.fingerprint, settings), server);
    auto second = connect(client, dial_config(carol, bob.fingerprint, settings), server);
    EXPECT_EQ(server.connection_count(), 2u);

    // The coroutine reaches `server` through the lambda's captures, so the lambda object must live
    // until the coroutine ends. It is therefore a named local, and the thread that runs it is
    // joined before the test ends.
    auto pending = [&]() -> asio::awaitable<std::optional<QuicError>> {
        auto next = co_await server.accept();
        if (next) co_return std::nullopt;
        co_return next.error();
    };
    std::optional<QuicError> accept_result;
    std::thread waiter([&] {
        // `r` covers a runtime that is shut down and `*r` the time limit. If either is empty,
        // `accept_result` stays empty and the assertion after the join fails.
        if (auto r = rt->block_on(within(5s, pending())); r && *r) accept_result = **r;
    });
    // Gives the accept time to be waiting, so that the close has to wake it and not just be found
    // by a later call.
    std::this_thread::sleep_for(50ms);
    server.close(0, "session ended");
    waiter.join();
    ASSERT_TRUE(accept_result);
    EXPECT_EQ(accept_result->kind, QuicError::Kind::EndpointClosed);
    EXPECT_TRUE(server.is_closed());
    for (auto* pair : {&first, &second}) {
        auto heard = run(pair->client.closed());
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->kind, QuicError::Kind::ApplicationClosed);
        EXPECT_EQ(heard->detail, "session ended");
    }
    // A closed endpoint refuses to dial as well as to accept, and it says so at the call.
    auto dial_after = server.connect(dial_config(bob, alice.fingerprint, settings), address_of(client), "korvitane");
    ASSERT_FALSE(dial_after);
    EXPECT_EQ(dial_after.error().kind, QuicError::Kind::EndpointClosed);
}

TEST_F(QuicNet, MeshOfThreeOnSharedEndpoints) {
    // Alice's endpoint accepts Bob and Carol and dials Carol's as well.
    Endpoint at_alice = serving(alice, {bob.fingerprint, carol.fingerprint}, settings);
    Endpoint at_bob = serving(bob, {}, settings);
    Endpoint at_carol = serving(carol, {alice.fingerprint}, settings);
    auto bob_alice = connect(at_bob, dial_config(bob, alice.fingerprint, settings), at_alice);
    auto carol_alice = connect(at_carol, dial_config(carol, alice.fingerprint, settings), at_alice);
    auto alice_carol = connect(at_alice, dial_config(alice, carol.fingerprint, settings), at_carol);
    // Alice's endpoint counts both roles: two connections accepted and one dialled. Carol's has
    // one of each.
    EXPECT_EQ(at_alice.connection_count(), 3u);
    EXPECT_EQ(at_carol.connection_count(), 2u);

    struct Leg {
        Connection* from;
        Connection* to;
        std::uint8_t tag;
    };
    // Each connection is listed in both directions with a tag of its own. Alice and Carol share
    // two connections between the same two addresses, so tags 3 to 6 arrive at the right place
    // only if packets are matched to connections by more than their address.
    const std::vector<Leg> legs = {
        {&bob_alice.client, &bob_alice.server, 1},     {&bob_alice.server, &bob_alice.client, 2},
        {&carol_alice.client, &carol_alice.server, 3}, {&carol_alice.server, &carol_alice.client, 4},
        {&alice_carol.client, &alice_carol.server, 5}, {&alice_carol.server, &alice_carol.client, 6},
    };
    // All six are sent before the first is read, so a datagram delivered to the wrong connection
    // would be found there by one of the reads.
    for (const auto& leg : legs) ASSERT_TRUE(leg.from->send_datagram(Bytes(100, leg.tag)));
    for (const auto& leg : legs) {
        auto got = run(leg.to->read_datagram());
        ASSERT_TRUE(got && *got) << int(leg.tag);
        EXPECT_EQ(**got, Bytes(100, leg.tag));
    }
    EXPECT_EQ(bob_alice.server.peer_certificate(), bob.credentials.certificate);
    EXPECT_EQ(carol_alice.server.peer_certificate(), carol.credentials.certificate);
}

// Accepts a stream and reads it to its end; returning "ok" means that the marker has arrived.
asio::awaitable<std::string> wait_for_marker(Connection b) {
    auto in = co_await b.accept_bi();
    if (!in) co_return "accept: " + in.error().text();
    auto marker = co_await in->read_to_end(16);
    if (!marker) co_return "marker: " + marker.error().text();
    co_return std::string("ok");
}

TEST_F(QuicNet, ReceiveBufferKeepsTheNewestDatagrams) {
    TransportSettings small = settings;
    // Room for three of the ten datagrams of 100 bytes. The server alone gets this small buffer,
    // since it does the receiving.
    small.datagram_receive_buffer = 3 * 100;
    Endpoint server = serving(bob, {alice.fingerprint}, small);
    Endpoint client = dialling_only();
    auto pair = connect(client, dial_config(alice, bob.fingerprint, settings), server);
    for (std::uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(pair.client.send_datagram(Bytes(100, i)));
    // A stream message written after them arrives after them: by then all ten
    // have been through the receive buffer.
    auto send_marker = [](Connection a) -> asio::awaitable<std::string> {
        auto s = co_await a.open_bi();
        if (!s) co_return "open: " + s.error().text();
        const Bytes done = {'d', 'o', 'n', 'e'};
        auto w = co_await s->write_all(done);
        if (!w) co_return "write: " + w.error().text();
        (void)s->finish();
        co_return std::string("ok");
    };
    // `run` gives an optional, so a timeout compares unequal to "ok" and fails here too.
    ASSERT_EQ(run(send_marker(pair.client)), "ok");
    ASSERT_EQ(run(wait_for_marker(pair.server)), "ok");
    std::vector<std::uint8_t> seen;
    // Stops at tag 9, the newest, so a passing run doesn't wait for a read that has nothing left.
    // The tags left should be 7, 8 and 9.
    for (int i = 0; i < 10 && (seen.empty() || seen.back() != 9); ++i) {
        auto got = run(pair.server.read_datagram(), 1s);
        if (!got || !*got) break;
        seen.push_back((**got)[0]);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 9);
    EXPECT_EQ(seen.size(), 3u);
}

// These mistakes are visible from the address alone, so `connect` returns them itself instead of
// starting a handshake that would time out.
TEST_F(QuicNet, DialsThatCannotStart) {
    Endpoint client = dialling_only();
    const auto config = dial_config(alice, bob.fingerprint, settings);
    struct Case {
        std::string name;
        UdpAddress remote;
        QuicError::Kind kind;
    };
    const std::vector<Case> cases = {
        {"port 0", UdpAddress(asio::ip::make_address("127.0.0.1"), 0), QuicError::Kind::InvalidRemote},
        {"unspecified", UdpAddress(asio::ip::make_address("0.0.0.0"), 4433), QuicError::Kind::InvalidRemote},
        {"other family", UdpAddress(asio::ip::make_address("::1"), 4433), QuicError::Kind::InvalidRemote},
    };
    for (const auto& c : cases) {
        auto r = client.connect(config, c.remote, "korvitane");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
    // An endpoint without a server configuration accepts nothing.
    auto accepted = run(client.accept());
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(*accepted);

    // Binds the address that `client` still holds. The system's error code is kept in `io`, so
    // callers can tell a taken port from other failures.
    auto taken = Endpoint::bind(*rt, address_of(client), std::nullopt);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, QuicError::Kind::Io);
    EXPECT_EQ(taken.error().io, asio::error::address_in_use);
}

TEST_F(QuicNet, UnknownVersionGetsVersionNegotiation) {
    Endpoint server = serving(bob, {}, settings);
    asio::ip::udp::socket probe(rt->context(), LOOPBACK);
    // A long header with an unknown version, padded as a first flight must be.
    Bytes packet(1200, 0);
    packet[0] = 0xc0;
    const std::uint8_t version[] = {0x1a, 0x2a, 0x3a, 0x4a};
    std::copy(std::begin(version), std::end(version), packet.begin() + 1);
    packet[5] = 8;  // destination id
    for (int i = 0; i < 8; ++i) packet[6 + i] = static_cast<std::uint8_t>(i + 1);
    packet[14] = 4;  // source id
    for (int i = 0; i < 4; ++i) packet[15 + i] = static_cast<std::uint8_t>(0xf0 + i);
    probe.send_to(asio::buffer(packet), address_of(server));

    // Limits the blocking receive below to two seconds, so a server that stays silent fails the
    // test instead of hanging it.
    timeval limit{2, 0};
    ASSERT_EQ(setsockopt(probe.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    Bytes answer(1500);
    const ssize_t n = ::recv(probe.native_handle(), answer.data(), answer.size(), 0);
    // Bytes 0 to 6 are looked at below, so the answer must be at least that long.
    ASSERT_GT(n, 7);
    EXPECT_TRUE(answer[0] & 0x80);
    // Joined by OR, the four version bytes give 0 only if every one of them is 0, which marks the
    // packet as a version negotiation.
    EXPECT_EQ(answer[1] | answer[2] | answer[3] | answer[4], 0);  // version 0
    EXPECT_EQ(answer[5], 4);  // our source id comes back as the destination
    EXPECT_EQ(answer[6], 0xf0);
}

TEST(QuicRuntime, NamedWorkersAndShutdown) {
    auto rt = Runtime::start("korvitane-relay-client", 2);
    ASSERT_TRUE(rt);
    EXPECT_EQ((*rt)->name(), "korvitane-relay-client");
    // The lambda has no captures, so it doesn't matter that the lambda object is a temporary. It
    // runs on a worker and so reads that worker's name, not the name of this thread.
    auto name = (*rt)->block_on([]() -> asio::awaitable<std::string> {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        co_return std::string(buf);
    }());
    ASSERT_TRUE(name);
    // Linux allows 15 characters in a thread's name. The full name has 22 and wouldn't fit;
    // without the prefix it has 12.
    EXPECT_EQ(*name, "relay-client");  // the OS name drops the prefix
    EXPECT_FALSE((*rt)->in_worker());

    // A task that never ends does not hold the shutdown past its limit.
    (*rt)->spawn([]() -> asio::awaitable<void> {
        asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
        co_await forever.async_wait(asio::use_awaitable);
    }());
    // The time covers two shutdowns in a row: the second one finds the work done and must return
    // without harm.
    const auto before = Clock::now();
    (*rt)->shutdown();
    (*rt)->shutdown();
    EXPECT_LT(Clock::now() - before, 1s);
    EXPECT_TRUE((*rt)->is_shut_down());
    // After the shutdown no worker is left to run the coroutine, so `block_on` has to return empty
    // instead of waiting for it.
    EXPECT_FALSE((*rt)->block_on([]() -> asio::awaitable<int> { co_return 1; }()));
}

// The process's CPU time so far, user and system.
Duration process_cpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto to_duration = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return std::chrono::duration_cast<Duration>(to_duration(usage.ru_utime) + to_duration(usage.ru_stime));
}

TEST(QuicRuntime, SpinningWorkersRunWhatIsPostedSleepWhenIdleAndStopOnShutdown) {
    auto rt = Runtime::start("korvitane-quic", 2, 200us);
    ASSERT_TRUE(rt);

    // Work posted from outside, one item after the other, and timers all run.
    std::atomic<int> ran{0};
    // The handlers count through a reference to `ran`, and they run on two workers, hence the
    // atomic.
    for (int i = 0; i < 200; ++i) asio::post((*rt)->context(), [&] { ++ran; });
    // Shows that timers fire alongside posted work. Its 20 ms also give the 200 handlers time to
    // finish before they are counted.
    auto waited = (*rt)->block_on([]() -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return 7;
    }());
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, 7);
    EXPECT_EQ(ran.load(), 200);

    // Once the work is done the workers sleep: a worker that kept spinning
    // would take about a core each over the quiet spell.
    std::this_thread::sleep_for(20ms);
    // Measured over 300 ms of quiet: a single worker that went on spinning would add about 300 ms,
    // three times what is allowed.
    const Duration before = process_cpu();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(process_cpu() - before, 100ms);

    // A handler that re-posts itself keeps the workers polling; the shutdown
    // still ends them at once.
    auto again = std::make_shared<std::function<void()>>();
    asio::io_context& io = (*rt)->context();
    *again = [&io, again] { asio::post(io, [again] { (*again)(); }); };
    asio::post(io, *again);
    // Lets the loop get going, so that the shutdown meets workers that always have a next handler
    // ready.
    std::this_thread::sleep_for(20ms);
    const auto shutdown_at = Clock::now();
    (*rt)->shutdown();
    EXPECT_LT(Clock::now() - shutdown_at, 1s);
    EXPECT_TRUE((*rt)->is_shut_down());
    *again = nullptr;
}

}  // namespace
}  // namespace korvitane::net
