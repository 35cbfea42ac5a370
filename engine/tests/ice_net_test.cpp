// The server-reflexive question over the shared socket of a direct path that
// carries a live QUIC connection, against a STUN responder on loopback that
// can be scripted to send misleading datagrams before (or instead of) its
// real answer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "engine/src/net/cert.hpp"
#include "engine/src/path/ice.hpp"
#include "engine/src/path/quic.hpp"

namespace korvitane::ice {
namespace {

using namespace std::chrono_literals;
// Port 0 lets the system choose a free port for each socket bound to it.
const Endpoint LOOPBACK_ANY(asio::ip::make_address("127.0.0.1"), 0);
// Frames sent in each direction, not in total.
constexpr std::size_t QUIC_DATAGRAMS = 20;

void receive_timeout(asio::ip::udp::socket& socket, Duration limit) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    // The microsecond part of a timeval must stay below one million, so the limit is split: 3 s
    // gives 3 and 0, and 100 ms gives 0 and 100,000. Two zeros would mean waiting without limit.
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Asio's own blocking receive waits on past SO_RCVTIMEO; the plain call keeps it.
std::optional<Bytes> receive(asio::ip::udp::socket& socket, Endpoint& from) {
    Bytes buffer(2048);
    // Goes in as the room for an address and comes back as the length of the one written.
    socklen_t length = static_cast<socklen_t>(from.capacity());
    const ssize_t n = ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), 0, from.data(), &length);
    // A timeout and a real socket error both end up here, and callers see the same empty result.
    if (n < 0) return std::nullopt;
    // The plain call wrote straight into the endpoint's storage, so its size has to be set by
    // hand.
    from.resize(length);
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

// These ids name the two members to the paths, and they also stand as the first byte of each test
// frame.
constexpr std::uint64_t ASKER = 1;
constexpr std::uint64_t OTHER = 2;

QuicPathConfig path_config(const net::Credentials& id, std::uint64_t member) {
    QuicPathConfig config;
    config.certificate = id.certificate;
    config.private_key = id.private_key;
    config.idle_timeout = 15s;
    // Well below the idle timeout, so a quiet connection is refreshed several times before it
    // could be closed.
    config.keep_alive = 3s;
    config.bind = LOOPBACK_ANY;
    config.local_peer_id = member;
    return config;
}

// Two direct paths with a live QUIC connection between them; the asking
// member's path runs on the shared socket that the question uses.
struct QuicPair {
    std::unique_ptr<QuicPath> asker, other;
    std::shared_ptr<udp::SharedUdpSocket> shared;
    // Can be handed over once. An agent takes it by move, so each further agent needs a pair of
    // its own.
    udp::StunReceiver stun_rx;

    QuicPair() {
        const auto asker_id = net::generate_self_signed({"asker"});
        const auto other_id = net::generate_self_signed({"other"});
        expect_invariant(asker_id && other_id, "test certificates can be made");
        auto started = QuicPath::start_shared(path_config(*asker_id, ASKER));
        expect_invariant(started.has_value(), "a shared-socket path starts on loopback");
        asker = std::move(started->path);
        shared = std::move(started->socket);
        stun_rx = std::move(started->stun);
        auto plain = QuicPath::start(path_config(*other_id, OTHER));
        expect_invariant(plain.has_value(), "a path starts on loopback");
        other = std::move(*plain);
        // Both paths must be running before either can be told about the other, because the system
        // chose their ports. Each side is also given the fingerprint of the other's certificate.
        asker->connect_peer({other->local_addr(), OTHER, Fingerprint::of_certificate(other_id->certificate)});
        other->connect_peer({asker->local_addr(), ASKER, Fingerprint::of_certificate(asker_id->certificate)});
    }
    ~QuicPair() {
        asker->close();
        other->close();
    }
    bool connected() {
        // The connection comes up in the background, so both directions are polled for up to 5 s.
        const Instant until = Clock::now() + 5s;
        while (!(asker->can_send(OTHER) && other->can_send(ASKER)) && Clock::now() < until)
            std::this_thread::sleep_for(1ms);
        // The loop also ends at the deadline, so the state is read once more to tell success from
        // running out of time.
        return asker->can_send(OTHER) && other->can_send(ASKER);
    }
    Endpoint address() { return shared->local_addr().value(); }
};

// Frames both ways over the QUIC connection while the question runs; each
// side's frames carry its id and a count.
struct QuicTraffic {
    explicit QuicTraffic(QuicPair& p) : pair(p) {}

    QuicPair& pair;
    std::thread thread;
    // Filled by the worker thread, so join() has to come before any reading of them.
    std::vector<Bytes> at_asker, at_other;

