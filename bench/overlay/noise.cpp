// Sealing cost of a Noise session beside raw ChaCha20-Poly1305 from libcrypto,
// for frame sizes from a minimal Ethernet frame to a full one.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "engine/src/session.hpp"

namespace {

using korvitane::Bytes;
using korvitane::session::NoiseSession;

// Handed to Apply by all three benchmarks, so every size has a row in each of them and the rows
// can be compared directly.
void frame_sizes(benchmark::internal::Benchmark* b) {
    for (int size : {64, 100, 576, 1200, 1518}) b->Arg(size);
}

// Used for set-up only, where going on would time broken keys or sessions; failures inside the
// timed loops go through SkipWithError instead.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
        std::abort();
    }
}

// The baseline: both contexts keyed once, only the nonce changes per message.
void BM_RawAead(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::array<std::uint8_t, 32> key{};
    check(RAND_bytes(key.data(), key.size()) == 1, "random key");
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    // A null nonce here sets only the cipher and key. The calls in the loop do the reverse, with
    // null cipher and key, which keeps these and renews just the nonce.
    check(EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) == 1, "encrypt context");
    check(EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) == 1, "decrypt context");
    // The sealed buffer has 16 more bytes than the plaintext, because the Poly1305 tag is stored
    // right behind the ciphertext, at offset size.
    Bytes plain(size, 0x5a), sealed(size + 16), opened(size);
    std::uint64_t n = 0;
    for (auto _ : state) {
        std::array<std::uint8_t, 12> iv{};
        // The first four nonce bytes stay zero and the counter follows in little-endian order: n =
        // 258 gives iv[4] = 2 and iv[5] = 1. A nonce must not repeat under one key, hence the
        // counter.
        for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
        ++n;
        int len = 0;
        // The chain stops at the first call that fails. The tag can be fetched only after the
        // final call, which completes it.
        bool ok = EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv.data()) == 1 &&
                  EVP_EncryptUpdate(enc, sealed.data(), &len, plain.data(), static_cast<int>(size)) == 1 &&
                  EVP_EncryptFinal_ex(enc, sealed.data() + size, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + size) == 1;
        // The expected tag has to be set before the final call, since that is the call that
        // compares it and fails on a mismatch.
        ok = ok && EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv.data()) == 1 &&
             EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + size) == 1 &&
             EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), static_cast<int>(size)) == 1 &&
             EVP_DecryptFinal_ex(dec, opened.data() + size, &len) == 1;
        if (!ok) {
            state.SkipWithError("raw seal or open failed");
            break;
        }
        benchmark::DoNotOptimize(opened.data());
    }
    // Each payload byte counts once per iteration although it is both sealed and opened: 1,000
    // iterations at 1,200 bytes report 1,200,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
}
BENCHMARK(BM_RawAead)->Apply(frame_sizes);

struct SessionPair {
    NoiseSession initiator;
    NoiseSession responder;
};

SessionPair established_pair() {
    auto a = korvitane::session::generate_static_keypair();
    auto b = korvitane::session::generate_static_keypair();
    check(a && b, "static key pairs");
    // The two starts mirror each other: each side takes its own private key and the other's public
    // key, and the ids 5 and 9 change places.
    auto initiator = NoiseSession::start(a->private_key.bytes(), b->public_key, 1, 5, 9, 1);
    auto responder = NoiseSession::start(b->private_key.bytes(), a->public_key, 1, 9, 5, 1);
    check(initiator && responder, "sessions");
    auto first = initiator->write_handshake();
    check(first && *first && responder->read_handshake(**first), "message 1");
    auto second = responder->write_handshake();
    // Three things can go wrong here: an error, no message to send, or a handshake that is still
    // unfinished. value_or(false) folds a read error into the last case.
    check(second && *second && initiator->read_handshake(**second).value_or(false), "message 2");
    return SessionPair{std::move(*initiator), std::move(*responder)};
}

void BM_NoiseSealOpen(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto pair = established_pair();
    const Bytes plain(size, 0x5a);
    for (auto _ : state) {
        // Output comes back in new objects on each pass, whereas BM_NoiseSealOpenInto writes into
        // two buffers made before the loop.
        auto sealed = pair.initiator.seal(plain);
        if (!sealed) {
            state.SkipWithError("seal failed");
            break;
        }
        auto opened = pair.responder.open(sealed->nonce, sealed->ciphertext);
        if (!opened) {
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(opened->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_NoiseSealOpen)->Apply(frame_sizes);

// The same through caller buffers, as a round with reused buffers would do it.
void BM_NoiseSealOpenInto(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto pair = established_pair();
    const Bytes plain(size, 0x5a);
    Bytes sealed(size + korvitane::session::TAG_LEN), opened(size);
    for (auto _ : state) {
        // seal_into picks the nonce itself, so its result has to be passed on: the ciphertext
        // opens only under the nonce that sealed it.
        auto nonce = pair.initiator.seal_into(plain, sealed);
        if (!nonce || !pair.responder.open_into(*nonce, sealed, opened)) {
            state.SkipWithError("seal or open failed");
            break;
        }
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_NoiseSealOpenInto)->Apply(frame_sizes);

}  // namespace
