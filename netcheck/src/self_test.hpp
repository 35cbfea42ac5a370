// Both sides of a transport check inside one process over loopback, each with
// an identity of its own: the tool checks itself before two machines meet.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "netcheck/src/check_side.hpp"

namespace korvitane::netcheck {

// The listener outlives the prober by this much, so the prober's last
// echoes still find it.
inline constexpr std::uint64_t SELF_TEST_LISTENER_EXTRA_SECONDS = 4;
// Time for the listener to bind before the prober sends.
inline constexpr Duration SELF_TEST_LISTENER_HEAD_START = std::chrono::milliseconds(400);
inline constexpr std::uint16_t SELF_TEST_FALLBACK_PORT = 51820;
inline constexpr std::string_view SELF_TEST_LISTENER_IDENTITY = "netcheck-self-listener";
inline constexpr std::string_view SELF_TEST_PROBER_IDENTITY = "netcheck-self-prober";

// The listener thread's body: admits the prober on 127.0.0.1 at the port.
std::expected<CheckReport, std::string> self_test_listener(std::uint16_t port, const Identity& listener,
                                                           const Fingerprint& prober_fingerprint,
                                                           const Bytes& prober_noise_key, std::uint64_t seconds,
                                                           Console& console);

// Runs both sides with these identities, prints the prober's block and the
// listener's line, and answers the exit status.
int run_self_test(std::uint64_t seconds, const Identity& listener, const Identity& prober, Console& console);

}  // namespace korvitane::netcheck