    static Bytes frame(std::uint64_t from, std::size_t i) {
        // Frame i is 60 + i bytes long and filled with i, with the sender's id over the first
        // byte. Number 3 from the asker is 63 bytes: a 1, then 62 threes. No two frames are alike,
        // so a lost or doubled one can be told.
        Bytes f(60 + i, static_cast<std::uint8_t>(i));
        f[0] = static_cast<std::uint8_t>(from);
        return f;
    }
    static std::vector<Bytes> expected(std::uint64_t from) {
        std::vector<Bytes> all;
        for (std::size_t i = 0; i < QUIC_DATAGRAMS; ++i) all.push_back(frame(from, i));
        return all;
    }
    void start() {
        thread = std::thread([this] {
            for (std::size_t i = 0; i < QUIC_DATAGRAMS; ++i) {
                (void)pair.asker->send(OTHER, frame(ASKER, i));
                (void)pair.other->send(ASKER, frame(OTHER, i));
                std::this_thread::sleep_for(5ms);  // spread over the question's run
                take();
            }
            // The last frames may still be on their way when sending ends, so the thread collects
            // for up to 2 s more. Whatever is missing after that shows in the comparison.
            const Instant until = Clock::now() + 2s;
            while ((at_asker.size() < QUIC_DATAGRAMS || at_other.size() < QUIC_DATAGRAMS) && Clock::now() < until) {
                std::this_thread::sleep_for(1ms);
                take();
            }
        });
    }
    // Empties both paths without waiting, keeping the frame from each received pair and dropping
    // its other half.
    void take() {
        while (auto got = pair.asker->recv()) at_asker.push_back(std::move(got->second));
        while (auto got = pair.other->recv()) at_other.push_back(std::move(got->second));
    }
    void join() {
        // Makes a second call harmless, and also a call when the thread was never started.
        if (thread.joinable()) thread.join();
    }
};

// What the responder sends for the request it got, and from which socket.
struct Reply {
    // Gets the request both parsed and as raw bytes, so a reply can reuse its transaction id or
    // answer the datagram as it came.
    std::function<Bytes(const stun::StunMessage& request, const Bytes& datagram, const Endpoint& sender)> make;
    bool from_other_port = false;
};

// A STUN server on loopback: takes one request, then sends its script.
struct Responder {
    // Declared before the sockets because members are initialised in this order and both sockets
    // need it. It is never run here; the sockets are used with blocking calls only.
    asio::io_context io;
    asio::ip::udp::socket main{io, LOOPBACK_ANY};
    asio::ip::udp::socket other{io, LOOPBACK_ANY};
    // Written by the thread, so join() before reading. A datagram is kept even if it does not
    // parse as STUN.
    std::vector<Bytes> requests;
    std::thread thread;

