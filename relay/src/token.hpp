// The relay's admission token: a fixed 104-byte record naming the room, the
// session, the member, its epoch, an expiry and the certificate the member
// presents, signed with HMAC-SHA256 under a secret shared with the relay.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/common.hpp"
#include "engine/src/path/fingerprint.hpp"

namespace korvitane::token {

inline constexpr std::size_t TOKEN_LEN = 104;
inline constexpr std::uint8_t TOKEN_MAGIC_0 = 'K';
inline constexpr std::uint8_t TOKEN_MAGIC_1 = 'T';
inline constexpr std::uint8_t TOKEN_VERSION = 1;
inline constexpr std::size_t SIGNED_LEN = 72;  // bytes 0..71 are what the signature covers
inline constexpr std::size_t SIGNATURE_LEN = 32;
inline constexpr std::size_t MIN_SECRET_LEN = 32;

inline constexpr std::size_t OFFSET_VERSION = 2;
inline constexpr std::size_t OFFSET_RESERVED = 3;
inline constexpr std::size_t OFFSET_ROOM = 4;
inline constexpr std::size_t OFFSET_SESSION = 12;
inline constexpr std::size_t OFFSET_PEER = 20;
inline constexpr std::size_t OFFSET_EPOCH = 28;
inline constexpr std::size_t OFFSET_EXPIRY = 32;
inline constexpr std::size_t OFFSET_CERTIFICATE = 40;
inline constexpr std::size_t OFFSET_SIGNATURE = SIGNED_LEN;

using HmacDigest = std::array<std::uint8_t, 32>;

struct TokenClaims {
    Fingerprint certificate;  // of the certificate the member presents to the relay
    std::uint64_t room_id = 0;
    std::uint64_t session_id = 0;
    std::uint64_t peer_id = 0;
    std::uint64_t expiry_unix_ms = 0;
    std::uint32_t epoch = 0;

    bool operator==(const TokenClaims&) const = default;
};

struct TokenError {
    enum class Kind {
        Length,
        Magic,
        Version,
        Reserved,
        Signature,
        Expired,
        ZeroIdentifier,
        CertificateMismatch,
        SecretTooShort,
        SecretNotHex,
    };
    Kind kind;
    std::uint64_t first = 0;   // Length: got; Magic, Version, Reserved: the value; Expired: at; SecretTooShort: length
    std::uint64_t second = 0;  // Length: expected; Expired: now

    static TokenError length(std::uint64_t got, std::uint64_t expected) { return {Kind::Length, got, expected}; }
    static TokenError magic(std::uint16_t value) { return {Kind::Magic, value, 0}; }
    static TokenError version(std::uint8_t value) { return {Kind::Version, value, 0}; }
    static TokenError reserved(std::uint8_t value) { return {Kind::Reserved, value, 0}; }
    static TokenError signature() { return {Kind::Signature, 0, 0}; }
    static TokenError expired(std::uint64_t at, std::uint64_t now) { return {Kind::Expired, at, now}; }
    static TokenError zero_identifier() { return {Kind::ZeroIdentifier, 0, 0}; }
    static TokenError certificate_mismatch() { return {Kind::CertificateMismatch, 0, 0}; }
    static TokenError secret_too_short(std::uint64_t len) { return {Kind::SecretTooShort, len, 0}; }
    static TokenError secret_not_hex() { return {Kind::SecretNotHex, 0, 0}; }

    bool operator==(const TokenError&) const = default;
    std::string text() const;
};

// A shared secret in memory: wiped when dropped, never copied implicitly.
class SharedSecret {
public:
    explicit SharedSecret(Bytes bytes) : bytes_(std::move(bytes)) {}
    SharedSecret(SharedSecret&& other) noexcept;
    SharedSecret& operator=(SharedSecret&& other) noexcept;
    SharedSecret(const SharedSecret&) = delete;
    SharedSecret& operator=(const SharedSecret&) = delete;
    ~SharedSecret();

    ByteView view() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

private:
    void wipe();
    Bytes bytes_;
};

// The text without white space (Unicode White_Space) and without colons.
std::string keep_hex_text(std::string_view text);

// Hexadecimal of either case after keep_hex_text; an empty text is empty bytes.
std::optional<Bytes> hex_decode(std::string_view text);

// At least 32 bytes written as hexadecimal.
std::expected<SharedSecret, TokenError> parse_shared_secret(std::string_view text);

HmacDigest hmac_sha256(ByteView key, ByteView message);

std::expected<Bytes, TokenError> mint(const TokenClaims& claims, ByteView secret);

// Layout checks only: length, magic, version, reserved byte. The signature is
// not looked at, so the claims are not yet to be trusted.
std::expected<TokenClaims, TokenError> parse(ByteView token);

// What a relay decides about a token a member presents: the layout, then the
// signature (compared in constant time), the identifiers, the expiry against
// the relay's clock and the certificate the member presented.
std::expected<TokenClaims, TokenError> verify(ByteView token, ByteView secret,
                                              const Fingerprint& presented,
                                              std::uint64_t now_unix_ms);

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_unix_ms();

}  // namespace korvitane::token
