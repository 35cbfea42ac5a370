/*
 * Turns certificates into SHA-256 fingerprints and lets a TLS peer in by comparing them, with
 * GnuTLS checking the handshake signature separately. The static tables of signature schemes,
 * ciphers and groups feed the default provider, the GnuTLS priority string and the signature
 * check, so the three agree on names. A fingerprint match shows only which certificate was
 * presented; the signature check shows that the peer holds its private key, so a handshake needs
 * both. The set of accepted client fingerprints is shared state, and its methods take its mutex.
 */
#include "engine/src/path/fingerprint.hpp"

#include <algorithm>

#include <fmt/ranges.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/evp.h>

#include "engine/src/base/hex.hpp"

namespace korvitane {

// EVP_Digest does the whole hash in one call and returns 1 on success. The length it reports must
// equal FINGERPRINT_LEN, so a digest of another size can never pass as a fingerprint.
Fingerprint Fingerprint::of_bytes(ByteView bytes) {
    Digest digest{};
    unsigned int len = 0;
    const bool ok = EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) == 1;
    expect_invariant(ok && len == FINGERPRINT_LEN, "SHA-256 of a byte string always succeeds");
    return Fingerprint(digest);
}

std::string Fingerprint::to_hex() const { return hex::encode(bytes_); }

// Separators are dropped before the length is checked, so grouped and plain spellings of one
// digest give the same value.
std::optional<Fingerprint> Fingerprint::from_hex(std::string_view text) {
    const std::string kept = hex::without_separators(text);
    // This check keeps the indexes 2 * k and 2 * k + 1 below within the text.
    if (kept.size() != FINGERPRINT_HEX_LEN) return std::nullopt;

    Digest digest{};
    for (std::size_t k = 0; k < FINGERPRINT_LEN; ++k) {
        const char first = kept[2 * k];
        // The second character must always be a digit; only the first may be a sign.
        const auto low = hex::digit(kept[2 * k + 1]);
        if (!low) return std::nullopt;
        // A sign-prefixed pair reads as an unsigned number: "+a" is 10.
        if (first == '+') {
            digest[k] = *low;
            continue;
        }
        const auto high = hex::digit(first);
        if (!high) return std::nullopt;
        // Two digits make one byte, high half first: "3f" gives 3 << 4 | 15, which is 63.
        digest[k] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    return Fingerprint(digest);
}

// Prints the bytes as decimal numbers, unlike to_hex: a digest starting 01 ff shows as
// "Fingerprint([1, 255, ...".
std::string Fingerprint::debug() const { return fmt::format("Fingerprint([{}])", fmt::join(bytes_, ", ")); }

}  // namespace korvitane

std::size_t std::hash<korvitane::Fingerprint>::operator()(const korvitane::Fingerprint& f) const noexcept {
    // The digest is uniformly distributed already: its first bytes are a hash.
    std::size_t h = 0;
    // Packs the leading bytes with the first one highest: 01 02 03 ... becomes 0x010203.... With
    // an 8-byte size_t that is 8 bytes of the digest.
    for (std::size_t i = 0; i < sizeof h; ++i) h = h << 8 | f.bytes()[i];
    return h;
}

