// Certificates are trusted by their SHA-256 digest alone: no authority, no
// chain, no names. This module holds that digest (`Fingerprint`), the TLS
// signature checks and scheme list every pinned verifier shares, and the direct
// QUIC path's own pair of verifiers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "engine/src/common.hpp"

namespace korvitane {

inline constexpr std::size_t FINGERPRINT_LEN = 32;
inline constexpr std::size_t FINGERPRINT_HEX_LEN = 2 * FINGERPRINT_LEN;

// The SHA-256 digest of one certificate's DER bytes, as it travels in the TLS
// handshake (end-entity only).
class Fingerprint {
public:
    using Digest = std::array<std::uint8_t, FINGERPRINT_LEN>;

    constexpr Fingerprint() = default;
    constexpr explicit Fingerprint(const Digest& digest) : bytes_(digest) {}

    static Fingerprint of_bytes(ByteView bytes);
    static Fingerprint of_certificate(ByteView certificate_der) { return of_bytes(certificate_der); }

    // 64 lower-case hexadecimal digits.
    std::string to_hex() const;
    // 64 hexadecimal digits of either case; every Unicode white-space character
    // and every colon is dropped first. No value when the text is not one.
    static std::optional<Fingerprint> from_hex(std::string_view text);

    // "Fingerprint([1, 2, ...])" for people reading logs.
    std::string debug() const;

    const Digest& bytes() const { return bytes_; }

    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;

private:
    Digest bytes_{};
};

}  // namespace korvitane

template <>
struct std::hash<korvitane::Fingerprint> {
    std::size_t operator()(const korvitane::Fingerprint& f) const noexcept;
};

// Written as its text form: `fmt::format("{}", fp)` gives the 64 digits.
template <>
struct fmt::formatter<korvitane::Fingerprint> : fmt::formatter<std::string_view> {
    auto format(const korvitane::Fingerprint& f, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", f.to_hex());
    }
};

namespace korvitane::transport {

// A refusal raised inside a TLS handshake; `text()` is the message as given.
struct TlsError {
    std::string message;
    static TlsError general(std::string m) { return {std::move(m)}; }
    std::string text() const { return message; }
};

// TLS SignatureScheme code points.
enum class SignatureScheme : std::uint16_t {
    RsaPkcs1Sha256 = 0x0401,
    RsaPkcs1Sha384 = 0x0501,
    RsaPkcs1Sha512 = 0x0601,
    EcdsaSecp256r1Sha256 = 0x0403,
    EcdsaSecp384r1Sha384 = 0x0503,
    RsaPssRsaeSha256 = 0x0804,
    RsaPssRsaeSha384 = 0x0805,
    RsaPssRsaeSha512 = 0x0806,
    Ed25519 = 0x0807,
};

std::string_view scheme_name(SignatureScheme scheme);

// What the TLS library is allowed to use: its signature-verification
// algorithms, TLS 1.3 cipher suites and key-exchange groups, each in order of
// preference. Shared by a configuration and its verifiers.
struct CryptoProvider {
    std::vector<SignatureScheme> signature_schemes;
    std::vector<std::string> cipher_suites;  // e.g. "TLS_AES_256_GCM_SHA384"
    std::vector<std::string> kx_groups;      // e.g. "X25519"

    // A fresh provider with the library defaults this system uses.
    static std::shared_ptr<const CryptoProvider> default_provider();
    // The GnuTLS priority string that allows TLS 1.3 only with exactly these.
    std::string gnutls_priority() const;
    std::string debug() const;
};

// A handshake signature to check: `message` is exactly what was signed.
struct SignedMessage {
    ByteView message;
    ByteView certificate_der;
    SignatureScheme scheme;
    ByteView signature;
};

// The standard TLS 1.2 / 1.3 check of a handshake signature against the
// certificate's public key, limited to the provider's algorithms (TLS 1.3 also
// refuses PKCS#1 v1.5 and an ECDSA curve that does not match the scheme).
std::expected<void, TlsError> verify_tls12_signature(const CryptoProvider& provider,
                                                     const SignedMessage& signed_message);
std::expected<void, TlsError> verify_tls13_signature(const CryptoProvider& provider,
                                                     const SignedMessage& signed_message);
// The provider's schemes in its order of preference.
std::vector<SignatureScheme> supported_verify_schemes(const CryptoProvider& provider);
// The authorities a certificate request names: none.
std::vector<Bytes> no_root_hints();

}  // namespace korvitane::transport

