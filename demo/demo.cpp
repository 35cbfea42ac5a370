// Two members of a room in one process: their Noise sessions handshake, then
// frames are sealed, opened, and a forged one is refused. Each step prints one
// "label: value" line; any failure ends the run with a non-zero status.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/src/session.hpp"

namespace {

using korvitane::Bytes;
using korvitane::session::NoiseSession;
namespace session = korvitane::session;

constexpr std::uint64_t ROOM_SESSION = 0x5eed;
constexpr std::uint32_t EPOCH = 1;
constexpr std::uint64_t LOW_MEMBER = 5;
constexpr std::uint64_t HIGH_MEMBER = 9;
constexpr std::size_t LABEL_WIDTH = 18;

void line(std::string_view label, std::string_view value) {
    fmt::print("{:<{}} {}\n", fmt::format("{}:", label), LABEL_WIDTH, value);
}

struct Failure {
    std::string what;
};

template <class T>
T must(std::expected<T, session::NoiseSessionError> result, std::string_view step) {
    if (!result) throw Failure{fmt::format("{}: {}", step, result.error().text())};
    return std::move(*result);
}

void expect(bool holds, std::string_view what) {
    if (!holds) throw Failure{std::string(what)};
}

Bytes sample_frame(std::size_t size) {
    Bytes frame(size);
    for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return frame;
}

struct Members {
    NoiseSession low;
    NoiseSession high;
};

Members handshake() {
    const auto low_keys = must(session::generate_static_keypair(), "key pair");
    const auto high_keys = must(session::generate_static_keypair(), "key pair");
    line("members", fmt::format("{} and {}, session {:#x}, epoch {}", LOW_MEMBER, HIGH_MEMBER, ROOM_SESSION, EPOCH));
    line("roles", fmt::format("{} initiates, {} responds", LOW_MEMBER, HIGH_MEMBER));
    const auto prologue = session::build_prologue(ROOM_SESSION, LOW_MEMBER, HIGH_MEMBER, EPOCH);
    expect(prologue == session::build_prologue(ROOM_SESSION, HIGH_MEMBER, LOW_MEMBER, EPOCH), "prologues differ");
    line("prologue", fmt::format("{} bytes, the same on both sides", prologue.size()));

    auto low = must(NoiseSession::start(low_keys.private_key.bytes(), high_keys.public_key, ROOM_SESSION, LOW_MEMBER,
                                        HIGH_MEMBER, EPOCH),
                    "initiator");
    auto high = must(NoiseSession::start(high_keys.private_key.bytes(), low_keys.public_key, ROOM_SESSION,
                                         HIGH_MEMBER, LOW_MEMBER, EPOCH),
                     "responder");
    const auto first = must(low.write_handshake(), "message 1");
    expect(first.has_value(), "the initiator had no message 1");
    must(high.read_handshake(*first), "reading message 1");
    line("message 1", fmt::format("{} bytes, {} -> {}", first->size(), LOW_MEMBER, HIGH_MEMBER));
    const auto second = must(high.write_handshake(), "message 2");
    expect(second.has_value(), "the responder had no message 2");
    expect(must(low.read_handshake(*second), "reading message 2"), "the initiator did not finish");
    line("message 2", fmt::format("{} bytes, {} -> {}", second->size(), HIGH_MEMBER, LOW_MEMBER));
    expect(low.is_transport() && high.is_transport(), "a side is still handshaking");
    line("handshake", "finished on both sides");
    return Members{std::move(low), std::move(high)};
}

void seal_and_open(Members& m) {
    const Bytes frame = sample_frame(100);
    const auto sealed = must(m.low.seal(frame), "seal");
    const auto opened = must(m.high.open(sealed.nonce, sealed.ciphertext), "open");
    expect(opened == frame, "the opened frame differs");
    line("sealed", fmt::format("nonce {}, {} -> {} bytes", sealed.nonce, frame.size(), sealed.ciphertext.size()));
    line("opened", fmt::format("{} bytes, identical", opened.size()));

    const auto reply = must(m.high.seal(frame), "seal the reply");
    expect(must(m.low.open(reply.nonce, reply.ciphertext), "open the reply") == frame, "the reply differs");
    line("reply", fmt::format("nonce {}, opened by {}", reply.nonce, LOW_MEMBER));

    Bytes forged = sealed.ciphertext;
    forged[10] ^= 0x01;
    const auto refused = m.high.open(sealed.nonce, forged);
    expect(!refused, "a forged frame was opened");
    line("forged", fmt::format("refused: {}", refused.error().text()));
}

}  // namespace

int main() {
    try {
        auto members = handshake();
        seal_and_open(members);
    } catch (const Failure& f) {
        line("failed", f.what);
        return 1;
    } catch (const std::exception& e) {
        line("failed", e.what());
        return 1;
    }
    line("ok", "two sessions handshook, sealed and opened");
    return 0;
}
