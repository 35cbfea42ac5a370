// The engine's Noise session with one other member: the IK handshake in the
// role the two member ids decide, then sealing and opening with explicit
// 64-bit nonces, so frames may arrive out of order or not at all (the replay
// window, not the session, decides which nonces to accept).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/src/common.hpp"
#include "engine/src/noise.hpp"

namespace korvitane::session {

inline constexpr std::string_view NOISE_PROTOCOL = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view PROLOGUE_LABEL = "korvitane-network-v2";
inline constexpr std::uint8_t PROLOGUE_VERSION = 2;
inline constexpr std::size_t PROLOGUE_LEN = 49;
inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t HANDSHAKE_BUFFER_LEN = 1024;
inline constexpr std::size_t FIRST_MESSAGE_LEN = 96;   // "-> e, es, s, ss" with an empty payload
inline constexpr std::size_t SECOND_MESSAGE_LEN = 48;  // "<- e, ee, se" with an empty payload
// Never used to seal or open.
inline constexpr std::uint64_t RESERVED_NONCE = UINT64_MAX;

struct NoiseSessionError {
    enum class Kind { ParametersRejected, KeyRejected, HandshakeFailed, NotAuthentic, StillHandshaking, PeerKeyMismatch };
    Kind kind;
    std::string detail;  // ParametersRejected, KeyRejected, HandshakeFailed

    static NoiseSessionError parameters_rejected(std::string why) { return {Kind::ParametersRejected, std::move(why)}; }
    static NoiseSessionError key_rejected(std::string why) { return {Kind::KeyRejected, std::move(why)}; }
    static NoiseSessionError handshake_failed(std::string why) { return {Kind::HandshakeFailed, std::move(why)}; }
    static NoiseSessionError not_authentic() { return {Kind::NotAuthentic, {}}; }
    static NoiseSessionError still_handshaking() { return {Kind::StillHandshaking, {}}; }
    static NoiseSessionError peer_key_mismatch() { return {Kind::PeerKeyMismatch, {}}; }

    std::string text() const;
};

using Prologue = std::array<std::uint8_t, PROLOGUE_LEN>;
using StaticKeypair = noise::KeyPair;  // private_key (wiped when dropped), public_key

// Both members of a pair build the same bytes: the ids go in ordered.
Prologue build_prologue(std::uint64_t session_id, std::uint64_t local_member, std::uint64_t peer_member,
                        std::uint32_t epoch);
// The member with the lower id (or the same id) sends the first message.
inline bool is_initiator(std::uint64_t local_member, std::uint64_t peer_member) { return local_member <= peer_member; }

std::expected<noise::Params, NoiseSessionError> noise_params();
std::expected<StaticKeypair, NoiseSessionError> generate_static_keypair();

struct Sealed {
    std::uint64_t nonce;
    Bytes ciphertext;
};

class NoiseSession {
public:
    static std::expected<NoiseSession, NoiseSessionError> new_initiator(ByteView local_private_key,
                                                                         ByteView peer_public_key, ByteView prologue);
    static std::expected<NoiseSession, NoiseSessionError> new_responder(ByteView local_private_key,
                                                                         ByteView peer_public_key, ByteView prologue);
    // The prologue and the role from the room's ids, then one of the two above.
    static std::expected<NoiseSession, NoiseSessionError> start(ByteView local_private_key, ByteView peer_public_key,
                                                                std::uint64_t session_id, std::uint64_t local_member,
                                                                std::uint64_t peer_member, std::uint32_t epoch);

    NoiseSession(NoiseSession&&) noexcept = default;
    NoiseSession& operator=(NoiseSession&&) noexcept = default;

    // The message this side has to send now, or nothing.
    std::expected<std::optional<Bytes>, NoiseSessionError> write_handshake();
    // True once this message brought the session to the transport state.
    std::expected<bool, NoiseSessionError> read_handshake(ByteView message);

    std::expected<Sealed, NoiseSessionError> seal(ByteView plaintext);
    std::expected<Bytes, NoiseSessionError> open(std::uint64_t nonce, ByteView ciphertext);

    // The same without allocating: out must hold plaintext.size() + TAG_LEN
    // bytes (seal) or ciphertext.size() - TAG_LEN bytes (open); a smaller
    // buffer is a caller's bug and stops the process.
    std::expected<std::uint64_t, NoiseSessionError> seal_into(ByteView plaintext, std::span<std::uint8_t> out);
    std::expected<std::size_t, NoiseSessionError> open_into(std::uint64_t nonce, ByteView ciphertext,
                                                            std::span<std::uint8_t> out);

    bool is_transport() const { return std::holds_alternative<Transport>(state_); }
    // Whether write_handshake has something to say now (or fails), rather
    // than waiting for the peer's message.
    bool has_message_to_write() const;
    // The nonce the next seal will use, for the routing block sealed with it;
    // nothing before the transport state.
    std::optional<std::uint64_t> next_send_nonce() const {
        const auto* t = std::get_if<Transport>(&state_);
        return t ? std::optional(t->next_send_nonce) : std::nullopt;
    }

private:
    struct InitiatorHandshake {
        noise::HandshakeState handshake;
        bool message_written = false;
    };
    struct ResponderHandshake {
        noise::HandshakeState handshake;
        bool message_read = false;
        noise::PublicKey peer_static;
    };
    struct Transport {
        noise::TransportState transport;
        std::uint64_t next_send_nonce = 0;
    };
    struct BetweenStates {};
    using State = std::variant<InitiatorHandshake, ResponderHandshake, Transport, BetweenStates>;

    explicit NoiseSession(State state) : state_(std::move(state)) {}
    static std::expected<NoiseSession, NoiseSessionError> build(noise::Role role, ByteView local_private_key,
                                                                ByteView peer_public_key, ByteView prologue);
    std::expected<void, NoiseSessionError> enter_transport(const noise::HandshakeState& handshake);

    State state_;
};

}  // namespace korvitane::session