    void start(std::vector<Reply> script) {
        thread = std::thread([this, script = std::move(script)] {
            // Without a limit, a request that never comes would leave the thread waiting and
            // join() stuck.
            receive_timeout(main, 3s);
            Endpoint sender;
            const std::optional<Bytes> datagram = receive(main, sender);
            if (!datagram) return;
            requests.push_back(*datagram);
            auto request = stun::parse_message(*datagram);
            if (!request) return;
            // The replies leave in script order, so a real answer placed last arrives behind the
            // misleading ones.
            for (const Reply& reply : script) {
                const Bytes bytes = reply.make(*request, *datagram, sender);
                // The overload with an error code keeps a failed send from throwing; an exception
                // leaving this thread would end the program.
                std::error_code error;
                (reply.from_other_port ? other : main).send_to(asio::buffer(bytes), sender, 0, error);
            }
        });
    }
    void join() {
        if (thread.joinable()) thread.join();
    }
    Endpoint address() { return main.local_endpoint(); }
};

std::expected<Candidate, IceError> ask(IceAgent& agent, Endpoint server) {
    asio::io_context io;
    auto done = asio::co_spawn(io, gather_server_reflexive(agent, server), asio::use_future);
    // Returns when the coroutine has finished, so the future is ready and get() does not wait. An
    // exception from the coroutine comes out of get().
    io.run();
    return done.get();
}

Bytes encode(stun::StunMessage m) { return stun::encode_message(m); }

// The transaction id is what ties an answer to its question. Callers vary the class and the
// address, or spoil the result afterwards.
stun::StunMessage answer_to(const stun::StunMessage& request, stun::StunClass kind, Endpoint mapped) {
    stun::StunMessage m;
    m.kind = kind;
    m.transaction_id = request.transaction_id;
    m.mapped_address = mapped;
    return m;
}

// A success response that maps its address with MAPPED-ADDRESS alone.
Bytes mapped_only(const stun::TransactionId& id, const Endpoint& mapped) {
    // A zero byte, the family, the port with its high byte first, then the four address bytes.
    // Port 5555 is 0x15B3 and goes out as 0x15, 0xB3.
    Bytes value{0, stun::FAMILY_IPV4, static_cast<std::uint8_t>(mapped.port() >> 8),
                static_cast<std::uint8_t>(mapped.port())};
    for (std::uint8_t b : mapped.address().to_v4().to_bytes()) value.push_back(b);
    Bytes attributes;
    stun::append_attribute(attributes, stun::ATTR_MAPPED_ADDRESS, value);
    stun::StunMessage header;
    header.kind = stun::StunClass::SuccessResponse;
    header.transaction_id = id;
    Bytes out = stun::encode_message(header);
    // The STUN length field is bytes 2 and 3 and counts what follows the header. It was encoded
    // before the attribute was added, so it is set by hand: 4 bytes of attribute header and 8 of
    // value make 12, which fits in the low byte.
    out[3] = static_cast<std::uint8_t>(attributes.size());
    out.insert(out.end(), attributes.begin(), attributes.end());
    return out;
}

// From a range reserved for documentation, so it cannot be mistaken for the loopback address that
// the shared socket really has.
const Endpoint PUBLIC(asio::ip::make_address("203.0.113.7"), 40000);

// Everything the question must pass over: the right answer from another port
// of the server's host, another transaction id, a request, no mapped
// address, and STUN-looking bytes that do not parse.
std::vector<Reply> misleading() {
    using stun::StunClass;
    return {
        {[](const auto& r, const auto&, const auto&) { return encode(answer_to(r, StunClass::SuccessResponse, PUBLIC)); }, true},
        {[](const auto& r, const auto&, const auto&) {
             auto m = answer_to(r, StunClass::SuccessResponse, PUBLIC);
             // XOR with 0xFF changes the byte whatever its value, so the id can never match by
             // chance.
             m.transaction_id[0] ^= 0xFF;
             return encode(m);
         }},
        {[](const auto& r, const auto&, const auto&) { return encode(answer_to(r, StunClass::Request, PUBLIC)); }},
        {[](const auto& r, const auto&, const auto&) {
             auto m = answer_to(r, StunClass::SuccessResponse, PUBLIC);
             m.mapped_address.reset();
             return encode(m);
         }},
        {[](const auto& r, const auto&, const auto&) {
             Bytes m = encode(answer_to(r, StunClass::SuccessResponse, PUBLIC));
             // The low byte of the length field now claims 240 bytes of attributes behind the
             // header.
             m[3] = 0xF0;  // declares more than it holds
             return m;
         }},
    };
}

// The traffic holds a reference to the pair, so the pair is declared first and destroyed last. The
// tests run their question on the shared socket of this live connection.
struct IceQuestion : ::testing::Test {
    QuicPair quic;
    Responder responder;
    QuicTraffic traffic{quic};

