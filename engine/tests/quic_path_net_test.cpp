#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "engine/src/net/cert.hpp"
#include "engine/src/path/quic.hpp"
#include "engine/tests/support/go_between.hpp"
#include "engine/tests/support/threads.hpp"

namespace korvitane {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so several members can be bound at once. The real port
// has to be read back from `local_addr()` after the start.
const net::UdpAddress kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// Polls `done` every 5 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, Duration limit = 5s) {
    // The predicate runs repeatedly on the calling thread and is not called again once it has
    // returned true, so it may take something from a queue as its test.
    const Instant until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return done();
}

// An absent text counts as not containing the part, which lets callers poll `last_error()` before
// any error has been recorded.
bool contains(const std::optional<std::string>& text, std::string_view part) {
    return text && text->find(part) != std::string::npos;
}

// One session member: the credentials it presents and the path that runs with them. It is an
// aggregate, so tests that need a failing or shared start can build it with a null path and start
// the path themselves.
struct Member {
    std::uint64_t id;
    net::Credentials identity;
    std::unique_ptr<QuicPath> path;

    Fingerprint fingerprint() const { return Fingerprint::of_certificate(identity.certificate); }
    // Needs a started path, since the address handed to the other side is the port that was really
    // bound.
    QuicPeer as_peer() const { return {path->local_addr(), id, fingerprint()}; }
};

// Makes a separate certificate on each call. The pinning tests depend on two calls giving
// different fingerprints, even though the name inside is the same.
net::Credentials new_identity() {
    auto made = net::generate_self_signed({"member.test"});
    expect_invariant(made.has_value(), "a test identity can be made");
    return std::move(*made);
}

// Reads only the id and the identity, so it also works for a member whose path is still null. The
// idle timeout and keep-alive are parameters because the liveness test shortens them; a keep-alive
// of 0s is how it asks for none.
QuicPathConfig config_for(const Member& m, Duration idle = 15s, Duration keep_alive = 3s) {
    QuicPathConfig config;
    config.certificate = m.identity.certificate;
    config.private_key = m.identity.private_key;
    config.idle_timeout = idle;
    config.keep_alive = keep_alive;
    config.bind = kLoopback;
    config.local_peer_id = m.id;
    return config;
}

Member started(std::uint64_t id, Duration idle = 15s, Duration keep_alive = 3s) {
    // The path starts out null because its configuration is built from the identity stored here.
    Member m{id, new_identity(), nullptr};
    auto path = QuicPath::start(config_for(m, idle, keep_alive));
    expect_invariant(path.has_value(), "a loopback path starts");
    m.path = std::move(*path);
    return m;
}

// Both sides asked to connect; the lower id dials.
void pair_up(Member& a, Member& b) {
    // Both paths must be bound already, as each side is given the other's address. The connection
    // is not awaited here, so callers poll `connected` before they send.
    a.path->connect_peer(b.as_peer());
    b.path->connect_peer(a.as_peer());
}

// The same, with `a` dialling through a go-between in front of `b`.
void pair_up_through(Member& a, Member& b, const test::GoBetween& between) {
    a.path->connect_peer({between.front(), b.id, b.fingerprint()});
    b.path->connect_peer(a.as_peer());
}

// Asks both sides, because each path keeps its own view and one may see the connection before the
// other does.
bool connected(Member& a, Member& b) { return a.path->is_peer_connected(b.id) && b.path->is_peer_connected(a.id); }

std::optional<std::pair<std::uint64_t, Bytes>> next_frame(QuicPath& path, Duration limit = 3s) {
    std::optional<std::pair<std::uint64_t, Bytes>> got;
    // The assignment inside the predicate keeps the frame that ended the polling, so exactly one
    // frame is taken from the queue. On a timeout the result stays empty.
    eventually([&] { return (got = path.recv()).has_value(); }, limit);
    return got;
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    // The sum wraps at 256: with seed 1 the bytes run 1, 8, 15, and index 37 gives 1 + 259 = 260,
    // stored as 4. Shifted, cut or mixed-up frames therefore compare unequal.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

TEST(QuicPathStart, ReportsTheChosenPortAndRefusesABusyOne) {
    Member a = started(1);
    const net::UdpAddress at = a.path->local_addr();
    EXPECT_EQ(at.address().to_string(), "127.0.0.1");
    EXPECT_NE(at.port(), 0);

    Member b{2, new_identity(), nullptr};
    QuicPathConfig busy = config_for(b);
    // Member `a` lives until the end of the test and keeps holding this port, so the second bind
    // has to fail.
    busy.bind = at;
    auto refused = QuicPath::start(busy);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, QuicSetupError::Kind::Bind);
    EXPECT_TRUE(refused.error().text().starts_with(fmt::format("cannot bind 127.0.0.1:{}: ", at.port())))
        << refused.error().text();

    // The shared start has to report the busy port as the same kind of error as the plain start.
    auto shared_refused = QuicPath::start_shared(busy);
    ASSERT_FALSE(shared_refused.has_value());
    EXPECT_EQ(shared_refused.error().kind, QuicSetupError::Kind::Bind);
}

TEST(QuicPathStart, RunsOnTwoWorkersNamedQuicUntilALoopTakesItOver) {
    auto names = test::thread_names();
    const auto before = std::count(names.begin(), names.end(), "quic");
    auto quic_threads = [] {
        auto now = test::thread_names();
        return std::count(now.begin(), now.end(), "quic");
    };
    Member a = started(1);
    // Each worker names itself as it starts.
    EXPECT_TRUE(eventually([&] { return quic_threads() - before == 2; }, 2s)) << quic_threads() - before;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(quic_threads() - before, 2);
    // The loop's waits run the path from then on, on the loop's thread.
    a.path->set_wakeup(std::make_shared<Wakeup>());
    EXPECT_EQ(quic_threads(), before) << "the workers outlived the hand-over";
    a.path->close();
    names = test::thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "quic"), before) << "close stops the workers";
}

TEST(QuicPathStart, UnusableCredentialsAreATlsSetupError) {
    Member a{1, new_identity(), nullptr};
    QuicPathConfig broken = config_for(a);
    // Only the key is spoiled while the certificate stays good; the second half of the test does
    // the reverse. Either one alone must be enough to fail the set-up.
    broken.private_key = Bytes{0x30, 0x03, 0x02, 0x01, 0x00};
    auto refused = QuicPath::start(broken);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, QuicSetupError::Kind::Tls);
    EXPECT_TRUE(refused.error().text().starts_with("TLS configuration failed: ")) << refused.error().text();

    QuicPathConfig empty = config_for(a);
    empty.certificate.clear();
    auto shared = QuicPath::start_shared(empty);
    ASSERT_FALSE(shared.has_value());
    EXPECT_EQ(shared.error().kind, QuicSetupError::Kind::Tls);
}

