// Handshake messages and sealed bodies come from other members: neither may
// crash a session, and a rejected message must leave the session usable.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/src/session.hpp"

using namespace korvitane;

namespace {

struct Room {
    session::StaticKeypair a;
    session::StaticKeypair b;
};

const Room& room() {
    static const Room r = [] {
        auto a = session::generate_static_keypair();
        auto b = session::generate_static_keypair();
        if (!a || !b) invariant_failed("static key pairs can be made");
        return Room{std::move(*a), std::move(*b)};
    }();
    return r;
}

std::optional<session::NoiseSession> start(const session::StaticKeypair& self, const session::StaticKeypair& peer,
                                           std::uint64_t local, std::uint64_t remote) {
    auto s = session::NoiseSession::start(self.private_key.bytes(), peer.public_key, 7, local, remote, 1);
    if (!s) return std::nullopt;
    return std::move(*s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Room& r = room();
    ByteView input(data, size);

    // A responder reads an arbitrary first message.
    auto responder = start(r.b, r.a, 2, 1);
    if (!responder) return 0;
    (void)responder->read_handshake(input);

    // An established pair: the initiator opens an arbitrary body under the
    // nonce the first eight bytes give.
    auto initiator = start(r.a, r.b, 1, 2);
    auto answerer = start(r.b, r.a, 2, 1);
    if (!initiator || !answerer) return 0;
    auto first = initiator->write_handshake();
    if (!first || !*first || !answerer->read_handshake(**first)) return 0;
    auto second = answerer->write_handshake();
    if (!second || !*second || !initiator->read_handshake(**second)) return 0;
    std::uint64_t nonce = 0;
    for (std::size_t i = 0; i < 8 && i < size; ++i) nonce = (nonce << 8) | data[i];
    ByteView body = size > 8 ? input.subspan(8) : ByteView{};
    (void)initiator->open(nonce, body);

    // Whatever came before, the session still carries a genuine frame.
    auto sealed = answerer->seal(body);
    if (!sealed) return 0;
    auto opened = initiator->open(sealed->nonce, sealed->ciphertext);
    if (!opened || !std::equal(opened->begin(), opened->end(), body.begin(), body.end()))
        invariant_failed("a genuine frame opens after rejected ones");
    return 0;
}
