// What travels on the service's pipe, as plain values: the protocol's errors
// with their codes and texts, and the reply payloads (a status byte, a command
// byte and the envelope as compact JSON). Nothing here touches the pipe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/src/common.hpp"
#include "networkd/src/ipc/caller.hpp"

namespace korvitane::ipc {

// Largest request payload, command byte included.
inline constexpr std::uint64_t REQUEST_LIMIT = 65'536;
// Largest reply payload, both header bytes included.
inline constexpr std::uint64_t REPLY_LIMIT = 262'144;
inline constexpr std::size_t REPLY_HEADER_LEN = 2;
// The command index of a request that named no valid command; on the wire it
// becomes command byte 0.
inline constexpr std::uint8_t NO_COMMAND = 255;
inline constexpr std::uint8_t COMMAND_COUNT = 5;
inline constexpr std::uint8_t STATUS_OK = 0;
inline constexpr std::uint8_t STATUS_REFUSED = 1;

// "prepare", "connect", "status", "disconnect", "diagnostics" by index, and
// "unknown" for every other index.
std::string_view command_name(std::uint8_t index);
// The index plus one; the marker (and any index past the five) gives 0.
std::uint8_t command_byte(std::uint8_t index);
// The index of a command byte, or NO_COMMAND.
std::uint8_t command_index(std::uint8_t command_byte);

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

struct Refusal {
    std::string code;
    std::string message;

    bool operator==(const Refusal&) const = default;
};

struct Envelope {
    std::string status;   // "ok" or "error"
    std::string command;  // the command's name
    std::optional<nlohmann::json> body;  // success only
    std::optional<Refusal> error;        // refusal only

    bool operator==(const Envelope&) const = default;
};

// The envelope's members in their declared order, absent ones left out. The
// body keeps its objects' members sorted by name, as nlohmann::json holds them.
nlohmann::ordered_json to_json(const Envelope& envelope);
nlohmann::ordered_json to_json(const Refusal& refusal);

std::expected<Bytes, ProtocolError> encode_response(std::uint8_t status, std::uint8_t index,
                                                    std::optional<nlohmann::json> body,
                                                    std::optional<Refusal> error);
// The success reply for a report already turned into a JSON value.
std::expected<Bytes, ProtocolError> report_response(std::uint8_t index, nlohmann::json report);
// The refusal reply; when not even that can be encoded, the two bytes 1, 0.
Bytes error_response(std::uint8_t index, const ProtocolError& error);

}  // namespace korvitane::ipc
