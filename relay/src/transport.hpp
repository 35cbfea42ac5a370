// The relay connection's QUIC and TLS set-up. The relay is trusted by the
// fingerprint of its certificate alone; the member proves itself with its own
// certificate as the TLS client certificate (the admission token follows
// inside the connection). The endpoint a member dials from also serves, but
// its allow list stays empty, so nobody can dial in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "engine/src/common.hpp"
#include "engine/src/net/quic.hpp"
#include "engine/src/path/fingerprint.hpp"

namespace korvitane::transport {

using namespace std::chrono_literals;

inline constexpr std::string_view RELAY_ALPN = "korvitane-relay-v2";
inline constexpr std::string_view RELAY_SERVER_NAME = "korvitane-relay";
inline constexpr std::string_view RELAY_CERT_MISMATCH = "relay certificate does not match the session contract";
// A member's endpoint binds the IPv4 wildcard with a port the system picks.
inline constexpr std::uint16_t WILDCARD_PORT = 0;
// The largest QUIC variable-length integer, which bounds the idle timeout in ms.
inline constexpr std::uint64_t QUIC_VARINT_LIMIT = std::uint64_t{1} << 62;

// "127.0.0.1:4433", "[::1]:4433".
std::string address_text(const net::UdpAddress& address);

struct RelayTransportConfig {
    std::size_t datagram_send_buffer = 262'144;
    std::size_t datagram_receive_buffer = 1'048'576;
    Duration idle_timeout = 20s;
    Duration keep_alive = 5s;
};

struct RelayTransportError {
    enum class Kind { Bind, Config };
    Kind kind;
    net::UdpAddress address;  // Bind
    std::string detail;       // Bind: the system's error text; Config: the library's text

    static RelayTransportError bind(const net::UdpAddress& at, std::string os_error) {
        return {Kind::Bind, at, std::move(os_error)};
    }
    static RelayTransportError config(std::string why) { return {Kind::Config, {}, std::move(why)}; }

    std::string text() const;
};

// Which client certificates the serving side admits. Copies share one state.
class ClientAllowList {
public:
    ClientAllowList();

    bool contains(const Fingerprint& fingerprint) const;
    void count_refused() const;
    std::uint64_t refused() const;
    std::string debug() const;

private:
    struct Inner {
        mutable std::mutex lock;
        std::unordered_set<Fingerprint> set;
    };
    std::shared_ptr<Inner> inner_;
    std::shared_ptr<std::atomic<bool>> open_;
    std::shared_ptr<std::atomic<std::uint64_t>> refused_;
};

// Accepts exactly the relay certificate it was given.
class PinnedServerVerifier {
public:
    PinnedServerVerifier(std::shared_ptr<const CryptoProvider> provider, Fingerprint expected)
        : provider_(std::move(provider)), expected_(expected) {}

    // Names, intermediates, stapled status and dates do not matter.
    std::expected<void, TlsError> verify_server_cert(ByteView end_entity, std::span<const Bytes> intermediates,
                                                     std::string_view server_name, ByteView ocsp_response,
                                                     std::chrono::system_clock::time_point now) const;
    std::expected<void, TlsError> verify_tls12_signature(const SignedMessage& m) const {
        return transport::verify_tls12_signature(*provider_, m);
    }
    std::expected<void, TlsError> verify_tls13_signature(const SignedMessage& m) const {
        return transport::verify_tls13_signature(*provider_, m);
    }
    std::vector<SignatureScheme> supported_verify_schemes() const {
        return transport::supported_verify_schemes(*provider_);
    }
    bool requires_raw_public_keys() const { return false; }
    std::vector<Bytes> root_hint_subjects() const { return {}; }

    std::string debug() const;

private:
    std::shared_ptr<const CryptoProvider> provider_;
    Fingerprint expected_;
};

// Admits the client certificates its allow list admits, counting refusals.
class PinnedClientVerifier {
public:
    PinnedClientVerifier(std::shared_ptr<const CryptoProvider> provider, ClientAllowList allow)
        : provider_(std::move(provider)), allow_(std::move(allow)) {}

    bool offer_client_auth() const { return true; }
    bool client_auth_mandatory() const { return true; }
    std::vector<Bytes> root_hint_subjects() const { return transport::no_root_hints(); }
    std::expected<void, TlsError> verify_client_cert(ByteView end_entity, std::span<const Bytes> intermediates,
                                                     std::chrono::system_clock::time_point now) const;
    std::expected<void, TlsError> verify_tls12_signature(const SignedMessage& m) const {
        return transport::verify_tls12_signature(*provider_, m);
    }
    std::expected<void, TlsError> verify_tls13_signature(const SignedMessage& m) const {
        return transport::verify_tls13_signature(*provider_, m);
    }
    std::vector<SignatureScheme> supported_verify_schemes() const {
        return transport::supported_verify_schemes(*provider_);
    }
    bool requires_raw_public_keys() const { return false; }

    std::string debug() const;

private:
    std::shared_ptr<const CryptoProvider> provider_;
    ClientAllowList allow_;
};

// The endpoint a member dials the relay from, and the client configuration
// every dial passes (it is not the endpoint's default).
struct RelayEndpoint {
    net::Endpoint endpoint;
    net::ClientConfig client;
    ClientAllowList allow;  // the serving side's list, shared
};

net::TransportSettings transport_config(const RelayTransportConfig& config);

std::expected<net::ClientConfig, RelayTransportError> client_config(const Fingerprint& expected,
                                                                    const net::Credentials& member,
                                                                    const RelayTransportConfig& config);

std::expected<net::ServerConfig, RelayTransportError> server_config(const net::Credentials& member,
                                                                    ClientAllowList allow,
                                                                    const RelayTransportConfig& config);

// Bound at `at` on the runtime given, both dialling and serving.
std::expected<RelayEndpoint, RelayTransportError> endpoint(net::Runtime& runtime, const net::UdpAddress& at,
                                                           const Fingerprint& expected,
                                                           const net::Credentials& member,
                                                           const RelayTransportConfig& config);

// The unspecified address of `peer`'s family with port 0: what a socket that
// dials `peer` binds.
net::UdpAddress any_port_toward(const net::UdpAddress& peer);

}  // namespace korvitane::transport

namespace korvitane::relay {

// The member's endpoint toward the relay at `relay`: the unspecified address
// of the relay's own family (a socket of the other family cannot reach it), a
// port the system picks.
std::expected<transport::RelayEndpoint, transport::RelayTransportError> bind_endpoint(
    net::Runtime& runtime, const net::UdpAddress& relay, const Fingerprint& relay_fingerprint,
    const net::Credentials& member, const transport::RelayTransportConfig& config);

}  // namespace korvitane::relay
