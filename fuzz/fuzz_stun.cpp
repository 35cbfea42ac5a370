// STUN datagrams arrive from anyone who can reach the shared socket or the
// responder: the parser and the responder's answer must take any bytes. A
// parsed message must survive a round trip through the encoder unchanged.
#include <cstddef>
#include <cstdint>

#include "engine/src/path/stun.hpp"

namespace stun = korvitane::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvitane::ByteView bytes(data, size);
    auto message = stun::parse_message(bytes);
    if (!message) {
        (void)message.error().text();
    } else if (!message->error || message->error->code / 100 <= 0xFF) {
        // (an error class beyond one byte cannot be written back as read)
        auto again = stun::parse_message(stun::encode_message(*message));
        if (!again || !(*again == *message)) __builtin_trap();
    }
    const stun::Endpoint sender(asio::ip::make_address_v4("192.0.2.1"), 3478);
    if (auto answer = korvitane::netcheck::answer_binding(bytes, sender)) {
        auto parsed = stun::parse_message(*answer);
        if (!parsed || parsed->mapped_address != sender) __builtin_trap();
    }
    return 0;
}
