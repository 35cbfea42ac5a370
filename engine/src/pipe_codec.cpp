/*
 * Translates between command indexes, envelopes and JSON reports on one side and the bytes on the
 * pipe on the other. For sending, encode_reply builds an envelope, writes it as JSON behind two
 * header bytes, and encode_frame puts the length in front. For receiving, frame_length gives the
 * size to read, and decode_reply takes the payload without that prefix, parses it strictly and
 * compares header with envelope. Failures come back as std::expected values holding a text, and
 * the functions share no mutable state.
 */
#include "engine/src/pipe_codec.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include <asio/error.hpp>
#include <fmt/format.h>

#include "engine/src/os_error.hpp"

namespace korvitane::ipc {

namespace {

// The position here is the command index and, plus one, the byte on the wire: "prepare" is 0 and
// travels as 1, "diagnostics" is 4 and travels as 5. Reordering the names therefore changes the
// protocol for both ends.
constexpr std::array<std::string_view, COMMAND_COUNT> COMMAND_NAMES = {"prepare", "connect", "status", "disconnect",
                                                                      "diagnostics"};
constexpr std::string_view UNKNOWN_COMMAND_NAME = "unknown";

// Thrown inside the JSON reader's callback and caught where it is called.
struct ReadFailure {
    std::string text;
};

// Words a value for an "invalid type" message: the number 7 gives "number `7`", the text x gives
// `string "x"`, an array just "array". The values passed in come out of parse_checked, so their
// strings are valid UTF-8 and dump() does not throw on them.
std::string shown_type(const nlohmann::json& value) {
    if (value.is_string()) return fmt::format("string {}", value.dump());
    if (value.is_number() || value.is_boolean()) return fmt::format("{} `{}`", value.type_name(), value.dump());
    return value.type_name();
}

// Parses one JSON value. For an envelope, the keys of the top object and of
// its `error` object must not repeat; keys inside a report are the report's.
std::expected<nlohmann::json, std::string> parse_checked(std::string_view text, bool envelope) {
    // One Frame stands for each object or array still open. `record` marks the objects whose keys
    // must be unique, and `last_key` tells which member a nested value belongs to.
    struct Frame {
        bool record = false;
        std::set<std::string> keys{};
        std::string last_key{};
    };
    std::vector<Frame> frames;
    auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start:
            case Event::array_start: {
                // Tested before the push, so 128 nested containers are accepted and the 129th is
                // refused. The library's parser sets no such limit itself.
                if (frames.size() >= JSON_DEPTH_LIMIT) throw ReadFailure{"recursion limit exceeded"};
                // Only two places qualify: the outermost object, and an object that is directly
                // the value of its "error" key. An object inside an "error" array has two frames
                // above it and does not count, nor does an "error" key deeper in the body.
                const bool record = envelope && event == Event::object_start &&
                                    (frames.empty() ||
                                     (frames.size() == 1 && frames[0].record && frames[0].last_key == "error"));
                frames.push_back({record});
                break;
            }
            case Event::key: {
                Frame& frame = frames.back();
                frame.last_key = parsed.get<std::string>();
                // insert() reports false in `second` when the key is already in the set. Repeats
                // have to be caught here, during the parse, because the finished JSON object holds
                // one value for each key and no longer shows them.
                if (frame.record && !frame.keys.insert(frame.last_key).second) {
                    throw ReadFailure{fmt::format("duplicate field `{}`", frame.last_key)};
                }
                break;
            }
            case Event::object_end:
            case Event::array_end: frames.pop_back(); break;
            case Event::value: break;
        }
        // True keeps the value; false would make the parser drop it from the result.
        return true;
    };
    // ReadFailure does not derive from std::exception, so it needs a handler of its own beside the
    // one for the library's errors.
    try {
        return nlohmann::json::parse(text.begin(), text.end(), callback);
    } catch (const ReadFailure& failure) {
        return std::unexpected(failure.text);
    } catch (const std::exception& error) {
        return std::unexpected(json_error_text(error));
    }
}

// A null member counts as present: `"status":null` gives "invalid type: null, expected a string",
// not "missing field".
std::expected<std::string, std::string> required_string(const nlohmann::json& record, std::string_view key) {
    const auto found = record.find(key);
    if (found == record.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!found->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", shown_type(*found)));
    return found->get<std::string>();
}

// Absent and null read the same, so a success with `"body":null` has no report and decode_reply
// turns it down.
std::optional<nlohmann::json> optional_member(const nlohmann::json& record, std::string_view key) {
    const auto found = record.find(key);
    if (found == record.end() || found->is_null()) return std::nullopt;
    return *found;
}

// Checks members in a fixed order and reports the first problem: status, command, body, error,
// then the code and message inside error. Members with other names are ignored. How body, error
// and the header bytes must agree is left to decode_reply.
std::expected<Envelope, std::string> read_envelope(std::string_view text) {
    auto value = parse_checked(text, true);
    if (!value) return std::unexpected(value.error());
    if (!value->is_object()) {
        return std::unexpected(fmt::format("invalid type: {}, expected struct Envelope", shown_type(*value)));
    }
    Envelope envelope;
    auto status = required_string(*value, "status");
    if (!status) return std::unexpected(status.error());
    auto command = required_string(*value, "command");
    if (!command) return std::unexpected(command.error());
    envelope.status = std::move(*status);
    envelope.command = std::move(*command);
    envelope.body = optional_member(*value, "body");
    if (auto error = optional_member(*value, "error")) {
        if (!error->is_object()) {
            return std::unexpected(fmt::format("invalid type: {}, expected struct Refusal", shown_type(*error)));
        }
        auto code = required_string(*error, "code");
        if (!code) return std::unexpected(code.error());
        auto message = required_string(*error, "message");
        if (!message) return std::unexpected(message.error());
        envelope.error = Refusal{std::move(*code), std::move(*message)};
    }
    return envelope;
}

}  // namespace

