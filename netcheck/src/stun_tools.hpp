// Two small STUN tools that check what a network does to UDP without the
// engine: a responder that answers every Binding request with the address it
// came from, and a probe that asks one server for this machine's
// server-reflexive address and shows whatever else reaches its socket.
#pragma once

#include <chrono>
#include <cstdint>

#include "engine/src/path/stun.hpp"
#include "netcheck/src/commands.hpp"

namespace korvitane::netcheck {

inline constexpr std::size_t STUN_RECEIVE_BUFFER = 2048;
inline constexpr std::chrono::milliseconds STUN_RESPONDER_WAIT{500};
// The probe listens at least this long, so punches after the answer show.
inline constexpr std::uint64_t STUN_PROBE_MIN_RUN_SECONDS = 6;

// Wall-clock nanoseconds since 1970 (1 before it), big-endian in bytes 0 to
// 7, then four zero bytes.
stun::TransactionId probe_transaction_id(std::chrono::system_clock::time_point now);

}  // namespace korvitane::netcheck
