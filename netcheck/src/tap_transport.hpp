// The one path over which the `tap` engine reaches its peer: a direct QUIC
// path (with an optional STUN question on its own socket), a direct path that
// first registers with the pairing forwarder, or a selector over the direct
// path and the relay.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/src/path/quic.hpp"
#include "netcheck/src/commands.hpp"
#include "netcheck/src/tap_provision.hpp"
#include "netcheck/src/tap_watch.hpp"

namespace korvitane::netcheck {

inline constexpr Duration TAP_IDLE_TIMEOUT = std::chrono::seconds(15);
inline constexpr Duration TAP_KEEP_ALIVE = std::chrono::seconds(3);
inline constexpr Duration TAP_RELAY_TIMEOUT = std::chrono::seconds(5);
inline constexpr Duration TAP_RELAY_RETRY = std::chrono::milliseconds(500);
// The ASCII letters "KV" in the two lowest bytes, K the higher.
inline constexpr std::uint64_t TAP_TIE_BREAKER = (std::uint64_t{'K'} << 8) | 'V';
inline constexpr std::string_view DIRECT_ENTRY = "direct";
inline constexpr std::string_view RELAY_ENTRY_PREFIX = "relay:";

struct StartedQuic {
    std::unique_ptr<QuicPath> path;
    std::optional<net::UdpAddress> reflexive;
};

// Why the direct path did not start: its endpoint, or the STUN question.
struct QuicStartError {
    bool stun = false;
    std::string text;
};

// Starts the run's direct path; with a STUN server the path shares its socket
// with the question, so the answer names the very socket QUIC uses. Prints
// the server and the answer to `out`.
std::expected<StartedQuic, QuicStartError> start_quic_path(QuicPathConfig settings,
                                                        const std::optional<net::UdpAddress>& stun_server,
                                                        std::uint64_t peer_id, std::ostream& out);

// The first entry name equal to `wanted` ignoring ASCII case, or beginning
// with it byte for byte.
std::optional<std::string> find_forced_entry(const std::vector<std::string>& names, std::string_view wanted);

// The run's path, or the exit status to end with.
std::expected<std::unique_ptr<WatchedPath>, int> choose_transport(const Provisioned& p, Console& console);

}  // namespace korvitane::netcheck
