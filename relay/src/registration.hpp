// Registering a member with the relay: dial, send the registration on a
// bidirectional stream, read the answer.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "engine/src/net/quic.hpp"
#include "relay/src/client.hpp"

namespace korvitane::relay {

inline constexpr std::string_view DETAIL_HANDSHAKE_TIMED_OUT = "the QUIC handshake timed out";
inline constexpr std::string_view DETAIL_NO_ANSWER = "the relay did not answer";

// Dials the relay from `endpoint` with `client`, registers as `member` and
// answers the registered connection, which the caller then owns. The
// handshake is bounded by the configuration's timeout, and the stream steps
// with the answer together by the same timeout again.
asio::awaitable<std::expected<net::Connection, RelayError>> register_member(net::Endpoint endpoint,
                                                                            net::ClientConfig client,
                                                                            const RelayConfig& config,
                                                                            std::uint64_t member);

}  // namespace korvitane::relay
