/*
 * Drives two in-process ends of a Noise session through handshake and transport, passing the bytes
 * by hand from one end to the other. The initiator writes message 1, the responder reads it and
 * writes message 2, and the initiator reads that; only then do both ends seal and open frames.
 * Both ends must agree on session id, member ids, epoch and each other's static key, so the tests
 * vary one of these at a time. Refused input is usually followed by the genuine message, to show
 * that a failure leaves the session usable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/src/session.hpp"

namespace korvitane::session {
namespace {

StaticKeypair keypair() {
    // EXPECT is used because ASSERT contains a bare return and cannot compile in a function that
    // returns a value. A failure here is recorded, but execution still goes on to value().
    auto pair = generate_static_keypair();
    EXPECT_TRUE(pair) << pair.error().text();
    return std::move(pair.value());
}

// An aggregate whose default initializer runs keypair(), so Member{5} names only the id and gets
// new keys each time. Two members with the same id therefore still hold different keys, which the
// impostor test relies on.
struct Member {
    std::uint64_t id;
    StaticKeypair keys = keypair();
};

// Session id 77 and epoch 3 are arbitrary, but both ends have to use the same pair or their
// prologues differ. The role is not passed in: it follows from the two ids, so start(five, nine)
// gives the initiator and start(nine, five) the responder.
NoiseSession start(const Member& local, const Member& peer, std::uint64_t session_id = 77, std::uint32_t epoch = 3) {
    auto s = NoiseSession::start(local.keys.private_key.bytes(), peer.keys.public_key, session_id, local.id, peer.id,
                                 epoch);
    EXPECT_TRUE(s) << s.error().text();
    return std::move(s.value());
}

// Two members with ids 5 and 9: 5 starts.
class SessionPair : public ::testing::Test {
protected:
    // Declaration order matters here: members are initialized from top to bottom, and the two
    // sessions below read the ids and keys of five and nine.
    Member five{5};
    Member nine{9};
    NoiseSession initiator = start(five, nine);
    NoiseSession responder = start(nine, five);

    // Uses up the initiator's single message 1. A second call on the same fixture would find no
    // message, fail the EXPECT and return empty bytes, so a test calls either this or complete(),
    // not both.
    Bytes first_message() {
        auto m = initiator.write_handshake();
        EXPECT_TRUE(m && m->has_value());
        return m.value().value_or(Bytes{});
    }

    // Runs the whole exchange. The outer value of each read says whether the bytes were accepted,
    // the inner bool whether the handshake is now finished: false for the responder, which still
    // owes message 2, and true for the initiator. The ASSERTs return from this helper only, so a
    // test that calls it would carry on after a failure.
    void complete() {
        auto read = responder.read_handshake(first_message());
        ASSERT_TRUE(read && !*read);
        auto second = responder.write_handshake();
        ASSERT_TRUE(second && second->has_value());
        auto done = initiator.read_handshake(**second);
        ASSERT_TRUE(done && *done);
    }
};

TEST(SessionErrorText, EachVariantRendersItsText) {
    const std::pair<NoiseSessionError, const char*> cases[] = {
        {NoiseSessionError::parameters_rejected("bad name"), "noise parameters rejected: bad name"},
        {NoiseSessionError::key_rejected("all zero"), "key rejected: all zero"},
        {NoiseSessionError::handshake_failed("session is between states"), "handshake failed: session is between states"},
        {NoiseSessionError::not_authentic(), "frame did not authenticate"},
        {NoiseSessionError::still_handshaking(), "session is still handshaking"},
        {NoiseSessionError::peer_key_mismatch(), "peer static key does not match the session contract"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(SessionPrologue, BothMembersBuildTheSameBytes) {
    // The two calls swap the member ids as the two ends would. Equality shows that the ids are
    // sorted before being written; without that, each end would hash different bytes and no
    // handshake could succeed.
    const Prologue a = build_prologue(0x0102030405060708, 5, 9, 0xA0B0C0D0);
    const Prologue b = build_prologue(0x0102030405060708, 9, 5, 0xA0B0C0D0);
    EXPECT_EQ(a, b);
    Bytes expected(PROLOGUE_LABEL.begin(), PROLOGUE_LABEL.end());
    // Ascending bytes in the session id and epoch expose a wrong byte order: 0x0102030405060708
    // must come out as 1 to 8, highest byte first. The tail is 8 + 8 + 8 + 4 + 1 = 29 bytes, which
    // leaves 20 of the 49 for the label.
    const std::uint8_t tail[] = {1, 2, 3, 4, 5, 6, 7, 8,             // session id
                                 0, 0, 0, 0, 0, 0, 0, 5,             // smaller member id
                                 0, 0, 0, 0, 0, 0, 0, 9,             // larger member id
                                 0xA0, 0xB0, 0xC0, 0xD0,             // epoch
                                 2};
    expected.insert(expected.end(), std::begin(tail), std::end(tail));
    ASSERT_EQ(expected.size(), 49u);
    EXPECT_EQ(Bytes(a.begin(), a.end()), expected);

    EXPECT_TRUE(is_initiator(5, 9));
    EXPECT_FALSE(is_initiator(9, 5));
    // Equal ids count as initiator, so the comparison behind the role is "not greater" rather than
    // "less".
    EXPECT_TRUE(is_initiator(7, 7));
}

TEST_F(SessionPair, HandshakeMessagesComeInTheirTurn) {
    // The responder has nothing to say before message 1.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(responder.write_handshake().value(), std::nullopt);

    // Keep these bytes: later write_handshake() calls return nullopt instead of producing message
    // 1 again, so a resend has to reuse this copy.
    const Bytes first = first_message();
    EXPECT_EQ(first.size(), FIRST_MESSAGE_LEN);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(initiator.write_handshake().value(), std::nullopt);
    EXPECT_FALSE(initiator.is_transport());

    EXPECT_EQ(responder.read_handshake(first).value(), false);
    EXPECT_FALSE(responder.is_transport());
    const auto second = responder.write_handshake().value();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), SECOND_MESSAGE_LEN);
    // The responder enters transport by writing message 2, not by reading message 1. The initiator
    // gets there one step later, when it reads message 2.
    EXPECT_TRUE(responder.is_transport());
    EXPECT_EQ(responder.write_handshake().value(), std::nullopt);

    EXPECT_EQ(initiator.read_handshake(*second).value(), true);
    EXPECT_TRUE(initiator.is_transport());
    EXPECT_EQ(initiator.write_handshake().value(), std::nullopt);

    // A late or repeated handshake message is refused on either side.
    for (auto* s : {&responder, &initiator}) {
        // The same bytes go to both ends, although for the initiator they are its own message. The
        // error text shows that the refusal comes from the finished state, not from the content.
        const auto again = s->read_handshake(first);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), "handshake failed: handshake message after the session was established");
    }
}

TEST_F(SessionPair, OutOfTurnMessagesFailAndChangeNothing) {
    const Bytes first = first_message();
    // An initiator cannot take its own message 1, nor a responder a short one.
    EXPECT_EQ(initiator.read_handshake(first).error().kind, NoiseSessionError::Kind::HandshakeFailed);
    // Covers a wrong length first, then the right length with all-zero content. Neither may
    // disturb the responder, which has to accept the real message 1 straight afterwards.
    EXPECT_EQ(responder.read_handshake(Bytes(10, 1)).error().kind, NoiseSessionError::Kind::HandshakeFailed);
    EXPECT_EQ(responder.read_handshake(Bytes(FIRST_MESSAGE_LEN, 0)).error().kind,
              NoiseSessionError::Kind::HandshakeFailed);
    ASSERT_EQ(responder.read_handshake(first).value(), false);
    // Message 1 again before answering it.
    EXPECT_EQ(responder.read_handshake(first).error().kind, NoiseSessionError::Kind::HandshakeFailed);
    // The refused repeat of message 1 must not have spoiled the pending answer, so message 2 is
    // still written and still completes the initiator.
    const auto second = responder.write_handshake().value().value();
    EXPECT_EQ(initiator.read_handshake(second).value(), true);
}

TEST_F(SessionPair, TamperedHandshakeMessagesFailAndTheGenuineOneStillWorks) {
    const Bytes first = first_message();
    // The positions sit at the edges of the leading 32-byte ephemeral key (0, 31, 32), further in
    // (64) and at the last byte. Flipping 0x80 in byte 31 is the subtle one: X25519 ignores that
    // bit of a public key, so the shared secret stays the same and only the handshake hash, which
    // covers the raw bytes, can reveal the change.
    for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{64}, first.size() - 1}) {
        Bytes bad = first;
        bad[at] ^= 0x80;
        const auto r = responder.read_handshake(bad);
        ASSERT_FALSE(r) << "byte " << at;
        EXPECT_EQ(r.error().kind, NoiseSessionError::Kind::HandshakeFailed) << "byte " << at;
        EXPECT_TRUE(r.error().text().starts_with("handshake failed: ")) << r.error().text();
    }
    ASSERT_EQ(responder.read_handshake(first).value(), false);
    const Bytes second = responder.write_handshake().value().value();
    Bytes bad = second;
    // Index 40 lies beyond the 32-byte ephemeral key, so the change hits the authenticated part of
    // message 2.
    bad[40] ^= 0x01;
    EXPECT_EQ(initiator.read_handshake(bad).error().kind, NoiseSessionError::Kind::HandshakeFailed);
    EXPECT_FALSE(initiator.is_transport());
    EXPECT_EQ(initiator.read_handshake(second).value(), true);
}

TEST_F(SessionPair, NoncesCountFromZeroAndOpenInAnyOrder) {
    EXPECT_EQ(initiator.next_send_nonce(), std::nullopt);
    complete();
    std::vector<Sealed> sent;
    for (std::uint64_t n = 0; n < 4; ++n) {
        // Length and fill both depend on n, so a frame opened under the wrong index could not
        // match: n = 0 is empty, n = 3 is thirty bytes of value 3.
        const Bytes text(static_cast<std::size_t>(n * 10), static_cast<std::uint8_t>(n));
        EXPECT_EQ(initiator.next_send_nonce(), n);
        auto sealed = initiator.seal(text);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->nonce, n);
        EXPECT_EQ(sealed->ciphertext.size(), text.size() + TAG_LEN);
        sent.push_back(std::move(*sealed));
    }
    for (std::size_t i : {3, 0, 2, 1, 1}) {  // any order, and twice: replays are not the session's business
        auto opened = responder.open(sent[i].nonce, sent[i].ciphertext);
        ASSERT_TRUE(opened) << i;
        EXPECT_EQ(*opened, Bytes(i * 10, static_cast<std::uint8_t>(i)));
    }
    // The other direction counts on its own.
    EXPECT_EQ(responder.seal(Bytes{1}).value().nonce, 0u);
    // The responder's first frame took nonce 0 although the initiator had already used 0 to 3, so
    // each direction keeps its own counter.
    auto back = responder.seal(Bytes{2, 3});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->nonce, 1u);
    EXPECT_EQ(initiator.open(back->nonce, back->ciphertext).value(), (Bytes{2, 3}));
}

TEST_F(SessionPair, WhatDoesNotAuthenticateIsRefused) {
    complete();
    const auto sealed = initiator.seal(Bytes(100, 0x42)).value();
    Bytes flipped_body = sealed.ciphertext;
    flipped_body[5] ^= 1;
    Bytes flipped_tag = sealed.ciphertext;
    flipped_tag.back() ^= 1;
    // Each case changes either the nonce or the ciphertext of one good frame. All must give the
    // same error text, including inputs too short to hold a tag, so a caller cannot tell the
    // causes apart.
    const std::pair<const char*, std::pair<std::uint64_t, Bytes>> cases[] = {
        {"another nonce", {sealed.nonce + 1, sealed.ciphertext}},
        {"altered body", {sealed.nonce, flipped_body}},
        {"altered tag", {sealed.nonce, flipped_tag}},
        {"ten bytes", {sealed.nonce, Bytes(10, 0)}},
        {"empty", {sealed.nonce, Bytes{}}},
        {"cut short", {sealed.nonce, Bytes(sealed.ciphertext.begin(), sealed.ciphertext.end() - 1)}},
        {"the reserved nonce", {RESERVED_NONCE, sealed.ciphertext}},
    };
    for (const auto& [name, c] : cases) {
        const auto r = responder.open(c.first, c.second);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().text(), "frame did not authenticate") << name;
    }
    // A sender cannot open its own direction.
    EXPECT_FALSE(initiator.open(sealed.nonce, sealed.ciphertext));
    // Opened last on purpose: the refused attempts, one of them under the following nonce, must
    // not have advanced or damaged the receiving state.
    EXPECT_EQ(responder.open(sealed.nonce, sealed.ciphertext).value(), Bytes(100, 0x42));
}

TEST_F(SessionPair, NothingIsSealedOrOpenedBeforeTransport) {
    auto refused = [](NoiseSession& s) {
        const auto sealed = s.seal(Bytes(8));
        const auto opened = s.open(0, Bytes(24));
        ASSERT_FALSE(sealed);
        ASSERT_FALSE(opened);
        EXPECT_EQ(sealed.error().text(), "session is still handshaking");
        EXPECT_EQ(opened.error().text(), "session is still handshaking");
        // The buffer is far larger than either call needs, so the refusal can only be due to the
        // handshake state.
        Bytes out(64);
        EXPECT_EQ(s.seal_into(Bytes(8), out).error().kind, NoiseSessionError::Kind::StillHandshaking);
        EXPECT_EQ(s.open_into(0, Bytes(24), out).error().kind, NoiseSessionError::Kind::StillHandshaking);
    };
    refused(initiator);
    refused(responder);
    const Bytes first = first_message();
    refused(initiator);  // message 1 written, message 2 not yet read
    ASSERT_TRUE(responder.read_handshake(first));
    refused(responder);  // message 1 read, message 2 not yet written
}

TEST_F(SessionPair, CallerBuffersGiveTheSameResults) {
    complete();
    const Bytes text(1200, 0x17);
    // seal_into() needs room for the plaintext plus its tag, here 1200 + TAG_LEN, whereas
    // open_into() below needs only the plaintext size.
    Bytes sealed(text.size() + TAG_LEN);
    const auto nonce = initiator.seal_into(text, sealed);
    ASSERT_TRUE(nonce);
    EXPECT_EQ(*nonce, 0u);
    EXPECT_EQ(responder.open(*nonce, sealed).value(), text);

    const auto next = initiator.seal(text).value();
    // seal() and seal_into() draw from one counter: the buffer call above took 0, so this one gets
    // 1. Separate counters would reuse a nonce under the same key.
    EXPECT_EQ(next.nonce, 1u);
    Bytes opened(text.size());
    EXPECT_EQ(responder.open_into(next.nonce, next.ciphertext, opened).value(), text.size());
    EXPECT_EQ(opened, text);
    EXPECT_EQ(responder.open_into(next.nonce + 5, next.ciphertext, opened).error().kind,
              NoiseSessionError::Kind::NotAuthentic);

    // An empty plaintext still carries its tag.
    Bytes tag_only(TAG_LEN);
    const auto empty_nonce = initiator.seal_into({}, tag_only).value();
    EXPECT_EQ(responder.open_into(empty_nonce, tag_only, std::span<std::uint8_t>{}).value(), 0u);
}

TEST(SessionContract, AMismatchedStaticKeyIsRefusedAndTheRightOneStillAnswered) {
    // The impostor shares id 5, so its prologue matches and the handshake decrypts. Only its
    // static key differs, which is why the error is the key mismatch and not a failed handshake.
    const Member five{5}, nine{9}, impostor{5};
    NoiseSession responder = start(nine, five);
    NoiseSession wrong = start(impostor, nine);
    const auto r = responder.read_handshake(wrong.write_handshake().value().value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "peer static key does not match the session contract");
    // After the refusal there must be no message 2 to send, and the responder must be back at
    // waiting for message 1 so that the right peer can connect.
    EXPECT_EQ(responder.write_handshake().value(), std::nullopt);

    NoiseSession right = start(five, nine);
    EXPECT_EQ(responder.read_handshake(right.write_handshake().value().value()).value(), false);
    EXPECT_EQ(right.read_handshake(responder.write_handshake().value().value()).value(), true);
}

TEST(SessionContract, AnotherSessionEpochOrPairCannotHandshake) {
    const Member five{5}, nine{9};
    struct Case {
        const char* name;
        std::uint64_t session_id;
        std::uint32_t epoch;
        std::uint64_t initiator_peer_id;  // the id the initiator believes the responder has
    };
    const Case cases[] = {
        {"session id", 78, 3, 9},
        {"epoch", 77, 4, 9},
        {"member id", 77, 3, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoiseSession responder = start(nine, five, 77, 3);
        // Calls NoiseSession::start() directly because the helper takes the peer id from a Member,
        // and the last case needs a believed id of 10 with the keys of nine. Since 5 is below 10
        // it still starts, but its prologue holds 5 and 10 against the responder's 5 and 9.
        auto initiator = NoiseSession::start(five.keys.private_key.bytes(), nine.keys.public_key, c.session_id, 5,
                                             c.initiator_peer_id, c.epoch);
        ASSERT_TRUE(initiator);
        const auto r = responder.read_handshake(initiator->write_handshake().value().value());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, NoiseSessionError::Kind::HandshakeFailed);
        EXPECT_FALSE(responder.is_transport());
    }
}

// Bytes of a public key on which every key agreement gives the zero secret.
Bytes low_order(std::uint8_t first, std::uint8_t fill, std::uint8_t last) {
    // Keys are little-endian, so first is the lowest byte and last the highest. With p = 2^255 -
    // 19, the bytes ec, ff..., 7f are p - 1 and ed, ff..., 7f are p itself, which reduces to zero.
    Bytes key(KEY_LEN, fill);
    key.front() = first;
    key.back() = last;
    return key;
}

TEST(SessionKeys, UnusableKeysAreRefusedWhenTheSessionIsBuilt) {
    const Member local{1};
    const Prologue prologue = build_prologue(1, 1, 2, 1);
    struct Case {
        const char* name;
        Bytes private_key;
        Bytes peer_public;
        const char* text;
    };
    const Bytes priv(local.keys.private_key.bytes().begin(), local.keys.private_key.bytes().end());
    const Bytes other_public(local.keys.public_key.begin(), local.keys.public_key.end());
    const Case cases[] = {
        {"all-zero peer key", priv, Bytes(KEY_LEN, 0), "key rejected: the peer's public key is all zero"},
        {"peer key one", priv, low_order(1, 0, 0), "key rejected: the peer's public key is a low-order point"},
        {"peer key p - 1", priv, low_order(0xec, 0xff, 0x7f), "key rejected: the peer's public key is a low-order point"},
        {"peer key p", priv, low_order(0xed, 0xff, 0x7f), "key rejected: the peer's public key is a low-order point"},
        {"short peer key", priv, Bytes(31, 7), "key rejected: the peer's public key is 31 bytes, not 32"},
        {"long peer key", priv, Bytes(33, 7), "key rejected: the peer's public key is 33 bytes, not 32"},
        {"short private key", Bytes(16, 1), other_public,
         "key rejected: the local private key is 16 bytes, not 32"},
    };
    for (const auto& c : cases) {
        // Both roles are built from the same keys, so the checks must sit in construction and not
        // in a step that only one role performs.
        for (bool initiator : {true, false}) {
            auto s = initiator ? NoiseSession::new_initiator(c.private_key, c.peer_public, prologue)
                               : NoiseSession::new_responder(c.private_key, c.peer_public, prologue);
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error().kind, NoiseSessionError::Kind::KeyRejected) << c.name;
            EXPECT_EQ(s.error().text(), c.text) << c.name;
        }
    }
}

TEST(SessionKeys, GeneratedKeypairsAreFreshAndUsable) {
    const auto a = generate_static_keypair().value();
    const auto b = generate_static_keypair().value();
    EXPECT_NE(a.public_key, b.public_key);
    // Deriving the public key again from the private one proves that the two halves belong
    // together, which comparing two fresh pairs cannot show.
    EXPECT_EQ(noise::public_key_of(a.private_key).value(), a.public_key);
    EXPECT_TRUE(noise_params());
}

}  // namespace
}  // namespace korvitane::session
