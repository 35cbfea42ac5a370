// The service's side of what travels on its pipe, as plain values: the
// protocol's errors with their codes and texts, and the reply payloads built
// with the pipe's codec. Nothing here touches the pipe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/src/common.hpp"
#include "engine/src/pipe_codec.hpp"
#include "networkd/src/ipc/caller.hpp"

namespace korvitane::ipc {

struct ProtocolError {
    enum class Kind {
        FrameTooLarge,
        FrameBeyondDrain,
        UnknownCommand,
        MalformedBody,
        ResponseTooLarge,
        CallerRefused,
        UnsupportedPlatform,
        Io,
        CallerGone,
        Session,
    };
    Kind kind;
    std::uint64_t size = 0;          // FrameTooLarge, FrameBeyondDrain, ResponseTooLarge
    std::uint64_t limit = 0;         // the same three
    std::uint8_t command_code = 0;   // UnknownCommand
    std::string command{};           // MalformedBody, ResponseTooLarge, Session: the command's name
    std::string detail{};            // MalformedBody, Io, CallerGone; CallerRefused: the caller; Session: the message
    std::string session_code{};      // Session: the session error's code text
    std::optional<CallerRefusal> refusal{};  // CallerRefused

    static ProtocolError frame_too_large(std::uint64_t size, std::uint64_t limit);
    static ProtocolError frame_beyond_drain(std::uint64_t size, std::uint64_t limit);
    static ProtocolError unknown_command(std::uint8_t code);
    static ProtocolError malformed_body(std::string command, std::string detail);
    static ProtocolError response_too_large(std::string command, std::uint64_t size, std::uint64_t limit);
    static ProtocolError caller_refused(std::string caller, CallerRefusal refusal);
    static ProtocolError unsupported_platform();
    static ProtocolError io(std::string detail);
    static ProtocolError caller_gone(std::string detail);
    // A session handler's refusal, carried as plain texts.
    static ProtocolError session(std::string command, std::string code, std::string message);

    bool operator==(const ProtocolError&) const = default;
    // The `code` of the refusal a client reads.
    std::string code() const;
    std::string text() const;
};

std::expected<Bytes, ProtocolError> encode_response(std::uint8_t status, std::uint8_t index,
                                                    std::optional<nlohmann::json> body,
                                                    std::optional<Refusal> error);
// The success reply for a report already turned into a JSON value.
std::expected<Bytes, ProtocolError> report_response(std::uint8_t index, nlohmann::json report);
// The refusal reply; when not even that can be encoded, the two bytes 1, 0.
Bytes error_response(std::uint8_t index, const ProtocolError& error);

}  // namespace korvitane::ipc
