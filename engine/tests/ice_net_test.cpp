// The server-reflexive question over a shared socket whose QUIC side keeps
// running, against a STUN responder on loopback that can be scripted to send
// misleading datagrams before (or instead of) its real answer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "engine/src/path/ice.hpp"

namespace korvitane::ice {
namespace {

using namespace std::chrono_literals;
const Endpoint LOOPBACK_ANY(asio::ip::make_address("127.0.0.1"), 0);
constexpr std::size_t QUIC_DATAGRAMS = 20;

void receive_timeout(asio::ip::udp::socket& socket, Duration limit) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Plays the QUIC transport's side of the shared socket on a runtime of its
// own: every datagram it is handed is kept and echoed back to its sender.
struct QuicSide {
    asio::io_context io;
    std::shared_ptr<udp::SharedUdpSocket> shared;
    udp::StunReceiver stun_rx;
    std::mutex mutex;
    std::vector<Bytes> received;
    std::thread thread;

    QuicSide() {
        auto bound = udp::SharedUdpSocket::bind(io, LOOPBACK_ANY);
        expect_invariant(bound.has_value(), "a loopback socket binds");
        shared = bound->first;
        stun_rx = std::move(bound->second);
        arm();
        thread = std::thread([this] { io.run(); });
    }
    ~QuicSide() {
        io.stop();
        thread.join();
    }
    void arm() {
        shared->async_wait_readable([this](std::error_code error) {
            if (error) return;
            Bytes buffer(2048);
            for (;;) {
                auto got = shared->try_recv(buffer);
                if (!got) break;
                Bytes datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size));
                (void)shared->try_send(got->from, datagram);
                std::lock_guard lock(mutex);
                received.push_back(std::move(datagram));
            }
            arm();
        });
    }
    Endpoint address() { return shared->local_addr().value(); }
    std::vector<Bytes> quic_received() {
        std::lock_guard lock(mutex);
        return received;
    }
};

// What the responder sends for the request it got, and from which socket.
struct Reply {
    std::function<Bytes(const stun::StunMessage& request, const Bytes& datagram, const Endpoint& sender)> make;
    bool from_other_port = false;
};

// A STUN server on loopback: takes one request, then sends its script.
struct Responder {
    asio::io_context io;
    asio::ip::udp::socket main{io, LOOPBACK_ANY};
    asio::ip::udp::socket other{io, LOOPBACK_ANY};
    std::vector<Bytes> requests;
    std::thread thread;

    void start(std::vector<Reply> script) {
        thread = std::thread([this, script = std::move(script)] {
            receive_timeout(main, 3s);
            Bytes buffer(2048);
            Endpoint sender;
            std::error_code error;
            const std::size_t n = main.receive_from(asio::buffer(buffer), sender, 0, error);
            if (error) return;
            buffer.resize(n);
            requests.push_back(buffer);
            auto request = stun::parse_message(buffer);
            if (!request) return;
            for (const Reply& reply : script) {
                const Bytes bytes = reply.make(*request, buffer, sender);
                (reply.from_other_port ? other : main).send_to(asio::buffer(bytes), sender, 0, error);
            }
        });
    }
    void join() {
        if (thread.joinable()) thread.join();
    }
    Endpoint address() { return main.local_endpoint(); }
};

// A peer that keeps QUIC-looking traffic flowing through the shared socket
// while the question runs, and counts what comes back.
struct QuicPeer {
    asio::io_context io;
    asio::ip::udp::socket socket{io, LOOPBACK_ANY};
    std::vector<Bytes> echoes;
    std::thread thread;

    static Bytes datagram(std::size_t i) {
        Bytes d(40 + i, static_cast<std::uint8_t>(i));
        d[0] = 0xC3;  // a long header: never STUN by the first-byte test
        return d;
    }
    void start(Endpoint to) {
        thread = std::thread([this, to] {
            receive_timeout(socket, 50ms);
            Bytes buffer(2048);
            for (std::size_t i = 0; i < QUIC_DATAGRAMS; ++i) {
                socket.send_to(asio::buffer(datagram(i)), to);
                std::this_thread::sleep_for(5ms);  // spread over the question's run
                std::error_code error;
                Endpoint from;
                const std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, error);
                if (!error) echoes.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            }
            for (int wait = 0; wait < 40 && echoes.size() < QUIC_DATAGRAMS; ++wait) {
                std::error_code error;
                Endpoint from;
                const std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, error);
                if (!error) echoes.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            }
        });
    }
    void join() {
        if (thread.joinable()) thread.join();
    }
};

std::expected<Candidate, IceError> ask(IceAgent& agent, Endpoint server) {
    asio::io_context io;
    auto done = asio::co_spawn(io, gather_server_reflexive(agent, server), asio::use_future);
    io.run();
    return done.get();
}

Bytes encode(stun::StunMessage m) { return stun::encode_message(m); }

stun::StunMessage answer_to(const stun::StunMessage& request, stun::StunClass kind, Endpoint mapped) {
    stun::StunMessage m;
    m.kind = kind;
    m.transaction_id = request.transaction_id;
    m.mapped_address = mapped;
    return m;
}

