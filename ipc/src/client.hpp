// The client side of the network service's pipe, as the product's window uses
// it: open the pipe, send one request frame, wait a bounded time for one reply
// frame and check the reply against its own header bytes before handing it
// over. The frame and reply codec is shared with the service; this module adds
// the client's limits, waits, checks and error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/src/common.hpp"
#include "engine/src/pipe_codec.hpp"

namespace korvitane::ipc_client {

inline constexpr std::chrono::seconds DEFAULT_REPLY_TIMEOUT{10};
// While the pipe is missing or busy, connect tries again this often.
inline constexpr std::chrono::milliseconds CONNECT_POLL_INTERVAL{5};
inline constexpr std::uint64_t REQUEST_LIMIT = ipc::REQUEST_LIMIT;
inline constexpr std::uint64_t REPLY_LIMIT = ipc::REPLY_LIMIT;
inline constexpr std::string_view READ_THREAD_NAME = "korvitane-ipc-read";
// The OS name of the reader thread: Linux keeps at most 15 bytes.
inline constexpr std::string_view READ_THREAD_OS_NAME = "ipc-read";
inline constexpr std::size_t JSON_DEPTH_LIMIT = ipc::JSON_DEPTH_LIMIT;

struct IpcError {
    enum class Kind { Unreachable, Encode, Unexpected, FrameTooLarge, Timeout, Connection };
    Kind kind;
    std::string detail{};         // Unreachable, Encode, Unexpected, Connection
    std::uint64_t len = 0;        // FrameTooLarge
    std::uint64_t limit = 0;      // FrameTooLarge
    Duration timeout{};           // Timeout

    static IpcError unreachable(std::string detail) { return {Kind::Unreachable, std::move(detail)}; }
    static IpcError encode(std::string detail) { return {Kind::Encode, std::move(detail)}; }
    static IpcError unexpected(std::string detail) { return {Kind::Unexpected, std::move(detail)}; }
    static IpcError frame_too_large(std::uint64_t len, std::uint64_t limit) {
        return {Kind::FrameTooLarge, {}, len, limit};
    }
    static IpcError timed_out(Duration timeout) { return {Kind::Timeout, {}, 0, 0, timeout}; }
    static IpcError connection(std::string detail) { return {Kind::Connection, std::move(detail)}; }

    bool operator==(const IpcError&) const = default;
    std::string text() const;
};

// The five commands in wire order: the command byte is the position plus one.
enum class Command { Prepare, Connect, Status, Disconnect, Diagnostics };

struct ClientRequest {
    Command command;
    nlohmann::json plan{};  // Prepare, Connect: sent as it is, never looked into

    static ClientRequest prepare(nlohmann::json plan) { return {Command::Prepare, std::move(plan)}; }
    static ClientRequest connect(nlohmann::json plan) { return {Command::Connect, std::move(plan)}; }
    static ClientRequest status() { return {Command::Status}; }
    static ClientRequest disconnect() { return {Command::Disconnect}; }
    static ClientRequest diagnostics() { return {Command::Diagnostics}; }

    std::uint8_t command_byte() const { return static_cast<std::uint8_t>(static_cast<int>(command) + 1); }
    // The whole frame: length prefix and payload.
    std::expected<Bytes, IpcError> encode() const;
};

struct Reply {
    std::string status;
    std::string command;
    std::optional<nlohmann::json> body;
    std::optional<ipc::Refusal> error;
    // What the frame's command byte names; none for byte 0.
    std::optional<Command> answered;

    static std::expected<Reply, IpcError> decode(ByteView payload);
};

// One JSON value with the depth limit; the reader's text on failure.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

// The open pipe: a socket descriptor on Linux, a HANDLE on Windows.
using PipeHandle = std::intptr_t;
inline constexpr PipeHandle NO_PIPE = -1;

// One frame from the open pipe; its payload.
std::expected<Bytes, IpcError> read_frame(PipeHandle pipe, std::uint64_t limit);

struct ClientSettings {
    // Where the service keeps its socket files; the service's own default.
    std::filesystem::path runtime_dir{ipc::DEFAULT_RUNTIME_DIR};
};

class IpcClient {
public:
    // Waits up to `wait` for the pipe to exist and to take the connection.
    static std::expected<IpcClient, IpcError> connect(std::string_view pipe_name, Duration wait,
                                                      const ClientSettings& settings = {});

    IpcClient(IpcClient&& other) noexcept;
    IpcClient& operator=(IpcClient&& other) noexcept;
    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;
    ~IpcClient();

    std::expected<Reply, IpcError> call(const ClientRequest& request);
    std::expected<Reply, IpcError> call_with_timeout(const ClientRequest& request, Duration timeout);

    Duration reply_timeout() const { return reply_timeout_; }

private:
    explicit IpcClient(PipeHandle pipe) : pipe_(pipe) {}
    // Owns `pipe` (a duplicate of the client's) and reads the one reply frame.
    static void reader_thread(PipeHandle pipe, std::promise<std::expected<Bytes, IpcError>> reply);

    PipeHandle pipe_ = NO_PIPE;
    Duration reply_timeout_ = DEFAULT_REPLY_TIMEOUT;
};

}  // namespace korvitane::ipc_client
