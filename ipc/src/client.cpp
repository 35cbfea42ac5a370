/*
 * Carries one request at a time to the network service over a pipe and turns the answer into a
 * checked reply. A call encodes the request, writes it, and leaves reading to a detached thread on
 * a duplicate of the pipe, while the caller waits on a future with a time limit. The payload that
 * comes back is parsed as JSON under depth and duplicate key checks, then held against the status
 * and command bytes in front of it. A client comes from a successful connect and has sole hold of
 * its pipe, which moves with it. Failures described here travel as returned values, not
 * exceptions.
 */
#include "ipc/src/client.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/src/os_error.hpp"
#include "ipc/src/pipe_io.hpp"
#include "networkd/src/ipc/frame.hpp"

namespace korvitane::ipc_client {

namespace {

// The longest single wait on the reply; longer timeouts wait in such steps, so
// no deadline is ever computed past the clock's range.
constexpr Duration WAIT_STEP = std::chrono::hours(1);

// Adds without overflow: the room left on the clock is compared first, so a wait of
// Duration::max() gives Instant::max(), where a plain sum would wrap.
Instant deadline_after(Instant now, Duration wait) {
    return wait >= Instant::max() - now ? Instant::max() : now + wait;
}

// Thrown inside the JSON reader's callback and caught where it is called.
struct ReadFailure {
    // Not derived from std::exception, so it needs its own handler beside the one for the
    // library's errors.
    std::string text;
};

// The reader's own wording, without the library's exception tag.
std::string reader_text(const std::exception& error) {
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    // The view points into the exception's own buffer, so the text is copied out before the
    // exception ends.
    return std::string(text);
}

// Names a value for an "invalid type" message: "abc" shows as string "abc" and 5 as number `5`,
// while null, arrays and objects show their type alone, so a large one never lands in the message.
std::string shown_type(const nlohmann::json& value) {
    if (value.is_string()) return fmt::format("string {}", value.dump());
    if (value.is_number() || value.is_boolean()) return fmt::format("{} `{}`", value.type_name(), value.dump());
    return value.type_name();
}

// Parses one JSON value. For an envelope, the keys of the top object and of
// its `error` object must not repeat; keys inside a report are the report's.
std::expected<nlohmann::json, std::string> parse_checked(std::string_view text, bool envelope) {
    // One entry per object or array now open, outermost first. `record` marks an object whose keys
    // must be unique.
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
                // Checked before the push, so JSON_DEPTH_LIMIT levels may be open at once and the
                // next one ends the parse.
                if (frames.size() >= JSON_DEPTH_LIMIT) throw ReadFailure{"recursion limit exceeded"};
                // The top object qualifies, and so does an object that is the direct value of its
                // "error" key. {"error":{"code":"a","code":"b"}} fails on `code`, while
                // {"body":{"x":1,"x":2}} passes; an object inside an "error" array sits one level
                // too deep to qualify.
                const bool record = envelope && event == Event::object_start &&
                                    (frames.empty() ||
                                     (frames.size() == 1 && frames[0].record && frames[0].last_key == "error"));
                frames.push_back({record});
                break;
            }
            case Event::key: {
                Frame& frame = frames.back();
                // Kept for unmarked objects too, but read back just for the top one, to tell which
                // key the next object belongs to.
                frame.last_key = parsed.get<std::string>();
                if (frame.record && !frame.keys.insert(frame.last_key).second) {
                    throw ReadFailure{fmt::format("duplicate field `{}`", frame.last_key)};
                }
                break;
            }
            case Event::object_end:
            case Event::array_end: frames.pop_back(); break;
            case Event::value: break;
        }
        // True keeps the value; false would drop it from the parsed result.
        return true;
    };
    try {
        // The text must hold exactly one value: empty input or bytes after the value are errors.
        return nlohmann::json::parse(text.begin(), text.end(), callback);
    } catch (const ReadFailure& failure) {
        return std::unexpected(failure.text);
    } catch (const std::exception& error) {
        return std::unexpected(reader_text(error));
    }
}

// A null counts as a wrong type here, not as a missing field: it gives "invalid type: null,
// expected a string".
std::expected<std::string, std::string> required_string(const nlohmann::json& record, std::string_view key) {
    const auto found = record.find(key);
    if (found == record.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!found->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", shown_type(*found)));
    return found->get<std::string>();
}

// An absent key and an explicit null read the same, so "body": null counts as no report when the
// reply is decoded.
std::optional<nlohmann::json> optional_member(const nlohmann::json& record, std::string_view key) {
    const auto found = record.find(key);
    if (found == record.end() || found->is_null()) return std::nullopt;
    return *found;
}

struct ReadEnvelope {
    std::string status;
    std::string command;
    std::optional<nlohmann::json> body;
    std::optional<ipc::Refusal> error;
};

// Checks shape alone; whether the fields agree with each other and with the frame's bytes is left
// to Reply::decode. Unknown members are ignored, and the first fault met is the one reported,
// `status` before `command`.
std::expected<ReadEnvelope, std::string> read_envelope(std::string_view text) {
    auto value = parse_checked(text, true);
    if (!value) return std::unexpected(value.error());
    if (!value->is_object()) {
        return std::unexpected(fmt::format("invalid type: {}, expected struct Envelope", shown_type(*value)));
    }
    ReadEnvelope envelope;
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
        envelope.error = ipc::Refusal{std::move(*code), std::move(*message)};
    }
    return envelope;
}

}  // namespace

