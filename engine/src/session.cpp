#include "engine/src/session.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace korvitane::session {
namespace {

constexpr std::string_view BETWEEN_STATES = "session is between states";
constexpr std::string_view AFTER_ESTABLISHED = "handshake message after the session was established";

// The label is 20 bytes, so 20 + 8 + 8 + 8 + 4 + 1 = 49. build_prologue writes without bounds
// checks and depends on this sum.
static_assert(PROLOGUE_LABEL.size() + 8 + 8 + 8 + 4 + 1 == PROLOGUE_LEN);
// Buffers here are sized with this namespace's constants but filled by the noise code, so the two
// sets must agree.
static_assert(TAG_LEN == noise::TAG_LEN && KEY_LEN == noise::DH_LEN && RESERVED_NONCE == noise::RESERVED_NONCE);

// Writes the value most significant byte first, whatever the host's byte order, and returns the
// offset just past it so that calls can be chained. For a 32-bit 0x01020304 the bytes are 01 02 03
// 04.
template <class T>
std::size_t put_be(Prologue& out, std::size_t at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
    }
    return at + sizeof(T);
}

std::unexpected<NoiseSessionError> handshake_failed(std::string_view why) {
    return std::unexpected(NoiseSessionError::handshake_failed(std::string(why)));
}

}  // namespace

std::string NoiseSessionError::text() const {
    switch (kind) {
        case Kind::ParametersRejected: return fmt::format("noise parameters rejected: {}", detail);
        case Kind::KeyRejected: return fmt::format("key rejected: {}", detail);
        case Kind::HandshakeFailed: return fmt::format("handshake failed: {}", detail);
        case Kind::NotAuthentic: return "frame did not authenticate";
        case Kind::StillHandshaking: return "session is still handshaking";
        case Kind::PeerKeyMismatch: return "peer static key does not match the session contract";
    }
    return {};
}

// The layout is label at 0, session id at 20, lower member id at 28, higher at 36, epoch at 44 and
// version at 48. Noise mixes the prologue into the handshake hash, so members that disagree on any
// of these fields can't complete a handshake. Changing the layout therefore breaks compatibility
// with members that use the old one.
Prologue build_prologue(std::uint64_t session_id, std::uint64_t local_member, std::uint64_t peer_member,
                        std::uint32_t epoch) {
    Prologue out{};
    std::copy(PROLOGUE_LABEL.begin(), PROLOGUE_LABEL.end(), out.begin());
    std::size_t at = PROLOGUE_LABEL.size();
    at = put_be(out, at, session_id);
    at = put_be(out, at, std::min(local_member, peer_member));
    at = put_be(out, at, std::max(local_member, peer_member));
    at = put_be(out, at, epoch);
    out[at] = PROLOGUE_VERSION;
    return out;
}

std::expected<noise::Params, NoiseSessionError> noise_params() {
    auto params = noise::parse_params(NOISE_PROTOCOL);
    if (!params) return std::unexpected(NoiseSessionError::parameters_rejected(params.error().text));
    return *params;
}

std::expected<StaticKeypair, NoiseSessionError> generate_static_keypair() {
    auto params = noise_params();
    if (!params) return std::unexpected(params.error());
    auto pair = noise::generate_keypair(*params);
    if (!pair) return std::unexpected(NoiseSessionError::key_rejected(pair.error().text));
    return std::move(*pair);
}

std::expected<NoiseSession, NoiseSessionError> NoiseSession::build(noise::Role role, ByteView local_private_key,
                                                                   ByteView peer_public_key, ByteView prologue) {
    auto params = noise_params();
    if (!params) return std::unexpected(params.error());
    const auto local = noise::SecretKey::from(local_private_key);
    if (!local) {
        return std::unexpected(NoiseSessionError::key_rejected(
            fmt::format("the local private key is {} bytes, not {}", local_private_key.size(), KEY_LEN)));
    }
    // The derived public key is discarded; only whether the derivation succeeds matters here.
    if (auto pub = noise::public_key_of(*local); !pub) {
        return std::unexpected(NoiseSessionError::key_rejected(pub.error().text));
    }
    // A worthless peer key is refused now rather than failing every handshake later.
    if (auto checked = noise::check_peer_key(*local, peer_public_key); !checked) {
        return std::unexpected(NoiseSessionError::key_rejected(checked.error().text));
    }
    noise::PublicKey peer{};
    std::copy(peer_public_key.begin(), peer_public_key.end(), peer.begin());

    if (role == noise::Role::Initiator) {
        auto hs = noise::HandshakeState::initiator(*params, *local, peer, prologue);
        if (!hs) return handshake_failed(hs.error().text);
        return NoiseSession(InitiatorHandshake{std::move(*hs), false});
    }
    // In IK the initiator must know the responder's static key beforehand, while the responder
    // learns the initiator's from message 1. The expected key is therefore not given to the
    // handshake but stored beside it, for read_handshake to compare.
    auto hs = noise::HandshakeState::responder(*params, *local, prologue);
    if (!hs) return handshake_failed(hs.error().text);
    return NoiseSession(ResponderHandshake{std::move(*hs), false, peer});
}

