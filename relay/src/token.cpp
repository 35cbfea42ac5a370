/*
 * Builds and checks the relay's admission tokens, and reads the hexadecimal secret that signs
 * them. Minting writes the claims at fixed offsets, most significant byte first, and puts an HMAC
 * over bytes 0..71 into bytes 72..103. Verifying goes the other way: it parses the layout,
 * recomputes the HMAC over the same 72 bytes, and only then judges the claims. Both sides must
 * therefore agree on the offsets, the byte order and the secret. Apart from the secret's own
 * buffer no state is kept, and the caller passes in the clock reading used for expiry.
 */
#include "relay/src/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "engine/src/base/hex.hpp"

namespace korvitane::token {

namespace {

// Writes most significant byte first: the shift runs 56, 48, down to 0, so the value 258 ends in
// bytes 1 and 2. The caller must have sized the buffer, as nothing here grows it.
void put_u64(Bytes& out, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

void put_u32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Inverse of put_u64: each step moves the earlier bytes up by eight bits, so trailing bytes 1 and
// 2 give 1 * 256 + 2 = 258.
std::uint64_t get_u64(ByteView in, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in[at + i];
    return v;
}

std::uint32_t get_u32(ByteView in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | in[at + i];
    return v;
}

// OPENSSL_cleanse is used because a plain fill of memory about to be freed may be optimised away.
void wipe_string(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

std::string TokenError::text() const {
    switch (kind) {
        case Kind::Length: return fmt::format("token of {} bytes, expected {}", first, second);
        case Kind::Magic: return fmt::format("unexpected token magic 0x{:04X}", first);
        case Kind::Version: return fmt::format("unsupported token version {}", first);
        case Kind::Reserved: return fmt::format("reserved token byte must be zero, got 0x{:02X}", first);
        case Kind::Signature: return "token signature does not match the shared secret";
        case Kind::Expired:
            return fmt::format("token expired at {} ms, the relay's clock says {} ms", first, second);
        case Kind::ZeroIdentifier: return "room, session and peer identifiers must be non zero";
        case Kind::CertificateMismatch:
            return "token was issued for a different certificate than the one presented";
        case Kind::SecretTooShort: return "shared secret is shorter than the 32 bytes this relay requires";
        case Kind::SecretNotHex: return "shared secret must be hex";
    }
    // Reached only if kind holds a value outside the enumerators.
    return {};
}

SharedSecret::SharedSecret(SharedSecret&& other) noexcept : bytes_(std::move(other.bytes_)) {
    // Leaves the source empty, so its destructor has nothing left to wipe.
    other.bytes_.clear();
}

SharedSecret& SharedSecret::operator=(SharedSecret&& other) noexcept {
    if (this != &other) {
        // The old secret is wiped first, since the move would otherwise release or reuse its
        // buffer with the bytes still in it. The self-assignment test keeps this from erasing the
        // value being assigned.
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SharedSecret::~SharedSecret() { wipe(); }

void SharedSecret::wipe() {
    // Must precede clear(), which sets the size to zero without overwriting the bytes.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

std::string keep_hex_text(std::string_view text) { return hex::without_separators(text); }

std::optional<Bytes> hex_decode(std::string_view text) {
    std::string clean = keep_hex_text(text);
    auto out = hex::decode(clean);
    // The cleaned copy may spell out a secret, so it is wiped whether or not decoding succeeded.
    wipe_string(clean);
    return out;
}

std::expected<SharedSecret, TokenError> parse_shared_secret(std::string_view text) {
    std::string clean = keep_hex_text(text);
    // Empty text is reported as not hex here, whereas hex_decode hands it to the decoder.
    auto bytes = clean.empty() ? std::nullopt : hex::decode(clean);
    wipe_string(clean);
    if (!bytes) return std::unexpected(TokenError::secret_not_hex());
    // Wrapped before the length check so that a rejected secret is wiped too: 62 digits give 31
    // bytes, which are refused and then cleansed by the destructor.
    SharedSecret secret(std::move(*bytes));
    if (secret.size() < MIN_SECRET_LEN) return std::unexpected(TokenError::secret_too_short(secret.size()));
    return secret;
}

HmacDigest hmac_sha256(ByteView key, ByteView message) {
    // HMAC() wants a non-null key pointer even for an empty key.
    static const std::uint8_t empty = 0;
    HmacDigest out{};
    unsigned int out_len = 0;
    const unsigned char* result =
        HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
             message.empty() ? &empty : message.data(), message.size(), out.data(), &out_len);
    expect_invariant(result != nullptr && out_len == out.size(), "HMAC-SHA256 always computes");
    return out;
}

std::expected<Bytes, TokenError> mint(const TokenClaims& claims, ByteView secret) {
    if (claims.room_id == 0 || claims.session_id == 0 || claims.peer_id == 0)
        return std::unexpected(TokenError::zero_identifier());
    Bytes out(TOKEN_LEN, 0);
    out[0] = TOKEN_MAGIC_0;
    out[1] = TOKEN_MAGIC_1;
    out[OFFSET_VERSION] = TOKEN_VERSION;
    out[OFFSET_RESERVED] = 0;
    put_u64(out, OFFSET_ROOM, claims.room_id);
    put_u64(out, OFFSET_SESSION, claims.session_id);
    put_u64(out, OFFSET_PEER, claims.peer_id);
    put_u32(out, OFFSET_EPOCH, claims.epoch);
    put_u64(out, OFFSET_EXPIRY, claims.expiry_unix_ms);
    const auto& digest = claims.certificate.bytes();
    std::copy(digest.begin(), digest.end(), out.begin() + OFFSET_CERTIFICATE);
    // Computed once every field is in place; a later change to bytes 0..71 would make verify
    // reject the token.
    const HmacDigest mac = hmac_sha256(secret, ByteView(out).first(SIGNED_LEN));
    std::copy(mac.begin(), mac.end(), out.begin() + OFFSET_SIGNATURE);
    return out;
}

std::expected<TokenClaims, TokenError> parse(ByteView token) {
    // Comes first because the fixed offsets below are read without further bounds checks.
    if (token.size() != TOKEN_LEN) return std::unexpected(TokenError::length(token.size(), TOKEN_LEN));
    // The two bytes are joined for the error text, so a message starting with K and R reports
    // 0x4B52.
    if (token[0] != TOKEN_MAGIC_0 || token[1] != TOKEN_MAGIC_1)
        return std::unexpected(TokenError::magic(static_cast<std::uint16_t>(token[0] << 8 | token[1])));
    if (token[OFFSET_VERSION] != TOKEN_VERSION) return std::unexpected(TokenError::version(token[OFFSET_VERSION]));
    if (token[OFFSET_RESERVED] != 0) return std::unexpected(TokenError::reserved(token[OFFSET_RESERVED]));
    TokenClaims claims;
    claims.room_id = get_u64(token, OFFSET_ROOM);
    claims.session_id = get_u64(token, OFFSET_SESSION);
    claims.peer_id = get_u64(token, OFFSET_PEER);
    claims.epoch = get_u32(token, OFFSET_EPOCH);
    claims.expiry_unix_ms = get_u64(token, OFFSET_EXPIRY);
    Fingerprint::Digest digest{};
    std::copy_n(token.begin() + OFFSET_CERTIFICATE, digest.size(), digest.begin());
    claims.certificate = Fingerprint(digest);
    return claims;
}

std::expected<TokenClaims, TokenError> verify(ByteView token, ByteView secret, const Fingerprint& presented,
                                              std::uint64_t now_unix_ms) {
    auto claims = parse(token);
    if (!claims) return claims;
    const HmacDigest mac = hmac_sha256(secret, token.first(SIGNED_LEN));
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
    // much of a signature matched.
    if (CRYPTO_memcmp(mac.data(), token.data() + OFFSET_SIGNATURE, SIGNATURE_LEN) != 0)
        return std::unexpected(TokenError::signature());
    if (claims->room_id == 0 || claims->session_id == 0 || claims->peer_id == 0)
        return std::unexpected(TokenError::zero_identifier());
    // The expiry instant itself is already too late: with an expiry of 1000, a clock at 999 passes
    // and one at 1000 does not.
    if (claims->expiry_unix_ms <= now_unix_ms)
        return std::unexpected(TokenError::expired(claims->expiry_unix_ms, now_unix_ms));
    if (CRYPTO_memcmp(claims->certificate.bytes().data(), presented.bytes().data(), FINGERPRINT_LEN) != 0)
        return std::unexpected(TokenError::certificate_mismatch());
    return claims;
}

std::uint64_t now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count cast to unsigned would become a huge time and make tokens look expired.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace korvitane::token
