// A request payload's command byte and body, decoded into the request the
// session is asked to carry out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "engine/src/common.hpp"
#include "networkd/src/ipc/protocol.hpp"
#include "networkd/src/plan.hpp"

namespace korvitane::ipc {

struct Request {
    // In command order: the command byte is the position plus one.
    enum class Kind { Prepare, Connect, Status, Disconnect, Diagnostics };
    Kind kind;
    std::optional<plan::PrepareRequest> prepare{};  // Prepare
    std::optional<plan::ConnectRequest> connect{};  // Connect

    // Prepare and connect read their body as one JSON record; the other three
    // take no body at all.
    static std::expected<Request, ProtocolError> decode(std::uint8_t command_byte, ByteView body);

    std::uint8_t index() const { return static_cast<std::uint8_t>(kind); }
    bool operator==(const Request&) const = default;
};

}  // namespace korvitane::ipc
