/*
 * Dials a relay over QUIC, waits a bounded time for the handshake and reports the fingerprint the
 * relay presented with the local address the packets leave from. probe is the blocking way in: it
 * starts a runtime, runs the probe_relay coroutine on it and shuts it down before answering. The
 * pinned fingerprint goes into the endpoint's client configuration, so the certificate is compared
 * during the handshake and probe_relay does no comparison of its own.
 */
#include "relay/src/probe.hpp"

#include <chrono>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "relay/src/deadline.hpp"
#include "relay/src/transport.hpp"

namespace korvitane::relay {

namespace {

// The probe's endpoint listens on the wildcard; the address its packets to
// the relay leave from is the one the system picks for that route, which a
// connected UDP socket is given without sending anything.
std::optional<asio::ip::address> source_toward(const net::UdpAddress& relay) {
    // The context is never run: the socket needs one to exist, but open, connect and
    // local_endpoint complete synchronously.
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    std::error_code ec;
    socket.open(relay.protocol(), ec);
    if (!ec) socket.connect(relay, ec);
    if (ec) return std::nullopt;
    const auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    return local.address();
}

}  // namespace

std::optional<Fingerprint> presented_fingerprint(const net::Connection& connection) {
    auto certificate = connection.peer_certificate();
    if (!certificate) return std::nullopt;
    return Fingerprint::of_bytes(*certificate);
}

// The relay, fingerprint and credentials are taken by value so that the coroutine frame owns them
// across its suspensions; the runtime is a reference and must outlive the coroutine.
asio::awaitable<std::expected<ProbeReport, std::string>> probe_relay(net::Runtime& runtime,
                                                                     net::UdpAddress relay, Fingerprint pinned,
                                                                     net::Credentials identity, Duration limit) {
    const std::string where = transport::address_text(relay);
    auto bound = bind_endpoint(runtime, relay, pinned, identity, transport::RelayTransportConfig{});
    if (!bound) co_return std::unexpected(fmt::format("cannot bind a probe endpoint: {}", bound.error().text()));
    net::Endpoint endpoint = bound->endpoint;
    // Used for each failure after the bind, so that no error path leaves the endpoint open.
    auto fail = [&](std::string text) -> std::expected<ProbeReport, std::string> {
        endpoint.close(PROBE_CLOSE_CODE, PROBE_CLOSE_REASON);
        return std::unexpected(std::move(text));
    };

    auto dialled = endpoint.connect(bound->client, relay, transport::RELAY_SERVER_NAME);
    if (!dialled) co_return fail(fmt::format("cannot dial {}: {}", where, dialled.error().text()));
    net::Connection connection = std::move(*dialled);

    const auto executor = co_await asio::this_coro::executor;
    {
        Deadline handshake(executor, limit, connection);
        auto up = co_await connection.established();
        // Asked before `up` is looked at, so that an expired limit is reported as a timeout even
        // when established() also came back with an error. The cast truncates: a limit of 2.5
        // seconds reads as 2s.
        if (!handshake.finish()) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
            co_return fail(fmt::format("{} did not complete a QUIC handshake within {}s", where, seconds));
        }
        if (!up) co_return fail(fmt::format("{} refused the handshake: {}", where, up.error().text()));
    }

    auto presented = presented_fingerprint(connection);
    if (!presented) {
        connection.close(PROBE_CLOSE_CODE, PROBE_CLOSE_REASON);
        co_return fail(fmt::format("{} presented no certificate the transport could read", where));
    }
    ProbeReport report{relay, *presented, std::nullopt};
    if (auto local = endpoint.local_address()) {
        report.local_ip = local->address();
        if (local->address().is_unspecified()) report.local_ip = source_toward(relay);
    }

    connection.close(PROBE_CLOSE_CODE, PROBE_CLOSE_REASON);
    // From a worker the close is only queued: wait for it, so that the close
    // has left before the runtime goes.
    co_await connection.closed();
    endpoint.close(PROBE_CLOSE_CODE, PROBE_CLOSE_REASON);
    co_return report;
}

std::expected<ProbeReport, std::string> probe(const net::UdpAddress& relay, const Fingerprint& pinned,
                                              const net::Credentials& identity, Duration limit) {
    auto runtime = net::Runtime::start(std::string(PROBE_RUNTIME_NAME), PROBE_RUNTIME_WORKERS);
    if (!runtime) return std::unexpected(fmt::format("cannot start a runtime for the probe: {}", runtime.error()));
    // Two layers come back: the outer one is empty when the runtime stopped before the coroutine
    // ended, the inner one is the probe's own verdict. Shutdown precedes both checks, so it
    // happens on success and failure alike.
    auto result = (*runtime)->block_on(probe_relay(**runtime, relay, pinned, identity, limit));
    (*runtime)->shutdown();
    if (!result) return std::unexpected(std::string("the probe's runtime stopped before the probe ended"));
    return std::move(*result);
}

}  // namespace korvitane::relay