namespace korvitane::path {

inline constexpr std::string_view SERVER_CERT_MISMATCH = "peer certificate does not match the session contract";
inline constexpr std::string_view CLIENT_CERT_UNKNOWN = "client certificate is not a member of this session";

// The fingerprints admitted to a path; shared by the path's admission and every
// handshake in progress. Entries are only ever added.
class FingerprintSet {
public:
    void insert(const Fingerprint& f);
    bool contains(const Fingerprint& f) const;
    std::size_t size() const;
    std::string debug() const;

private:
    mutable std::mutex mutex_;
    std::unordered_set<Fingerprint> set_;
};

// The server-certificate check of one dial: exactly the pinned certificate.
class PinnedServerVerifier {
public:
    PinnedServerVerifier(std::shared_ptr<const transport::CryptoProvider> provider, Fingerprint expected)
        : provider_(std::move(provider)), expected_(expected) {}

    // Names, intermediates, stapled status and dates are not examined.
    std::expected<void, transport::TlsError> verify_server_cert(
        ByteView end_entity, std::span<const Bytes> intermediates, std::string_view server_name,
        ByteView ocsp_response, std::chrono::system_clock::time_point now) const;

    std::expected<void, transport::TlsError> verify_tls12_signature(const transport::SignedMessage& m) const {
        return transport::verify_tls12_signature(*provider_, m);
    }
    std::expected<void, transport::TlsError> verify_tls13_signature(const transport::SignedMessage& m) const {
        return transport::verify_tls13_signature(*provider_, m);
    }
    std::vector<transport::SignatureScheme> supported_verify_schemes() const {
        return transport::supported_verify_schemes(*provider_);
    }
    bool requires_raw_public_keys() const { return false; }
    std::vector<Bytes> root_hint_subjects() const { return {}; }

    const std::shared_ptr<const transport::CryptoProvider>& provider() const { return provider_; }
    const Fingerprint& expected() const { return expected_; }
    std::string debug() const;

private:
    std::shared_ptr<const transport::CryptoProvider> provider_;
    Fingerprint expected_;
};

// The client-certificate check of the path's server side: any admitted member.
class PinnedClientVerifier {
public:
    PinnedClientVerifier(std::shared_ptr<const transport::CryptoProvider> provider,
                         std::shared_ptr<FingerprintSet> accepted)
        : provider_(std::move(provider)), accepted_(std::move(accepted)) {}

    std::expected<void, transport::TlsError> verify_client_cert(
        ByteView end_entity, std::span<const Bytes> intermediates,
        std::chrono::system_clock::time_point now) const;

    std::expected<void, transport::TlsError> verify_tls12_signature(const transport::SignedMessage& m) const {
        return transport::verify_tls12_signature(*provider_, m);
    }
    std::expected<void, transport::TlsError> verify_tls13_signature(const transport::SignedMessage& m) const {
        return transport::verify_tls13_signature(*provider_, m);
    }
    std::vector<transport::SignatureScheme> supported_verify_schemes() const {
        return transport::supported_verify_schemes(*provider_);
    }
    bool offer_client_auth() const { return true; }
    bool client_auth_mandatory() const { return true; }
    std::vector<Bytes> root_hint_subjects() const { return transport::no_root_hints(); }
    bool requires_raw_public_keys() const { return false; }

    const std::shared_ptr<const transport::CryptoProvider>& provider() const { return provider_; }
    const std::shared_ptr<FingerprintSet>& accepted() const { return accepted_; }
    std::string debug() const;

private:
    std::shared_ptr<const transport::CryptoProvider> provider_;
    std::shared_ptr<FingerprintSet> accepted_;
};

}  // namespace korvitane::path