// A success response that maps its address with MAPPED-ADDRESS alone.
Bytes mapped_only(const stun::TransactionId& id, const Endpoint& mapped) {
    Bytes value{0, stun::FAMILY_IPV4, static_cast<std::uint8_t>(mapped.port() >> 8),
                static_cast<std::uint8_t>(mapped.port())};
    for (std::uint8_t b : mapped.address().to_v4().to_bytes()) value.push_back(b);
    Bytes attributes;
    stun::append_attribute(attributes, stun::ATTR_MAPPED_ADDRESS, value);
    stun::StunMessage header;
    header.kind = stun::StunClass::SuccessResponse;
    header.transaction_id = id;
    Bytes out = stun::encode_message(header);
    out[3] = static_cast<std::uint8_t>(attributes.size());
    out.insert(out.end(), attributes.begin(), attributes.end());
    return out;
}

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
             m[3] = 0xF0;  // declares more than it holds
             return m;
         }},
    };
}

struct IceQuestion : ::testing::Test {
    QuicSide quic;
    Responder responder;
    QuicPeer peer;

    IceAgent agent() {
        return IceAgent(quic.shared, std::move(quic.stun_rx), false, IceCredentials(1, 0, SERVICE_TIE_BREAKER));
    }
    void TearDown() override {
        responder.join();
        peer.join();
    }
    void expect_quic_untouched() {
        peer.join();
        std::vector<Bytes> expected;
        for (std::size_t i = 0; i < QUIC_DATAGRAMS; ++i) expected.push_back(QuicPeer::datagram(i));
        EXPECT_EQ(quic.quic_received(), expected);
        EXPECT_EQ(peer.echoes, expected);
    }
};

Reply the_real_answer() {
    return {[](const auto&, const Bytes& datagram, const Endpoint& sender) {
        return *netcheck::answer_binding(datagram, sender);
    }};
}

TEST_F(IceQuestion, TheResponderMapsTheSharedSocketsAddressWhileQuicFlows) {
    responder.start({the_real_answer()});
    peer.start(quic.address());
    IceAgent a = agent();
    auto got = ask(a, responder.address());
    responder.join();

    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->address, quic.address());
    EXPECT_EQ(got->priority, SERVER_REFLEXIVE_PRIORITY);
    EXPECT_EQ(got->kind, CandidateKind::ServerReflexive);
    EXPECT_EQ(a.local_candidates(), std::vector<Candidate>{*got});
    ASSERT_EQ(responder.requests.size(), 1u);
    EXPECT_EQ(responder.requests[0].size(), stun::HEADER_LEN);  // a bare Binding request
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
             auto m = answer_to(r, StunClass::ErrorResponse, error_mapped);
             m.error = stun::StunErrorCode{400, "bad request"};
             return encode(m);
         }}, error_mapped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuicSide side;
        Responder server;
        std::vector<Reply> script = misleading();
        script.push_back(c.good);
        server.start(std::move(script));
        IceAgent a(side.shared, std::move(side.stun_rx), false, IceCredentials(1, 0, SERVICE_TIE_BREAKER));
        auto got = ask(a, server.address());
        server.join();
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(got->address, c.expected);
        EXPECT_EQ(side.shared->counters().stun_received, misleading().size() + 1);
    }
}

TEST_F(IceQuestion, GivesUpTwoSecondsAfterItsSendWhenNoUsableAnswerComes) {
    responder.start(misleading());
    peer.start(quic.address());
    IceAgent a = agent();
    const Instant began = Clock::now();
    auto got = ask(a, responder.address());
    const Duration took = Clock::now() - began;
    responder.join();

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), IceError::no_candidate(CandidateKind::ServerReflexive));
    EXPECT_GE(took, ANSWER_DEADLINE);
    EXPECT_LT(took, ANSWER_DEADLINE + ANSWER_POLL + 300ms);
    EXPECT_TRUE(a.local_candidates().empty());
    EXPECT_EQ(responder.requests.size(), 1u);  // asked once, never again
    EXPECT_EQ(quic.shared->counters().stun_received, misleading().size());
    expect_quic_untouched();
}

TEST_F(IceQuestion, ARelayOnlyAgentSendsNothing) {
    IceAgent a(quic.shared, std::move(quic.stun_rx), true, IceCredentials(1, 0, SERVICE_TIE_BREAKER));
    auto got = ask(a, responder.address());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "this room is relay only, so no direct candidate may be used");
    EXPECT_EQ(quic.shared->counters().sent, 0u);
    EXPECT_EQ(a.transactions(), 0u);
}

TEST_F(IceQuestion, AFailedSendIsASocketError) {
    // IPv4 socket, IPv6 destination: refused at once, not a passing error.
    IceAgent a = agent();
    auto got = ask(a, Endpoint(asio::ip::make_address("::1"), 3478));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IceError::Kind::Socket);
    EXPECT_TRUE(got.error().text().starts_with("ice socket error: ")) << got.error().text();
}

}  // namespace
}  // namespace korvitane::ice