TEST(QuicPathFrames, PassBothWaysUpToTheDatagramBudget) {
    Member a = started(1), b = started(2);
    pair_up(a, b);
    ASSERT_TRUE(eventually([&] { return connected(a, b); })) << a.path->last_error().value_or("");

    // The last size is exactly the budget and must pass; 1001 below is the first size that must
    // not. The two directions use different seeds, so a frame echoed back to its sender would not
    // match.
    for (std::size_t size : {1u, 100u, 999u, 1000u}) {
        ASSERT_TRUE(a.path->send(b.id, pattern(size, 1)).has_value()) << size;
        auto at_b = next_frame(*b.path);
        ASSERT_TRUE(at_b.has_value()) << size;
        EXPECT_EQ(at_b->first, a.id);
        EXPECT_EQ(at_b->second, pattern(size, 1));

        ASSERT_TRUE(b.path->send(a.id, pattern(size, 2)).has_value()) << size;
        auto at_a = next_frame(*a.path);
        ASSERT_TRUE(at_a.has_value()) << size;
        EXPECT_EQ(at_a->first, b.id);
        EXPECT_EQ(at_a->second, pattern(size, 2));
    }

    // An oversized frame is `Failed`, while a peer without a connection is `NotReady`. The flood
    // test further down tells its refusals apart by these kinds, so the difference has to hold.
    auto too_big = a.path->send(b.id, pattern(1001, 3));
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().kind, PathError::Kind::Failed);
    EXPECT_EQ(too_big.error().text(), "path failed: frame of 1001 bytes exceeds the 1000 byte datagram budget");

    auto stranger = a.path->send(77, pattern(10, 4));
    ASSERT_FALSE(stranger.has_value());
    EXPECT_EQ(stranger.error().kind, PathError::Kind::NotReady);
    EXPECT_EQ(stranger.error().text(), "path is not ready: no QUIC connection to peer 77 yet");

    EXPECT_FALSE(b.path->recv().has_value()) << "a refused frame never travels";
    // A refusal is already reported by the return value of `send`, so it must not show up in the
    // undelivered count as well.
    EXPECT_EQ(a.path->take_undelivered(), 0u);
    EXPECT_TRUE(a.path->can_send(b.id));
    EXPECT_FALSE(a.path->can_send(77));
    EXPECT_TRUE(a.path->connection_generation(b.id).has_value());
    EXPECT_FALSE(a.path->connection_generation(77).has_value());
    EXPECT_EQ(a.path->connected_peers(), std::vector<std::uint64_t>{b.id});
    auto rtt = a.path->rtt_ms();
    ASSERT_TRUE(rtt.has_value());
    EXPECT_GT(*rtt, 0.0);
    EXPECT_TRUE(a.path->carries_probes());
}

TEST(QuicPathFrames, AnArrivingFrameWakesTheRoundThreadOnceItCanBeTaken) {
    Member a = started(1), b = started(2);
    pair_up(a, b);
    ASSERT_TRUE(eventually([&] { return connected(a, b); })) << a.path->last_error().value_or("");
    auto wake = std::make_shared<Wakeup>();
    b.path->set_wakeup(wake);
    for (std::uint8_t n = 0; n < 3; ++n) {
        ASSERT_TRUE(a.path->send(b.id, pattern(100, n)).has_value());
        // A wait may also end early with nothing to report (a packet that
        // carries no frame, a worker slower than the stay); the first that
        // reports something finds the frame there.
        const Instant until = Clock::now() + 30s;
        bool woken = false;
        while (!woken && Clock::now() < until) woken = wake->wait_for(saturating_since(until, Clock::now()));
        ASSERT_TRUE(woken) << int(n);
        auto got = b.path->recv();
        ASSERT_TRUE(got.has_value()) << int(n);
        EXPECT_EQ(got->second, pattern(100, n));
    }
}

// The engine's rounds: a round's first frame leaves from the sending thread
// itself when the workers are idle, the rest through the workers. Either way
// frames arrive whole and in the order they were sent, and none is lost.
TEST(QuicPathFrames, FramesSentInRoundsArriveInOrderWhicheverThreadSendsThem) {
    Member a = started(1), b = started(2);
    pair_up(a, b);
    ASSERT_TRUE(eventually([&] { return connected(a, b); })) << a.path->last_error().value_or("");
    constexpr int ROUNDS = 200;
    std::vector<std::uint16_t> sent;
    std::vector<std::uint16_t> received;
    // Frame n: a pattern whose first two bytes carry n.
    auto numbered = [](std::uint16_t n) {
        Bytes frame = pattern(300, static_cast<std::uint8_t>(n));
        frame[0] = static_cast<std::uint8_t>(n);
        frame[1] = static_cast<std::uint8_t>(n >> 8);
        return frame;
    };
    auto take = [&] {
        while (auto got = b.path->recv()) {
            ASSERT_EQ(got->second.size(), 300u);
            const std::uint16_t n = static_cast<std::uint16_t>(got->second[0] | got->second[1] << 8);
            ASSERT_EQ(got->second, numbered(n));
            received.push_back(n);
        }
    };
    for (int round = 0; round < ROUNDS; ++round) {
        // One to four frames a round, and now and then a pause that lets the workers go idle.
        for (int i = 0; i <= round % 4; ++i) {
            const auto n = static_cast<std::uint16_t>(sent.size());
            if (a.path->send(b.id, numbered(n))) sent.push_back(n);
        }
        a.path->tick(Clock::now());
        if (round % 7 == 0) std::this_thread::sleep_for(2ms);
        take();
    }
    ASSERT_FALSE(sent.empty());
    ASSERT_TRUE(eventually([&] {
        take();
        return received.size() + a.path->take_undelivered() >= sent.size();
    }));
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end())) << "frames overtook one another";
    EXPECT_EQ(std::adjacent_find(received.begin(), received.end()), received.end()) << "a frame arrived twice";
    EXPECT_EQ(received.size(), sent.size()) << "frames were lost on loopback";
}

