/*
 * Turns an endpoint into a connection the relay has accepted: dial, handshake, one encoded
 * registration out, one answer back. The handshake and the exchange each run under a Deadline of
 * their own. Trouble before a complete answer is reported as unreachable, an answer that does not
 * decode as bad_answer, and a well-formed no as refused.
 */
#include "relay/src/registration.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "relay/src/control.hpp"
#include "relay/src/deadline.hpp"
#include "relay/src/transport.hpp"

namespace korvitane::relay {

// `config` is a reference read after suspensions, so the caller must keep it alive until the
// coroutine has ended.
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
    // A fresh limit, not what the handshake left over: with a timeout of 5 s the whole call can
    // take about 10 s.
    Deadline exchange(executor, config.timeout, connection);
    auto failed = [&](std::string_view step, const net::QuicError& error) {
        // Once the limit has run out, the error of whichever step was pending gives way to the
        // plain statement that no answer came.
        if (exchange.fired()) return unreachable(std::string(DETAIL_NO_ANSWER));
        return unreachable(fmt::format("{}: {}", step, error.text()));
    };

    auto stream = co_await connection.open_bi();
    if (!stream) co_return failed("cannot open the registration stream", stream.error());
    if (auto written = co_await stream->write_all(message); !written)
        co_return failed("cannot write the registration", written.error());
    // Ends the sending direction only, which tells the relay that the registration is complete;
    // the same stream can still be read for the answer.
    if (auto finished = stream->finish(); !finished)
        co_return failed("cannot finish the registration", finished.error());
    auto answer = co_await stream->read_to_end(MAX_ANSWER_READ);
    if (!answer) co_return failed("cannot read the relay's answer", answer.error());
    // An answer that was read in full still counts as none if the limit fired in the meantime.
    if (!exchange.finish()) co_return unreachable(std::string(DETAIL_NO_ANSWER));

    auto decoded = decode_answer(*answer);
    if (!decoded) co_return std::unexpected(RelayError::bad_answer(decoded.error()));
    if (decoded->accepted()) co_return connection;
    // The relay did answer, so the connection is closed with a reason of its own and the relay's
    // refusal is passed on to the caller.
    connection.close(CLOSE_CODE, CLOSE_REGISTRATION_REFUSED);
    co_return std::unexpected(RelayError::refused(*decoded->refusal));
}

}  // namespace korvitane::relay