std::expected<NoiseSession, NoiseSessionError> NoiseSession::new_initiator(ByteView local_private_key,
                                                                           ByteView peer_public_key,
                                                                           ByteView prologue) {
    return build(noise::Role::Initiator, local_private_key, peer_public_key, prologue);
}

std::expected<NoiseSession, NoiseSessionError> NoiseSession::new_responder(ByteView local_private_key,
                                                                           ByteView peer_public_key,
                                                                           ByteView prologue) {
    return build(noise::Role::Responder, local_private_key, peer_public_key, prologue);
}

std::expected<NoiseSession, NoiseSessionError> NoiseSession::start(ByteView local_private_key,
                                                                   ByteView peer_public_key,
                                                                   std::uint64_t session_id,
                                                                   std::uint64_t local_member,
                                                                   std::uint64_t peer_member, std::uint32_t epoch) {
    // Both members must pass the same session id and epoch, each with its own view of local and
    // peer. With ids 3 and 7, member 3 becomes the initiator, and both sides write 3 before 7 into
    // the prologue.
    const Prologue prologue = build_prologue(session_id, local_member, peer_member, epoch);
    return is_initiator(local_member, peer_member) ? new_initiator(local_private_key, peer_public_key, prologue)
                                                   : new_responder(local_private_key, peer_public_key, prologue);
}

// Replaces state_ on success and on failure alike. The handshake must not be a reference into
// state_, because the assignment destroys what the variant held; both callers move it to a local
// first.
std::expected<void, NoiseSessionError> NoiseSession::enter_transport(const noise::HandshakeState& handshake) {
    auto transport = handshake.into_transport();
    if (!transport) {
        state_ = BetweenStates{};
        return handshake_failed(transport.error().text);
    }
    state_ = Transport{std::move(*transport), 0};
    return {};
}

std::expected<std::optional<Bytes>, NoiseSessionError> NoiseSession::write_handshake() {
    // Ample for both messages, which carry an empty payload and take 96 and 48 bytes.
    std::array<std::uint8_t, HANDSHAKE_BUFFER_LEN> buffer{};
    if (auto* s = std::get_if<InitiatorHandshake>(&state_)) {
        if (s->message_written) return std::nullopt;  // waiting for message 2
        auto len = s->handshake.write_message(ByteView{}, buffer);
        if (!len) return handshake_failed(len.error().text);
        // Set only after a successful write, so from then on further calls return nothing rather
        // than a second message 1.
        s->message_written = true;
        return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*len));
    }
    if (auto* s = std::get_if<ResponderHandshake>(&state_)) {
        if (!s->message_read) return std::nullopt;  // message 1 has not arrived
        // The attempt consumes the responder's handshake: a failure leaves the
        // session between states until the engine replaces it.
        noise::HandshakeState handshake = std::move(s->handshake);
        // Copied out before state_ is reassigned, since s points into the variant and dangles
        // afterwards.
        const noise::PublicKey peer = s->peer_static;
        state_ = BetweenStates{};
        auto len = handshake.write_message(ByteView{}, buffer);
        if (!len) return handshake_failed(len.error().text);
        Bytes message(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*len));
        // Message 2 is the last one in IK, so the handshake normally is finished here. Otherwise
        // the responder state is put back with the advanced handshake and the same expected key.
        if (!handshake.is_finished()) {
            state_ = ResponderHandshake{std::move(handshake), true, peer};
            return message;
        }
        // The responder is in transport before its caller has sent message 2, so the returned
        // bytes still have to reach the initiator, which can't finish without them.
        if (auto entered = enter_transport(handshake); !entered) return std::unexpected(entered.error());
        return message;
    }
    if (std::holds_alternative<Transport>(state_)) return std::nullopt;
    return handshake_failed(BETWEEN_STATES);
}

bool NoiseSession::has_message_to_write() const {
    if (const auto* s = std::get_if<InitiatorHandshake>(&state_)) return !s->message_written;
    if (const auto* s = std::get_if<ResponderHandshake>(&state_)) return s->message_read;
    return std::holds_alternative<BetweenStates>(state_);
}