std::string_view command_name(std::uint8_t index) {
    return index < COMMAND_COUNT ? COMMAND_NAMES[index] : UNKNOWN_COMMAND_NAME;
}

// Reverses command_index: index 4 gives 5 and back, while 5 and NO_COMMAND both give 0, which
// command_index turns into NO_COMMAND.
std::uint8_t command_byte(std::uint8_t index) {
    return index < COMMAND_COUNT ? static_cast<std::uint8_t>(index + 1) : 0;
}

std::uint8_t command_index(std::uint8_t byte) {
    return byte >= 1 && byte <= COMMAND_COUNT ? static_cast<std::uint8_t>(byte - 1) : NO_COMMAND;
}

// The payload must fit a 32-bit length, since the size is narrowed to that. A payload of 258 bytes
// gets the prefix 00 00 01 02; an empty one gives a frame of just four zero bytes.
Bytes encode_frame(ByteView payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    // Sized once: growing a short vector trips g++ 12's bounds warning.
    Bytes frame(LENGTH_PREFIX_LEN + payload.size());
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    std::copy(payload.begin(), payload.end(), frame.begin() + LENGTH_PREFIX_LEN);
    return frame;
}

std::uint32_t frame_length(std::span<const std::uint8_t, LENGTH_PREFIX_LEN> prefix) {
    // Each byte is widened before its shift: a uint8_t would be promoted to a signed int, and a
    // first byte of 0x80 or more would run into the sign bit. The prefix 00 01 00 02 gives 65538.
    return static_cast<std::uint32_t>(prefix[0]) << 24 | static_cast<std::uint32_t>(prefix[1]) << 16 |
           static_cast<std::uint32_t>(prefix[2]) << 8 | static_cast<std::uint32_t>(prefix[3]);
}

nlohmann::ordered_json to_json(const Refusal& refusal) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["code"] = refusal.code;
    value["message"] = refusal.message;
    return value;
}

nlohmann::ordered_json to_json(const Envelope& envelope) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["status"] = envelope.status;
    value["command"] = envelope.command;
    // Copied member by member in the body's own (sorted) order.
    if (envelope.body) value["body"] = nlohmann::ordered_json(*envelope.body);
    if (envelope.error) value["error"] = to_json(*envelope.error);
    return value;
}

// Any status but STATUS_REFUSED is written as "ok". Body and error are taken as given, without a
// check that they suit the status, so the caller must pass a body with a success and none with a
// refusal for decode_reply to accept the result.
std::expected<Bytes, ReplyEncodeError> encode_reply(std::uint8_t status, std::uint8_t index,
                                                    std::optional<nlohmann::json> body, std::optional<Refusal> error) {
    const Envelope envelope{status == STATUS_REFUSED ? "error" : "ok", std::string(command_name(index)),
                            std::move(body), std::move(error)};
    std::string text;
    // dump() throws when a string in the envelope is not valid UTF-8, so bad text in a report
    // becomes an Unwritable error instead of an exception for the caller.
    try {
        text = to_json(envelope).dump();
    } catch (const nlohmann::json::exception& failure) {
        return std::unexpected(ReplyEncodeError{ReplyEncodeError::Kind::Unwritable, failure.what()});
    }
    // The limit covers the two header bytes but not the frame's length prefix, which leaves 262142
    // bytes for the JSON.
    const std::uint64_t size = text.size() + REPLY_HEADER_LEN;
    if (size > REPLY_LIMIT) return std::unexpected(ReplyEncodeError{ReplyEncodeError::Kind::TooLarge, {}, size});
    Bytes payload;
    payload.reserve(size);
    payload.push_back(status);
    payload.push_back(command_byte(index));
    payload.insert(payload.end(), text.begin(), text.end());
    return payload;
}

std::expected<DecodedReply, std::string> decode_reply(ByteView payload) {
    // Must come first, as the next line reads payload[0] and payload[1].
    if (payload.size() < REPLY_HEADER_LEN) return std::unexpected("a frame shorter than its status and command bytes");
    DecodedReply reply{payload[0], payload[1], {}};
    // Byte 0 passes here on purpose: it becomes NO_COMMAND and the name "unknown", which a
    // refusal's envelope may carry.
    if (reply.command_byte > COMMAND_COUNT)
        return std::unexpected(fmt::format("unknown command byte {}", reply.command_byte));
    const std::string_view name = command_name(command_index(reply.command_byte));
    const auto json = payload.subspan(REPLY_HEADER_LEN);
    auto envelope = read_envelope(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
    if (!envelope) return std::unexpected(envelope.error());
    if (envelope->command != name)
        return std::unexpected(fmt::format("the frame says {} and the envelope says {}", name, envelope->command));
    const bool refusal = reply.status == STATUS_REFUSED;
    // Both true is a refusal with a report, both false a success without one; either way the two
    // sides contradict each other.
    if (refusal == envelope->body.has_value())
        return std::unexpected("a refusal carries a report, or a success carries none");
    if (!refusal && reply.command_byte == 0) return std::unexpected("a success that names no command");
    reply.envelope = std::move(*envelope);
    return reply;
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) { return parse_checked(text, false); }

std::string json_error_text(const std::exception& error) {
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

std::string io_error_text(const std::error_code& error) {
    // asio reports end of file in an error category of its own, not as a system error number, so
    // it is worded here.
    if (error == asio::error::eof) return "early eof";
    return os_error_text(error);
}

}  // namespace korvitane::ipc
