// Our Noise framework for one protocol, "Noise_IK_25519_ChaChaPoly_BLAKE2s",
// built over libcrypto: X25519, ChaCha20-Poly1305 and BLAKE2s (with its HMAC
// and the Noise HKDF) come from OpenSSL, the handshake logic lives here.
//
// Two objects: a HandshakeState that runs the IK pattern "<- s ... -> e, es, s,
// ss  <- e, ee, se" with payloads, and a TransportState made from it that seals
// and opens with nonces the caller chooses, so frames may arrive in any order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/src/common.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace korvitane::noise {

inline constexpr std::string_view PROTOCOL_NAME = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t DH_LEN = 32;    // X25519 keys and shared secrets
inline constexpr std::size_t HASH_LEN = 32;  // BLAKE2s-256
inline constexpr std::size_t KEY_LEN = 32;   // ChaCha20-Poly1305 key
inline constexpr std::size_t TAG_LEN = 16;   // Poly1305 tag
inline constexpr std::size_t MAX_MESSAGE_LEN = 65535;
// Reserved by Noise: a cipher never uses it, in either direction.
inline constexpr std::uint64_t RESERVED_NONCE = UINT64_MAX;

// A failure of the framework; its text goes inside the caller's own error.
struct NoiseError {
    std::string text;
};

template <class T>
using Result = std::expected<T, NoiseError>;

// A 32-byte secret that is wiped when it goes away.
class SecretKey {
public:
    SecretKey() = default;
    explicit SecretKey(std::span<const std::uint8_t, DH_LEN> bytes);
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey();

    // Refuses anything but 32 bytes.
    static std::optional<SecretKey> from(ByteView bytes);

    std::span<const std::uint8_t, DH_LEN> bytes() const { return bytes_; }
    std::span<std::uint8_t, DH_LEN> mutable_bytes() { return bytes_; }

private:
    std::array<std::uint8_t, DH_LEN> bytes_{};
};

using PublicKey = std::array<std::uint8_t, DH_LEN>;
using Hash = std::array<std::uint8_t, HASH_LEN>;

struct KeyPair {
    SecretKey private_key;
    PublicKey public_key;
};

// The one protocol this framework speaks, named the Noise way.
struct Params {
    std::string pattern;  // "IK"
    std::string dh;       // "25519"
    std::string cipher;   // "ChaChaPoly"
    std::string hash;     // "BLAKE2s"
};

Result<Params> parse_params(std::string_view protocol_name);

// A fresh X25519 key pair from the system's random source.
Result<KeyPair> generate_keypair(const Params& params);
Result<PublicKey> public_key_of(const SecretKey& private_key);
// Refuses a peer key that would make every key agreement with it worthless:
// the all-zero key and any other low-order point (their shared secret is zero).
Result<void> check_peer_key(const SecretKey& local_private, ByteView peer_public);

// Chaining key, handshake hash and the handshake's cipher (k, n).
class SymmetricState {
public:
    explicit SymmetricState(std::string_view protocol_name);
    SymmetricState(const SymmetricState&) = default;
    SymmetricState& operator=(const SymmetricState&) = default;
    ~SymmetricState();

    void mix_hash(ByteView data);
    Result<void> mix_key(ByteView input_key_material);
    // Both write len(plaintext) + TAG_LEN bytes once a key is set, else a copy.
    Result<std::size_t> encrypt_and_hash(ByteView plaintext, std::span<std::uint8_t> out);
    Result<std::size_t> decrypt_and_hash(ByteView ciphertext, std::span<std::uint8_t> out);
    bool has_key() const { return has_key_; }
    const Hash& handshake_hash() const { return h_; }
    // The two transport keys: initiator to responder, responder to initiator.
    Result<std::pair<SecretKey, SecretKey>> split() const;

private:
    std::array<std::uint8_t, HASH_LEN> ck_{};
    Hash h_{};
    SecretKey k_;
    bool has_key_ = false;
    std::uint64_t n_ = 0;
};

class TransportState;

enum class Role { Initiator, Responder };

class HandshakeState {
public:
    // The IK initiator knows the responder's static key before it starts.
    static Result<HandshakeState> initiator(const Params& params, const SecretKey& local_static,
                                            ByteView remote_static, ByteView prologue);
    static Result<HandshakeState> responder(const Params& params, const SecretKey& local_static,
                                            ByteView prologue);

    // Test hook: the next ephemeral key this side writes is this one instead
    // of a fresh random key (published vectors fix both sides' ephemerals).
    void fix_ephemeral_for_testing(const SecretKey& ephemeral) { fixed_ephemeral_ = ephemeral; }

    // Writes the next message with its payload into out; returns its length.
    Result<std::size_t> write_message(ByteView payload, std::span<std::uint8_t> out);
    // Reads one message, its payload into payload_out; returns the payload's
    // length. A failed read leaves this state exactly as it was.
    Result<std::size_t> read_message(ByteView message, std::span<std::uint8_t> payload_out);

    Role role() const { return role_; }
    bool is_finished() const { return next_message_ >= 2; }
    bool is_my_turn_to_write() const;
    // The initiator's static key as message 1 revealed it (the responder's,
    // known from the start, on the initiator).
    std::optional<PublicKey> remote_static() const { return remote_static_; }
    const Hash& handshake_hash() const { return symmetric_.handshake_hash(); }

    // Only once the pattern has finished.
    Result<TransportState> into_transport() const;

private:
    HandshakeState(Role role, std::string_view protocol_name) : role_(role), symmetric_(protocol_name) {}

    Result<void> mix_dh(const SecretKey& local, const PublicKey& remote);
    Result<std::size_t> write_first(ByteView payload, std::span<std::uint8_t> out);
    Result<std::size_t> write_second(ByteView payload, std::span<std::uint8_t> out);
    Result<std::size_t> read_first(ByteView message, std::span<std::uint8_t> payload_out);
    Result<std::size_t> read_second(ByteView message, std::span<std::uint8_t> payload_out);
    Result<void> make_ephemeral();

    Role role_;
    SymmetricState symmetric_;
    SecretKey local_static_;
    PublicKey local_static_public_{};
    std::optional<KeyPair> local_ephemeral_;
    std::optional<SecretKey> fixed_ephemeral_;
    std::optional<PublicKey> remote_static_;
    std::optional<PublicKey> remote_ephemeral_;
    int next_message_ = 0;  // 0: message 1, 1: message 2, 2: finished
};

// Stateless transport: every seal and open names its own nonce. One cipher
// context per direction is keyed once and kept for the state's life.
class TransportState {
public:
    static Result<TransportState> create(Role role, const SecretKey& initiator_to_responder,
                                         const SecretKey& responder_to_initiator);
    TransportState(TransportState&& other) noexcept;
    TransportState& operator=(TransportState&& other) noexcept;
    TransportState(const TransportState&) = delete;
    TransportState& operator=(const TransportState&) = delete;
    ~TransportState();

    // out must hold plaintext.size() + TAG_LEN bytes; returns that length.
    Result<std::size_t> seal(std::uint64_t nonce, ByteView plaintext, std::span<std::uint8_t> out);
    // out must hold ciphertext.size() - TAG_LEN bytes; returns that length.
    // On failure nothing readable is left in out.
    Result<std::size_t> open(std::uint64_t nonce, ByteView ciphertext, std::span<std::uint8_t> out);

private:
    TransportState() = default;
    void release();

    EVP_CIPHER_CTX* send_ = nullptr;
    EVP_CIPHER_CTX* recv_ = nullptr;
};

}  // namespace korvitane::noise
