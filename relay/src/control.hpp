// The two control messages a member exchanges with the relay before frames
// flow: its registration (member id and admission token) and the relay's
// answer, which accepts it or names a refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/common.hpp"

namespace korvitane::relay {

inline constexpr std::uint8_t CONTROL_MAGIC_0 = 'K';
inline constexpr std::uint8_t CONTROL_MAGIC_1 = 'R';
inline constexpr std::uint8_t CONTROL_VERSION = 1;
inline constexpr std::uint8_t KIND_REGISTRATION = 1;
inline constexpr std::uint8_t KIND_ANSWER = 2;
inline constexpr std::uint8_t STATUS_ACCEPTED = 1;
inline constexpr std::uint8_t PEER_ID_LEN = 8;
inline constexpr std::size_t REGISTRATION_HEADER_LEN = 15;
inline constexpr std::size_t MAX_TOKEN_LEN = 0xFFFF;  // the payload length field is 16 bits
inline constexpr std::size_t CONTROL_PREFIX_LEN = 4;  // magic, version, kind
inline constexpr std::size_t ANSWER_HEADER_LEN = 7;
inline constexpr std::size_t MAX_ANSWER_TRAILING = 32;
inline constexpr std::size_t MAX_ANSWER_READ = 135;  // the most the member reads of an answer

// Offsets inside the messages.
inline constexpr std::size_t OFFSET_VERSION = 2;
inline constexpr std::size_t OFFSET_KIND = 3;
inline constexpr std::size_t OFFSET_PAYLOAD_LEN = 4;
inline constexpr std::size_t OFFSET_PEER_ID_LEN = 6;
inline constexpr std::size_t OFFSET_PEER_ID = 7;
inline constexpr std::size_t OFFSET_STATUS = 4;
inline constexpr std::size_t OFFSET_REFUSAL = 5;
inline constexpr std::size_t OFFSET_TRAILING_LEN = 6;

// Why a relay refused a registration; the wire code is the position plus one.
enum class RelayRefusal : std::uint8_t {
    CertificateNotNamed = 1,
    TokenMalformed,
    TokenBadSignature,
    TokenExpired,
    PeerNotInToken,
    CertificateMismatch,
};

// The refusal's name, which is its text form.
std::string_view refusal_name(RelayRefusal refusal);
std::uint8_t refusal_code(RelayRefusal refusal);
// A code outside the six known ones reads as token_malformed.
RelayRefusal refusal_from_code(std::uint8_t code);

struct ControlError {
    enum class Kind { Unusable, Magic, Version, Kind, PeerIdLength };
    Kind kind;
    std::uint64_t value = 0;  // the message length, the magic, or the offending byte

    static ControlError unusable(std::size_t len) { return {Kind::Unusable, len}; }
    static ControlError magic(std::uint16_t magic) { return {Kind::Magic, magic}; }
    static ControlError version(std::uint8_t v) { return {Kind::Version, v}; }
    static ControlError kind_byte(std::uint8_t k) { return {Kind::Kind, k}; }
    static ControlError peer_id_length(std::uint8_t len) { return {Kind::PeerIdLength, len}; }

    bool operator==(const ControlError&) const = default;
    std::string text() const;
};

// The decoded answer: accepted, or refused with its reason.
struct RegistrationAnswer {
    std::optional<RelayRefusal> refusal;  // empty when accepted

    bool accepted() const { return !refusal.has_value(); }
    bool operator==(const RegistrationAnswer&) const = default;
};

// The registration message: 15 bytes plus the token. A token longer than the
// 16-bit length field can carry is a caller's mistake; no caller makes one.
Bytes encode_registration(ByteView token, std::uint64_t member);

std::expected<RegistrationAnswer, ControlError> decode_answer(ByteView answer);

}  // namespace korvitane::relay