// Two paths each run by its own loop's waits alone: exchanges with pauses
// between them all complete, nothing is reported undelivered on either side,
// and the connection holds (the acknowledgements still go out).
TEST(QuicPathFrames, FramesCarriedByTheLoopsThreadsAloneAreAnsweredAndAcknowledged) {
    Member a = started(1), b = started(2);
    pair_up(a, b);
    ASSERT_TRUE(eventually([&] { return connected(a, b); })) << a.path->last_error().value_or("");
    auto wake_a = std::make_shared<Wakeup>();
    auto wake_b = std::make_shared<Wakeup>();
    a.path->set_wakeup(wake_a);
    b.path->set_wakeup(wake_b);
    auto take = [](QuicPath& path, Wakeup& wake) -> std::optional<Bytes> {
        const Instant until = Clock::now() + 30s;
        while (Clock::now() < until) {
            if (auto got = path.recv()) return got->second;
            (void)wake.wait_for(100ms);
        }
        return std::nullopt;
    };
    for (std::uint8_t n = 0; n < 40; ++n) {
        ASSERT_TRUE(a.path->send(b.id, pattern(200, n)).has_value()) << int(n);
        a.path->tick(Clock::now());
        auto request = take(*b.path, *wake_b);
        ASSERT_TRUE(request.has_value()) << int(n);
        EXPECT_EQ(*request, pattern(200, n));
        ASSERT_TRUE(b.path->send(a.id, pattern(300, n)).has_value()) << int(n);
        b.path->tick(Clock::now());
        auto reply = take(*a.path, *wake_a);
        ASSERT_TRUE(reply.has_value()) << int(n);
        EXPECT_EQ(*reply, pattern(300, n));
        std::this_thread::sleep_for(n % 2 ? 3ms : 30ms);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.path->take_undelivered(), 0u);
    EXPECT_EQ(b.path->take_undelivered(), 0u);
    EXPECT_TRUE(connected(a, b));
}

// Each member's loop on its own thread, a game's exchange between them: a
// request, its reply at once, the next request a tick later. The reply
// carries the request's acknowledgement, so the replying member sends one
// packet per exchange, not an acknowledgement of its own as well.
TEST(QuicPathFrames, OnTheMembersLoopsAReplyCarriesTheAcknowledgementOfItsRequest) {
    Member a = started(1), b = started(2);
    test::GoBetween between(b.path->local_addr());
    pair_up_through(a, b, between);
    ASSERT_TRUE(eventually([&] { return connected(a, b); })) << a.path->last_error().value_or("");
    constexpr int EXCHANGES = 60;
    std::atomic<bool> stop{false};
    std::atomic<int> replied{0};
    std::thread replier([&] {
        auto wake = std::make_shared<Wakeup>();
        b.path->set_wakeup(wake);
        while (!stop.load()) {
            (void)wake->wait_for(20ms);
            while (auto got = b.path->recv()) {
                if (b.path->send(a.id, pattern(120, got->second.front())).has_value()) ++replied;
                b.path->tick(Clock::now());
            }
        }
    });
    auto wake = std::make_shared<Wakeup>();
    a.path->set_wakeup(wake);
    auto run_for = [&](Duration span, const std::function<bool()>& done) {
        const Instant until = Clock::now() + span;
        while (!done() && Clock::now() < until) (void)wake->wait_for(saturating_since(until, Clock::now()));
    };
    // What the connection's set-up left in flight settles first.
    run_for(300ms, [] { return false; });
    const std::uint64_t answers_before = between.answers_forwarded();
    int answered = 0;
    for (int n = 0; n < EXCHANGES; ++n) {
        ASSERT_TRUE(a.path->send(b.id, pattern(120, static_cast<std::uint8_t>(n))).has_value()) << n;
        a.path->tick(Clock::now());
        std::optional<std::pair<std::uint64_t, Bytes>> reply;
        run_for(3s, [&] { return (reply = a.path->recv()).has_value(); });
        ASSERT_TRUE(reply.has_value()) << n;
        EXPECT_EQ(reply->second, pattern(120, static_cast<std::uint8_t>(n))) << n;
        ++answered;
        run_for(16ms, [] { return false; });
    }
    const std::uint64_t answers = between.answers_forwarded() - answers_before;
    stop.store(true);
    replier.join();
    EXPECT_EQ(replied.load(), EXCHANGES);
    EXPECT_EQ(answered, EXCHANGES);
    // A few packets of their own (a probe, a keep-alive) on a slow machine.
    EXPECT_LE(answers, static_cast<std::uint64_t>(EXCHANGES + EXCHANGES / 5))
        << "the replies went without their requests' acknowledgements";
    EXPECT_EQ(a.path->take_undelivered(), 0u);
    EXPECT_EQ(b.path->take_undelivered(), 0u);
}

// A path its loop runs has no worker: its close still reaches the peer at
// once, sent from the closing thread, not when the idle timeout runs out.
TEST(QuicPathFrames, APathRunByItsLoopTellsThePeerItsSessionEnded) {
    Member a = started(1), b = started(2);
    pair_up(a, b);
    ASSERT_TRUE(eventually([&] { return connected(a, b); })) << a.path->last_error().value_or("");
    auto wake = std::make_shared<Wakeup>();
    a.path->set_wakeup(wake);
    ASSERT_TRUE(b.path->send(a.id, pattern(64, 1)).has_value());
    std::optional<std::pair<std::uint64_t, Bytes>> got;
    const Instant until = Clock::now() + 5s;
    while (!got && Clock::now() < until) {
        (void)wake->wait_for(100ms);
        got = a.path->recv();
    }
    ASSERT_TRUE(got.has_value()) << "the loop's waits carried no frame";
    EXPECT_EQ(got->second, pattern(64, 1));

    a.path->close();
    EXPECT_TRUE(eventually([&] { return !b.path->is_peer_connected(a.id); }));
    EXPECT_TRUE(contains(b.path->last_error(), "session ended")) << b.path->last_error().value_or("");
}

TEST(QuicPathFrames, ThreeMembersMeshWithOneSocketEach) {
    Member m1 = started(1), m2 = started(2), m3 = started(3);
    // Member 2 accepts from 1 and dials 3 on its one endpoint; 3 accepts both.
    pair_up(m1, m2);
    pair_up(m1, m3);
    pair_up(m2, m3);
    ASSERT_TRUE(eventually([&] { return connected(m1, m2) && connected(m1, m3) && connected(m2, m3); }));

    // Walks the six ordered pairs, so each connection is used in both directions.
    Member* members[] = {&m1, &m2, &m3};
    for (Member* from : members)
        for (Member* to : members) {
            if (from == to) continue;
            // The seed is different for each pair, for example 12 for 1 to 2 and 32 for 3 to 2, so
            // a frame delivered to the wrong member is noticed.
            const Bytes frame = pattern(600, static_cast<std::uint8_t>(from->id * 10 + to->id));
            ASSERT_TRUE(from->path->send(to->id, frame).has_value());
            auto got = next_frame(*to->path);
            ASSERT_TRUE(got.has_value()) << from->id << " -> " << to->id;
            EXPECT_EQ(got->first, from->id);
            EXPECT_EQ(got->second, frame);
        }
}

