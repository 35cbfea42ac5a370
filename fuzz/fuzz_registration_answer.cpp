// The relay's answer to a registration comes from the network: any bytes
// must decode to an answer or a ControlError, never a crash.
#include <cstddef>
#include <cstdint>

#include "relay/src/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvitane::ByteView bytes(data, size);
    auto answer = korvitane::relay::decode_answer(bytes);
    if (answer) {
        if (answer->refusal) (void)korvitane::relay::refusal_name(*answer->refusal);
    } else {
        (void)answer.error().text();
    }
    return 0;
}
