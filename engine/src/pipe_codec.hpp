// What travels on the service's pipe, shared by the service and its clients:
// frames (a 4-byte big-endian length and the payload), the command bytes, and
// the replies (a status byte, a command byte and the envelope as compact
// JSON). Pure values: nothing here touches the pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/src/common.hpp"

namespace korvitane::ipc {

inline constexpr std::string_view DEFAULT_PIPE_NAME = "\\\\.\\pipe\\korvitane-networkd";
inline constexpr std::string_view DEFAULT_RUNTIME_DIR = "/run/korvitane";
inline constexpr std::size_t LENGTH_PREFIX_LEN = 4;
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
// Nesting deeper than this is refused when JSON is read, so that writing a
// value back out never recurses without bound.
inline constexpr std::size_t JSON_DEPTH_LIMIT = 128;

// "prepare", "connect", "status", "disconnect", "diagnostics" by index, and
// "unknown" for every other index.
std::string_view command_name(std::uint8_t index);
// The index plus one; the marker (and any index past the five) gives 0.
std::uint8_t command_byte(std::uint8_t index);
// The index of a command byte, or NO_COMMAND.
std::uint8_t command_index(std::uint8_t command_byte);

// The length prefix and the payload in one buffer.
Bytes encode_frame(ByteView payload);
// The payload length a frame's prefix gives.
std::uint32_t frame_length(std::span<const std::uint8_t, LENGTH_PREFIX_LEN> prefix);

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

// Why a reply could not be encoded: a body the JSON writer refused (its
// text), or a reply over REPLY_LIMIT (its size).
struct ReplyEncodeError {
    enum class Kind { Unwritable, TooLarge };
    Kind kind;
    std::string detail{};
    std::uint64_t size = 0;
};

std::expected<Bytes, ReplyEncodeError> encode_reply(std::uint8_t status, std::uint8_t index,
                                                    std::optional<nlohmann::json> body, std::optional<Refusal> error);

// A reply as it came: its two header bytes and its envelope, checked against
// each other.
struct DecodedReply {
    std::uint8_t status = 0;
    std::uint8_t command_byte = 0;
    Envelope envelope;
};

// What is wrong with the payload as a reply, in words, otherwise.
std::expected<DecodedReply, std::string> decode_reply(ByteView payload);

// One JSON value with the depth limit; the reader's text on failure.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);
// The JSON library's wording of a failure, without its exception tag.
std::string json_error_text(const std::exception& error);

// The system's wording of an I/O error with its number ("early eof" for an
// end that came too soon).
std::string io_error_text(const std::error_code& error);

// Linux: the socket file for a pipe name, its last component (after the last
// backslash) inside the runtime directory. A last component that is empty,
// holds a '/', a NUL or "..", or a path too long for a socket address is refused.
std::expected<std::filesystem::path, std::string> socket_path(std::string_view pipe_name,
                                                              const std::filesystem::path& runtime_dir);

}  // namespace korvitane::ipc