TEST(QuicPathDialling, OnlyTheLowerIdDials) {
    Member low = started(3), high = started(5);
    // The higher id is asked to dial and does not; the lower only admits.
    high.path->connect_peer(low.as_peer());
    // The admission means a dial from the higher id would be accepted, so the missing connection
    // shows that no such dial was made.
    low.path->admit_peer(high.as_peer());
    // That something does not happen cannot be polled for, so the test allows a fixed time in
    // which a wrong dial would have connected.
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(low.path->is_peer_connected(high.id));
    EXPECT_FALSE(high.path->is_peer_connected(low.id));

    // Once the lower id dials, the higher one accepts it.
    low.path->connect_peer(high.as_peer());
    EXPECT_TRUE(eventually([&] { return connected(low, high); }));
}

TEST(QuicPathPinning, AWrongServerCertificateIsRefusedAndNoFramePasses) {
    Member a = started(1), b = started(2);
    // `b` would accept `a`, which leaves the wrong fingerprint as the only reason for the dial to
    // fail.
    b.path->admit_peer(a.as_peer());
    QuicPeer misnamed = b.as_peer();
    // The address and id still point at `b`; only the expected certificate is one that `b` does
    // not hold.
    misnamed.fingerprint = Fingerprint::of_certificate(new_identity().certificate);
    a.path->connect_peer(misnamed);

    // The dial runs in the background, so its failure appears in `last_error()` some time after
    // `connect_peer` has returned.
    ASSERT_TRUE(eventually([&] { return contains(a.path->last_error(), "connecting to peer 2 failed: "); }))
        << a.path->last_error().value_or("");
    EXPECT_TRUE(contains(a.path->last_error(), "peer certificate does not match the session contract"))
        << *a.path->last_error();
    EXPECT_FALSE(a.path->can_send(b.id));
    EXPECT_FALSE(b.path->is_peer_connected(a.id));
    EXPECT_EQ(a.path->send(b.id, pattern(10, 1)).error().kind, PathError::Kind::NotReady);
    EXPECT_FALSE(b.path->recv().has_value());
}

TEST(QuicPathPinning, AnUnknownClientCertificateIsRefusedAndNoFramePasses) {
    Member a = started(1), b = started(2);
    a.path->connect_peer(b.as_peer());  // b never admits a

    // Here the refusing side is the server. Each side records the refusal in its own words and at
    // its own time, hence one poll on `b` and another on `a` below.
    ASSERT_TRUE(eventually([&] { return contains(b.path->last_error(), "inbound connection failed: "); }))
        << b.path->last_error().value_or("");
    EXPECT_TRUE(contains(b.path->last_error(), "client certificate is not a member of this session"))
        << *b.path->last_error();
    ASSERT_TRUE(eventually([&] { return contains(a.path->last_error(), "connecting to peer 2 failed: "); }));
    EXPECT_FALSE(a.path->is_peer_connected(b.id));
    EXPECT_FALSE(b.path->is_peer_connected(a.id));
    EXPECT_FALSE(b.path->recv().has_value());
}

TEST(QuicPathPinning, ALaterAdmissionOfTheSameCertificateNamesTheNewMember) {
    Member a = started(1), b = started(2);
    QuicPeer as_nine = a.as_peer();
    as_nine.peer_id = 9;
    // The id of an incoming connection comes from the certificate it presents. This first
    // admission maps the certificate to 9 and the next one maps it to 1, so the connection must be
    // registered under 1 and not under 9.
    b.path->admit_peer(as_nine);
    b.path->admit_peer(a.as_peer());  // the same certificate, now member 1
    a.path->connect_peer(b.as_peer());
    ASSERT_TRUE(eventually([&] { return b.path->is_peer_connected(1); }));
    EXPECT_FALSE(b.path->is_peer_connected(9));
}

// A member driven straight through the QUIC layer, so a test can hold several
// connections of one member and see how the path closes them.
struct RawMember {
    std::uint64_t id;
    net::Credentials identity = new_identity();
    // Declared before the endpoint because the endpoint is bound on this runtime. Members are
    // destroyed in reverse order, so the endpoint also goes first.
    std::unique_ptr<net::Runtime> runtime = std::move(net::Runtime::start("korvitane-test", 1).value());
    net::Endpoint endpoint = net::Endpoint::bind(*runtime, kLoopback, std::nullopt).value();

    QuicPeer as_peer() const {
        return {endpoint.local_address().value(), id, Fingerprint::of_certificate(identity.certificate)};
    }

    // Opens one more connection on each call, which a path does not offer. The callback accepts
    // whatever certificate the server shows, because these tests look at how the path treats the
    // client. The returned connection may still be in its handshake; use `wait_established` before
    // relying on it.
    net::Connection dial(const QuicPeer& server) {
        auto provider = transport::CryptoProvider::default_provider();
        auto config = net::ClientConfig::create(
            provider, identity, "korvitane-net-v2", [](const net::PeerCertificates&) -> std::expected<void, std::string> {
                return {};
            },
            net::TransportSettings{});
        auto connection = endpoint.connect(config.value(), server.address, "korvitane");
        return connection.value();
    }

    // Blocks the test thread until the connection has ended and yields the reason, which is how a
    // test sees the code and text the path closed it with. There is no time limit of its own.
    std::optional<net::QuicError> wait_closed(net::Connection& connection) {
        return runtime->block_on(connection.closed());
    }
    bool wait_established(net::Connection& connection) {
        auto up = runtime->block_on(connection.established());
        // Two layers have to succeed: the outer value says the wait produced a result, the inner
        // one says the handshake itself worked.
        return up && up->has_value();
    }
};

