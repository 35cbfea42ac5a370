// The serving code of the pipe, the same on both systems: callers judged
// and served side by side on the server's runtime. The listening side is the
// system's own (pipe_linux.cpp, pipe_windows.cpp).
#include "networkd/src/ipc/pipe.hpp"

#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "networkd/src/ipc/pipe_state.hpp"

namespace korvitane::ipc {

namespace {

// The requests of one connection, answered in order; `answered` counts them
// so that a run stopped part way still knows how many there were.
asio::awaitable<std::expected<void, ProtocolError>> answer_requests(Connection& connection, const FrameHandler& handler,
                                                                    std::chrono::milliseconds idle_limit,
                                                                    std::uint64_t& answered) {
    // The next read starts only after the last reply is written, and each read and each write gets
    // the idle limit anew.
    for (;;) {
        ReadOutcome outcome = co_await read_within(connection, idle_limit);
        Bytes reply;
        switch (outcome.kind) {
            // read_within never yields Stopped; a stop reaches this loop only from outside, by
            // cancelling it.
            case ReadOutcome::Kind::Stopped:
            case ReadOutcome::Kind::Closed: co_return std::expected<void, ProtocolError>{};
            case ReadOutcome::Kind::Error:
                // Only a request that was read off whole leaves the connection in step.
                if (outcome.error->kind != ProtocolError::Kind::FrameTooLarge) co_return std::unexpected(*outcome.error);
                // The oversized payload was thrown away, so the reply can name no command.
                reply = error_response(NO_COMMAND, *outcome.error);
                break;
            // The handler runs to its end on the runtime's thread; no other connection moves
            // meanwhile.
            case ReadOutcome::Kind::Frame: reply = handler(outcome.payload); break;
        }
        if (auto written = co_await write_within(connection, reply, idle_limit); !written)
            co_return std::unexpected(written.error());
        // Counted once the reply is out, and refusals of oversized requests are left out.
        if (outcome.kind == ReadOutcome::Kind::Frame) ++answered;
    }
}

asio::awaitable<std::expected<void, ProtocolError>> answer_until_stopped(Connection& connection,
                                                                         const FrameHandler& handler, StopCheck stop,
                                                                         std::chrono::milliseconds idle_limit,
                                                                         std::uint64_t& answered) {
    using namespace asio::experimental::awaitable_operators;
    // A stop cancels the loop wherever it waits and counts as success; the count survives because
    // it lives with the caller, outside the cancelled coroutine.
    auto won = co_await (answer_requests(connection, handler, idle_limit, answered) || wait_for_stop(std::move(stop)));
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    co_return std::expected<void, ProtocolError>{};
}

}  // namespace

void close_instance(Connection& instance) {
    std::error_code ignored;
    instance.close(ignored);
}

std::expected<std::uint64_t, ProtocolError> serve_connection(Connection& connection, const FrameHandler& handler,
                                                             const StopCheck& stop,
                                                             std::chrono::milliseconds idle_limit) {
    std::uint64_t answered = 0;
    auto& runtime = static_cast<asio::io_context&>(connection.get_executor().context());
    auto served = block_on(runtime, answer_until_stopped(connection, handler, stop, idle_limit, answered));
    if (!served) return std::unexpected(served.error());
    return answered;
}

ProtocolError PipeServer::State::not_created(const std::string& detail) const {
    return ProtocolError::io(fmt::format("the pipe {} could not be created: {}", pipe_name, detail));
}

void PipeServer::State::admit(Connection instance) {
    std::expected<CallerKind, CallerRefusal> verdict = std::unexpected(CallerRefusal::not_admitted());
    std::string caller;
    if (auto found = CallerIdentity::of_pipe_client(instance, settings.identities)) {
        caller = found->user;
        verdict = identity.admit(*found);
        if (const auto it = held.find(caller); verdict && it != held.end() && it->second >= CALLER_CONNECTION_LIMIT)
            verdict = std::unexpected(CallerRefusal::too_many_connections(it->second));
    } else {
        caller = fmt::format("unresolved: {}", found.error().text());
        verdict = std::unexpected(CallerRefusal::no_identity(found.error().text()));
    }
    if (!verdict) {
        last_caller = fmt::format("{}: refused: {}", caller, verdict.error().text());
        close_instance(instance);
        ++refused;
        ++ended;
        return;
    }
    last_caller = fmt::format("{}: allowed as {}", caller, text(*verdict));
    ++clients;
    ++held[caller];
    asio::co_spawn(runtime, serve_client(std::move(instance)), [this, caller](std::exception_ptr thrown, Outcome served) {
        --clients;
        if (const auto it = held.find(caller); it != held.end() && --it->second == 0) held.erase(it);
        ++ended;
        if (thrown) served = std::unexpected(ProtocolError::io("the request handler failed"));
        if (!served) {
            ++failed;
            last_failure = served.error().text();
        }
    });
}

asio::awaitable<PipeServer::State::Outcome> PipeServer::State::serve_client(Connection connection) {
    std::uint64_t answered = 0;
    Outcome served = co_await answer_requests(connection, handler, settings.idle_limit, answered);
    close_instance(connection);
    co_return served;
}

PipeServer::PipeServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeServer::PipeServer(PipeServer&&) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&&) noexcept = default;
PipeServer::~PipeServer() = default;

std::expected<PipeServer, ProtocolError> PipeServer::create(FrameHandler handler, ServiceIdentity identity,
                                                            std::string pipe_name, PipeSettings settings) {
    // Taken before identity is moved from in the call below, whose arguments have no fixed order
    // of evaluation.
    const std::string sddl = identity.sddl();
    return with_sddl(std::move(handler), std::move(identity), sddl, std::move(pipe_name), std::move(settings));
}

std::expected<Served, ProtocolError> PipeServer::serve_next(const StopCheck& stop) {
    State& state = *state_;
    // Accepting begins with the first call, not at creation; the flag keeps later calls from
    // starting a second accept loop.
    if (!state.accepting) {
        state.accepting = true;
        asio::co_spawn(state.runtime, state.accept_clients(), asio::detached);
    }
    for (;;) {
        if (state.listener_failure) return std::unexpected(*state.listener_failure);
        // Each call takes one ended connection off the tally, and does so before asking the stop
        // check, so a finished one is reported ahead of the stop.
        if (state.ended > 0) {
            --state.ended;
            return Served::Handled;
        }
        if (stop()) return Served::Stopped;
        // An io_context that ran out of work stays stopped, and run_one_for would then return at
        // once without waiting.
        if (state.runtime.stopped()) state.runtime.restart();
        // At most one handler runs per turn, and an idle turn waits 50 ms at the longest before
        // the stop check is asked again.
        state.runtime.run_one_for(STOP_POLL_INTERVAL);
    }
}

std::uint64_t PipeServer::refused() const { return state_->refused; }
std::uint64_t PipeServer::failed() const { return state_->failed; }
// A reference into the live state: the text changes as later connections fail, and it ends with
// the server.
const std::string& PipeServer::last_failure() const { return state_->last_failure; }
const std::string& PipeServer::last_caller() const { return state_->last_caller; }
const std::filesystem::path& PipeServer::path() const { return state_->path; }
const std::string& PipeServer::pipe_name() const { return state_->pipe_name; }

}  // namespace korvitane::ipc
