/*
 * Builds QUIC endpoints that both accept and dial, identifying the peer by certificate
 * fingerprint. endpoint makes a server configuration whose check asks a ClientAllowList, binds
 * with it, then makes a client configuration whose check compares against one expected
 * fingerprint. The list's state sits behind shared pointers, so the list returned in RelayEndpoint
 * and the one inside the server's check see the same set, open flag and counter.
 */
#include "relay/src/transport.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace korvitane::transport {

namespace {

// The views own nothing while the verifiers take a span of owned Bytes, so the chain is copied for
// the length of the call.
std::vector<Bytes> copy_chain(const std::vector<ByteView>& views) {
    std::vector<Bytes> out;
    out.reserve(views.size());
    for (auto v : views) out.emplace_back(v.begin(), v.end());
    return out;
}

}  // namespace

std::string address_text(const net::UdpAddress& address) {
    const auto ip = address.address();
    if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), address.port());
    return fmt::format("{}:{}", ip.to_string(), address.port());
}

std::string RelayTransportError::text() const {
    switch (kind) {
        case Kind::Bind: return fmt::format("cannot bind {}: {}", address_text(address), detail);
        case Kind::Config: return fmt::format("transport configuration failed: {}", detail);
    }
    return {};
}

// Starts closed and empty, so contains() is false for any fingerprint until the list is filled or
// opened.
ClientAllowList::ClientAllowList()
    : inner_(std::make_shared<Inner>()),
      open_(std::make_shared<std::atomic<bool>>(false)),
      refused_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

bool ClientAllowList::contains(const Fingerprint& fingerprint) const {
    // An open list admits any fingerprint, without taking the lock or looking at the set.
    if (open_->load()) return true;
    std::lock_guard lock(inner_->lock);
    return inner_->set.contains(fingerprint);
}

// Const although it counts: the number lives behind a pointer, which lets the const client
// verifier record its refusals.
void ClientAllowList::count_refused() const { refused_->fetch_add(1); }

std::uint64_t ClientAllowList::refused() const { return refused_->load(); }

std::string ClientAllowList::debug() const {
    std::vector<std::string> items;
    {
        // Held just while the fingerprints are copied out; sorting and formatting run without it.
        // The open flag and the counter are read later, so the text may mix slightly different
        // moments.
        std::lock_guard lock(inner_->lock);
        for (const auto& f : inner_->set) items.push_back(f.to_hex());
    }
    // Makes the text depend on the contents alone, not on the order in which the set is walked.
    std::sort(items.begin(), items.end());
    // In fmt a doubled brace prints one brace, so {{{}}} puts the joined list between braces.
    return fmt::format("ClientAllowList {{ inner: Mutex {{ data: {{{}}} }}, open: {}, refused: {} }}",
                       fmt::join(items, ", "), open_->load(), refused_->load());
}

// The end-entity certificate alone decides. Chain, server name, stapled data and time are ignored,
// so issuer and validity dates play no part in a match.
std::expected<void, TlsError> PinnedServerVerifier::verify_server_cert(ByteView end_entity,
                                                                       std::span<const Bytes>, std::string_view,
                                                                       ByteView,
                                                                       std::chrono::system_clock::time_point) const {
    if (Fingerprint::of_certificate(end_entity) == expected_) return {};
    return std::unexpected(TlsError::general(std::string(RELAY_CERT_MISMATCH)));
}

std::string PinnedServerVerifier::debug() const {
    return fmt::format("PinnedServerVerifier {{ provider: {}, expected: {} }}", provider_->debug(),
                       expected_.debug());
}

std::expected<void, TlsError> PinnedClientVerifier::verify_client_cert(ByteView end_entity, std::span<const Bytes>,
                                                                       std::chrono::system_clock::time_point) const {
    const Fingerprint presented = Fingerprint::of_certificate(end_entity);
    if (allow_.contains(presented)) return {};
    // Reached just for a closed list that lacks the fingerprint; while the list is open nothing is
    // counted. The message names the fingerprint so that a missing entry can be identified.
    allow_.count_refused();
    return std::unexpected(
        TlsError::general(fmt::format("client certificate {} is not one this relay was told about", presented)));
}

std::string PinnedClientVerifier::debug() const {
    return fmt::format("PinnedClientVerifier {{ provider: {}, allow: {} }}", provider_->debug(), allow_.debug());
}