TEST(QuicPathReplacement, ANewerConnectionReplacesTheOlderAndCloseEndsTheSession) {
    Member p = started(1);
    RawMember raw{9};
    p.path->admit_peer(raw.as_peer());

    net::Connection first = raw.dial(p.as_peer());
    ASSERT_TRUE(raw.wait_established(first));
    ASSERT_TRUE(eventually([&] { return p.path->is_peer_connected(9); }));
    // Peer 9 stays connected through the replacement, so only the generation can show that a
    // different connection has taken over.
    const std::uint64_t first_generation = p.path->connection_generation(9).value();

    net::Connection second = raw.dial(p.as_peer());
    ASSERT_TRUE(raw.wait_established(second));
    ASSERT_TRUE(eventually([&] { return p.path->connection_generation(9) != first_generation; }));
    EXPECT_GT(p.path->connection_generation(9).value(), first_generation);

    // The older connection is ended by the path itself, and the peer must be able to read why from
    // the code and the reason.
    auto replaced = raw.wait_closed(first);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->kind, net::QuicError::Kind::ApplicationClosed) << replaced->text();
    EXPECT_EQ(replaced->code, 0u);
    EXPECT_EQ(replaced->detail, "replaced by a newer connection");

    // The end of the first connection left the second one registered.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(p.path->is_peer_connected(9));
    ASSERT_TRUE(second.send_datagram(pattern(1000, 5)).has_value());
    auto got = next_frame(*p.path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 9u);
    EXPECT_EQ(got->second, pattern(1000, 5));

    p.path->close();
    auto ended = raw.wait_closed(second);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->kind, net::QuicError::Kind::ApplicationClosed) << ended->text();
    EXPECT_EQ(ended->code, 0u);
    EXPECT_EQ(ended->detail, "session ended");

    // A second `close()` has nothing left to stop and must return almost at once, not wait or
    // fail.
    const Instant again = Clock::now();
    p.path->close();
    EXPECT_LT(Clock::now() - again, 50ms);

    // Closed for good: nothing more leaves, and admission starts no dial.
    auto after = p.path->send(9, pattern(10, 6));
    ASSERT_FALSE(after.has_value());
    // Both outcomes are allowed, since the entry of peer 9 may outlast the close. If it is still
    // there, the send reaches a stopped driver; if not, the peer simply has no connection.
    if (p.path->is_peer_connected(9))
        EXPECT_EQ(after.error().text(), "path failed: QUIC driver stopped");
    else
        EXPECT_EQ(after.error().kind, PathError::Kind::NotReady);
    EXPECT_EQ(p.path->send(42, pattern(10, 6)).error().kind, PathError::Kind::NotReady);
    // Nothing is asserted afterwards: the call only has to return normally on a closed path.
    p.path->connect_peer(QuicPeer{raw.as_peer().address, 42, raw.as_peer().fingerprint});
}

// Frames sent while the member's peer closes: whatever the path accepted and
// could not hand over is reported once, and the last error names the member.
// The window between the close and the registry's removal is short, so each
// attempt dials afresh and sends until the path refuses.
TEST(QuicPathLoss, FramesSentAsThePeerClosesAreCountedOnceAndNamed) {
    Member p = started(1);
    RawMember raw{9};
    p.path->admit_peer(raw.as_peer());
    const auto names_the_drop = [&] {
        const std::string error = p.path->last_error().value_or("");
        return error == "peer 9 has no registered connection, so a frame was dropped" ||
               error.starts_with("sending to peer 9 failed: ");
    };
    std::uint64_t undelivered = 0;
    for (int attempt = 0; attempt < 20 && !names_the_drop(); ++attempt) {
        net::Connection connection = raw.dial(p.as_peer());
        ASSERT_TRUE(raw.wait_established(connection));
        ASSERT_TRUE(eventually([&] { return p.path->is_peer_connected(9); }));
        connection.close(0, "gone");
        const Instant until = Clock::now() + 2s;
        // A full queue is no end: sending goes on until the path has no
        // connection to offer.
        while (Clock::now() < until) {
            auto sent = p.path->send(9, pattern(100, 1));
            if (!sent && !sent.error().full) break;
        }
        ASSERT_TRUE(eventually([&] { return !p.path->is_peer_connected(9); }));
        // The actor carries out what it took in its own time, later on a busy
        // machine: take until nothing more has come for a while.
        int quiet = 0;
        for (const Instant until = Clock::now() + 5s; quiet < 4 && Clock::now() < until;) {
            std::this_thread::sleep_for(50ms);
            const std::uint64_t more = p.path->take_undelivered();
            undelivered += more;
            quiet = more == 0 ? quiet + 1 : 0;
        }
    }
    ASSERT_TRUE(names_the_drop()) << "no frame met the closing connection in 20 attempts: "
                                  << p.path->last_error().value_or("");
    EXPECT_GT(undelivered, 0u);
    EXPECT_EQ(p.path->take_undelivered(), 0u);
}

TEST(QuicPathLiveness, KeepAliveHoldsAnIdleConnectionAndWithoutItTheConnectionLapses) {
    // Both sides keep alive: the idle timeout never strikes.
    {
        Member a = started(1, 800ms, 200ms), b = started(2, 800ms, 200ms);
        pair_up(a, b);
        ASSERT_TRUE(eventually([&] { return connected(a, b); }));
        const auto generation = a.path->connection_generation(b.id);
        std::this_thread::sleep_for(2500ms);
        EXPECT_TRUE(connected(a, b));
        EXPECT_EQ(a.path->connection_generation(b.id), generation);
    }
    // Nobody keeps alive: the connection lapses and the lower id dials anew,
    // also once a stream of frames has stopped (its silence is probed, and
    // an answer ends the probing).
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "after a stream" : "idle throughout");
        Member a = started(1, 800ms, 0s), b = started(2, 800ms, 0s);
        pair_up(a, b);
        ASSERT_TRUE(eventually([&] { return connected(a, b); }));
        const auto generation = a.path->connection_generation(b.id);
        for (int i = 0; streamed && i < 30; ++i) {
            (void)a.path->send(b.id, pattern(100, std::uint8_t(i)));
            (void)b.path->send(a.id, pattern(100, std::uint8_t(i)));
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(eventually([&] { return a.path->connection_generation(b.id) != generation; }, 6s));
        EXPECT_TRUE(eventually([&] { return connected(a, b); }));
    }
}

// Frames that reached the other side, drained until `expected` are
// accounted for (received here or reported undelivered there) or `limit` passes.
struct Accounting {
    std::uint64_t received = 0;
    std::uint64_t undelivered = 0;
};
// Adds up both ends of one direction: frames received by `to` and losses reported by `from`.
// `expected` must count accepted sends only. It may return short after the limit, or above
// `expected` if something was counted twice, so callers compare the sum exactly.
Accounting account(QuicPath& from, QuicPath& to, std::uint64_t expected, Duration limit = 10s,
                   const std::function<void(const Bytes&)>& check = {}) {
    Accounting seen;
    eventually(
        [&] {
            while (auto got = to.recv()) {
                ++seen.received;
                if (check) check(got->second);
            }
            seen.undelivered += from.take_undelivered();
            return seen.received + seen.undelivered >= expected;
        },
        limit);
    return seen;
}

