#include "relay/src/registration.hpp"

#include <atomic>
#include <memory>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "relay/src/control.hpp"
#include "relay/src/transport.hpp"

namespace korvitane::relay {

namespace {

// Closes the connection when the time runs out, which ends whatever waits on
// it; the waiting step then asks whether that is why it ended. Whichever of
// the two comes first decides, so a step that finishes as the time runs out
// is either complete or timed out, never both.
class Deadline {
public:
    Deadline(const asio::any_io_executor& executor, Duration limit, net::Connection connection)
        : state_(std::make_shared<State>(executor)) {
        state_->timer.expires_after(limit);
        state_->timer.async_wait(asio::bind_executor(
            state_->strand, [state = state_, connection = std::move(connection)](std::error_code ec) mutable {
                if (ec) return;
                int armed = ARMED;
                if (state->phase.compare_exchange_strong(armed, FIRED)) connection.close(CLOSE_CODE, {});
            }));
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { finish(); }

    // True when the step finished in time; false when the deadline fired.
    bool finish() {
        int armed = ARMED;
        const bool in_time = state_->phase.compare_exchange_strong(armed, DONE) || armed == DONE;
        asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
        return in_time;
    }

    bool fired() const { return state_->phase.load() == FIRED; }

private:
    static constexpr int ARMED = 0;
    static constexpr int DONE = 1;
    static constexpr int FIRED = 2;

    struct State {
        explicit State(const asio::any_io_executor& executor)
            : strand(asio::make_strand(executor)), timer(strand) {}
        asio::strand<asio::any_io_executor> strand;
        asio::steady_timer timer;
        std::atomic<int> phase{ARMED};
    };
    std::shared_ptr<State> state_;
};

}  // namespace

asio::awaitable<std::expected<net::Connection, RelayError>> register_member(net::Endpoint endpoint,
                                                                            net::ClientConfig client,
                                                                            const RelayConfig& config,
                                                                            std::uint64_t member) {
    auto unreachable = [&](std::string detail) {
        return std::unexpected(RelayError::unreachable(std::move(detail), config.relay));
    };
    auto dialled = endpoint.connect(client, config.relay, transport::RELAY_SERVER_NAME);
    if (!dialled) co_return unreachable(dialled.error().text());
    net::Connection connection = std::move(*dialled);
    const auto executor = co_await asio::this_coro::executor;

    {
        Deadline handshake(executor, config.timeout, connection);
        auto up = co_await connection.established();
        if (!handshake.finish()) co_return unreachable(std::string(DETAIL_HANDSHAKE_TIMED_OUT));
        if (!up) co_return unreachable(up.error().text());
    }

    // Stream credit, flow control and the answer are all the relay's to give:
    // without one limit over the whole exchange a relay that keeps the
    // connection alive but gives nothing would hold the caller for ever.
    const Bytes message = encode_registration(config.token, member);
    Deadline exchange(executor, config.timeout, connection);
    auto failed = [&](std::string_view step, const net::QuicError& error) {
        if (exchange.fired()) return unreachable(std::string(DETAIL_NO_ANSWER));
        return unreachable(fmt::format("{}: {}", step, error.text()));
    };

    auto stream = co_await connection.open_bi();
    if (!stream) co_return failed("cannot open the registration stream", stream.error());
    if (auto written = co_await stream->write_all(message); !written)
        co_return failed("cannot write the registration", written.error());
    if (auto finished = stream->finish(); !finished)
        co_return failed("cannot finish the registration", finished.error());
    auto answer = co_await stream->read_to_end(MAX_ANSWER_READ);
    if (!answer) co_return failed("cannot read the relay's answer", answer.error());
    if (!exchange.finish()) co_return unreachable(std::string(DETAIL_NO_ANSWER));

    auto decoded = decode_answer(*answer);
    if (!decoded) co_return std::unexpected(RelayError::bad_answer(decoded.error()));
    if (decoded->accepted()) co_return connection;
    connection.close(CLOSE_CODE, CLOSE_REGISTRATION_REFUSED);
    co_return std::unexpected(RelayError::refused(*decoded->refusal));
}

}  // namespace korvitane::relay
