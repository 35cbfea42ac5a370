// How the room session meets the pipe: one request payload becomes exactly
// one reply payload, and the serving loop calls the pipe server's serve_next
// until the run is told to stop or the pipe fails.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "engine/src/common.hpp"
#include "networkd/src/ipc/frame.hpp"
#include "networkd/src/ipc/pipe.hpp"
#include "networkd/src/ipc/protocol.hpp"
#include "networkd/src/session.hpp"

namespace korvitane::ipc {

// Never fails: every payload, whatever it holds, gets a reply. A refusal of
// the session carries the session error's code and text.
Bytes handle_frame(room::Session& session, ByteView payload);

// The session as the pipe server's frame handler.
FrameHandler session_handler(std::shared_ptr<room::Session> session);

// The one operation a serving loop needs of a server, so that another server
// can take the pipe server's place.
using ServeNext = std::function<std::expected<Served, ProtocolError>(const StopCheck&)>;

// The number of clients handled (admitted and refused alike). Only an io or
// frame_beyond_drain error ends the serving; the pipe server reports those
// for its listener alone, as a failure on one connection ends just that one.
std::expected<std::uint64_t, ProtocolError> serve_until_stopped(const ServeNext& serve_next, const StopCheck& stop);

// True for the errors after which the pipe cannot be served any longer.
bool ends_serving(const ProtocolError& error);

}  // namespace korvitane::ipc
