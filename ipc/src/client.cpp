/*
 * Sends one request down the service's pipe and waits a bounded time for the one reply.
 * IpcClient::call ties the parts together: ClientRequest::encode builds the frame, a detached
 * thread runs read_frame on a duplicate of the pipe handle, and Reply::decode turns the payload
 * into fields back on the caller's thread. A promise and future pair carries the payload or error
 * between the two threads, and each side owns its own handle. Failures come back as IpcError
 * values, with the texts of the lower layers kept as detail.
 */
#include "ipc/src/client.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine/src/os_error.hpp"
#include "ipc/src/pipe_io.hpp"

namespace korvitane::ipc_client {

namespace {

// The longest single wait on the reply; longer timeouts wait in such steps, so
// no deadline is ever computed past the clock's range.
constexpr Duration WAIT_STEP = std::chrono::hours(1);

// The room up to Instant::max() is compared before anything is added, because the sum itself would
// overflow for a wait such as Duration::max().
Instant deadline_after(Instant now, Duration wait) {
    return wait >= Instant::max() - now ? Instant::max() : now + wait;
}

}  // namespace

std::string IpcError::text() const {
    switch (kind) {
        case Kind::Unreachable: return fmt::format("the network service is not reachable: {}", detail);
        case Kind::Encode: return fmt::format("cannot encode the request: {}", detail);
        case Kind::Unexpected: return fmt::format("the service answered something unexpected: {}", detail);
        case Kind::FrameTooLarge: return fmt::format("a frame of {} bytes is over the {} byte limit", len, limit);
        case Kind::Timeout:
            return fmt::format("the service did not answer within {} ms",
                               std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
        case Kind::Connection: return fmt::format("the connection to the service failed: {}", detail);
    }
    return {};
}

std::expected<Bytes, IpcError> ClientRequest::encode() const {
    std::string body;
    // The other commands carry no body, so a plan set on them is ignored and their payload is the
    // command byte alone.
    if (command == Command::Prepare || command == Command::Connect) {
        try {
            // dump() throws when a string in the plan is not valid UTF-8.
            body = plan.dump();
        } catch (const std::exception& error) {
            return std::unexpected(IpcError::encode(ipc::json_error_text(error)));
        }
    }
    // The command byte counts towards the limit but the length prefix does not, so a body may have
    // at most REQUEST_LIMIT - 1 bytes.
    const std::uint64_t length = 1 + body.size();
    if (length > REQUEST_LIMIT) return std::unexpected(IpcError::frame_too_large(length, REQUEST_LIMIT));
    Bytes payload(length);
    payload[0] = command_byte();
    std::copy(body.begin(), body.end(), payload.begin() + 1);
    return ipc::encode_frame(payload);
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) { return ipc::parse_json(text); }

std::expected<Bytes, IpcError> read_frame(PipeHandle pipe, std::uint64_t limit) {
    std::uint8_t prefix[ipc::LENGTH_PREFIX_LEN];
    if (auto read = pipe_io::read_exactly(pipe, prefix, sizeof prefix); !read) {
        return std::unexpected(IpcError::connection(read.error()));
    }
    const std::uint64_t length = ipc::frame_length(prefix);
    // Checked before the allocation, so the announced length alone can never size a buffer beyond
    // the limit.
    if (length > limit) return std::unexpected(IpcError::frame_too_large(length, limit));
    Bytes payload(length);
    if (auto read = pipe_io::read_exactly(pipe, payload.data(), payload.size()); !read) {
        return std::unexpected(IpcError::connection(read.error()));
    }
    return payload;
}

std::expected<Reply, IpcError> Reply::decode(ByteView payload) {
    auto decoded = ipc::decode_reply(payload);
    if (!decoded) return std::unexpected(IpcError::unexpected(decoded.error()));
    ipc::Envelope& envelope = decoded->envelope;
    std::optional<Command> answered;
    // Undoes ClientRequest::command_byte(): byte 3 becomes 2, Status. Byte 0 is kept out because
    // it would become -1.
    if (decoded->command_byte != 0) answered = static_cast<Command>(decoded->command_byte - 1);
    return Reply{std::move(envelope.status), std::move(envelope.command), std::move(envelope.body),
                 std::move(envelope.error), answered};
}

std::expected<IpcClient, IpcError> IpcClient::connect(std::string_view pipe_name, Duration wait,
                                                      const ClientSettings& settings) {
    const Instant deadline = deadline_after(Clock::now(), wait);
    for (;;) {
        auto opened = pipe_io::open(pipe_name, settings);
        if (opened) return IpcClient(*opened);
        // The clock is looked at only after a try, so a zero wait still makes one attempt. An
        // error that waiting cannot cure ends the loop at once.
        if (!opened.error().worth_waiting || Clock::now() >= deadline) {
            return std::unexpected(IpcError::unreachable(fmt::format("{}: {}", pipe_name, opened.error().text)));
        }
        std::this_thread::sleep_for(CONNECT_POLL_INTERVAL);
    }
}

IpcClient::IpcClient(IpcClient&& other) noexcept
    : pipe_(std::exchange(other.pipe_, NO_PIPE)), reply_timeout_(other.reply_timeout_) {}

IpcClient& IpcClient::operator=(IpcClient&& other) noexcept {
    // Without this test a self-move would close the pipe and then keep the closed handle.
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
    // The reader needs a handle of its own because it can outlive this call, and even the client,
    // while it still sits in its read.
    auto duplicated = pipe_io::duplicate(pipe_);
    if (!duplicated) return std::unexpected(IpcError::connection(duplicated.error()));
    pipe_io::OwnedPipe duplicate(*duplicated);
    std::promise<std::expected<Bytes, IpcError>> sending;
    auto receiving = sending.get_future();
    try {
        // The thread is let go at once: a reply that comes too late ends it.
        std::thread(
            [](pipe_io::OwnedPipe owned, std::promise<std::expected<Bytes, IpcError>> reply) {
                // release() passes ownership on to the OwnedPipe inside reader_thread, so the
                // handle has one owner at a time.
                reader_thread(owned.release(), std::move(reply));
            },
            std::move(duplicate), std::move(sending))
            .detach();
    } catch (const std::system_error& error) {
        return std::unexpected(IpcError::connection(os_error_text(error.code())));
    }
    // The timeout runs from here, after the request has been written and the reader started.
    const Instant start = Clock::now();
    for (;;) {
        // Recomputed from the start on each round: a timeout of 2.5 hours waits 1 hour, 1 hour,
        // then about 30 minutes. A zero timeout leaves before the future is looked at.
        const Duration left = reply_timeout_ - saturating_since(Clock::now(), start);
        if (left <= Duration::zero()) break;
        if (receiving.wait_for(std::min(left, WAIT_STEP)) == std::future_status::ready) {
            try {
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
    // call() takes its limit from the member, so the value is swapped for this one call and put
    // back after a reply or a returned error alike.
    const Duration former = std::exchange(reply_timeout_, timeout);
    auto reply = call(request);
    reply_timeout_ = former;
    return reply;
}

}  // namespace korvitane::ipc_client
