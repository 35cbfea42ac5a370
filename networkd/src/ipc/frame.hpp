// Frames on one pipe connection, in the form the pipe's codec gives them.
// Every wait for a client can be cut short by the stop check, which is asked at
// once and then every 50 ms. The waits are coroutines on the pipe server's
// current-thread runtime; the block-on wrappers run one of them to its end
// from the serving thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "engine/src/common.hpp"
#include "networkd/src/ipc/protocol.hpp"
#include "pipe_end.hpp"

namespace korvitane::ipc {

inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{50};
// Oversized requests up to this length are read off so the connection stays
// in step; longer ones end the connection.
inline constexpr std::uint64_t DRAIN_CEILING = 8'388'608;
inline constexpr std::size_t DRAIN_PIECE = 8'192;
// A caller that sends nothing, or takes no reply, for this long loses its
// connection, so that no caller can hold the service for longer.
inline constexpr std::chrono::milliseconds IDLE_LIMIT{30'000};

// Answers true once the run must end; called from the serving thread only.
using StopCheck = std::function<bool()>;

struct ReadOutcome {
    enum class Kind { Frame, Closed, Stopped, Error };
    Kind kind;
    Bytes payload;                       // Frame
    std::optional<ProtocolError> error;  // Error

    static ReadOutcome frame(Bytes payload) { return {Kind::Frame, std::move(payload), std::nullopt}; }
    static ReadOutcome closed() { return {Kind::Closed, {}, std::nullopt}; }
    static ReadOutcome stopped() { return {Kind::Stopped, {}, std::nullopt}; }
    static ReadOutcome failed(ProtocolError error) { return {Kind::Error, {}, std::move(error)}; }
};

// Connection reset, connection aborted, broken pipe or an end of data that came
// too early: the client went away.
bool is_caller_gone(const std::error_code& error);
asio::awaitable<void> wait_for_stop(StopCheck stop);
asio::awaitable<ReadOutcome> read_frame(Connection& connection);
asio::awaitable<ReadOutcome> read_or_stop(Connection& connection, StopCheck stop);
asio::awaitable<std::expected<void, ProtocolError>> write_frame(Connection& connection, ByteView payload);
// The same, ended with an io error once `limit` has passed without the frame
// being read or written whole.
asio::awaitable<ReadOutcome> read_within(Connection& connection, std::chrono::milliseconds limit);
asio::awaitable<std::expected<void, ProtocolError>> write_within(Connection& connection, ByteView payload,
                                                                 std::chrono::milliseconds limit);

// Run on the connection's own runtime, which must have nothing else to do.
ReadOutcome block_on_read(Connection& connection, const StopCheck& stop);
std::expected<void, ProtocolError> block_on_write(Connection& connection, ByteView payload);

// Which branch of a race to start with: either may win when both are ready, as
// when a stop and a client's bytes arrive together.
bool start_with_first_branch();

// Runs a task to its end on `runtime` from plain code.
template <class T>
T block_on(asio::io_context& runtime, asio::awaitable<T> task);

}  // namespace korvitane::ipc

#include <exception>

#include <asio/co_spawn.hpp>

namespace korvitane::ipc {

template <class T>
T block_on(asio::io_context& runtime, asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(runtime, std::move(task), [&](std::exception_ptr error, T value) {
        failure = error;
        result.emplace(std::move(value));
    });
    runtime.restart();
    runtime.run();
    // Our tasks report failures as values; only a lost allocation can throw.
    expect_invariant(!failure && result.has_value(), "a pipe task runs to its end without throwing");
    return std::move(*result);
}

}  // namespace korvitane::ipc