namespace korvitane::transport {

namespace {

struct SchemeInfo {
    SignatureScheme scheme;
    std::string_view name;
    std::string_view priority;        // the GnuTLS priority keyword
    gnutls_sign_algorithm_t tls13;    // the algorithm a TLS 1.3 signature uses
    gnutls_sign_algorithm_t tls12;    // the same scheme under TLS 1.2
    bool allowed_in_tls13;
};

// Row order matters: default_provider copies it, and gnutls_priority writes the schemes out in the
// provider's order. Rows marked false are still offered by the default provider; verify_signature
// refuses them for a TLS 1.3 handshake signature.
constexpr SchemeInfo SCHEMES[] = {
    {SignatureScheme::EcdsaSecp384r1Sha384, "ecdsa_secp384r1_sha384", "SIGN-ECDSA-SECP384R1-SHA384",
     GNUTLS_SIGN_ECDSA_SECP384R1_SHA384, GNUTLS_SIGN_ECDSA_SHA384, true},
    {SignatureScheme::EcdsaSecp256r1Sha256, "ecdsa_secp256r1_sha256", "SIGN-ECDSA-SECP256R1-SHA256",
     GNUTLS_SIGN_ECDSA_SECP256R1_SHA256, GNUTLS_SIGN_ECDSA_SHA256, true},
    {SignatureScheme::Ed25519, "ed25519", "SIGN-EdDSA-Ed25519", GNUTLS_SIGN_EDDSA_ED25519,
     GNUTLS_SIGN_EDDSA_ED25519, true},
    {SignatureScheme::RsaPssRsaeSha512, "rsa_pss_rsae_sha512", "SIGN-RSA-PSS-RSAE-SHA512",
     GNUTLS_SIGN_RSA_PSS_RSAE_SHA512, GNUTLS_SIGN_RSA_PSS_RSAE_SHA512, true},
    {SignatureScheme::RsaPssRsaeSha384, "rsa_pss_rsae_sha384", "SIGN-RSA-PSS-RSAE-SHA384",
     GNUTLS_SIGN_RSA_PSS_RSAE_SHA384, GNUTLS_SIGN_RSA_PSS_RSAE_SHA384, true},
    {SignatureScheme::RsaPssRsaeSha256, "rsa_pss_rsae_sha256", "SIGN-RSA-PSS-RSAE-SHA256",
     GNUTLS_SIGN_RSA_PSS_RSAE_SHA256, GNUTLS_SIGN_RSA_PSS_RSAE_SHA256, true},
    {SignatureScheme::RsaPkcs1Sha512, "rsa_pkcs1_sha512", "SIGN-RSA-SHA512", GNUTLS_SIGN_RSA_SHA512,
     GNUTLS_SIGN_RSA_SHA512, false},
    {SignatureScheme::RsaPkcs1Sha384, "rsa_pkcs1_sha384", "SIGN-RSA-SHA384", GNUTLS_SIGN_RSA_SHA384,
     GNUTLS_SIGN_RSA_SHA384, false},
    {SignatureScheme::RsaPkcs1Sha256, "rsa_pkcs1_sha256", "SIGN-RSA-SHA256", GNUTLS_SIGN_RSA_SHA256,
     GNUTLS_SIGN_RSA_SHA256, false},
};

// Returns a pointer into the static table, valid for the life of the program, or null for a scheme
// without a row.
const SchemeInfo* find_scheme(SignatureScheme s) {
    for (const auto& info : SCHEMES)
        if (info.scheme == s) return &info;
    return nullptr;
}

struct CipherName {
    std::string_view tls;
    std::string_view priority;
};
constexpr CipherName CIPHERS[] = {
    {"TLS_AES_256_GCM_SHA384", "AES-256-GCM"},
    {"TLS_AES_128_GCM_SHA256", "AES-128-GCM"},
    {"TLS_CHACHA20_POLY1305_SHA256", "CHACHA20-POLY1305"},
};
constexpr CipherName GROUPS[] = {
    {"X25519", "GROUP-X25519"},
    {"secp256r1", "GROUP-SECP256R1"},
    {"secp384r1", "GROUP-SECP384R1"},
};

// The match is exact, case included: "X25519" in GROUPS gives "GROUP-X25519". An unlisted name
// gives an empty view, which gnutls_priority takes as a sign to skip it.
std::string_view priority_name(std::span<const CipherName> table, std::string_view name) {
    for (const auto& entry : table)
        if (entry.tls == name) return entry.priority;
    return {};
}

std::string gnutls_text(int rc) { return gnutls_strerror(rc); }

// Checks that the key inside the certificate signed the message. Whose certificate it is plays no
// part here; the pinned verifiers decide that.
std::expected<void, TlsError> verify_signature(const CryptoProvider& provider, const SignedMessage& m,
                                               bool tls13) {
    const SchemeInfo* info = find_scheme(m.scheme);
    const bool offered = std::find(provider.signature_schemes.begin(), provider.signature_schemes.end(),
                                   m.scheme) != provider.signature_schemes.end();
    // The scheme needs both a table row and a place in this provider's list, so a shortened list
    // narrows what is accepted. The error prints the number because there may be no row to take a
    // name from. Past this point info is not null.
    if (info == nullptr || !offered)
        return std::unexpected(TlsError::general(
            fmt::format("signature scheme 0x{:04x} is not supported", static_cast<unsigned>(m.scheme))));
    if (tls13 && !info->allowed_in_tls13)
        return std::unexpected(
            TlsError::general(fmt::format("signature scheme {} is not allowed in TLS 1.3", info->name)));

    gnutls_x509_crt_t crt = nullptr;
    gnutls_pubkey_t key = nullptr;
    // Frees whichever handles exist, so it also fits a failure halfway, when key is still null.
    // Every return after the first init must come after a call to it.
    auto release = [&] {
        if (key != nullptr) gnutls_pubkey_deinit(key);
        if (crt != nullptr) gnutls_x509_crt_deinit(crt);
    };
    const gnutls_datum_t der{const_cast<unsigned char*>(m.certificate_der.data()),
                             static_cast<unsigned>(m.certificate_der.size())};
    // Each step runs only if the one before gave 0, so rc keeps the first failure for the error
    // text.
    int rc = gnutls_x509_crt_init(&crt);
    if (rc == 0) rc = gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER);
    if (rc == 0) rc = gnutls_pubkey_init(&key);
    if (rc == 0) rc = gnutls_pubkey_import_x509(key, crt, 0);
    if (rc != 0) {
        release();
        return std::unexpected(TlsError::general(fmt::format("the certificate is unusable: {}", gnutls_text(rc))));
    }
    const gnutls_datum_t data{const_cast<unsigned char*>(m.message.data()), static_cast<unsigned>(m.message.size())};
    const gnutls_datum_t sig{const_cast<unsigned char*>(m.signature.data()),
                             static_cast<unsigned>(m.signature.size())};
    // Takes the message itself, not its digest; GnuTLS hashes it as the algorithm demands. Failure
    // is a negative result, hence the test for rc < 0 rather than rc != 0 as above.
    rc = gnutls_pubkey_verify_data2(key, tls13 ? info->tls13 : info->tls12, 0, &data, &sig);
    release();
    if (rc < 0)
        return std::unexpected(TlsError::general(fmt::format("the handshake signature is invalid: {}", gnutls_text(rc))));
    return {};
}

}  // namespace

