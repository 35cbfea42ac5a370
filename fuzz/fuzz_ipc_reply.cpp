// Replies reach the check tool from whatever listens on the service's socket:
// decoding must take any bytes, and a decoded body must write back out.
#include <cstddef>
#include <cstdint>

#include "ipc/src/client.hpp"

namespace client = korvitane::ipc_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reply = client::Reply::decode(korvitane::ByteView(data, size));
    if (!reply) {
        (void)reply.error().text();
        return 0;
    }
    if (reply->body) (void)reply->body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
