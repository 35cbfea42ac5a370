/*
 * Runs the two-message Noise IK handshake, then seals and opens transport messages with the keys
 * it yields. HandshakeState checks turn and sizes, runs each message's steps on a copy of itself
 * and keeps the copy on success. Those steps feed public bytes and X25519 results, in an order
 * both sides must share, into SymmetricState, which holds the transcript hash, the chaining key
 * and the current cipher key. After message 2, into_transport splits the chaining key into one key
 * per direction for TransportState. Both phases do their cipher work through seal_with and
 * open_with.
 */
#include "engine/src/noise.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace korvitane::noise {
namespace {

constexpr std::size_t NONCE_LEN = 12;  // 4 zero bytes, then the counter little-endian
// Message 1: e, then s sealed, then the sealed payload.
constexpr std::size_t FIRST_MESSAGE_OVERHEAD = DH_LEN + (DH_LEN + TAG_LEN) + TAG_LEN;
// Message 2: e, then the sealed payload.
constexpr std::size_t SECOND_MESSAGE_OVERHEAD = DH_LEN + TAG_LEN;

NoiseError fail(std::string text) {
    // Nothing of a failed call may linger for an unrelated later caller.
    ERR_clear_error();
    return NoiseError{std::move(text)};
}

// These deleters let unique_ptr free libcrypto objects on every return path, early error returns
// included.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// ORs every byte together without stopping early, so the loop does the same work wherever a
// nonzero byte sits. Empty input counts as all zero.
bool all_zero(ByteView bytes) {
    std::uint8_t acc = 0;
    for (auto b : bytes) acc |= b;
    return acc == 0;
}

// BLAKE2s over the concatenation of the parts. A built-in digest that fails
// means libcrypto itself is unusable.
template <class... Parts>
Hash blake2s(const Parts&... parts) {
    MdCtx ctx(EVP_MD_CTX_new());
    expect_invariant(ctx && EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) == 1, "BLAKE2s digest starts");
    bool ok = true;
    ((ok = ok && EVP_DigestUpdate(ctx.get(), std::data(parts), std::size(parts)) == 1), ...);
    Hash out{};
    unsigned len = 0;
    expect_invariant(ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == HASH_LEN,
                     "BLAKE2s digest completes");
    return out;
}

Result<SecretKey> hmac(ByteView key, ByteView data) {
    std::array<std::uint8_t, HASH_LEN> out{};
    unsigned len = 0;
    if (HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
             &len) == nullptr ||
        len != HASH_LEN) {
        return std::unexpected(fail("HMAC-BLAKE2s failed"));
    }
    // The digest is key material, so the stack array is wiped once SecretKey has its own copy.
    SecretKey result(out);
    OPENSSL_cleanse(out.data(), out.size());
    return result;
}

// The Noise HKDF with two outputs: HMAC-BLAKE2s extract, then two expand steps.
Result<std::pair<SecretKey, SecretKey>> hkdf2(ByteView chaining_key, ByteView input_key_material) {
    auto temp = hmac(chaining_key, input_key_material);
    if (!temp) return std::unexpected(temp.error());
    // With temp = HMAC(chaining_key, input), the first output is HMAC(temp, 0x01) and the second
    // is HMAC(temp, first || 0x02).
    const std::uint8_t one = 0x01;
    auto first = hmac(temp->bytes(), ByteView(&one, 1));
    if (!first) return std::unexpected(first.error());
    // Holds the second step's 33-byte input: the first output at 0 to 31 and 0x02 at index 32. It
    // contains a key, hence the wipe before any return.
    std::array<std::uint8_t, HASH_LEN + 1> block{};
    std::copy(first->bytes().begin(), first->bytes().end(), block.begin());
    block[HASH_LEN] = 0x02;
    auto second = hmac(temp->bytes(), block);
    OPENSSL_cleanse(block.data(), block.size());
    if (!second) return std::unexpected(second.error());
    // SecretKey declares copies but no moves, so std::move copies here, and the destructors of the
    // locals wipe the originals.
    return std::pair{std::move(*first), std::move(*second)};
}

