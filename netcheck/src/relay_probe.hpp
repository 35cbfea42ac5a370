// The relay probe command: checks a relay from a tester's machine before a
// room depends on it. Without the relay's shared secret it checks that the
// QUIC handshake completes and the pinned certificate is presented; with the
// secret it mints an admission token and registers a member.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/path/fingerprint.hpp"
#include "netcheck/src/blocking_udp.hpp"
#include "netcheck/src/commands.hpp"
#include "relay/src/token.hpp"

namespace korvitane::netcheck {

inline constexpr std::uint64_t RELAY_PROBE_ROOM = 1;
inline constexpr std::uint64_t RELAY_PROBE_SESSION = 1;
inline constexpr std::uint64_t RELAY_PROBE_PEER = 1;
inline constexpr std::uint32_t RELAY_PROBE_EPOCH = 0;
inline constexpr std::uint64_t RELAY_PROBE_TTL_SECONDS = 300;

// Trims, drops leading "quic://" and then "https://" prefixes and resolves
// host and port; the first address of the answer. Error texts name `option`.
std::expected<SocketAddress, std::string> resolve_endpoint(std::string_view text,
                                                           std::string_view option = "--endpoint");
// The text has a host and a port, whether or not the host resolves.
bool is_host_and_port(std::string_view text);
// The exit status of an endpoint that did not resolve: 2 when it is no host
// and port at all, 1 when the resolver failed.
int endpoint_failure_status(std::string_view text);

// A fingerprint as a backend publishes it: trimmed, "sha256:" prefixes
// dropped, then the fingerprint's own reading.
std::optional<Fingerprint> read_pinned_certificate(std::string_view text);

// The shared secret from `--secret-file`, else from `--secret`; nothing when
// neither has a value; an error text when the one chosen is unusable.
std::expected<std::optional<token::SharedSecret>, std::string> secret_from_args(Args args);

// The admission token's claims from the options, for this machine's
// certificate; the expiry is `now_ms` plus the lifetime.
token::TokenClaims claims_from_args(Args args, const Fingerprint& certificate, std::uint64_t now_ms);

}  // namespace korvitane::netcheck