net::TransportSettings transport_config(const RelayTransportConfig& config) {
    const auto idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(config.idle_timeout).count();
    // QUIC carries the idle timeout as a variable-length integer of milliseconds, so it can be
    // neither negative nor reach that encoding's limit. A value outside the range is a broken
    // invariant, not an error returned to the caller.
    expect_invariant(idle_ms >= 0 && static_cast<std::uint64_t>(idle_ms) < QUIC_VARINT_LIMIT, "idle timeout fits");
    net::TransportSettings settings;
    settings.idle_timeout = std::chrono::milliseconds(idle_ms);
    settings.keep_alive = config.keep_alive;
    settings.datagram_receive_buffer = config.datagram_receive_buffer;
    settings.datagram_send_buffer = config.datagram_send_buffer;
    return settings;
}

std::expected<net::ClientConfig, RelayTransportError> client_config(const Fingerprint& expected,
                                                                    const net::Credentials& member,
                                                                    const RelayTransportConfig& config) {
    auto provider = CryptoProvider::default_provider();
    auto verifier = std::make_shared<const PinnedServerVerifier>(provider, expected);
    // The check outlives this function, so it holds the verifier by shared pointer. The chain, the
    // empty view and the time fill parameters the verifier does not use.
    net::CertificateCheck check = [verifier](const net::PeerCertificates& peer) -> std::expected<void, std::string> {
        auto verdict = verifier->verify_server_cert(peer.end_entity, copy_chain(peer.intermediates),
                                                    peer.server_name, {}, std::chrono::system_clock::now());
        if (!verdict) return std::unexpected(verdict.error().text());
        return {};
    };
    // The server side names the same RELAY_ALPN; if the two differed, the handshake would find no
    // common protocol.
    auto made = net::ClientConfig::create(provider, member, std::string(RELAY_ALPN), std::move(check),
                                          transport_config(config));
    if (!made) return std::unexpected(RelayTransportError::config(made.error().text()));
    return std::move(*made);
}

std::expected<net::ServerConfig, RelayTransportError> server_config(const net::Credentials& member,
                                                                    ClientAllowList allow,
                                                                    const RelayTransportConfig& config) {
    auto provider = CryptoProvider::default_provider();
    // The verifier keeps this list for as long as the check exists, so an entry added through
    // another handle on the same state counts from the next handshake.
    auto verifier = std::make_shared<const PinnedClientVerifier>(provider, std::move(allow));
    net::CertificateCheck check = [verifier](const net::PeerCertificates& peer) -> std::expected<void, std::string> {
        auto verdict = verifier->verify_client_cert(peer.end_entity, copy_chain(peer.intermediates),
                                                    std::chrono::system_clock::now());
        if (!verdict) return std::unexpected(verdict.error().text());
        return {};
    };
    auto made = net::ServerConfig::create(provider, member, std::string(RELAY_ALPN), std::move(check),
                                          transport_config(config));
    if (!made) return std::unexpected(RelayTransportError::config(made.error().text()));
    return std::move(*made);
}

std::expected<RelayEndpoint, RelayTransportError> endpoint(net::Runtime& runtime, const net::UdpAddress& at,
                                                           const Fingerprint& expected,
                                                           const net::Credentials& member,
                                                           const RelayTransportConfig& config) {
    ClientAllowList allow;
    // Passes a copy and keeps `allow` for the return value, which gives the caller a handle on the
    // list the server consults.
    auto server = server_config(member, allow, config);
    if (!server) return std::unexpected(server.error());
    auto bound = net::Endpoint::bind(runtime, at, std::move(*server));
    if (!bound) {
        return std::unexpected(RelayTransportError::bind(at, bound.error().text()));
    }
    auto client = client_config(expected, member, config);
    if (!client) {
        // The endpoint is already bound at this point, so it is closed here before the client
        // configuration's error is returned.
        bound->close(0, {});
        return std::unexpected(client.error());
    }
    return RelayEndpoint{std::move(*bound), std::move(*client), std::move(allow)};
}

// The wildcard has to be of the peer's family, since an IPv4 socket cannot send to an IPv6
// address: a peer at [2001:db8::1]:443 gives ::. The peer's own port is not carried over.
net::UdpAddress any_port_toward(const net::UdpAddress& peer) {
    const asio::ip::address unspecified = peer.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                                 : asio::ip::address(asio::ip::address_v4::any());
    return net::UdpAddress(unspecified, WILDCARD_PORT);
}

}  // namespace korvitane::transport

namespace korvitane::relay {

// Here `relay` just selects the address family to bind; nothing is dialled, and the caller
// connects with the returned client configuration.
std::expected<transport::RelayEndpoint, transport::RelayTransportError> bind_endpoint(
    net::Runtime& runtime, const net::UdpAddress& relay, const Fingerprint& relay_fingerprint,
    const net::Credentials& member, const transport::RelayTransportConfig& config) {
    return transport::endpoint(runtime, transport::any_port_toward(relay), relay_fingerprint, member, config);
}

}  // namespace korvitane::relay