std::array<std::uint8_t, NONCE_LEN> nonce_bytes(std::uint64_t n) {
    std::array<std::uint8_t, NONCE_LEN> iv{};
    // Byte i of the counter lands at index 4 + i, lowest first. For n = 0x0102, iv[4] is 0x02,
    // iv[5] is 0x01 and the rest stay zero.
    for (std::size_t i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return iv;
}

// Sets the key but no nonce; seal_with and open_with supply one per message. A failure gives an
// empty pointer, and the caller words the error.
CipherCtx keyed_context(const SecretKey& key, bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.bytes().data(), nullptr,
                                  encrypt ? 1 : 0) != 1) {
        return nullptr;
    }
    return ctx;
}

// Writes plaintext.size() + TAG_LEN bytes at out.
bool seal_with(EVP_CIPHER_CTX* ctx, std::uint64_t n, ByteView ad, ByteView plaintext, std::uint8_t* out) {
    const auto iv = nonce_bytes(n);
    int len = 0;
    // Null cipher and key arguments keep what keyed_context installed and change only the nonce,
    // so one context can serve many messages.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1) return false;
    // A null output pointer marks these bytes as associated data: they are covered by the tag but
    // not written out.
    if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
        return false;
    }
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
        return false;
    }
    if (EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &len) != 1) return false;
    // The tag exists only after the final call. A 10-byte plaintext fills out[0..9] with
    // ciphertext and out[10..25] with the tag.
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_LEN), out + plaintext.size()) == 1;
}

// Writes ciphertext.size() - TAG_LEN bytes at out; the caller checked the length.
bool open_with(EVP_CIPHER_CTX* ctx, std::uint64_t n, ByteView ad, ByteView ciphertext, std::uint8_t* out) {
    const auto iv = nonce_bytes(n);
    // The subtraction is unsigned and would wrap for input under 16 bytes. A 40-byte input gives a
    // body of 24, with the tag at offset 24.
    const std::size_t body = ciphertext.size() - TAG_LEN;
    // libcrypto takes the expected tag through a non-const pointer but only reads it.
    auto* tag = const_cast<std::uint8_t*>(ciphertext.data() + body);
    int len = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_LEN), tag) != 1) return false;
    if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
        return false;
    }
    if (body > 0 && EVP_DecryptUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(body)) != 1) {
        return false;
    }
    // The tag is compared here, after the plaintext has already been written to out. That is why
    // callers wipe out when this returns false.
    return EVP_DecryptFinal_ex(ctx, out + body, &len) == 1;
}

Pkey private_pkey(const SecretKey& key) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.bytes().data(), DH_LEN));
}

// Computes the shared secret of one side's private key and the other's public key. Swapping which
// side supplies which half gives the same result, and both ends of the handshake rely on that.
Result<SecretKey> x25519(const SecretKey& local, const PublicKey& remote) {
    Pkey priv = private_pkey(local);
    Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), remote.size()));
    if (!priv || !pub) return std::unexpected(fail("x25519 key could not be loaded"));
    PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    SecretKey shared;
    // On input len is the buffer's capacity; derive replaces it with the length written, which is
    // then checked.
    std::size_t len = DH_LEN;
    // libcrypto itself refuses an all-zero result; the check below holds
    // whatever the library version does.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.mutable_bytes().data(), &len) != 1 || len != DH_LEN ||
        all_zero(shared.bytes())) {
        return std::unexpected(fail("x25519 key agreement gave no usable secret (a low-order public key)"));
    }
    return shared;
}

// Checks length only, so an all-zero key passes. Useless points are refused later, by
// check_peer_key or by x25519 itself.
std::optional<PublicKey> public_key_from(ByteView bytes) {
    if (bytes.size() != DH_LEN) return std::nullopt;
    PublicKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

}  // namespace

