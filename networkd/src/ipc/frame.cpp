#include "networkd/src/ipc/frame.hpp"

#include <algorithm>
#include <array>
#include <random>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "engine/src/os_error.hpp"

namespace korvitane::ipc {

namespace {

// Awaiting with this token yields the error code as the first tuple element, where the plain token
// would throw.
constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);

// A drained frame still ends as an error, FrameTooLarge, so that the caller can refuse the request
// and read the next one.
asio::awaitable<ReadOutcome> drain(Connection& connection, std::uint32_t length) {
    Bytes piece(std::min<std::size_t>(length, DRAIN_PIECE));
    std::uint64_t remaining = length;
    while (remaining > 0) {
        // With 20,000 bytes remaining the reads take 8,192, 8,192 and 3,616 bytes; never asking
        // for more than remains keeps the next frame's prefix unread.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, DRAIN_PIECE));
        auto [error, read] = co_await asio::async_read(connection, asio::buffer(piece.data(), want), AS_TUPLE);
        if (error) {
            co_return ReadOutcome::failed(ProtocolError::io(fmt::format(
                "the oversized frame could not be drained after {} bytes: {}", length - remaining, io_error_text(error))));
        }
        remaining -= want;
    }
    co_return ReadOutcome::failed(ProtocolError::frame_too_large(length, REQUEST_LIMIT));
}

}  // namespace

bool start_with_first_branch() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return (generator() & 1) != 0;
}

bool is_caller_gone(const std::error_code& error) {
    // Asio's own category maps no codes onto the generic ones, so both are asked.
    return error == asio::error::eof || error == asio::error::connection_reset ||
           error == asio::error::connection_aborted || error == asio::error::broken_pipe ||
           error == std::errc::connection_reset || error == std::errc::connection_aborted ||
           error == std::errc::broken_pipe;
}

asio::awaitable<void> wait_for_stop(StopCheck stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop()) {
        timer.expires_after(STOP_POLL_INTERVAL);
        auto [error] = co_await timer.async_wait(AS_TUPLE);
        if (error) co_return;  // the race is over: the other branch won
    }
}

asio::awaitable<ReadOutcome> read_frame(Connection& connection) {
    std::array<std::uint8_t, LENGTH_PREFIX_LEN> prefix{};
    auto [prefix_error, prefix_read] = co_await asio::async_read(connection, asio::buffer(prefix), AS_TUPLE);
    if (prefix_error) {
        if (is_caller_gone(prefix_error)) co_return ReadOutcome::closed();
        co_return ReadOutcome::failed(ProtocolError::io(io_error_text(prefix_error)));
    }
    const std::uint32_t length = frame_length(prefix);
    if (length <= REQUEST_LIMIT) {
        Bytes payload(length);
        if (length == 0) co_return ReadOutcome::frame(std::move(payload));
        auto [error, read] = co_await asio::async_read(connection, asio::buffer(payload), AS_TUPLE);
        if (error) {
            const std::string text = io_error_text(error);
            co_return ReadOutcome::failed(
                ProtocolError::io(is_caller_gone(error) ? fmt::format("the frame was cut short: {}", text) : text));
        }
        co_return ReadOutcome::frame(std::move(payload));
    }
    if (length > DRAIN_CEILING) {
        co_return ReadOutcome::failed(ProtocolError::frame_beyond_drain(length, DRAIN_CEILING));
    }
    co_return co_await drain(connection, length);
}

asio::awaitable<ReadOutcome> read_or_stop(Connection& connection, StopCheck stop) {
    using namespace asio::experimental::awaitable_operators;
    auto reading = read_frame(connection);
    auto stopping = wait_for_stop(std::move(stop));
    if (start_with_first_branch()) {
        // A failed read is a value too and wins the race like a frame; the index of the read is 0
        // here and 1 in the other order.
        auto won = co_await (std::move(reading) || std::move(stopping));
        co_return won.index() == 0 ? std::move(std::get<0>(won)) : ReadOutcome::stopped();
    }
    auto won = co_await (std::move(stopping) || std::move(reading));
    co_return won.index() == 0 ? ReadOutcome::stopped() : std::move(std::get<1>(won));
}

namespace {

asio::awaitable<void> wait_for(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    (void)co_await timer.async_wait(AS_TUPLE);
}

ProtocolError idle_error(std::chrono::milliseconds limit) {
    return ProtocolError::io(fmt::format("the caller stayed idle for {} ms", limit.count()));
}

}  // namespace

asio::awaitable<ReadOutcome> read_within(Connection& connection, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // The limit covers the whole frame with its prefix and any draining, so bytes that trickle in
    // do not extend it.
    auto won = co_await (read_frame(connection) || wait_for(limit));
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    co_return ReadOutcome::failed(idle_error(limit));
}

asio::awaitable<std::expected<void, ProtocolError>> write_within(Connection& connection, ByteView payload,
                                                                 std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // When the time runs out, part of the frame may already have been sent, so the connection must
    // not carry another.
    auto won = co_await (write_frame(connection, payload) || wait_for(limit));
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    co_return std::unexpected(idle_error(limit));
}

asio::awaitable<std::expected<void, ProtocolError>> write_frame(Connection& connection, ByteView payload) {
    // The buffer handed to async_write does not own its bytes; this local keeps them alive until
    // the write has ended.
    const Bytes frame = encode_frame(payload);
    auto [error, written] = co_await asio::async_write(connection, asio::buffer(frame), AS_TUPLE);
    if (!error && written != frame.size()) error = make_error_code(std::errc::io_error);
    if (error) {
        const std::string text = io_error_text(error);
        co_return std::unexpected(is_caller_gone(error) ? ProtocolError::caller_gone(text) : ProtocolError::io(text));
    }
    co_return std::expected<void, ProtocolError>{};
}

ReadOutcome block_on_read(Connection& connection, const StopCheck& stop) {
    // The cast holds only for a connection whose executor belongs to an io_context.
    auto& runtime = static_cast<asio::io_context&>(connection.get_executor().context());
    return block_on(runtime, read_or_stop(connection, stop));
}

std::expected<void, ProtocolError> block_on_write(Connection& connection, ByteView payload) {
    auto& runtime = static_cast<asio::io_context&>(connection.get_executor().context());
    return block_on(runtime, write_frame(connection, payload));
}

}  // namespace korvitane::ipc