// A window warmed up by full-sized frames lets one flush write dozens of
// packets, each packing many small frames.
TEST(QuicPathLoad, ABurstOfSmallFramesIsReceivedOrCounted) {
    constexpr int WARM_UP = 200;
    constexpr int COUNT = 1000;
    for (const std::size_t size : {60u, 100u, 140u}) {
        SCOPED_TRACE(size);
        Member a = started(1), b = started(2);
        pair_up(a, b);
        ASSERT_TRUE(eventually([&] { return connected(a, b); })) << a.path->last_error().value_or("");
        // A full send queue refuses some of these on a slow machine; what it took is accounted for.
        int warmed = 0;
        // Adds 1 for each accepted send and 0 for a refused one.
        for (int i = 0; i < WARM_UP; ++i) warmed += a.path->send(b.id, pattern(1000, 0)).has_value();
        ASSERT_GT(warmed, 0);
        // The warm-up frames are settled before the burst starts; left over, they would be counted
        // with the burst and fail its size check.
        const Accounting warm = account(*a.path, *b.path, warmed);
        ASSERT_EQ(warm.received + warm.undelivered, std::uint64_t(warmed));

        int accepted = 0;
        for (int i = 0; i < COUNT; ++i) accepted += a.path->send(b.id, pattern(size, std::uint8_t(i))).has_value();
        ASSERT_GT(accepted, 0);
        const Accounting burst =
            account(*a.path, *b.path, accepted, 10s, [&](const Bytes& frame) { EXPECT_EQ(frame.size(), size); });
        EXPECT_EQ(burst.received + burst.undelivered, std::uint64_t(accepted))
            << burst.received << " received, " << burst.undelivered << " undelivered";
        EXPECT_TRUE(eventually([&] { return connected(a, b); })) << a.path->last_error().value_or("");
    }
}

// Both members send at the highest rate their paths take, frames from 60
// bytes to past the datagram budget, while this thread drains both: at the
// end every frame a send accepted is received or reported undelivered,
// exactly, straight over loopback and through a go-between that reorders
// (where some losses are declared and then undone by a late
// acknowledgement). Refusals of a full send queue are the engine's cue to defer.
TEST(QuicPathLoad, EveryAcceptedFrameIsReceivedOrCountedUnderAFlood) {
    static constexpr Duration FLOOD = 5s;
    static constexpr std::size_t SMALLEST = 60, LARGEST = 1400;
    for (const auto longest_hold : {0us, 200us}) {
        SCOPED_TRACE(fmt::format("held up to {} us", longest_hold.count()));
        Member a = started(1), b = started(2);
        std::optional<test::GoBetween> between;
        if (longest_hold > 0us) {
            between.emplace(b.path->local_addr(), longest_hold);
            pair_up_through(a, b, *between);
        } else {
            pair_up(a, b);
        }
        ASSERT_TRUE(eventually([&] { return connected(a, b); })) << a.path->last_error().value_or("");

        struct Direction {
            Direction(Member& sender, Member& receiver) : from(sender), to(receiver) {}
            Member& from;
            Member& to;
            std::uint64_t accepted = 0;
            std::uint64_t full = 0;
            std::uint64_t too_large = 0;
            std::uint64_t other = 0;
            Accounting seen;
        };
        Direction directions[] = {{a, b}, {b, a}};
        std::atomic<bool> stop{false};
        auto flood = [&stop](Direction& d) {
            std::minstd_rand random(static_cast<unsigned>(d.from.id));
            std::uniform_int_distribution<std::size_t> size(SMALLEST, LARGEST);
            for (std::uint8_t seed = 0; !stop.load(); ++seed) {
                auto sent = d.from.path->send(d.to.id, pattern(size(random), seed));
                if (sent) {
                    ++d.accepted;
                } else if (sent.error().kind == PathError::Kind::NotReady) {
                    ++d.full;
                    std::this_thread::sleep_for(100us);
                } else if (sent.error().kind == PathError::Kind::Failed &&
                           sent.error().detail.find("datagram budget") != std::string::npos) {
                    ++d.too_large;
                } else {
                    ++d.other;
                }
            }
        };
        auto drain = [](Direction& d) {
            while (auto got = d.to.path->recv()) {
                ++d.seen.received;
                EXPECT_GE(got->second.size(), SMALLEST);
                EXPECT_LE(got->second.size(), quic::kDatagramBudget);
            }
            d.seen.undelivered += d.from.path->take_undelivered();
        };
        std::thread senders[] = {std::thread(flood, std::ref(directions[0])),
                                 std::thread(flood, std::ref(directions[1]))};
        const Instant until = Clock::now() + FLOOD;
        while (Clock::now() < until) {
            for (Direction& d : directions) drain(d);
            std::this_thread::sleep_for(1ms);
        }
        stop = true;
        for (std::thread& sender : senders) sender.join();
        // What is still in flight is acknowledged or declared lost within a
        // few round trips, and a loss counts a few probe timeouts later (later
        // on a loaded machine, hence the generous bound).
        eventually(
            [&] {
                for (Direction& d : directions) drain(d);
                return std::all_of(std::begin(directions), std::end(directions), [](const Direction& d) {
                    return d.seen.received + d.seen.undelivered >= d.accepted;
                });
            },
            10s);
        // Nothing more turns up later: a loss undone by an acknowledgement
        // leaves no count behind.
        std::this_thread::sleep_for(300ms);
        for (Direction& d : directions) drain(d);
        for (Direction& d : directions) {
            SCOPED_TRACE(fmt::format("{} to {}", d.from.id, d.to.id));
            EXPECT_GT(d.accepted, 0u);
            EXPECT_GT(d.too_large, 0u);
            EXPECT_EQ(d.other, 0u) << a.path->last_error().value_or("") << " / " << b.path->last_error().value_or("");
            // Nothing goes uncounted. Straight over loopback the count is
            // exact. Under reordering ngtcp2 declares packets lost that
            // arrive after all, and their late acknowledgements undo the
            // count, even once ngtcp2 has forgotten the packets. One arrival
            // stays counted when the acknowledgement naming it is lost on
            // the way and the peer then drops it from later ones (ngtcp2
            // repeats nothing below an acknowledgement it knows arrived): a
            // few in a hundred thousand.
            const std::uint64_t accounted = d.seen.received + d.seen.undelivered;
            EXPECT_GE(accounted, d.accepted);
            EXPECT_LE(accounted, longest_hold > 0us ? d.accepted + d.accepted / 5000 : d.accepted)
                << d.seen.received << " received, " << d.seen.undelivered << " undelivered, " << d.full
                << " refused as full";
        }
        EXPECT_TRUE(eventually([&] { return connected(a, b); }));
    }
}

