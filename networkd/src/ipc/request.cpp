/*
 * Decodes a command byte and its body into a Request, or into the ProtocolError that tells why it
 * cannot be used.
 */
#include "networkd/src/ipc/request.hpp"

#include <fmt/format.h>

namespace korvitane::ipc {

std::expected<Request, ProtocolError> Request::decode(std::uint8_t command_byte, ByteView body) {
    const std::uint8_t index = command_index(command_byte);
    // Must come before the cast: the remaining indexes, 0 to 4, each match a Kind.
    if (index == NO_COMMAND) return std::unexpected(ProtocolError::unknown_command(command_byte));
    const auto kind = static_cast<Kind>(index);
    const std::string name(command_name(index));
    switch (kind) {
        case Kind::Prepare: {
            auto record = plan::PrepareRequest::from_json(body);
            if (!record) return std::unexpected(ProtocolError::malformed_body(name, record.error().text()));
            return Request{kind, std::move(*record), std::nullopt};
        }
        case Kind::Connect: {
            auto record = plan::ConnectRequest::from_json(body);
            if (!record) return std::unexpected(ProtocolError::malformed_body(name, record.error().text()));
            return Request{kind, std::nullopt, std::move(*record)};
        }
        case Kind::Status:
        case Kind::Disconnect:
        case Kind::Diagnostics:
            // Any byte counts as a body, so even "{}" or a single space is refused.
            if (!body.empty()) {
                return std::unexpected(ProtocolError::malformed_body(
                    name, fmt::format("{} takes no body, but {} bytes followed", name, body.size())));
            }
            return Request{kind};
    }
    // No decoded index gets here; the return covers a Kind value without a case.
    return std::unexpected(ProtocolError::unknown_command(command_byte));
}

}  // namespace korvitane::ipc
