/*
 * Builds the registration message and parses the relay's answer, both byte by byte at fixed
 * offsets, and gives refusals and parse errors their text. Magic, version and kind open both
 * messages, while offsets 4 to 6 mean different things in each. The functions share no state, and
 * an unusable answer comes back as a ControlError value.
 */
#include "relay/src/control.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace korvitane::relay {

std::string_view refusal_name(RelayRefusal refusal) {
    switch (refusal) {
        case RelayRefusal::CertificateNotNamed: return "certificate_not_named";
        case RelayRefusal::TokenMalformed: return "token_malformed";
        case RelayRefusal::TokenBadSignature: return "token_bad_signature";
        case RelayRefusal::TokenExpired: return "token_expired";
        case RelayRefusal::PeerNotInToken: return "peer_not_in_token";
        case RelayRefusal::CertificateMismatch: return "certificate_mismatch";
    }
    return "token_malformed";
}

std::uint8_t refusal_code(RelayRefusal refusal) { return static_cast<std::uint8_t>(refusal); }

RelayRefusal refusal_from_code(std::uint8_t code) {
    // The range test relies on the codes being contiguous from first to last enumerator: 0 and 7
    // both fall back, 4 becomes TokenExpired. An enumerator added after CertificateMismatch needs
    // this upper bound moved.
    if (code < refusal_code(RelayRefusal::CertificateNotNamed) || code > refusal_code(RelayRefusal::CertificateMismatch))
        return RelayRefusal::TokenMalformed;
    return static_cast<RelayRefusal>(code);
}

std::string ControlError::text() const {
    switch (kind) {
        case Kind::Unusable: return fmt::format("control message of {} bytes is not usable", value);
        case Kind::Magic: return fmt::format("unexpected control magic 0x{:04X}", value);
        case Kind::Version: return fmt::format("unsupported control version {}", value);
        case Kind::Kind: return fmt::format("unknown control kind {}", value);
        case Kind::PeerIdLength: return fmt::format("claimed peer identifier must be 8 bytes, got {}", value);
    }
    return {};
}

Bytes encode_registration(ByteView token, std::uint64_t member) {
    expect_invariant(token.size() <= MAX_TOKEN_LEN, "an admission token fits the 16-bit length field");
    Bytes out(REGISTRATION_HEADER_LEN + token.size());
    out[0] = CONTROL_MAGIC_0;
    out[1] = CONTROL_MAGIC_1;
    out[OFFSET_VERSION] = CONTROL_VERSION;
    out[OFFSET_KIND] = KIND_REGISTRATION;
    // High byte first: a 300-byte token is written as 0x01, 0x2C.
    out[OFFSET_PAYLOAD_LEN] = static_cast<std::uint8_t>(token.size() >> 8);
    out[OFFSET_PAYLOAD_LEN + 1] = static_cast<std::uint8_t>(token.size());
    out[OFFSET_PEER_ID_LEN] = PEER_ID_LEN;
    // Also big-endian: member 0x0102 leaves bytes 7 to 12 zero and puts 0x01 at 13, 0x02 at 14.
    for (int i = 0; i < 8; ++i) out[OFFSET_PEER_ID + i] = static_cast<std::uint8_t>(member >> (56 - 8 * i));
    std::copy(token.begin(), token.end(), out.begin() + REGISTRATION_HEADER_LEN);
    return out;
}

std::expected<RegistrationAnswer, ControlError> decode_answer(ByteView a) {
    // Makes the four prefix bytes readable, so a foreign version or kind is reported as such
    // before the full length is judged.
    if (a.size() < CONTROL_PREFIX_LEN) return std::unexpected(ControlError::unusable(a.size()));
    if (a[0] != CONTROL_MAGIC_0 || a[1] != CONTROL_MAGIC_1)
        return std::unexpected(ControlError::magic(static_cast<std::uint16_t>(a[0] << 8 | a[1])));
    if (a[OFFSET_VERSION] != CONTROL_VERSION) return std::unexpected(ControlError::version(a[OFFSET_VERSION]));
    if (a[OFFSET_KIND] != KIND_ANSWER) return std::unexpected(ControlError::kind_byte(a[OFFSET_KIND]));
    // The size test must come first, since it guards the read at offset 6. The length must match
    // exactly: 5 trailing bytes need 12 in total.
    if (a.size() < ANSWER_HEADER_LEN || a[OFFSET_TRAILING_LEN] > MAX_ANSWER_TRAILING ||
        a.size() != ANSWER_HEADER_LEN + a[OFFSET_TRAILING_LEN])
        return std::unexpected(ControlError::unusable(a.size()));
    if (a[OFFSET_STATUS] == STATUS_ACCEPTED) return RegistrationAnswer{};
    // Any status other than accepted counts as a refusal.
    return RegistrationAnswer{refusal_from_code(a[OFFSET_REFUSAL])};
}

}  // namespace korvitane::relay