std::string IpcError::text() const {
    switch (kind) {
        case Kind::Unreachable: return fmt::format("the network service is not reachable: {}", detail);
        case Kind::Encode: return fmt::format("cannot encode the request: {}", detail);
        case Kind::Unexpected: return fmt::format("the service answered something unexpected: {}", detail);
        case Kind::FrameTooLarge: return fmt::format("a frame of {} bytes is over the {} byte limit", len, limit);
        case Kind::Timeout:
            // The cast drops fractions, so a limit under one millisecond reads as 0 ms.
            return fmt::format("the service did not answer within {} ms",
                               std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
        case Kind::Connection: return fmt::format("the connection to the service failed: {}", detail);
    }
    return {};
}

std::expected<Bytes, IpcError> ClientRequest::encode() const {
    std::string body;
    // Other commands go out as the command byte alone, whatever `plan` holds.
    if (command == Command::Prepare || command == Command::Connect) {
        try {
            // dump throws on a string that is not valid UTF-8, which becomes an Encode error here.
            body = plan.dump();
        } catch (const std::exception& error) {
            return std::unexpected(IpcError::encode(reader_text(error)));
        }
    }
    // The command byte counts towards the limit, so the longest body allowed is REQUEST_LIMIT - 1
    // bytes.
    const std::uint64_t length = 1 + body.size();
    if (length > REQUEST_LIMIT) return std::unexpected(IpcError::frame_too_large(length, REQUEST_LIMIT));
    Bytes payload(length);
    payload[0] = command_byte();
    std::copy(body.begin(), body.end(), payload.begin() + 1);
    return ipc::encode_frame(payload);
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) { return parse_checked(text, false); }

std::expected<Bytes, IpcError> read_frame(PipeHandle pipe, std::uint64_t limit) {
    std::uint8_t prefix[ipc::LENGTH_PREFIX_LEN];
    if (auto read = pipe_io::read_exactly(pipe, prefix, sizeof prefix); !read) {
        return std::unexpected(IpcError::connection(read.error()));
    }
    // Most significant byte first: 00 00 01 02 is 258. Widening before the shift keeps a high
    // first byte out of an int's sign bit.
    const std::uint64_t length = std::uint64_t{prefix[0]} << 24 | std::uint64_t{prefix[1]} << 16 |
                                 std::uint64_t{prefix[2]} << 8 | prefix[3];
    // Must come before the allocation, since the prefix can announce almost 4 GiB. The payload is
    // left unread in the pipe.
    if (length > limit) return std::unexpected(IpcError::frame_too_large(length, limit));
    Bytes payload(length);
    if (auto read = pipe_io::read_exactly(pipe, payload.data(), payload.size()); !read) {
        return std::unexpected(IpcError::connection(read.error()));
    }
    return payload;
}

std::expected<Reply, IpcError> Reply::decode(ByteView payload) {
    if (payload.size() < ipc::REPLY_HEADER_LEN) {
        return std::unexpected(IpcError::unexpected("a frame shorter than its status and command bytes"));
    }
    const std::uint8_t status_byte = payload[0];
    const std::uint8_t command_byte = payload[1];
    // Zero is let through, as a refusal may name no command; commands themselves count from 1.
    if (command_byte > ipc::COMMAND_COUNT) {
        return std::unexpected(IpcError::unexpected(fmt::format("unknown command byte {}", command_byte)));
    }
    const std::string_view name = ipc::command_name(ipc::command_index(command_byte));
    const auto json = payload.subspan(ipc::REPLY_HEADER_LEN);
    auto envelope = read_envelope(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
    if (!envelope) return std::unexpected(IpcError::unexpected(envelope.error()));
    if (envelope->command != name) {
        return std::unexpected(IpcError::unexpected(
            fmt::format("the frame says {} and the envelope says {}", name, envelope->command)));
    }
    const bool refusal = status_byte == ipc::STATUS_REFUSED;
    // Both sides equal means a contradiction: refused with a body, or not refused without one. Any
    // status byte other than STATUS_REFUSED counts as success. The `error` member is not examined,
    // so callers must test it before use.
    if (refusal == envelope->body.has_value()) {
        return std::unexpected(IpcError::unexpected("a refusal carries a report, or a success carries none"));
    }
    if (!refusal && command_byte == 0) return std::unexpected(IpcError::unexpected("a success that names no command"));
    std::optional<Command> answered;
    // Byte 1 is the enumerator with value 0, so the order of Command must follow the command
    // bytes.
    if (command_byte != 0) answered = static_cast<Command>(command_byte - 1);
    return Reply{std::move(envelope->status), std::move(envelope->command), std::move(envelope->body),
                 std::move(envelope->error), answered};
}

// Tries at least once, even with a zero wait, and retries while the failure is worth waiting on
// and the deadline has not passed. The last sleep is not shortened, so the return can come
// somewhat after the deadline.
std::expected<IpcClient, IpcError> IpcClient::connect(std::string_view pipe_name, Duration wait,
                                                      const ClientSettings& settings) {
    const Instant deadline = deadline_after(Clock::now(), wait);
    for (;;) {
        auto opened = pipe_io::open(pipe_name, settings);
        if (opened) return IpcClient(*opened);
        if (!opened.error().worth_waiting || Clock::now() >= deadline) {
            return std::unexpected(IpcError::unreachable(fmt::format("{}: {}", pipe_name, opened.error().text)));
        }
        std::this_thread::sleep_for(CONNECT_POLL_INTERVAL);
    }
}

// The source is left with NO_PIPE, so the two destructors never close the same handle.
IpcClient::IpcClient(IpcClient&& other) noexcept
    : pipe_(std::exchange(other.pipe_, NO_PIPE)), reply_timeout_(other.reply_timeout_) {}

IpcClient& IpcClient::operator=(IpcClient&& other) noexcept {
    // Without this test a self-move would close the pipe it is about to keep.
    if (this != &other) {
        pipe_io::close(pipe_);
        pipe_ = std::exchange(other.pipe_, NO_PIPE);
        reply_timeout_ = other.reply_timeout_;
    }
    return *this;
}

IpcClient::~IpcClient() { pipe_io::close(pipe_); }

void IpcClient::reader_thread(PipeHandle pipe, std::promise<std::expected<Bytes, IpcError>> reply) {
    pipe_io::OwnedPipe owned(pipe);
    pipe_io::name_this_thread(READ_THREAD_OS_NAME);
    // A caller that gave up has dropped its end; the value then goes nowhere.
    reply.set_value(read_frame(pipe, REPLY_LIMIT));
}

std::expected<Reply, IpcError> IpcClient::call(const ClientRequest& request) {
    auto frame = request.encode();
    if (!frame) return std::unexpected(frame.error());
    if (auto written = pipe_io::write_all(pipe_, *frame); !written) {
        return std::unexpected(IpcError::connection(written.error()));
    }
    // The reader can outlive both this call and the client, so it needs a handle that the client's
    // destructor does not close.
    auto duplicated = pipe_io::duplicate(pipe_);
    if (!duplicated) return std::unexpected(IpcError::connection(duplicated.error()));
    pipe_io::OwnedPipe duplicate(*duplicated);
    std::promise<std::expected<Bytes, IpcError>> sending;
    auto receiving = sending.get_future();
    try {
        // The thread is let go at once: a reply that comes too late ends it.
        std::thread(
            [](pipe_io::OwnedPipe owned, std::promise<std::expected<Bytes, IpcError>> reply) {
                // Ownership passes through release() into the reader's own wrapper, so one wrapper
                // holds the handle at a time.
                reader_thread(owned.release(), std::move(reply));
            },
            std::move(duplicate), std::move(sending))
            .detach();
    } catch (const std::system_error& error) {
        // No thread could be started, but the request has already been written, so the service may
        // still act on it.
        return std::unexpected(IpcError::connection(os_error_text(error.code())));
    }
    // The limit covers the wait for the reply, not the write before it.
    const Instant start = Clock::now();
    for (;;) {
        // Worked out afresh from the start each round: a 90 minute limit waits 60 minutes, then
        // 30. A zero limit times out without looking at the future.
        const Duration left = reply_timeout_ - saturating_since(Clock::now(), start);
        if (left <= Duration::zero()) break;
        if (receiving.wait_for(std::min(left, WAIT_STEP)) == std::future_status::ready) {
            try {
                // A future gives its value once; every path from here leaves the loop.
                auto payload = receiving.get();
                if (!payload) return std::unexpected(payload.error());
                return Reply::decode(*payload);
            } catch (const std::future_error&) {
                break;  // the thread ended without sending
            }
        }
    }
    return std::unexpected(IpcError::timed_out(reply_timeout_));
}

std::expected<Reply, IpcError> IpcClient::call_with_timeout(const ClientRequest& request, Duration timeout) {
    const Duration former = std::exchange(reply_timeout_, timeout);
    auto reply = call(request);
    // Put back after failures too, since they come back as values. A timeout error was built
    // before this, so it shows the limit that applied.
    reply_timeout_ = former;
    return reply;
}

}  // namespace korvitane::ipc_client