std::string_view scheme_name(SignatureScheme scheme) {
    const SchemeInfo* info = find_scheme(scheme);
    return info != nullptr ? info->name : std::string_view("unknown");
}

// Offers every row of the three tables, in table order.
std::shared_ptr<const CryptoProvider> CryptoProvider::default_provider() {
    auto p = std::make_shared<CryptoProvider>();
    for (const auto& info : SCHEMES) p->signature_schemes.push_back(info.scheme);
    for (const auto& c : CIPHERS) p->cipher_suites.emplace_back(c.tls);
    for (const auto& g : GROUPS) p->kx_groups.emplace_back(g.tls);
    return p;
}

// Starts from NORMAL, then empties each class and adds back only what the provider lists, so none
// of NORMAL's own ciphers, groups or signatures slip through. A provider with just
// TLS_AES_128_GCM_SHA256 gets ":-CIPHER-ALL:+AES-128-GCM". Names without a table row are left out
// silently.
std::string CryptoProvider::gnutls_priority() const {
    std::string out = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL";
    for (const auto& c : cipher_suites)
        if (auto name = priority_name(CIPHERS, c); !name.empty()) out += fmt::format(":+{}", name);
    out += ":-GROUP-ALL";
    for (const auto& g : kx_groups)
        if (auto name = priority_name(GROUPS, g); !name.empty()) out += fmt::format(":+{}", name);
    out += ":-SIGN-ALL";
    for (auto s : signature_schemes)
        if (const SchemeInfo* info = find_scheme(s)) out += fmt::format(":+{}", info->priority);
    // Turns off the middlebox compatibility mode of TLS 1.3.
    out += ":%DISABLE_TLS13_COMPAT_MODE";
    return out;
}

