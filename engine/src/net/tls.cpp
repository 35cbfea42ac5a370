// TLS identities and the two configurations built from them.
#include <fmt/format.h>

#include "engine/src/net/internal.hpp"

namespace korvitane::net {

namespace {

// The largest idle timeout QUIC can announce, in milliseconds.
inline constexpr std::uint64_t MAX_IDLE_TIMEOUT_MS = std::uint64_t{1} << 62;

std::string gnutls_text(int rc) { return gnutls_strerror(rc); }

// Both create functions run this before any GnuTLS object is made. A bad name or a negative
// duration comes back as an error the caller can report, while an idle timeout out of range breaks
// an invariant instead.
std::expected<void, QuicError> check_settings(const std::string& alpn, const TransportSettings& t) {
    // ALPN carries each name behind a one-byte length, so 255 bytes still pass and 256 are
    // refused.
    if (alpn.empty() || alpn.size() > 255)
        return std::unexpected(QuicError::config("an application protocol name is 1 to 255 bytes long"));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.idle_timeout).count();
    // The sign is tested first, so a negative count never reaches the unsigned cast, where it
    // would wrap to a huge value.
    expect_invariant(ms >= 0 && static_cast<std::uint64_t>(ms) < MAX_IDLE_TIMEOUT_MS, "idle timeout fits");
    // Zero passes for both durations; only values below it are refused.
    if (t.keep_alive < Duration::zero() || t.handshake_timeout < Duration::zero())
        return std::unexpected(QuicError::config("a negative duration is not a setting"));
    return {};
}

}  // namespace

// Either pointer can be null when load_identity gives up halfway, so each is released on its own.
TlsIdentity::~TlsIdentity() {
    if (priority != nullptr) gnutls_priority_deinit(priority);
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
}

// The identity is held by a shared pointer from the start, so every early return releases what was
// built so far through the destructor.
std::expected<std::shared_ptr<const TlsIdentity>, QuicError> load_identity(const transport::CryptoProvider& provider,
                                                                           const Credentials& credentials) {
    auto identity = std::make_shared<TlsIdentity>();
    // Kept in a named local because on failure GnuTLS points `where` into this text, and the error
    // message below still reads it.
    const std::string prio = provider.gnutls_priority();
    const char* where = nullptr;
    int rc = gnutls_priority_init(&identity->priority, prio.c_str(), &where);
    if (rc < 0) {
        // Cleared so that the destructor does not release a priority that was never set up.
        identity->priority = nullptr;
        return std::unexpected(QuicError::config(
            fmt::format("the TLS 1.3 settings were refused: {} (at \"{}\")", gnutls_text(rc), where ? where : "")));
    }
    rc = gnutls_certificate_allocate_credentials(&identity->credentials);
    if (rc < 0) {
        identity->credentials = nullptr;
        return std::unexpected(QuicError::config(gnutls_text(rc)));
    }
    // gnutls_datum_t has no const form, hence the cast; the import only reads these bytes.
    const gnutls_datum_t cert{const_cast<std::uint8_t*>(credentials.certificate.data()),
                              static_cast<unsigned>(credentials.certificate.size())};
    const gnutls_datum_t key{const_cast<std::uint8_t*>(credentials.private_key.data()),
                             static_cast<unsigned>(credentials.private_key.size())};
    // Expects DER input and a key without a password. Only a negative result means failure.
    rc = gnutls_certificate_set_x509_key_mem2(identity->credentials, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, 0);
    if (rc < 0)
        return std::unexpected(QuicError::config(fmt::format("the certificate or its key cannot be used: {}", gnutls_text(rc))));
    return identity;
}

std::expected<ClientConfig, QuicError> ClientConfig::create(std::shared_ptr<const transport::CryptoProvider> provider,
                                                            const Credentials& credentials, std::string alpn,
                                                            CertificateCheck verify_server,
                                                            TransportSettings transport) {
    // Must come before load_identity, which takes the provider by reference.
    if (!provider) provider = transport::CryptoProvider::default_provider();
    if (auto ok = check_settings(alpn, transport); !ok) return std::unexpected(ok.error());
    // An empty function counts as no check and is refused here, not when the first handshake would
    // call it.
    if (!verify_server) return std::unexpected(QuicError::config("a client needs a server certificate check"));
    auto identity = load_identity(*provider, credentials);
    if (!identity) return std::unexpected(identity.error());
    ClientConfig c;
    c.identity_ = std::move(*identity);
    // Moved only now, since load_identity above still needed the provider.
    c.provider_ = std::move(provider);
    c.alpn_ = std::move(alpn);
    c.verify_server_ = std::move(verify_server);
    c.transport_ = transport;
    return c;
}

// Follows the same order as the client: settings, peer check, then the costlier key import. The
// first failure is the one returned, so an empty name hides a bad certificate.
std::expected<ServerConfig, QuicError> ServerConfig::create(std::shared_ptr<const transport::CryptoProvider> provider,
                                                            const Credentials& credentials, std::string alpn,
                                                            CertificateCheck verify_client,
                                                            TransportSettings transport) {
    if (!provider) provider = transport::CryptoProvider::default_provider();
    if (auto ok = check_settings(alpn, transport); !ok) return std::unexpected(ok.error());
    // There is no default that accepts everyone; a caller who wants that has to pass a check that
    // says so.
    if (!verify_client) return std::unexpected(QuicError::config("a server needs a client certificate check"));
    auto identity = load_identity(*provider, credentials);
    if (!identity) return std::unexpected(identity.error());
    ServerConfig c;
    c.identity_ = std::move(*identity);
    c.provider_ = std::move(provider);
    c.alpn_ = std::move(alpn);
    c.verify_client_ = std::move(verify_client);
    c.transport_ = transport;
    return c;
}

}  // namespace korvitane::net