SecretKey::SecretKey(std::span<const std::uint8_t, DH_LEN> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// OPENSSL_cleanse is used because a plain memset on an object about to die may be optimised away.
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::optional<SecretKey> SecretKey::from(ByteView bytes) {
    // The fixed-size span below requires exactly 32 bytes, so this test has to come first.
    if (bytes.size() != DH_LEN) return std::nullopt;
    return SecretKey(std::span<const std::uint8_t, DH_LEN>(bytes.data(), DH_LEN));
}

// Splits the name at underscores and accepts just the one supported suite.
// "Noise_IK_25519_ChaChaPoly_BLAKE2s" gives five parts: "Noise" and the four that fill Params.
Result<Params> parse_params(std::string_view protocol_name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = protocol_name.find('_', start);
        parts.push_back(protocol_name.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // The count must be checked before parts[1] to parts[4] are read; "Noise_IK" has two parts and
    // stops here.
    if (parts.size() != 5 || parts[0] != "Noise") {
        return std::unexpected(fail(fmt::format("\"{}\" is not a Noise protocol name", protocol_name)));
    }
    const std::pair<std::string_view, std::string_view> wanted[] = {
        {parts[1], "IK"}, {parts[2], "25519"}, {parts[3], "ChaChaPoly"}, {parts[4], "BLAKE2s"}};
    for (const auto& [got, supported] : wanted) {
        if (got != supported) {
            return std::unexpected(fail(fmt::format("\"{}\" is not supported here, only \"{}\"", got, supported)));
        }
    }
    return Params{std::string(parts[1]), std::string(parts[2]), std::string(parts[3]), std::string(parts[4])};
}

// libcrypto works out the public half while loading the raw private key, so reading it back is
// enough.
Result<PublicKey> public_key_of(const SecretKey& private_key) {
    Pkey pkey = private_pkey(private_key);
    PublicKey pub{};
    std::size_t len = pub.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != DH_LEN) {
        return std::unexpected(fail("the x25519 private key could not be loaded"));
    }
    return pub;
}

// The parameters are ignored because there is one curve, which lets make_ephemeral pass an empty
// Params.
Result<KeyPair> generate_keypair(const Params&) {
    SecretKey secret;
    if (RAND_bytes(secret.mutable_bytes().data(), static_cast<int>(DH_LEN)) != 1) {
        return std::unexpected(fail("the system's random source failed"));
    }
    auto pub = public_key_of(secret);
    if (!pub) return std::unexpected(pub.error());
    return KeyPair{std::move(secret), *pub};
}

Result<void> check_peer_key(const SecretKey& local_private, ByteView peer_public) {
    const auto key = public_key_from(peer_public);
    if (!key) {
        return std::unexpected(fail(fmt::format("the peer's public key is {} bytes, not {}", peer_public.size(), DH_LEN)));
    }
    // The trial agreement below would refuse this key as well; testing it first gives a more exact
    // message.
    if (all_zero(*key)) return std::unexpected(fail("the peer's public key is all zero"));
    // A trial key agreement exposes low-order points, because their shared secret is zero and
    // x25519 rejects that.
    if (!x25519(local_private, *key)) {
        return std::unexpected(fail("the peer's public key is a low-order point"));
    }
    return {};
}

// ---- SymmetricState ----

SymmetricState::SymmetricState(std::string_view protocol_name) {
    // A name of up to 32 bytes is used as is, padded by the zeros already in h_; a longer one is
    // hashed. The supported name has 33 characters, so it takes the hash branch.
    if (protocol_name.size() <= HASH_LEN) {
        std::copy(protocol_name.begin(), protocol_name.end(), h_.begin());
    } else {
        h_ = blake2s(protocol_name);
    }
    // Both values start equal and then part: h_ follows the public transcript, ck_ absorbs the
    // shared secrets.
    std::copy(h_.begin(), h_.end(), ck_.begin());
}

SymmetricState::~SymmetricState() { OPENSSL_cleanse(ck_.data(), ck_.size()); }

// Chains h_ = BLAKE2s(h_ || data), so order matters. Even empty data changes h_, which is why an
// empty prologue must still be mixed in on both sides.
void SymmetricState::mix_hash(ByteView data) { h_ = blake2s(h_, data); }

// Turns a shared secret into a new chaining key and a new cipher key. Since the old ck_ goes in,
// each key depends on every secret mixed before it. On failure nothing here has changed.
Result<void> SymmetricState::mix_key(ByteView input_key_material) {
    auto keys = hkdf2(ck_, input_key_material);
    if (!keys) return std::unexpected(keys.error());
    std::copy(keys->first.bytes().begin(), keys->first.bytes().end(), ck_.begin());
    k_ = keys->second;
    has_key_ = true;
    // The counter may restart because the key is new; a nonce must not repeat under the same key.
    n_ = 0;
    return {};
}

Result<std::size_t> SymmetricState::encrypt_and_hash(ByteView plaintext, std::span<std::uint8_t> out) {
    const std::size_t len = plaintext.size() + (has_key_ ? TAG_LEN : 0);
    if (out.size() < len) return std::unexpected(fail("the handshake buffer is too small"));
    if (!has_key_) {
        std::copy(plaintext.begin(), plaintext.end(), out.begin());
    } else {
        if (n_ == RESERVED_NONCE) return std::unexpected(fail("the handshake cipher ran out of nonces"));
        CipherCtx ctx = keyed_context(k_, true);
        // h_ is the associated data, which ties this field to everything sent before it. It must
        // still be the value from before this field is mixed in.
        if (!ctx || !seal_with(ctx.get(), n_, h_, plaintext, out.data())) {
            return std::unexpected(fail("sealing a handshake field failed"));
        }
        ++n_;
    }
    // The bytes as sent, tag included, are hashed rather than the plaintext. decrypt_and_hash
    // mixes the same bytes, so h_ stays equal on both sides.
    mix_hash(out.first(len));
    return len;
}

Result<std::size_t> SymmetricState::decrypt_and_hash(ByteView ciphertext, std::span<std::uint8_t> out) {
    std::size_t len = ciphertext.size();
    if (!has_key_) {
        if (out.size() < len) return std::unexpected(fail("the handshake buffer is too small"));
        std::copy(ciphertext.begin(), ciphertext.end(), out.begin());
    } else {
        // Must precede the subtraction, which would wrap on a field shorter than 16 bytes.
        if (ciphertext.size() < TAG_LEN) return std::unexpected(fail("a handshake field is shorter than its tag"));
        len -= TAG_LEN;
        if (out.size() < len) return std::unexpected(fail("the handshake buffer is too small"));
        if (n_ == RESERVED_NONCE) return std::unexpected(fail("the handshake cipher ran out of nonces"));
        CipherCtx ctx = keyed_context(k_, false);
        if (!ctx || !open_with(ctx.get(), n_, h_, ciphertext, out.data())) {
            // Decryption wrote to out before the tag was compared, so unauthenticated bytes are
            // erased.
            OPENSSL_cleanse(out.data(), len);
            return std::unexpected(fail("the handshake message did not authenticate"));
        }
        ++n_;
    }
    // Mixed after opening, because the sender sealed under the hash as it was before this field.
    // Mixing first would make every sealed field fail.
    mix_hash(ciphertext);
    return len;
}

// Runs the HKDF on ck_ with empty input and changes nothing, so repeated calls give the same pair
// of keys.
Result<std::pair<SecretKey, SecretKey>> SymmetricState::split() const { return hkdf2(ck_, ByteView{}); }

// ---- HandshakeState ----

namespace {
// Rebuilds the full name that seeds the transcript hash. Two sides with different names start from
// different hashes and cannot open each other's fields.
std::string protocol_name_of(const Params& p) {
    return fmt::format("Noise_{}_{}_{}_{}", p.pattern, p.dh, p.cipher, p.hash);
}
}  // namespace

Result<HandshakeState> HandshakeState::initiator(const Params& params, const SecretKey& local_static,
                                                 ByteView remote_static, ByteView prologue) {
    const auto remote = public_key_from(remote_static);
    if (!remote) {
        return std::unexpected(
            fail(fmt::format("the responder's static key is {} bytes, not {}", remote_static.size(), DH_LEN)));
    }
    auto local_public = public_key_of(local_static);
    if (!local_public) return std::unexpected(local_public.error());
    HandshakeState state(Role::Initiator, protocol_name_of(params));
    state.local_static_ = local_static;
    state.local_static_public_ = *local_public;
    state.remote_static_ = *remote;
    // The prologue goes first and the responder's static key second, in the same order as
    // responder(). A different prologue on the other side shows up as a failed tag in message 1.
    state.symmetric_.mix_hash(prologue);
    state.symmetric_.mix_hash(*remote);  // pre-message "<- s"
    return state;
}

Result<HandshakeState> HandshakeState::responder(const Params& params, const SecretKey& local_static,
                                                 ByteView prologue) {
    auto local_public = public_key_of(local_static);
    if (!local_public) return std::unexpected(local_public.error());
    HandshakeState state(Role::Responder, protocol_name_of(params));
    state.local_static_ = local_static;
    state.local_static_public_ = *local_public;
    state.symmetric_.mix_hash(prologue);
    // The responder hashes its own key where the initiator hashed the copy it was given; the two
    // must be the same key for the transcripts to match.
    state.symmetric_.mix_hash(*local_public);  // pre-message "<- s"
    return state;
}

// Message 0 belongs to the initiator and message 1 to the responder. Once finished this is false
// for both roles, so read_message has to test is_finished first.
bool HandshakeState::is_my_turn_to_write() const {
    return (role_ == Role::Initiator && next_message_ == 0) || (role_ == Role::Responder && next_message_ == 1);
}

// Runs one key agreement and mixes it into the keys. Both sides must make these calls in the same
// order, or their chaining keys diverge.
Result<void> HandshakeState::mix_dh(const SecretKey& local, const PublicKey& remote) {
    auto shared = x25519(local, remote);
    if (!shared) return std::unexpected(shared.error());
    return symmetric_.mix_key(shared->bytes());
}

Result<void> HandshakeState::make_ephemeral() {
    if (fixed_ephemeral_) {
        auto pub = public_key_of(*fixed_ephemeral_);
        if (!pub) return std::unexpected(pub.error());
        local_ephemeral_ = KeyPair{*fixed_ephemeral_, *pub};
        // The preset key serves one message. This runs on the copy made by write_message, so a
        // failed write leaves the preset in the original.
        fixed_ephemeral_.reset();
        return {};
    }
    auto pair = generate_keypair(Params{});
    if (!pair) return std::unexpected(pair.error());
    local_ephemeral_ = std::move(*pair);
    return {};
}

Result<std::size_t> HandshakeState::write_message(ByteView payload, std::span<std::uint8_t> out) {
    if (is_finished()) return std::unexpected(fail("the handshake has already finished"));
    if (!is_my_turn_to_write()) return std::unexpected(fail("it is not this side's turn to write"));
    // A 10-byte payload makes 96 + 10 = 106 bytes from the initiator and 48 + 10 = 58 from the
    // responder. Checking the total up front lets the write steps copy into out without further
    // tests.
    const std::size_t len =
        payload.size() + (role_ == Role::Initiator ? FIRST_MESSAGE_OVERHEAD : SECOND_MESSAGE_OVERHEAD);
    if (len > MAX_MESSAGE_LEN) {
        return std::unexpected(fail(fmt::format("a message of {} bytes is over the {} byte limit", len, MAX_MESSAGE_LEN)));
    }
    if (out.size() < len) {
        return std::unexpected(fail(fmt::format("a message of {} bytes does not fit a buffer of {}", len, out.size())));
    }
    // The steps change keys, hash and ephemeral as they go. Running them on a copy means a failure
    // midway leaves this object at its old position, though out may be partly written.
    HandshakeState next = *this;
    auto written = role_ == Role::Initiator ? next.write_first(payload, out) : next.write_second(payload, out);
    if (written) *this = std::move(next);
    return written;
}

Result<std::size_t> HandshakeState::read_message(ByteView message, std::span<std::uint8_t> payload_out) {
    if (is_finished()) return std::unexpected(fail("the handshake has already finished"));
    if (is_my_turn_to_write()) return std::unexpected(fail("it is not this side's turn to read"));
    if (message.size() > MAX_MESSAGE_LEN) {
        return std::unexpected(
            fail(fmt::format("a message of {} bytes is over the {} byte limit", message.size(), MAX_MESSAGE_LEN)));
    }
    // The overhead is that of the message the peer writes, so the roles are swapped compared with
    // write_message.
    const std::size_t overhead = role_ == Role::Responder ? FIRST_MESSAGE_OVERHEAD : SECOND_MESSAGE_OVERHEAD;
    // The read steps slice the message at fixed offsets and depend on this minimum. A 106-byte
    // message 1 leaves a 10-byte payload.
    if (message.size() < overhead) {
        return std::unexpected(fail(fmt::format("message {} of {} bytes is shorter than the {} it needs",
                                                next_message_ + 1, message.size(), overhead)));
    }
    if (payload_out.size() < message.size() - overhead) {
        return std::unexpected(fail(fmt::format("a payload of {} bytes does not fit a buffer of {}",
                                                message.size() - overhead, payload_out.size())));
    }
    // Work on a copy: a forged or damaged message must not move this state.
    HandshakeState next = *this;
    auto read = role_ == Role::Responder ? next.read_first(message, payload_out)
                                         : next.read_second(message, payload_out);
    if (read) *this = std::move(next);
    return read;
}

// Lays out message 1 as the ephemeral key in clear at 0 to 31, the sealed static key at 32 to 79,
// then the sealed payload from 80.
Result<std::size_t> HandshakeState::write_first(ByteView payload, std::span<std::uint8_t> out) {
    if (auto r = make_ephemeral(); !r) return std::unexpected(r.error());
    const auto& e = local_ephemeral_->public_key;
    std::copy(e.begin(), e.end(), out.begin());
    symmetric_.mix_hash(e);
    std::size_t at = DH_LEN;
    // Has to come before the static key is written: with no key set, encrypt_and_hash would copy
    // that key out in clear.
    if (auto r = mix_dh(local_ephemeral_->private_key, *remote_static_); !r) return std::unexpected(r.error());  // es
    auto s = symmetric_.encrypt_and_hash(local_static_public_, out.subspan(at));
    if (!s) return std::unexpected(s.error());
    at += *s;
    // Mixing in both static keys means the payload's tag can be made only with one of the two
    // static private keys.
    if (auto r = mix_dh(local_static_, *remote_static_); !r) return std::unexpected(r.error());  // ss
    auto p = symmetric_.encrypt_and_hash(payload, out.subspan(at));
    if (!p) return std::unexpected(p.error());
    next_message_ = 1;
    return at + *p;
}

// Repeats the steps of write_first in the same order, using the opposite half of each key pair.
Result<std::size_t> HandshakeState::read_first(ByteView message, std::span<std::uint8_t> payload_out) {
    remote_ephemeral_ = public_key_from(message.first(DH_LEN));
    symmetric_.mix_hash(*remote_ephemeral_);
    if (auto r = mix_dh(local_static_, *remote_ephemeral_); !r) return std::unexpected(r.error());  // es
    PublicKey initiator_static{};
    // These are the 48 bytes at 32 to 79, which open to the initiator's 32-byte static key.
    auto s = symmetric_.decrypt_and_hash(message.subspan(DH_LEN, DH_LEN + TAG_LEN), initiator_static);
    if (!s) return std::unexpected(s.error());
    // Needed at once for the next agreement, but still unproven. read_message keeps it only if the
    // payload below authenticates, so remote_static() does not show a key from a rejected message.
    remote_static_ = initiator_static;
    if (auto r = mix_dh(local_static_, *remote_static_); !r) return std::unexpected(r.error());  // ss
    // The offset is 96 - 16 = 80, so the slice holds the payload together with its tag.
    auto p = symmetric_.decrypt_and_hash(message.subspan(FIRST_MESSAGE_OVERHEAD - TAG_LEN), payload_out);
    if (!p) return std::unexpected(p.error());
    next_message_ = 1;
    return *p;
}

// Sends an ephemeral key and a sealed payload but no static key, since the initiator had that from
// the start. It relies on both remote keys that read_first stored.
Result<std::size_t> HandshakeState::write_second(ByteView payload, std::span<std::uint8_t> out) {
    if (auto r = make_ephemeral(); !r) return std::unexpected(r.error());
    const auto& e = local_ephemeral_->public_key;
    std::copy(e.begin(), e.end(), out.begin());
    symmetric_.mix_hash(e);
    // Both keys here are made for this handshake, so the resulting secrets do not rest on the
    // static keys alone.
    if (auto r = mix_dh(local_ephemeral_->private_key, *remote_ephemeral_); !r) return std::unexpected(r.error());  // ee
    // Uses the initiator's static key, so only the holder of its private half can open this
    // payload.
    if (auto r = mix_dh(local_ephemeral_->private_key, *remote_static_); !r) return std::unexpected(r.error());  // se
    auto p = symmetric_.encrypt_and_hash(payload, out.subspan(DH_LEN));
    if (!p) return std::unexpected(p.error());
    next_message_ = 2;
    return DH_LEN + *p;
}

// The counterpart of write_second: the ephemeral key is bytes 0 to 31 and the sealed payload is
// everything from 32.
Result<std::size_t> HandshakeState::read_second(ByteView message, std::span<std::uint8_t> payload_out) {
    remote_ephemeral_ = public_key_from(message.first(DH_LEN));
    symmetric_.mix_hash(*remote_ephemeral_);
    if (auto r = mix_dh(local_ephemeral_->private_key, *remote_ephemeral_); !r) return std::unexpected(r.error());  // ee
    // The same secret the responder got from its ephemeral and the initiator's static key, reached
    // here with the halves swapped. It must follow ee, as on the writing side.
    if (auto r = mix_dh(local_static_, *remote_ephemeral_); !r) return std::unexpected(r.error());  // se
    auto p = symmetric_.decrypt_and_hash(message.subspan(DH_LEN), payload_out);
    if (!p) return std::unexpected(p.error());
    // Reaching 2 makes is_finished true, which blocks further messages and opens into_transport.
    next_message_ = 2;
    return *p;
}

// Does not use up the handshake: each call gives a transport with the same keys, so nonces must
// stay unique across all of them.
Result<TransportState> HandshakeState::into_transport() const {
    if (!is_finished()) return std::unexpected(fail("the handshake has not finished"));
    auto keys = symmetric_.split();
    if (!keys) return std::unexpected(keys.error());
    return TransportState::create(role_, keys->first, keys->second);
}

// ---- TransportState ----

Result<TransportState> TransportState::create(Role role, const SecretKey& initiator_to_responder,
                                              const SecretKey& responder_to_initiator) {
    // The keys are named by direction, so the roles cross over: what the initiator sends with, the
    // responder receives with.
    const bool initiator = role == Role::Initiator;
    TransportState state;
    // release() hands the context to a raw pointer that TransportState now owns. If just one of
    // the two can be made, the destructor of state frees it on the error return.
    state.send_ = keyed_context(initiator ? initiator_to_responder : responder_to_initiator, true).release();
    state.recv_ = keyed_context(initiator ? responder_to_initiator : initiator_to_responder, false).release();
    if (state.send_ == nullptr || state.recv_ == nullptr) {
        return std::unexpected(fail("the transport ciphers could not be keyed"));
    }
    return state;
}

// Nulling the source leaves a single owner, so each context is freed once.
TransportState::TransportState(TransportState&& other) noexcept
    : send_(std::exchange(other.send_, nullptr)), recv_(std::exchange(other.recv_, nullptr)) {}

TransportState& TransportState::operator=(TransportState&& other) noexcept {
    // Without this test, assigning an object to itself would free the contexts it is about to
    // take.
    if (this != &other) {
        release();
        send_ = std::exchange(other.send_, nullptr);
        recv_ = std::exchange(other.recv_, nullptr);
    }
    return *this;
}

TransportState::~TransportState() { release(); }

void TransportState::release() {
    // Freeing a cipher context wipes the key schedule it holds.
    EVP_CIPHER_CTX_free(send_);
    // Freeing null does nothing, so release also works on moved-from or half-built states.
    EVP_CIPHER_CTX_free(recv_);
    send_ = nullptr;
    recv_ = nullptr;
}

// The caller picks the nonce and must not repeat one under the same key, since no record is kept
// here. Each call also resets the shared send context, so two seals on one state must not overlap.
Result<std::size_t> TransportState::seal(std::uint64_t nonce, ByteView plaintext, std::span<std::uint8_t> out) {
    if (nonce == RESERVED_NONCE) return std::unexpected(fail("the nonce 2^64-1 is reserved"));
    const std::size_t len = plaintext.size() + TAG_LEN;
    if (len > MAX_MESSAGE_LEN) {
        return std::unexpected(fail(fmt::format("a message of {} bytes is over the {} byte limit", len, MAX_MESSAGE_LEN)));
    }
    if (out.size() < len) {
        return std::unexpected(fail(fmt::format("a message of {} bytes does not fit a buffer of {}", len, out.size())));
    }
    // send_ is null after a move, and that gives an error instead of a crash.
    if (send_ == nullptr || !seal_with(send_, nonce, ByteView{}, plaintext, out.data())) {
        return std::unexpected(fail("sealing failed"));
    }
    return len;
}

// Opens a message under the nonce its sender used; any other nonce fails the tag. Earlier nonces
// are not remembered, so spotting repeats is up to the caller.
Result<std::size_t> TransportState::open(std::uint64_t nonce, ByteView ciphertext, std::span<std::uint8_t> out) {
    if (nonce == RESERVED_NONCE) return std::unexpected(fail("the nonce 2^64-1 is reserved"));
    if (ciphertext.size() < TAG_LEN) return std::unexpected(fail("a message is shorter than its tag"));
    if (ciphertext.size() > MAX_MESSAGE_LEN) {
        return std::unexpected(
            fail(fmt::format("a message of {} bytes is over the {} byte limit", ciphertext.size(), MAX_MESSAGE_LEN)));
    }
    // The length check above keeps this from wrapping. A message of exactly 16 bytes is a bare tag
    // and opens to an empty plaintext with length 0.
    const std::size_t len = ciphertext.size() - TAG_LEN;
    if (out.size() < len) {
        return std::unexpected(fail(fmt::format("a plaintext of {} bytes does not fit a buffer of {}", len, out.size())));
    }
    if (recv_ == nullptr || !open_with(recv_, nonce, ByteView{}, ciphertext, out.data())) {
        // Bytes decrypted before the tag check failed must not be mistaken for a frame.
        if (len > 0) OPENSSL_cleanse(out.data(), len);
        return std::unexpected(fail("the message did not authenticate"));
    }
    return len;
}

}  // namespace korvitane::noise
