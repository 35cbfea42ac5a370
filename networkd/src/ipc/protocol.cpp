#include "networkd/src/ipc/protocol.hpp"

#include <fmt/format.h>

#include "engine/src/base/utf8.hpp"

namespace korvitane::ipc {

ProtocolError ProtocolError::frame_too_large(std::uint64_t size, std::uint64_t limit) {
    ProtocolError error{Kind::FrameTooLarge};
    error.size = size;
    error.limit = limit;
    return error;
}

// Holds the same numbers as frame_too_large; the separate kind lets a client read another code,
// and its text says that the connection is closed.
ProtocolError ProtocolError::frame_beyond_drain(std::uint64_t size, std::uint64_t limit) {
    ProtocolError error{Kind::FrameBeyondDrain};
    error.size = size;
    error.limit = limit;
    return error;
}

ProtocolError ProtocolError::unknown_command(std::uint8_t code) {
    ProtocolError error{Kind::UnknownCommand};
    error.command_code = code;
    return error;
}

ProtocolError ProtocolError::malformed_body(std::string command, std::string detail) {
    ProtocolError error{Kind::MalformedBody};
    error.command = std::move(command);
    error.detail = std::move(detail);
    return error;
}

ProtocolError ProtocolError::response_too_large(std::string command, std::uint64_t size, std::uint64_t limit) {
    ProtocolError error{Kind::ResponseTooLarge};
    error.command = std::move(command);
    error.size = size;
    error.limit = limit;
    return error;
}

ProtocolError ProtocolError::caller_refused(std::string caller, CallerRefusal refusal) {
    ProtocolError error{Kind::CallerRefused};
    // The caller's description goes into detail; command stays empty for this kind.
    error.detail = std::move(caller);
    error.refusal = std::move(refusal);
    return error;
}

ProtocolError ProtocolError::unsupported_platform() { return ProtocolError{Kind::UnsupportedPlatform}; }

ProtocolError ProtocolError::io(std::string detail) {
    ProtocolError error{Kind::Io};
    error.detail = std::move(detail);
    return error;
}

ProtocolError ProtocolError::caller_gone(std::string detail) {
    ProtocolError error{Kind::CallerGone};
    error.detail = std::move(detail);
    return error;
}

ProtocolError ProtocolError::session(std::string command, std::string code, std::string message) {
    ProtocolError error{Kind::Session};
    error.command = std::move(command);
    // Kept apart from the message because code() hands it to the client unchanged.
    error.session_code = std::move(code);
    error.detail = std::move(message);
    return error;
}

std::string ProtocolError::code() const {
    // Without a default case, a compiler that checks enum switches can point at a kind added
    // without its code.
    switch (kind) {
        case Kind::FrameTooLarge: return "frame_too_large";
        case Kind::FrameBeyondDrain: return "frame_beyond_drain";
        case Kind::UnknownCommand: return "unknown_command";
        case Kind::MalformedBody: return "malformed_body";
        case Kind::ResponseTooLarge: return "response_too_large";
        case Kind::CallerRefused: return "caller_refused";
        case Kind::UnsupportedPlatform: return "unsupported_platform";
        case Kind::Io: return "io";
        case Kind::CallerGone: return "caller_gone";
        case Kind::Session: return session_code;
    }
    // Reached only when kind holds a value outside the enum.
    return {};
}

std::string ProtocolError::text() const {
    switch (kind) {
        case Kind::FrameTooLarge: return fmt::format("frame of {} bytes is over the {} byte request limit", size, limit);
        case Kind::FrameBeyondDrain:
            return fmt::format("frame of {} bytes is over the {} byte drain ceiling, so the connection is closed", size,
                               limit);
        case Kind::UnknownCommand:
            // The count is part of the sentence and does not follow COMMAND_COUNT.
            return fmt::format("command code {} is not one of the five commands the plan names", command_code);
        case Kind::MalformedBody: return fmt::format("the body of {} is not usable: {}", command, detail);
        case Kind::ResponseTooLarge:
            return fmt::format("the {} response of {} bytes is over the {} byte response limit", command, size, limit);
        case Kind::CallerRefused:
            // An error built without a refusal still gives a text, which then ends after the
            // colon.
            return fmt::format("caller {} is refused: {}", detail, refusal ? refusal->text() : std::string());
        case Kind::UnsupportedPlatform: return "this platform has no Korvitane network service";
        case Kind::Io: return fmt::format("pipe i/o failed: {}", detail);
        case Kind::CallerGone: return fmt::format("the caller closed the connection: {}", detail);
        case Kind::Session: return fmt::format("the session refused {}: {} ({})", command, detail, session_code);
    }
    return {};
}

std::expected<Bytes, ProtocolError> encode_response(std::uint8_t status, std::uint8_t index,
                                                    std::optional<nlohmann::json> body,
                                                    std::optional<Refusal> error) {
    auto reply = encode_reply(status, index, std::move(body), std::move(error));
    if (reply) return std::move(*reply);
    const std::string name(command_name(index));
    if (reply.error().kind == ReplyEncodeError::Kind::TooLarge)
        return std::unexpected(ProtocolError::response_too_large(name, reply.error().size, REPLY_LIMIT));
    return std::unexpected(ProtocolError::malformed_body(name, reply.error().detail));
}

std::expected<Bytes, ProtocolError> report_response(std::uint8_t index, nlohmann::json report) {
    return encode_response(STATUS_OK, index, std::move(report), std::nullopt);
}

Bytes error_response(std::uint8_t index, const ProtocolError& error) {
    // A message may quote bytes a client sent; as valid UTF-8 it can always be
    // written, so only its length can make the refusal fail.
    Refusal refusal{utf8::lossy(error.code()), utf8::lossy(error.text())};
    auto reply = encode_response(STATUS_REFUSED, index, std::nullopt, std::move(refusal));
    if (reply) return std::move(*reply);
    return Bytes{STATUS_REFUSED, 0};
}

}  // namespace korvitane::ipc