// A member's send queue full of large frames (the network gone quiet, so
// nothing drains) still takes small ones, up to a bound of their own, and
// they leave first once the network is back.
TEST(QuicPathLoad, SmallFramesAreTakenWhileLargeOnesAreRefusedAsFull) {
    Member a = started(1), b = started(2);
    test::GoBetween between(b.path->local_addr());
    pair_up_through(a, b, between);
    ASSERT_TRUE(eventually([&] { return connected(a, b); })) << a.path->last_error().value_or("");
    between.set_dropping(true);

    // Each kind until the path answers that it is full.
    auto fill = [&](std::size_t size) {
        std::size_t taken = 0;
        for (int i = 0; i < 100'000; ++i) {
            auto sent = a.path->send(b.id, pattern(size, std::uint8_t(i)));
            if (!sent) {
                EXPECT_TRUE(sent.error().full) << sent.error().text();
                return taken;
            }
            ++taken;
        }
        ADD_FAILURE() << "frames of " << size << " bytes were never refused";
        return taken;
    };
    const std::size_t large = fill(900);
    const std::size_t small = fill(SMALL_FRAME_SIZE);
    EXPECT_GE(large * 900, quic::kDatagramSendBuffer / 2);
    EXPECT_GE(small * SMALL_FRAME_SIZE, quic::kDatagramSendBuffer / 2);

    // Once the path's actor has handed every frame posted to the connection
    // (the path's own thread, later on a slow machine).
    std::this_thread::sleep_for(100ms);
    between.set_dropping(false);
    auto first = next_frame(*b.path);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second.size(), SMALL_FRAME_SIZE);
}

