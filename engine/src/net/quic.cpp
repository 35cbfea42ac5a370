// Placeholder bodies: the connection machinery lands in the next steps.
#include "engine/src/net/quic.hpp"

#include <openssl/crypto.h>

#include "engine/src/net/runtime_state.hpp"

namespace korvitane::net {

namespace {
QuicError not_yet() { return QuicError::config("the QUIC layer is not built yet"); }
}  // namespace

Credentials& Credentials::operator=(Credentials&& other) noexcept {
    if (this != &other) {
        if (!private_key.empty()) OPENSSL_cleanse(private_key.data(), private_key.size());
        certificate = std::move(other.certificate);
        private_key = std::move(other.private_key);
    }
    return *this;
}

Credentials::~Credentials() {
    if (!private_key.empty()) OPENSSL_cleanse(private_key.data(), private_key.size());
}

std::expected<ClientConfig, QuicError> ClientConfig::create(std::shared_ptr<const transport::CryptoProvider>,
                                                            const Credentials&, std::string, CertificateCheck,
                                                            TransportSettings) {
    return std::unexpected(not_yet());
}

std::expected<ServerConfig, QuicError> ServerConfig::create(std::shared_ptr<const transport::CryptoProvider>,
                                                            const Credentials&, std::string, CertificateCheck,
                                                            TransportSettings) {
    return std::unexpected(not_yet());
}

std::int64_t Stream::id() const { return -1; }
asio::awaitable<std::expected<void, QuicError>> Stream::write_all(Bytes) { co_return std::unexpected(not_yet()); }
std::expected<void, QuicError> Stream::finish() { return std::unexpected(not_yet()); }
asio::awaitable<std::expected<Bytes, QuicError>> Stream::read_to_end(std::size_t) {
    co_return std::unexpected(not_yet());
}
asio::awaitable<std::expected<Bytes, QuicError>> Stream::read_exact(std::size_t) {
    co_return std::unexpected(not_yet());
}
void Stream::reset(std::uint64_t) {}
void Stream::stop(std::uint64_t) {}

asio::awaitable<std::expected<void, QuicError>> Connection::established() { co_return std::unexpected(not_yet()); }
bool Connection::is_established() const { return false; }
std::expected<void, QuicError> Connection::send_datagram(ByteView) { return std::unexpected(not_yet()); }
asio::awaitable<std::expected<void, QuicError>> Connection::send_datagram_wait(Bytes) {
    co_return std::unexpected(not_yet());
}
asio::awaitable<std::expected<Bytes, QuicError>> Connection::read_datagram() { co_return std::unexpected(not_yet()); }
std::size_t Connection::max_datagram_size() const { return 0; }
asio::awaitable<std::expected<Stream, QuicError>> Connection::open_bi() { co_return std::unexpected(not_yet()); }
asio::awaitable<std::expected<Stream, QuicError>> Connection::accept_bi() { co_return std::unexpected(not_yet()); }
void Connection::close(std::uint64_t, std::string_view) {}
asio::awaitable<QuicError> Connection::closed() { co_return not_yet(); }
std::optional<QuicError> Connection::close_reason() const { return not_yet(); }
Duration Connection::rtt() const { return Duration::zero(); }
std::optional<Bytes> Connection::peer_certificate() const { return std::nullopt; }
std::uint64_t Connection::stable_id() const { return 0; }
UdpAddress Connection::remote_address() const { return {}; }
std::optional<std::string> Connection::refusal() const { return std::nullopt; }

std::expected<Endpoint, QuicError> Endpoint::bind(Runtime&, const UdpAddress&, std::optional<ServerConfig>) {
    return std::unexpected(not_yet());
}
std::expected<Endpoint, QuicError> Endpoint::over(Runtime&, std::shared_ptr<UdpSocket>, std::optional<ServerConfig>) {
    return std::unexpected(not_yet());
}
std::expected<UdpAddress, std::error_code> Endpoint::local_address() const {
    return std::unexpected(std::make_error_code(std::errc::not_connected));
}
std::expected<Connection, QuicError> Endpoint::connect(const ClientConfig&, const UdpAddress&, std::string_view) {
    return std::unexpected(not_yet());
}
asio::awaitable<std::expected<Connection, QuicError>> Endpoint::accept() { co_return std::unexpected(not_yet()); }
void Endpoint::close(std::uint64_t, std::string_view) {}
bool Endpoint::is_closed() const { return true; }
std::size_t Endpoint::connection_count() const { return 0; }

}  // namespace korvitane::net
