/*
 * Checks the Noise handshake, the transport encryption after it and the key handling against
 * published vectors and against misuse. The vectors are loaded from JSON; start builds both sides
 * from one of them, and exchange carries a message from one side to the other while comparing the
 * bytes. Two such messages finish the handshake, after which each side is turned into a transport
 * state with explicit nonces. Ephemeral keys are fixed before the first message, because otherwise
 * no output could match a vector. The remaining tests feed in damaged, oversize, out-of-turn or
 * low-order input and expect a refusal.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/src/noise.hpp"

namespace korvitane::noise {
namespace {

// The path is joined at compile time, so the macro has to expand to a string literal.
const char* const VECTORS = KORVITANE_SOURCE_DIR "/../shared/vectors/noise-ik-25519-chachapoly-blake2s.json";

// Turns each pair of digits into a byte: "e0eb" gives 0xe0, 0xeb. A single digit left at the end
// is dropped, and a pair that stoi cannot read throws.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A key that is refused marks the test as failed, but the run goes on with a default key instead
// of stopping here.
SecretKey secret(const std::string& hex) {
    auto key = SecretKey::from(from_hex(hex));
    EXPECT_TRUE(key.has_value()) << hex;
    return key.value_or(SecretKey{});
}

Params params() {
    auto p = parse_params(PROTOCOL_NAME);
    EXPECT_TRUE(p.has_value());
    return p.value_or(Params{});
}

struct Vector {
    std::string source;
    Bytes prologue;
    SecretKey init_static, init_ephemeral, resp_static, resp_ephemeral;
    // The responder's static public key, which the initiator has to know before its first message
    // in the IK pattern.
    Bytes init_remote_static;
    // Empty when the vector gives no hash; the comparison with it is then left out.
    std::optional<Bytes> handshake_hash;
    std::vector<std::pair<Bytes, Bytes>> messages;  // payload, ciphertext
};

std::vector<Vector> load_vectors() {
    std::ifstream in(VECTORS);
    EXPECT_TRUE(in.good()) << "cannot open " << VECTORS;
    // The last argument turns exceptions off, so bad JSON gives a discarded value that is tested
    // below. A missing field still throws, through at().
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    std::vector<Vector> out;
    if (doc.is_discarded()) {
        ADD_FAILURE() << VECTORS << " is not JSON";
        return out;
    }
    for (const auto& v : doc.at("vectors")) {
        EXPECT_EQ(v.at("protocol_name").get<std::string>(), PROTOCOL_NAME);
        // Both sides have to mix in the same prologue for the handshake to succeed, so a single
        // field is enough to keep it.
        EXPECT_EQ(v.at("init_prologue"), v.at("resp_prologue"));
        Vector vec;
        vec.source = v.value("source", "?");
        vec.prologue = from_hex(v.at("init_prologue").get<std::string>());
        vec.init_static = secret(v.at("init_static").get<std::string>());
        vec.init_ephemeral = secret(v.at("init_ephemeral").get<std::string>());
        vec.resp_static = secret(v.at("resp_static").get<std::string>());
        vec.resp_ephemeral = secret(v.at("resp_ephemeral").get<std::string>());
        vec.init_remote_static = from_hex(v.at("init_remote_static").get<std::string>());
        if (v.contains("handshake_hash")) vec.handshake_hash = from_hex(v.at("handshake_hash").get<std::string>());
        // The order matters: entries 0 and 1 are the handshake messages, and those after them are
        // transport messages that alternate between the sides.
        for (const auto& m : v.at("messages")) {
            vec.messages.emplace_back(from_hex(m.at("payload").get<std::string>()),
                                      from_hex(m.at("ciphertext").get<std::string>()));
        }
        out.push_back(std::move(vec));
    }
    return out;
}

struct Sides {
    HandshakeState initiator;
    HandshakeState responder;
};

// Builds both sides of one vector, ready for message 1. Each call gives new states, so a test can
// run the handshake again from the beginning.
Sides start(const Vector& v) {
    auto i = HandshakeState::initiator(params(), v.init_static, v.init_remote_static, v.prologue);
    auto r = HandshakeState::responder(params(), v.resp_static, v.prologue);
    EXPECT_TRUE(i && r);
    // Has to come before any message is written; with random ephemeral keys the ciphertexts would
    // differ on every run.
    i->fix_ephemeral_for_testing(v.init_ephemeral);
    r->fix_ephemeral_for_testing(v.resp_ephemeral);
    return Sides{std::move(*i), std::move(*r)};
}

// Writes one handshake message on `from`, checks it against the vector, reads it on `to`.
void exchange(HandshakeState& from, HandshakeState& to, const std::pair<Bytes, Bytes>& message) {
    const auto& [payload, ciphertext] = message;
    // The buffer has the largest message size and is cut to the length returned, so the comparison
    // covers the length as well as the bytes.
    Bytes wire(MAX_MESSAGE_LEN);
    auto written = from.write_message(payload, wire);
    ASSERT_TRUE(written) << written.error().text;
    wire.resize(*written);
    EXPECT_EQ(wire, ciphertext);
    Bytes got(MAX_MESSAGE_LEN);
    auto read = to.read_message(wire, got);
    ASSERT_TRUE(read) << read.error().text;
    got.resize(*read);
    EXPECT_EQ(got, payload);
}

TEST(NoiseVectors, EveryMessageAndHandshakeHashMatch) {
    const auto vectors = load_vectors();
    ASSERT_FALSE(vectors.empty());
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.source);
        // The two handshake messages are taken by index below.
        ASSERT_GE(v.messages.size(), 2u);
        auto [init, resp] = start(v);
        exchange(init, resp, v.messages[0]);
        exchange(resp, init, v.messages[1]);
        ASSERT_TRUE(init.is_finished() && resp.is_finished());
        // The responder is not given this key at the start; it learns it from message 1.
        EXPECT_EQ(resp.remote_static(), public_key_of(v.init_static).value());
        EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
        if (v.handshake_hash) {
            EXPECT_EQ(Bytes(init.handshake_hash().begin(), init.handshake_hash().end()), *v.handshake_hash);
        }

        auto ti = init.into_transport();
        auto tr = resp.into_transport();
        ASSERT_TRUE(ti && tr);
        // Each direction counts for itself: message 2 is the initiator's nonce 0, message 3 the
        // responder's nonce 0, and message 4 the initiator's nonce 1.
        std::uint64_t nonce[2] = {0, 0};  // initiator's sends, responder's sends
        for (std::size_t m = 2; m < v.messages.size(); ++m) {
            SCOPED_TRACE(m);
            const bool from_initiator = m % 2 == 0;
            auto& sender = from_initiator ? *ti : *tr;
            auto& receiver = from_initiator ? *tr : *ti;
            const auto& [payload, ciphertext] = v.messages[m];
            const std::uint64_t n = nonce[from_initiator ? 0 : 1]++;
            // Sealing adds a tag to the payload, and opening takes it off again, so both buffers
            // are sized to fit exactly.
            Bytes sealed(payload.size() + TAG_LEN);
            ASSERT_TRUE(sender.seal(n, payload, sealed));
            EXPECT_EQ(sealed, ciphertext);
            Bytes opened(ciphertext.size() - TAG_LEN);
            ASSERT_TRUE(receiver.open(n, ciphertext, opened));
            EXPECT_EQ(opened, payload);
        }
    }
}

// The failed read must not move the state: the genuine message read afterwards
// still reproduces the published bytes to the end of the handshake.
TEST(NoiseHandshake, FailedReadLeavesStateAsItWas) {
    const auto v = load_vectors().at(0);
    // The first round damages message 1 on its way to the responder, the second message 2 on its
    // way to the initiator.
    for (bool damage_first : {true, false}) {
        SCOPED_TRACE(damage_first ? "message 1" : "message 2");
        auto [init, resp] = start(v);
        const std::size_t index = damage_first ? 0 : 1;
        if (!damage_first) exchange(init, resp, v.messages[0]);
        auto& reader = damage_first ? resp : init;
        Bytes payload(MAX_MESSAGE_LEN);
        // Byte 0 lies in the clear ephemeral key, byte 33 in the encrypted part behind that key's
        // 32 bytes, and the last byte in the closing tag. Damage has to be noticed in all three
        // places.
        for (std::size_t at : {std::size_t{0}, std::size_t{33}, v.messages[index].second.size() - 1}) {
            Bytes bad = v.messages[index].second;
            bad[at] ^= 0x01;
            EXPECT_FALSE(reader.read_message(bad, payload)) << "byte " << at;
        }
        Bytes cut = v.messages[index].second;
        // Shorter than the 32-byte ephemeral key that opens both messages.
        cut.resize(20);
        EXPECT_FALSE(reader.read_message(cut, payload));

        Bytes wire(MAX_MESSAGE_LEN);
        if (damage_first) {
            // The initiator still has to write its message to move its own state on. The responder
            // then reads the published bytes, which are the same because the ephemeral key is
            // fixed.
            ASSERT_TRUE(init.write_message(v.messages[0].first, wire));
            auto read = resp.read_message(v.messages[0].second, payload);
            ASSERT_TRUE(read) << read.error().text;
            exchange(resp, init, v.messages[1]);
        } else {
            ASSERT_TRUE(resp.write_message(v.messages[1].first, wire));
            auto read = init.read_message(v.messages[1].second, payload);
            ASSERT_TRUE(read) << read.error().text;
        }
        // This test needs the first vector to carry a handshake hash. A failed read that had left
        // a trace in the running hash would show here.
        EXPECT_EQ(Bytes(init.handshake_hash().begin(), init.handshake_hash().end()), *v.handshake_hash);
        EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
    }
}

TEST(NoiseHandshake, OutOfTurnAndUnfinishedUseIsRefused) {
    const auto v = load_vectors().at(0);
    auto [init, resp] = start(v);
    Bytes buf(MAX_MESSAGE_LEN);
    // The initiator writes first, so at the start the responder may not write and the initiator
    // may not read.
    EXPECT_EQ(resp.write_message({}, buf).error().text, "it is not this side's turn to write");
    EXPECT_EQ(init.read_message(v.messages[1].second, buf).error().text, "it is not this side's turn to read");
    EXPECT_EQ(init.into_transport().error().text, "the handshake has not finished");

    // Message 1 is 32 bytes of ephemeral key, 32 + 16 of encrypted static key and a 16-byte tag
    // for the empty payload: 96, one more than this buffer.
    Bytes small(95);
    EXPECT_FALSE(init.write_message({}, small));  // an empty-payload message 1 is 96 bytes
    // The payload alone fills the largest message, leaving no room for keys and tags.
    EXPECT_FALSE(init.write_message(Bytes(MAX_MESSAGE_LEN), buf));

    // The same states still complete the handshake, so none of the refused calls above may have
    // changed them.
    exchange(init, resp, v.messages[0]);
    exchange(resp, init, v.messages[1]);
    EXPECT_EQ(init.write_message({}, buf).error().text, "the handshake has already finished");
    EXPECT_EQ(resp.read_message(v.messages[0].second, buf).error().text, "the handshake has already finished");
}

TEST(NoiseParams, OnlyTheOneProtocolIsAccepted) {
    const auto p = parse_params(PROTOCOL_NAME);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->pattern, "IK");
    EXPECT_EQ(p->hash, "BLAKE2s");
    // The names differ from the accepted one in the pattern, curve, cipher, hash or prefix, or
    // have a part missing or added.
    for (const char* name : {"Noise_XX_25519_ChaChaPoly_BLAKE2s", "Noise_IK_448_ChaChaPoly_BLAKE2s",
                             "Noise_IK_25519_AESGCM_BLAKE2s", "Noise_IK_25519_ChaChaPoly_SHA256",
                             "Noize_IK_25519_ChaChaPoly_BLAKE2s", "Noise_IK_25519_ChaChaPoly", "",
                             "Noise_IK_25519_ChaChaPoly_BLAKE2s_extra"}) {
        EXPECT_FALSE(parse_params(name)) << name;
    }
}

// Gives each test a fresh pair of transport states from a completed handshake, so a nonce used in
// one test is unused in the next.
class NoiseTransport : public ::testing::Test {
protected:
    void SetUp() override {
        const auto v = load_vectors().at(0);
        auto [init, resp] = start(v);
        exchange(init, resp, v.messages[0]);
        exchange(resp, init, v.messages[1]);
        initiator.emplace(std::move(init.into_transport().value()));
        responder.emplace(std::move(resp.into_transport().value()));
    }
    // Optional because the fixture object exists before SetUp has run the handshake that yields
    // the states.
    std::optional<TransportState> initiator, responder;
};

TEST_F(NoiseTransport, ExplicitNoncesOpenInAnyOrder) {
    const Bytes text = {'f', 'r', 'a', 'm', 'e'};
    // Out of order on purpose, and including both ends of the usable range: 0 and the value just
    // below the reserved one.
    const std::uint64_t nonces[] = {7, 0, RESERVED_NONCE - 1, 3};
    std::vector<Bytes> sealed;
    for (auto n : nonces) {
        Bytes out(text.size() + TAG_LEN);
        ASSERT_TRUE(initiator->seal(n, text, out));
        sealed.push_back(out);
    }
    // Opens in the reverse order of sealing. The test and decrement in one expression let the
    // unsigned index reach 0 without wrapping.
    for (std::size_t i = std::size(nonces); i-- > 0;) {
        Bytes out(text.size());
        ASSERT_TRUE(responder->open(nonces[i], sealed[i], out)) << nonces[i];
        EXPECT_EQ(out, text);
        // A neighbouring nonce: 7 becomes 6, while 0 becomes 1, since going below it would wrap
        // round to the reserved value.
        const std::uint64_t wrong = nonces[i] == 0 ? 1 : nonces[i] - 1;
        EXPECT_FALSE(responder->open(wrong, sealed[i], out));
        // The buffer held the text from the successful open, so zeros here mean that the failed
        // call wiped it.
        EXPECT_EQ(out, Bytes(text.size(), 0)) << "a failed open leaves nothing readable";
    }
    // Each direction has its own key: a side cannot open its own messages.
    Bytes out(text.size());
    EXPECT_FALSE(initiator->open(nonces[0], sealed[0], out));
}

TEST_F(NoiseTransport, ReservedNonceShortAndOversizeAreRefused) {
    Bytes out(64);
    EXPECT_EQ(initiator->seal(RESERVED_NONCE, Bytes(4), out).error().text, "the nonce 2^64-1 is reserved");
    EXPECT_EQ(responder->open(RESERVED_NONCE, Bytes(20), out).error().text, "the nonce 2^64-1 is reserved");
    // Ten bytes cannot even hold the 16-byte tag.
    EXPECT_FALSE(responder->open(0, Bytes(10), out));
    EXPECT_FALSE(initiator->seal(0, Bytes(49), out));  // 49 + 16 does not fit 64
    Bytes huge(MAX_MESSAGE_LEN + 1);
    // The output buffer is larger than a message may be, but payload and tag together go over the
    // limit.
    EXPECT_FALSE(initiator->seal(0, Bytes(MAX_MESSAGE_LEN), huge));
    EXPECT_FALSE(responder->open(0, huge, huge));

    // An empty payload seals to the tag alone. Opening it must succeed with length 0, which is
    // different from a failure.
    Bytes empty_sealed(TAG_LEN);
    ASSERT_TRUE(initiator->seal(1, {}, empty_sealed));
    auto opened = responder->open(1, empty_sealed, std::span<std::uint8_t>{});
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, 0u);
}

// Builds a 32-byte key in little-endian order from a fill value and a few single bytes. Index 0 is
// the least significant byte, and indices have to stay below 32.
Bytes le_key(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes, std::uint8_t fill = 0) {
    Bytes key(DH_LEN, fill);
    for (auto [at, b] : bytes) key[at] = b;
    return key;
}

// Points of small order on the curve (and their non-canonical encodings):
// any key agreement with them gives the all-zero secret.
std::vector<std::pair<const char*, Bytes>> low_order_keys() {
    // The prime p is 2^255 - 19, which in little-endian order is 0xed, then thirty bytes of 0xff,
    // then 0x7f; p - 1 and p + 1 change the first byte alone. X25519 ignores the top bit of byte
    // 31, so the last entry is another way to write zero.
    return {
        {"zero", le_key({})},
        {"one", le_key({{0, 1}})},
        {"order 8 (a)", from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
        {"order 8 (b)", from_hex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157")},
        {"p - 1", le_key({{0, 0xec}, {31, 0x7f}}, 0xff)},
        {"p", le_key({{0, 0xed}, {31, 0x7f}}, 0xff)},
        {"p + 1", le_key({{0, 0xee}, {31, 0x7f}}, 0xff)},
        {"zero with the top bit", le_key({{31, 0x80}})},
    };
}

TEST(NoiseKeys, LowOrderPeerKeysAreRefused) {
    const auto local = generate_keypair(params()).value();
    for (const auto& [name, key] : low_order_keys()) {
        EXPECT_FALSE(check_peer_key(local.private_key, key)) << name;
    }
    // An all-zero key has a message of its own, although it is a low-order point too.
    EXPECT_EQ(check_peer_key(local.private_key, le_key({})).error().text, "the peer's public key is all zero");
    EXPECT_EQ(check_peer_key(local.private_key, le_key({{0, 1}})).error().text,
              "the peer's public key is a low-order point");
    EXPECT_EQ(check_peer_key(local.private_key, Bytes(31, 9)).error().text, "the peer's public key is 31 bytes, not 32");

    // The counter-check: an ordinary key has to pass, or a function that refused everything would
    // satisfy the lines above.
    const auto peer = generate_keypair(params()).value();
    EXPECT_TRUE(check_peer_key(local.private_key, peer.public_key));
}

TEST(NoiseKeys, GeneratedPairsAreFreshAndConsistent) {
    const auto a = generate_keypair(params()).value();
    const auto b = generate_keypair(params()).value();
    // Deriving the public key again from the private one shows that the two halves belong
    // together.
    EXPECT_EQ(public_key_of(a.private_key).value(), a.public_key);
    EXPECT_NE(a.public_key, b.public_key);
    EXPECT_FALSE(std::equal(a.private_key.bytes().begin(), a.private_key.bytes().end(), b.private_key.bytes().begin()));
    // One byte below and one above the required 32.
    EXPECT_FALSE(SecretKey::from(Bytes(31)));
    EXPECT_FALSE(SecretKey::from(Bytes(33)));
}

}  // namespace
}  // namespace korvitane::noise