// A network that drops everything for a while, in the middle of a bulk
// transfer (the send queue full, the congestion window spent) and of a game's
// 60 Hz stream: once it is back, frames sent from then on arrive soon, on
// the same connection at both ends.
TEST(QuicPathOutage, TrafficResumesOnTheSameConnectionSoonAfterTheNetworkReturns) {
    struct Case {
        const char* traffic;
        Duration period;  // zero: as fast as the path takes
        std::size_t size;
    };
    const Case cases[] = {{"bulk", Duration::zero(), 1000}, {"60 Hz", std::chrono::microseconds(16'667), 100}};
    for (const Case& c : cases) {
        for (const Duration outage : {Duration(500ms), Duration(1s), Duration(2s)}) {
            SCOPED_TRACE(fmt::format("{}, {} ms out", c.traffic, std::chrono::duration_cast<std::chrono::milliseconds>(outage).count()));
            Member a = started(1), b = started(2);
            test::GoBetween between(b.path->local_addr());
            pair_up_through(a, b, between);
            ASSERT_TRUE(eventually([&] { return connected(a, b); })) << a.path->last_error().value_or("");
            const auto generation_a = a.path->connection_generation(b.id);
            const auto generation_b = b.path->connection_generation(a.id);
            ASSERT_TRUE(generation_a && generation_b);

            // Each frame starts with its number, counted over accepted sends.
            std::atomic<std::uint64_t> next{0};
            std::atomic<bool> stop{false};
            std::thread sender([&] {
                Instant due = Clock::now();
                while (!stop.load()) {
                    Bytes frame = pattern(c.size, 0);
                    const std::uint64_t number = next.load();
                    std::memcpy(frame.data(), &number, sizeof number);
                    if (a.path->send(b.id, frame)) {
                        next.fetch_add(1);
                    } else if (c.period == Duration::zero()) {
                        std::this_thread::sleep_for(100us);
                        continue;
                    }
                    if (c.period > Duration::zero()) {
                        due += c.period;
                        std::this_thread::sleep_until(due);
                    }
                }
            });
            auto drain = [&](std::uint64_t from_number) {
                bool seen = false;
                while (auto got = b.path->recv()) {
                    std::uint64_t number = 0;
                    std::memcpy(&number, got->second.data(), sizeof number);
                    seen = seen || number >= from_number;
                }
                return seen;
            };
            const Instant warm = Clock::now() + 1s;
            while (Clock::now() < warm) (void)drain(0), std::this_thread::sleep_for(1ms);
            between.set_dropping(true);
            const Instant outage_end = Clock::now() + outage;
            while (Clock::now() < outage_end) (void)drain(0), std::this_thread::sleep_for(1ms);
            // Frames numbered from here on were sent after the network came back.
            const std::uint64_t first_after = next.load() + 1;
            between.set_dropping(false);
            const Instant back = Clock::now();
            const bool resumed = eventually([&] { return drain(first_after); }, 5s);
            const Duration took = Clock::now() - back;
            stop = true;
            sender.join();
            EXPECT_TRUE(resumed);
            // A stream's next frame goes out as soon as it is due. A full
            // window waits for a probe, and each unanswered probe doubles the
            // wait for the next; but the receiver probes a silence of its
            // own, and the first of those to get through brings the
            // sender's probe at once.
            const Duration bound = 1s;
            EXPECT_LE(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            EXPECT_EQ(a.path->connection_generation(b.id), generation_a) << a.path->last_error().value_or("");
            EXPECT_EQ(b.path->connection_generation(a.id), generation_b) << b.path->last_error().value_or("");
            EXPECT_GT(between.dropped(), 0u);
        }
    }
}

// Datagrams no QUIC stack would send, from a stranger: each is dropped and
// counted, on a path's own socket and on the one it shares with STUN, and the
// members' traffic goes on throughout.
TEST(QuicPathStrangers, DatagramsTooShortOrUnparsableAreDroppedAndCounted) {
    const std::vector<Bytes> garbage = {
        {},                                // empty: the library asserts on these
        {0x40},                            // a short header's first byte alone
        {0x40, 1, 2, 3, 4, 5, 6},          // shorter than our connection ids
        {0x00, 0, 0, 0, 0x21, 0x12, 0xa4, 0x42},  // the STUN cookie, too short for STUN
        {0xc0, 0, 0, 0, 1, 20, 1, 2},      // a long header whose id runs past the end
        {0xc0, 0, 0, 0, 1},                // a long header cut after its version
    };
    constexpr int COPIES = 40;
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared with STUN" : "own socket");
        Member a{1, new_identity(), nullptr};
        std::optional<QuicPath::SharedStart> sharing;
        if (shared) {
            auto started_shared = QuicPath::start_shared(config_for(a));
            ASSERT_TRUE(started_shared.has_value()) << started_shared.error().text();
            sharing = std::move(*started_shared);
            a.path = std::move(sharing->path);
        } else {
            a = started(1);
        }
        Member b = started(2);
        pair_up(a, b);
        ASSERT_TRUE(eventually([&] { return connected(a, b); }));

        asio::io_context io;
        asio::ip::udp::socket stranger(io, kLoopback);
        std::uint64_t sent = 0;
        for (int copy = 0; copy < COPIES; ++copy) {
            for (const Bytes& datagram : garbage) {
                stranger.send_to(asio::buffer(datagram), a.path->local_addr());
                ++sent;
            }
            ASSERT_TRUE(b.path->send(a.id, pattern(200, std::uint8_t(copy))).has_value());
            ASSERT_TRUE(a.path->send(b.id, pattern(200, std::uint8_t(copy))).has_value());
            ASSERT_TRUE(next_frame(*a.path).has_value()) << copy;
            ASSERT_TRUE(next_frame(*b.path).has_value()) << copy;
        }
        EXPECT_TRUE(eventually([&] { return a.path->refusals().garbage_datagrams >= sent; }))
            << a.path->refusals().garbage_datagrams << " of " << sent;
        EXPECT_EQ(a.path->refusals().garbage_datagrams, sent);
        EXPECT_TRUE(connected(a, b));
        EXPECT_EQ(a.path->refusals().refused_handshakes, 0u);
        if (sharing) {
            EXPECT_FALSE(sharing->stun.try_take().has_value()) << "none of it is STUN";
        }
    }
}

// A real member's Initial, as a stranger can copy it off the wire.
Bytes an_initial() {
    asio::io_context io;
    asio::ip::udp::socket listener(io, kLoopback);
    Member dialler = started(1);
    dialler.path->connect_peer({listener.local_endpoint(), 2, Fingerprint::of_certificate(new_identity().certificate)});
    Bytes initial(2048);
    net::UdpAddress from;
    initial.resize(listener.receive_from(asio::buffer(initial), from));
    return initial;
}

// Copies of a real Initial, each under a fresh destination id, as fast as a
// stranger can send them: none of them holds a connection for long (a copy
// fails to decrypt; the bounds on handshakes in progress cover Initials that
// do), so a member still joins during the flood and its frames pass.
TEST(QuicPathStrangers, AFloodOfCopiedInitialsLeavesAMemberFreeToJoin) {
    constexpr int FLOOD = 4000;
    const Bytes initial = an_initial();
    ASSERT_GE(initial.size(), 1200u);
    ASSERT_EQ(initial[0] & 0xc0, 0xc0);
    const std::size_t dcid_len = initial[5];
    ASSERT_GE(initial.size(), 6 + dcid_len);

    Member a = started(1), b = started(2);
    std::atomic<bool> flooding{true};
    std::thread stranger([&] {
        asio::io_context io;
        asio::ip::udp::socket socket(io, kLoopback);
        std::minstd_rand random(11);
        Bytes copy = initial;
        for (int i = 0; i < FLOOD; ++i) {
            for (std::size_t k = 0; k < dcid_len; ++k) copy[6 + k] = static_cast<std::uint8_t>(random());
            socket.send_to(asio::buffer(copy), b.path->local_addr());
            if (i % 8 == 7) std::this_thread::sleep_for(1ms);
        }
        flooding = false;
    });
    pair_up(a, b);
    const bool joined = eventually([&] { return connected(a, b); }, 10s);
    const bool joined_during_flood = flooding.load();
    stranger.join();
    ASSERT_TRUE(joined) << b.path->last_error().value_or("");
    EXPECT_TRUE(joined_during_flood) << "the flood ended before the member joined";
    // Each copy ended at once, or was asked to validate its address, or was
    // turned away (the socket may have dropped some of the flood). The member's
    // frames are asked for once the flood's backlog is read: a datagram that
    // the kernel dropped from a full socket is lost to QUIC's datagrams too.
    EXPECT_TRUE(eventually([&] {
        const net::EndpointRefusals r = b.path->refusals();
        return r.failed_handshakes + r.retries_sent + r.refused_handshakes >= std::uint64_t(FLOOD) / 2;
    })) << b.path->refusals().failed_handshakes << " failed, " << b.path->refusals().retries_sent << " retries, "
        << b.path->refusals().garbage_datagrams << " garbage";
    // The flood's last datagrams may still fill the socket, where the kernel
    // drops whatever else arrives: a member's frame lost so is counted.
    constexpr std::uint64_t FRAMES = 20;
    std::uint64_t arrived = 0, undelivered = 0;
    for (std::uint64_t i = 0; i < FRAMES; ++i) {
        ASSERT_TRUE(a.path->send(b.id, pattern(200, std::uint8_t(i))).has_value());
        if (next_frame(*b.path, 1s).has_value()) ++arrived;
    }
    EXPECT_TRUE(eventually([&] { return arrived + (undelivered += a.path->take_undelivered()) >= FRAMES; }))
        << arrived << " arrived, " << undelivered << " counted undelivered";
    EXPECT_GE(arrived, FRAMES - 2);
    EXPECT_TRUE(connected(a, b));
}

TEST(QuicPathShared, StunAndQuicShareOnePortWithoutMixing) {
    // Built by hand because `started` uses the plain start, which does not hand out the socket and
    // the STUN queue.
    Member a{1, new_identity(), nullptr};
    auto shared = QuicPath::start_shared(config_for(a));
    ASSERT_TRUE(shared.has_value()) << shared.error().text();
    // Only the path moves into the member; `shared` keeps the socket and the STUN queue, which the
    // rest of the test reads.
    a.path = std::move(shared->path);
    EXPECT_EQ(shared->socket->local_addr().value(), a.path->local_addr());

    Member b = started(2);
    pair_up(a, b);
    ASSERT_TRUE(eventually([&] { return connected(a, b); }));

    // A STUN server's answers arrive on the same port as the QUIC traffic.
    asio::io_context io;
    asio::ip::udp::socket stun_server(io, kLoopback);
    Bytes answer(32, 0);
    answer[0] = 0x01;
    answer[1] = 0x01;
    // The magic cookie sits at offset 4 of a STUN header.
    std::copy(udp::kStunMagicCookie.begin(), udp::kStunMagicCookie.end(), answer.begin() + 4);
    for (int i = 0; i < 3; ++i) stun_server.send_to(asio::buffer(answer), a.path->local_addr());

    for (int i = 0; i < 3; ++i) {
        std::optional<udp::StunDatagram> got;
        ASSERT_TRUE(eventually([&] { return (got = shared->stun.try_take()).has_value(); })) << i;
        EXPECT_EQ(got->bytes, answer);
        EXPECT_EQ(got->from, stun_server.local_endpoint());
    }

    // QUIC goes on over the socket, and none of it lands in the STUN queue.
    for (int i = 0; i < 20; ++i) {
        // Each frame is received before the next one is sent, so the 20 frames cannot share
        // datagrams and the count of at least 20 below holds.
        ASSERT_TRUE(b.path->send(a.id, pattern(200, i)).has_value());
        ASSERT_TRUE(next_frame(*a.path).has_value());
    }
    EXPECT_FALSE(shared->stun.try_take().has_value());
    // Exact, because only the three answers are STUN. The QUIC count below is a lower bound, since
    // handshake and acknowledgement packets are counted as well.
    EXPECT_EQ(shared->socket->counters().stun_received, 3u);
    EXPECT_GE(shared->socket->counters().quic_received, 20u);
    EXPECT_GT(shared->socket->counters().sent, 0u);
    EXPECT_FALSE(a.path->recv().has_value()) << "STUN never reaches the QUIC side";
}

}  // namespace
}  // namespace korvitane
