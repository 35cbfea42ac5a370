// Whatever a pipe client sends: the bytes go down a real socket and are read
// back frame by frame, and every payload is decoded as a request. No read may
// hold more than the request limit, and every refusal must still encode as a
// reply within the reply limit.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "networkd/src/ipc/frame.hpp"
#include "networkd/src/ipc/request.hpp"

namespace ipc = korvitane::ipc;

namespace {

void check_refusal(std::uint8_t index, const ipc::ProtocolError& error) {
    const korvitane::Bytes reply = ipc::error_response(index, error);
    if (reply.size() < ipc::REPLY_HEADER_LEN || reply.size() > ipc::REPLY_LIMIT) __builtin_trap();
    if (reply[0] != ipc::STATUS_REFUSED) __builtin_trap();
}

void decode(korvitane::ByteView payload) {
    if (payload.empty()) return check_refusal(ipc::NO_COMMAND, ipc::ProtocolError::unknown_command(0));
    const std::uint8_t byte = payload[0];
    auto request = ipc::Request::decode(byte, payload.subspan(1));
    if (!request) return check_refusal(ipc::command_index(byte), request.error());
    if (ipc::command_byte(request->index()) != byte) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decode(korvitane::ByteView(data, size));

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    asio::io_context runtime{1};
    ipc::Connection service(runtime);
    service.assign(asio::local::stream_protocol(), ends[0]);
    std::thread client([&] {
        for (std::size_t sent = 0; sent < size;) {
            const ssize_t n = ::write(ends[1], data + sent, size - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(ends[1]);
    });
    for (;;) {
        ipc::ReadOutcome outcome = ipc::block_on_read(service, [] { return false; });
        if (outcome.kind == ipc::ReadOutcome::Kind::Frame) {
            if (outcome.payload.size() > ipc::REQUEST_LIMIT) __builtin_trap();
            decode(outcome.payload);
            continue;
        }
        if (outcome.kind == ipc::ReadOutcome::Kind::Error) {
            check_refusal(ipc::NO_COMMAND, *outcome.error);
            if (outcome.error->kind == ipc::ProtocolError::Kind::FrameTooLarge) continue;
        }
        break;
    }
    client.join();
    return 0;
}
