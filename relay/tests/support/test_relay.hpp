// A relay server of the tests' own, on loopback: it verifies admission
// tokens, answers registrations and forwards frames between the registered
// members of one session, and it can be told to misbehave.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "engine/src/common.hpp"
#include "engine/src/net/quic.hpp"
#include "engine/src/path/fingerprint.hpp"
#include "relay/src/control.hpp"
#include "relay/src/token.hpp"

namespace korvitane::relay::testing {

using namespace std::chrono_literals;

// The most a registration can be: the header and the longest token.
inline constexpr std::size_t MAX_REGISTRATION_LEN = REGISTRATION_HEADER_LEN + MAX_TOKEN_LEN;

struct Registration {
    std::uint64_t member = 0;
    Bytes token;
};

// The relay's reading of a registration message.
std::expected<Registration, ControlError> decode_registration(ByteView message);
// An answer: accepted when `refusal` is empty.
Bytes encode_answer(std::optional<RelayRefusal> refusal, ByteView trailing = {});
// How a token verdict is refused on the wire.
RelayRefusal refusal_for(const token::TokenError& error);

struct TestRelayOptions {
    Bytes secret = Bytes(32, 0x42);
    // The member certificates the relay was told about; empty admits any.
    std::vector<Fingerprint> named;
    // Loopback unless a test's namespace gives the relay links of its own.
    asio::ip::address bind_address = asio::ip::make_address("127.0.0.1");
};

class TestRelay {
public:
    static std::unique_ptr<TestRelay> start(TestRelayOptions options = {});
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    const net::UdpAddress& address() const { return address_; }
    Fingerprint fingerprint() const { return Fingerprint::of_certificate(identity_.certificate); }
    ByteView secret() const { return options_.secret; }

    // The relay's clock for token expiry, in Unix milliseconds.
    void set_now_ms(std::uint64_t now) { now_ms_.store(now); }
    std::uint64_t now_ms() const { return now_ms_.load(); }

    // Refuse every registration with this code (empty: judge tokens).
    void refuse_with(std::optional<RelayRefusal> refusal);
    // Answer every registration with these bytes (empty: a real answer).
    void answer_with(std::optional<Bytes> answer);
    // Read registrations but never answer them.
    void set_silent(bool silent) { silent_.store(silent); }
    // Close the connection of a registered member.
    bool close_member(std::uint64_t peer, std::uint64_t code, std::string_view reason);
    // Send raw bytes to a registered member as one datagram.
    bool inject(std::uint64_t peer, ByteView datagram);
    // Stop serving; restart binds the same port again.
    void stop();
    bool restart();

    std::size_t registrations() const { return registrations_.load(); }
    std::vector<RelayRefusal> refusals() const;
    bool is_registered(std::uint64_t peer) const;
    std::uint64_t forwarded() const { return forwarded_.load(); }
    std::uint64_t dropped() const { return dropped_.load(); }
    // How the member connections ended, as the relay saw it.
    std::vector<net::QuicError> member_closes() const;

private:
    struct Member {
        std::uint64_t session = 0;
        net::Connection connection;
    };

    explicit TestRelay(TestRelayOptions options);
    bool serve();
    asio::awaitable<void> accept_loop(net::Endpoint endpoint);
    asio::awaitable<void> serve_member(net::Connection connection);
    asio::awaitable<void> forward(std::uint64_t session, std::uint64_t peer, net::Connection connection);
    std::optional<RelayRefusal> judge(const Registration& registration, const std::optional<Bytes>& certificate);
    void record_close(const net::QuicError& how);

    TestRelayOptions options_;
    net::Credentials identity_;
    std::unique_ptr<net::Runtime> runtime_;
    net::UdpAddress address_;
    std::optional<net::Endpoint> endpoint_;

    std::atomic<std::uint64_t> now_ms_;
    std::atomic<bool> silent_{false};
    std::atomic<std::size_t> registrations_{0};
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> dropped_{0};

    mutable std::mutex lock_;
    std::optional<RelayRefusal> forced_refusal_;
    std::optional<Bytes> forced_answer_;
    std::map<std::uint64_t, Member> members_;
    std::vector<RelayRefusal> refusals_;
    std::vector<net::QuicError> closes_;
};

// A UDP port that swallows everything: a relay that never answers a handshake.
class BlackHole {
public:
    BlackHole();
    const net::UdpAddress& address() const { return address_; }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_{io_};
    net::UdpAddress address_;
};

// A loopback port that nothing listens on.
net::UdpAddress unused_loopback_port();

// Polls `done` every 10 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, Duration limit = 5s);

}  // namespace korvitane::relay::testing