    void SetUp() override { ASSERT_TRUE(quic.connected()); }
    // Moves the receiver out of the pair, so a test may call this only once.
    IceAgent agent(bool relay_only = false) {
        return IceAgent(quic.shared, std::move(quic.stun_rx), relay_only,
                        IceCredentials(ASKER, 0, SERVICE_TIE_BREAKER));
    }
    // A failed assertion leaves a test early with threads still running, and destroying a
    // std::thread that was not joined ends the program.
    void TearDown() override {
        responder.join();
        traffic.join();
    }
    void expect_quic_untouched() {
        traffic.join();
        // Datagrams may arrive out of order, so both sides are sorted before comparing. Equal
        // lists then mean that each frame came exactly once and that no STUN bytes were passed up
        // as a frame.
        const auto sorted = [](std::vector<Bytes> v) {
            std::sort(v.begin(), v.end());
            return v;
        };
        EXPECT_EQ(sorted(traffic.at_other), sorted(QuicTraffic::expected(ASKER)));
        EXPECT_EQ(sorted(traffic.at_asker), sorted(QuicTraffic::expected(OTHER)));
        EXPECT_TRUE(quic.asker->can_send(OTHER));
    }
};

// Answers with the address the request was seen to come from, as a real server would.
Reply the_real_answer() {
    return {[](const auto&, const Bytes& datagram, const Endpoint& sender) {
        return *netcheck::answer_binding(datagram, sender);
    }};
}

TEST_F(IceQuestion, TheResponderMapsTheSharedSocketsAddressWhileQuicFlows) {
    responder.start({the_real_answer()});
    traffic.start();
    IceAgent a = agent();
    auto got = ask(a, responder.address());
    // The thread must have ended before its list of requests is read below.
    responder.join();

    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Nothing translates addresses on loopback, so what the responder sees is the shared socket's
    // own address.
    EXPECT_EQ(got->address, quic.address());
    EXPECT_EQ(got->priority, SERVER_REFLEXIVE_PRIORITY);
    EXPECT_EQ(got->kind, CandidateKind::ServerReflexive);
    // The candidate is not only returned; the agent also keeps it in its own list.
    EXPECT_EQ(a.local_candidates(), std::vector<Candidate>{*got});
    ASSERT_EQ(responder.requests.size(), 1u);
    EXPECT_EQ(responder.requests[0].size(), stun::HEADER_LEN);  // a bare Binding request
    // Only the one answer counts as STUN, although QUIC datagrams were arriving on the same
    // socket.
    EXPECT_EQ(quic.shared->counters().stun_received, 1u);
    expect_quic_untouched();
}

TEST_F(IceQuestion, TakesOnlyTheServersAnswerWithItsOwnTransactionId) {
    using stun::StunClass;
    const Endpoint error_mapped(asio::ip::make_address("198.51.100.9"), 1234);
    const Endpoint mapped(asio::ip::make_address("192.0.2.44"), 5555);
    struct Case {
        std::string name;
        Reply good;
        Endpoint expected;
    };
    const std::vector<Case> cases{
        {"xor-mapped success", {[](const auto& r, const auto&, const auto&) {
             return encode(answer_to(r, StunClass::SuccessResponse, PUBLIC));
         }}, PUBLIC},
        {"mapped-address only", {[mapped](const auto& r, const auto&, const auto&) {
             return mapped_only(r.transaction_id, mapped);
         }}, mapped},
        {"error response with a mapped address", {[error_mapped](const auto& r, const auto&, const auto&) {
             // The address counts even in an error response, as long as the server and the
             // transaction id are right.
             auto m = answer_to(r, StunClass::ErrorResponse, error_mapped);
             m.error = stun::StunErrorCode{400, "bad request"};
             return encode(m);
         }}, error_mapped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The agent uses up the pair's receiver, so each case needs a new connection and cannot
        // share the fixture's.
        QuicPair pair;
        ASSERT_TRUE(pair.connected());
        Responder server;
        std::vector<Reply> script = misleading();
        // The usable answer comes last, so the agent has to pass over all five misleading
        // datagrams and keep waiting.
        script.push_back(c.good);
        server.start(std::move(script));
        IceAgent a(pair.shared, std::move(pair.stun_rx), false, IceCredentials(ASKER, 0, SERVICE_TIE_BREAKER));
        auto got = ask(a, server.address());
        server.join();
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(got->address, c.expected);
        // 5 + 1 = 6: the counter includes datagrams that the question ignored, even the one that
        // does not parse.
        EXPECT_EQ(pair.shared->counters().stun_received, misleading().size() + 1);
    }
}

TEST_F(IceQuestion, GivesUpTwoSecondsAfterItsSendWhenNoUsableAnswerComes) {
    responder.start(misleading());
    traffic.start();
    IceAgent a = agent();
    const Instant began = Clock::now();
    auto got = ask(a, responder.address());
    const Duration took = Clock::now() - began;
    responder.join();

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), IceError::no_candidate(CandidateKind::ServerReflexive));
    EXPECT_GE(took, ANSWER_DEADLINE);
    // The agent may notice the deadline up to one poll late, and the extra 300 ms allows for a
    // busy machine.
    EXPECT_LT(took, ANSWER_DEADLINE + ANSWER_POLL + 300ms);
    EXPECT_TRUE(a.local_candidates().empty());
    EXPECT_EQ(responder.requests.size(), 1u);  // asked once, never again
    // All the misleading datagrams did arrive, so the agent failed by refusing them and not
    // because nothing came.
    EXPECT_EQ(quic.shared->counters().stun_received, misleading().size());
    expect_quic_untouched();
}

TEST_F(IceQuestion, ARelayOnlyAgentSendsNothing) {
    IceAgent a = agent(true);
    auto got = ask(a, responder.address());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "this room is relay only, so no direct candidate may be used");
    EXPECT_EQ(quic.shared->counters().stun_received, 0u);
    // The responder's thread is not started in this test, so the test itself may listen on the
    // socket. The short limit keeps the expected silence from blocking.
    receive_timeout(responder.main, 100ms);
    Endpoint from;
    EXPECT_FALSE(receive(responder.main, from).has_value());  // nothing reached the server
    // The refusal comes before any transaction is opened.
    EXPECT_EQ(a.transactions(), 0u);
}

TEST_F(IceQuestion, AFailedSendIsASocketError) {
    // IPv4 socket, IPv6 destination: refused at once, not a passing error.
    IceAgent a = agent();
    auto got = ask(a, Endpoint(asio::ip::make_address("::1"), 3478));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IceError::Kind::Socket);
    // Only the prefix is compared, because the rest depends on the system's error text.
    EXPECT_TRUE(got.error().text().starts_with("ice socket error: ")) << got.error().text();
}

}  // namespace
}  // namespace korvitane::ice