// Any payload carried by a handshake message is decrypted into a local buffer and ignored. The
// responder returns false even on success, because it reaches transport only in write_handshake;
// the initiator returns true when message 2 completes the handshake.
std::expected<bool, NoiseSessionError> NoiseSession::read_handshake(ByteView message) {
    std::array<std::uint8_t, HANDSHAKE_BUFFER_LEN> payload{};
    if (auto* s = std::get_if<ResponderHandshake>(&state_)) {
        // Read into a copy: a message from the wrong key moves nothing, so the
        // right initiator can still be answered.
        noise::HandshakeState next = s->handshake;
        auto read = next.read_message(message, payload);
        if (!read) return handshake_failed(read.error().text);
        // A valid message 1 proves that the sender holds some static key, not that it is the
        // expected one, hence this comparison. CRYPTO_memcmp takes the same time wherever the keys
        // differ.
        const auto revealed = next.remote_static();
        if (!revealed || CRYPTO_memcmp(revealed->data(), s->peer_static.data(), KEY_LEN) != 0) {
            return std::unexpected(NoiseSessionError::peer_key_mismatch());
        }
        s->handshake = std::move(next);
        s->message_read = true;
        return false;
    }
    if (auto* s = std::get_if<InitiatorHandshake>(&state_)) {
        auto read = s->handshake.read_message(message, payload);
        if (!read) return handshake_failed(read.error().text);
        if (!s->handshake.is_finished()) return false;
        noise::HandshakeState handshake = std::move(s->handshake);
        if (auto entered = enter_transport(handshake); !entered) return std::unexpected(entered.error());
        return true;
    }
    if (std::holds_alternative<Transport>(state_)) return handshake_failed(AFTER_ESTABLISHED);
    return handshake_failed(BETWEEN_STATES);
}

// Returns the nonce used, which the receiver needs to open the frame. ChaCha20-Poly1305 loses its
// guarantees if a nonce repeats under one key, so the counter only moves forward and there is no
// way to choose a nonce from outside.
std::expected<std::uint64_t, NoiseSessionError> NoiseSession::seal_into(ByteView plaintext,
                                                                        std::span<std::uint8_t> out) {
    auto* t = std::get_if<Transport>(&state_);
    if (t == nullptr) return std::unexpected(NoiseSessionError::still_handshaking());
    expect_invariant(out.size() >= plaintext.size() + TAG_LEN, "the seal buffer holds the plaintext and its tag");
    const std::uint64_t nonce = t->next_send_nonce;
    // Stops the counter for good at the reserved value; one more increment would wrap it to 0 and
    // repeat nonces under the same key.
    if (nonce == RESERVED_NONCE) return std::unexpected(NoiseSessionError::still_handshaking());
    if (!t->transport.seal(nonce, plaintext, out)) return std::unexpected(NoiseSessionError::still_handshaking());
    // Advanced only after a successful seal, so a failed one uses up no nonce and
    // next_send_nonce() still names the next frame's.
    t->next_send_nonce = nonce + 1;
    return nonce;
}

// Keeps no record of opened nonces: the same frame opens again if passed twice, so the caller has
// to filter repeats.
std::expected<std::size_t, NoiseSessionError> NoiseSession::open_into(std::uint64_t nonce, ByteView ciphertext,
                                                                      std::span<std::uint8_t> out) {
    auto* t = std::get_if<Transport>(&state_);
    if (t == nullptr) return std::unexpected(NoiseSessionError::still_handshaking());
    // The reserved nonce is refused as no sender can have sealed with it.
    if (nonce == RESERVED_NONCE || ciphertext.size() < TAG_LEN) {
        return std::unexpected(NoiseSessionError::not_authentic());
    }
    expect_invariant(out.size() >= ciphertext.size() - TAG_LEN, "the open buffer holds the plaintext");
    auto len = t->transport.open(nonce, ciphertext, out);
    if (!len) return std::unexpected(NoiseSessionError::not_authentic());
    return *len;
}

std::expected<Sealed, NoiseSessionError> NoiseSession::seal(ByteView plaintext) {
    if (!is_transport()) return std::unexpected(NoiseSessionError::still_handshaking());
    // Seals with exact room for the tag: 5 bytes of plaintext give 21 of ciphertext.
    Bytes ciphertext(plaintext.size() + TAG_LEN);
    auto nonce = seal_into(plaintext, ciphertext);
    if (!nonce) return std::unexpected(nonce.error());
    return Sealed{*nonce, std::move(ciphertext)};
}

std::expected<Bytes, NoiseSessionError> NoiseSession::open(std::uint64_t nonce, ByteView ciphertext) {
    if (!is_transport()) return std::unexpected(NoiseSessionError::still_handshaking());
    // Input shorter than a tag gets an empty buffer instead of a wrapped size, and open_into then
    // refuses it as not authentic.
    Bytes plaintext(ciphertext.size() < TAG_LEN ? 0 : ciphertext.size() - TAG_LEN);
    auto len = open_into(nonce, ciphertext, plaintext);
    if (!len) return std::unexpected(len.error());
    return plaintext;
}

}  // namespace korvitane::session
