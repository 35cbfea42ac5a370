// One connected end of the service's pipe on Windows: an instance of the
// named pipe, opened for overlapped input and output and driven through
// Asio's I/O completion ports. The folder of this header is on the include
// path of Windows builds only.
#pragma once

#include <asio/windows/stream_handle.hpp>

namespace korvitane::ipc {

using Connection = asio::windows::stream_handle;

}  // namespace korvitane::ipc
