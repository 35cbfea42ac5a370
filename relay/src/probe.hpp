// The relay probe: does a QUIC handshake with a relay complete within a time
// limit, and does the relay present the certificate the plan pins. Nothing is
// registered; the probe owns its runtime, endpoint and connection and lets go
// of all three before it answers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "engine/src/common.hpp"
#include "engine/src/net/quic.hpp"
#include "engine/src/path/fingerprint.hpp"

namespace korvitane::relay {

inline constexpr std::string_view PROBE_RUNTIME_NAME = "korvitane-relay-probe";
inline constexpr unsigned PROBE_RUNTIME_WORKERS = 2;
inline constexpr std::uint64_t PROBE_CLOSE_CODE = 0;
inline constexpr std::string_view PROBE_CLOSE_REASON = "probe";

struct ProbeReport {
    net::UdpAddress relay;                       // the address dialled
    Fingerprint presented;                       // of the first certificate the relay presented
    std::optional<asio::ip::address> local_ip;   // what the probe's packets to the relay left from
};

// Blocks the caller (never a worker of an asynchronous runtime) on a runtime
// of the probe's own; failures are one text a person reads.
std::expected<ProbeReport, std::string> probe(const net::UdpAddress& relay, const Fingerprint& pinned,
                                              const net::Credentials& identity, Duration limit);

// The probe's steps on `runtime`, whose workers must be running.
asio::awaitable<std::expected<ProbeReport, std::string>> probe_relay(net::Runtime& runtime,
                                                                     net::UdpAddress relay, Fingerprint pinned,
                                                                     net::Credentials identity, Duration limit);

std::optional<Fingerprint> presented_fingerprint(const net::Connection& connection);

}  // namespace korvitane::relay
