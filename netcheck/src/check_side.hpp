// One side of a transport check: the real engine over the real QUIC path,
// with an in-memory device through which this side sends probes to the peer
// and echoes the peer's probes back. `listen` and `probe` run one side each;
// the self-test runs both in one process.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <vector>
#include <string>
#include <string_view>

#include "engine/src/common.hpp"
#include "engine/src/device.hpp"
#include "engine/src/net/quic.hpp"
#include "engine/src/path/fingerprint.hpp"
#include "netcheck/src/blocking_udp.hpp"
#include "netcheck/src/commands.hpp"
#include "netcheck/src/identity.hpp"
#include "netcheck/src/probe.hpp"
#include "netcheck/src/report.hpp"

namespace korvitane::netcheck {

// Fixed values of a check run. Both sides agree on them without a word.
inline constexpr std::uint64_t PROBER_MEMBER = 4097;
inline constexpr std::uint64_t LISTENER_MEMBER = 4098;
inline constexpr std::uint64_t CHECK_SESSION_ID = (std::uint64_t{'K'} << 56) | (std::uint64_t{'V'} << 48) | 1;
inline constexpr std::uint32_t CHECK_EPOCH = 1;
inline constexpr MacAddress PROBER_MAC{0x02, 'K', 'V', 'N', 'C', 0x01};
inline constexpr MacAddress LISTENER_MAC{0x02, 'K', 'V', 'N', 'C', 0x02};
inline constexpr std::array<std::uint8_t, 4> PROBER_IP{10, 66, 0, 2};
inline constexpr std::array<std::uint8_t, 4> LISTENER_IP{10, 66, 0, 3};
inline constexpr Duration CHECK_PENDING_MAX_AGE = std::chrono::milliseconds(30);
inline constexpr std::uint64_t CHECK_PENDING_BUDGET = 262'144;
inline constexpr Duration CHECK_IDLE_TIMEOUT = std::chrono::seconds(15);
inline constexpr Duration CHECK_KEEP_ALIVE = std::chrono::seconds(3);
inline constexpr Duration PROBE_INTERVAL = std::chrono::milliseconds(200);
// The least time allowed for an echo on its way: an unanswered probe sent
// this shortly before the run or the peer's connection ended was in flight,
// not lost. Slower paths get twice their 95th percentile round trip.
inline constexpr Duration PROBE_GRACE = std::chrono::seconds(1);
// No new probe in the run's last stretch, the echo allowance long, but never
// more than this part of the whole run: a short run still probes.
inline constexpr std::int64_t QUIET_TAIL_PART = 4;
inline constexpr Duration INTERVAL_LINE_EVERY = std::chrono::seconds(2);
inline constexpr Duration ROUND_PAUSE = std::chrono::milliseconds(5);
// Echoes longer than this that come back unchanged count as intact fragments.
inline constexpr std::size_t INTACT_LARGE_ABOVE = 1000;
// What a listener sends a pairing forwarder, once, from its QUIC socket.
inline constexpr std::string_view REGISTRATION_DATAGRAM = "korvitane-register";

// A socket bound at `bind` that has said hello to the pairing forwarder, for
// a QUIC endpoint to take over; the failure's text otherwise.
std::expected<BlockingUdp, std::string> register_with_forwarder(const net::UdpAddress& bind,
                                                                const net::UdpAddress& forwarder);

struct CheckSide {
    bool prober = false;
    net::UdpAddress bind;
    std::optional<net::UdpAddress> peer;  // the prober's dial target
    Fingerprint peer_fingerprint;
    Bytes peer_noise_key;
    std::uint64_t seconds = 0;
    std::optional<net::UdpAddress> forwarder;  // a listener registers with it first
};

// One side's probes: sent, the peer's answered, each echo booked as intact,
// damaged or a large one; probes sent as a connection ended are in flight.
struct ProbeBook {
    CheckReport report;
    std::shared_ptr<ProbeState> probes;
    MacAddress own_mac{};
    std::set<std::uint64_t> in_flight;
    Duration echo_allowance = PROBE_GRACE;  // follows the round trips measured
    std::vector<double> interval_rtts;      // milliseconds, since the last interval line

    void send_probe(Instant now);
    // A probe of the peer's is echoed back; an echo of ours is booked.
    void handle(ProbeEvent& event);
    void mark_in_flight(Instant at);
    // Takes the probes in flight out of the counts, into report.in_flight.
    void uncount_in_flight();
    std::vector<ProbeEvent> take_events();
    // The interval's round trips and the loss so far, among probes older
    // than the echo allowance; the interval's samples are cleared.
    std::string interval_text(Instant now);
};

// Twice the 95th percentile of the samples (milliseconds), at least PROBE_GRACE.
Duration echo_allowance_for(const std::vector<double>& rtt_ms);
// How long before the deadline probing stops.
Duration quiet_tail(Duration run, Duration allowance);

// Runs one side to its deadline, printing its progress, and answers its
// result; an error text when the setup or a round fails.
std::expected<CheckReport, std::string> run_check_side(const CheckSide& side, const Identity& identity,
                                                       Console& console);

// `listen` and `probe`: one side from the command line, its block, its status.
int cmd_check(Args args, Console& console, bool prober);

}  // namespace korvitane::netcheck
