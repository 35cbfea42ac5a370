// One connected end of the service's pipe on Linux: a Unix-domain stream
// socket. The folder of this header is on the include path of Linux builds
// only; the Windows one beside it names a named-pipe instance instead.
#pragma once

#include <asio/local/stream_protocol.hpp>

namespace korvitane::ipc {

using Connection = asio::local::stream_protocol::socket;

}  // namespace korvitane::ipc