std::string CryptoProvider::debug() const {
    std::vector<std::string_view> names;
    for (auto s : signature_schemes) names.push_back(scheme_name(s));
    return fmt::format("CryptoProvider {{ cipher_suites: [{}], kx_groups: [{}], signature_schemes: [{}] }}",
                       fmt::join(cipher_suites, ", "), fmt::join(kx_groups, ", "), fmt::join(names, ", "));
}

std::expected<void, TlsError> verify_tls12_signature(const CryptoProvider& provider, const SignedMessage& m) {
    return verify_signature(provider, m, false);
}

std::expected<void, TlsError> verify_tls13_signature(const CryptoProvider& provider, const SignedMessage& m) {
    return verify_signature(provider, m, true);
}

std::vector<SignatureScheme> supported_verify_schemes(const CryptoProvider& provider) {
    return provider.signature_schemes;
}

// Names no certificate authority, since acceptance rests on fingerprints rather than on a chain to
// a root.
std::vector<Bytes> no_root_hints() { return {}; }

}  // namespace korvitane::transport

namespace korvitane::path {

void FingerprintSet::insert(const Fingerprint& f) {
    std::lock_guard lock(mutex_);
    set_.insert(f);
}

bool FingerprintSet::contains(const Fingerprint& f) const {
    std::lock_guard lock(mutex_);
    return set_.contains(f);
}

std::size_t FingerprintSet::size() const {
    std::lock_guard lock(mutex_);
    return set_.size();
}

// The lock covers only the copying; sorting and formatting work on the copy. Sorting makes the
// text independent of the set's own order.
std::string FingerprintSet::debug() const {
    std::vector<std::string> items;
    {
        std::lock_guard lock(mutex_);
        for (const auto& f : set_) items.push_back(f.to_hex());
    }
    std::sort(items.begin(), items.end());
    return fmt::format("Mutex {{ data: {{{}}} }}", fmt::join(items, ", "));
}

// Only the end-entity certificate counts. The unnamed parameters, among them the chain, the server
// name and the time, are ignored, so an expired certificate with the expected fingerprint still
// passes.
std::expected<void, transport::TlsError> PinnedServerVerifier::verify_server_cert(
    ByteView end_entity, std::span<const Bytes>, std::string_view, ByteView, std::chrono::system_clock::time_point) const {
    if (Fingerprint::of_certificate(end_entity) == expected_) return {};
    return std::unexpected(transport::TlsError::general(std::string(SERVER_CERT_MISMATCH)));
}

std::string PinnedServerVerifier::debug() const {
    return fmt::format("PinnedServerVerifier {{ provider: {}, expected: {} }}", provider_->debug(), expected_.debug());
}

// Looks in the set at each call, so a fingerprint inserted after this verifier was made counts
// from the next handshake on. As for servers, chain and time are ignored.
std::expected<void, transport::TlsError> PinnedClientVerifier::verify_client_cert(
    ByteView end_entity, std::span<const Bytes>, std::chrono::system_clock::time_point) const {
    if (accepted_->contains(Fingerprint::of_certificate(end_entity))) return {};
    return std::unexpected(transport::TlsError::general(std::string(CLIENT_CERT_UNKNOWN)));
}

std::string PinnedClientVerifier::debug() const {
    return fmt::format("PinnedClientVerifier {{ provider: {}, accepted: {} }}", provider_->debug(), accepted_->debug());
}

}  // namespace korvitane::path
