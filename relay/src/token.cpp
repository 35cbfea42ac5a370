/*
 * Mints and checks signed admission tokens, and reads the secret that signs them from hexadecimal
 * text. mint writes the claims at fixed offsets and puts an HMAC over them at the end; parse reads
 * the same layout back, and verify calls parse, recomputes the HMAC and then judges the claims.
 * parse_shared_secret cleans and decodes the text and hands the bytes to a SharedSecret, wiping
 * the intermediate copy. No call depends on an earlier one, so both sides need just the same
 * secret and layout.
 */
#include "relay/src/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace korvitane::token {

namespace {

// Big-endian, most significant byte first: 0x0102 written at 4 leaves out[4] to out[9] zero,
// out[10] = 0x01 and out[11] = 0x02. The caller must have sized `out`, since nothing is checked
// here.
void put_u64(Bytes& out, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

void put_u32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Inverse of put_u64: each step moves the earlier bytes up by eight bits. It relies on the length
// check parse makes before its first read.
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

// U+200B, the zero-width space, is not in this set: it stays in the text, and decode_clean_hex
// then rejects it.
bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the well-formed UTF-8 sequence at the start of `s` and its code
// point; 0 when the bytes there are not one (they are then kept as they are).
std::size_t decode_utf8(std::string_view s, char32_t& out) {
    // `s` must not be empty; the loop in keep_hex_text sees to that.
    const auto b0 = static_cast<unsigned char>(s[0]);
    // The lead byte's top bits give the length: 0xC2 >> 5 is 0x6, so two bytes. A continuation
    // byte, 0x80 to 0xBF, matches no case and gives 0.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || len > s.size()) return 0;
    // The mask strips the length bits, 0x1F for two bytes. C2 A0 starts as 0x02, then (0x02 << 6)
    // | 0x20 gives U+00A0, the no-break space.
    char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    out = cp;
    return len;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes already-cleaned text; nothing for an odd length or a non-digit.
std::optional<Bytes> decode_clean_hex(std::string_view clean) {
    if (clean.size() % 2 != 0) return std::nullopt;
    Bytes out(clean.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(clean[2 * i]);
        const int lo = hex_value(clean[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            // The digits before the bad one may already be part of a secret, so they are wiped
            // before the buffer is released.
            OPENSSL_cleanse(out.data(), out.size());
            return std::nullopt;
        }
        // Shift binds tighter than or: '4' and 'f' give 4 << 4 | 15, which is 0x4F.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

// OPENSSL_cleanse rather than memset, which an optimiser may drop for memory about to be freed.
// The string keeps its length.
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
        // The 32 is written out in the text, so a change of MIN_SECRET_LEN has to be repeated
        // here.
        case Kind::SecretTooShort: return "shared secret is shorter than the 32 bytes this relay requires";
        case Kind::SecretNotHex: return "shared secret must be hex";
    }
    return {};
}

// The explicit clear leaves the source empty whatever the move did, so its size() is 0 and its
// destructor has nothing to wipe.
SharedSecret::SharedSecret(SharedSecret&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
}

SharedSecret& SharedSecret::operator=(SharedSecret&& other) noexcept {
    // Without this test a self-assignment would wipe the secret it is meant to keep. Otherwise the
    // old bytes are overwritten before their buffer is given up.
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SharedSecret::~SharedSecret() { wipe(); }

void SharedSecret::wipe() {
    // Must come before clear(), which sets the size to 0 and would leave nothing to overwrite.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

std::string keep_hex_text(std::string_view text) {
    std::string out;
    // The output is never longer than the input, so the string does not reallocate and leave
    // behind copies that wipe_string could not reach.
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text, cp);
        // A byte that starts no sequence is kept, one at a time, so that the hex decoder fails on
        // it instead of it silently vanishing.
        if (len == 0) {
            out.push_back(text[0]);
            text.remove_prefix(1);
            continue;
        }
        if (!is_unicode_white_space(cp) && cp != U':') out.append(text.substr(0, len));
        text.remove_prefix(len);
    }
    return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
    std::string clean = keep_hex_text(text);
    auto out = decode_clean_hex(clean);
    wipe_string(clean);
    return out;
}

std::expected<SharedSecret, TokenError> parse_shared_secret(std::string_view text) {
    std::string clean = keep_hex_text(text);
    // Text with nothing left after cleaning, such as "::", is reported as not hex, whereas
    // hex_decode turns it into empty bytes.
    auto bytes = clean.empty() ? std::nullopt : decode_clean_hex(clean);
    wipe_string(clean);
    if (!bytes) return std::unexpected(TokenError::secret_not_hex());
    // Wrapped before the length check, so that a secret that is too short is wiped as well: 62
    // digits make 31 bytes and are refused with that length.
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
    // A failure inside the library counts as a broken invariant, not as a TokenError, so callers
    // have no error to handle.
    expect_invariant(result != nullptr && out_len == out.size(), "HMAC-SHA256 always computes");
    return out;
}

std::expected<Bytes, TokenError> mint(const TokenClaims& claims, ByteView secret) {
    // Refused here because verify would turn the token down anyway. The expiry is written as
    // given, even one already past.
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
    // Has to follow the last claim: the digest covers bytes 0 to 71 as they are now, and a field
    // changed later would fail verify.
    const HmacDigest mac = hmac_sha256(secret, ByteView(out).first(SIGNED_LEN));
    std::copy(mac.begin(), mac.end(), out.begin() + OFFSET_SIGNATURE);
    return out;
}

std::expected<TokenClaims, TokenError> parse(ByteView token) {
    // Comes first because the reads below index without checks of their own.
    if (token.size() != TOKEN_LEN) return std::unexpected(TokenError::length(token.size(), TOKEN_LEN));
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
    // Checked before the meaning of the claims, so that the identifier, expiry and certificate
    // answers are given just for tokens signed with this secret.
    if (CRYPTO_memcmp(mac.data(), token.data() + OFFSET_SIGNATURE, SIGNATURE_LEN) != 0)
        return std::unexpected(TokenError::signature());
    if (claims->room_id == 0 || claims->session_id == 0 || claims->peer_id == 0)
        return std::unexpected(TokenError::zero_identifier());
    // The expiry instant itself is too late: a token expiring at 1000 is good at 999 and expired
    // at 1000.
    if (claims->expiry_unix_ms <= now_unix_ms)
        return std::unexpected(TokenError::expired(claims->expiry_unix_ms, now_unix_ms));
    // Ties the token to its holder: one that passes all the checks above is still refused
    // alongside a different certificate.
    if (CRYPTO_memcmp(claims->certificate.bytes().data(), presented.bytes().data(), FINGERPRINT_LEN) != 0)
        return std::unexpected(TokenError::certificate_mismatch());
    return claims;
}

std::uint64_t now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count cast to unsigned would become a huge time, at which practically any token
    // would look expired.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace korvitane::token
