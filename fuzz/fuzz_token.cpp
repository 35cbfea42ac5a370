// Admission tokens reach a relay from members it does not yet trust: parsing
// and verification must take any bytes. The first byte picks the clock so
// that the expiry branch is reached too; a token minted from the parsed
// claims must parse back to the same claims.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/src/token.hpp"

namespace tk = korvitane::token;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const korvitane::Bytes secret(32, 0x5a);
    const korvitane::ByteView bytes(data, size);
    const std::uint64_t now = size > 0 ? std::uint64_t{data[0]} << 40 : 0;

    auto claims = tk::parse(bytes);
    auto verdict = tk::verify(bytes, secret, claims ? claims->certificate : korvitane::Fingerprint{}, now);
    if (!verdict) (void)verdict.error().text();
    if (claims) {
        auto minted = tk::mint(*claims, secret);
        if (minted) {
            auto again = tk::parse(*minted);
            if (!again || !(*again == *claims)) __builtin_trap();
        }
    }
    (void)tk::parse_shared_secret(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
