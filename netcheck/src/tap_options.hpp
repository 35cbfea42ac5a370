// The `tap` command's options as the run reads them, and the small readers
// and texts behind them: MACs, the dotted mask of a prefix, the adapter match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/device.hpp"
#include "engine/src/l2/adapters.hpp"
#include "engine/src/net/quic.hpp"
#include "netcheck/src/commands.hpp"
#include "netcheck/src/frame_summary.hpp"
#include "netcheck/src/tap_text.hpp"

namespace korvitane::netcheck {

inline constexpr std::string_view TAP_ADAPTER_AUTO = "auto";
inline constexpr std::string_view TAP_DEVICE_MEMORY = "memory";
inline constexpr std::string_view TAP_DEFAULT_BIND = "0.0.0.0:0";
inline constexpr MacAddress SEGMENT_DEFAULT_MAC{0x02, 'K', 'V', 0x00, 0x0b, 0x02};
inline constexpr MacAddress TAP_DEFAULT_PEER_MAC{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr std::uint8_t TAP_DEFAULT_PREFIX = 16;
inline constexpr std::uint64_t TAP_DEFAULT_LOCAL_ID = 4097;
inline constexpr std::uint64_t TAP_DEFAULT_PEER_ID = 4098;
inline constexpr std::uint64_t TAP_DEFAULT_SECONDS = 600;
inline constexpr std::uint64_t TAP_DEFAULT_SESSION = (std::uint64_t{'K'} << 56) | (std::uint64_t{'V'} << 48) | 1;
inline constexpr std::uint32_t TAP_DEFAULT_EPOCH = 1;
// The defaults of the overlay addresses by their consumer.
inline constexpr Ipv4 ENGINE_LOCAL_IP{10, 66, 0, 2};
inline constexpr Ipv4 ENGINE_PEER_IP{10, 66, 0, 3};
inline constexpr Ipv4 SIM_LOCAL_IP{10, 66, 40, 2};
inline constexpr Ipv4 SIM_PEER_IP{10, 66, 40, 3};

struct TapOptions {
    std::string adapter{TAP_ADAPTER_AUTO};
    bool memory = false;
    std::optional<MacAddress> mac;
    std::optional<Ipv4> local_ip;
    std::optional<Ipv4> peer_ip;
    std::uint8_t prefix = TAP_DEFAULT_PREFIX;
    std::optional<net::UdpAddress> peer;
    MacAddress peer_mac = TAP_DEFAULT_PEER_MAC;
    std::uint64_t local_id = TAP_DEFAULT_LOCAL_ID;
    std::uint64_t peer_id = TAP_DEFAULT_PEER_ID;
    std::optional<std::string> game;
    std::optional<std::string> game_dir;
    bool dry_run = false;
    std::uint64_t seconds = TAP_DEFAULT_SECONDS;
    std::optional<std::string> fingerprint;
    std::optional<std::string> noise_key;
    std::optional<net::UdpAddress> register_at;
    std::optional<std::string> bind;  // read as an address where the transport needs it
    std::optional<net::UdpAddress> relay;
    std::optional<std::string> relay_cert;
    std::optional<std::string> relay_token;
    std::uint64_t relay_session = TAP_DEFAULT_SESSION;
    std::optional<std::string> force;
    std::optional<net::UdpAddress> ice_stun;
    std::uint32_t epoch = TAP_DEFAULT_EPOCH;
    std::optional<std::string> log;
    bool frames = false;
    bool sim_game = false;

    // The IPv4 address of --peer, when it is one.
    std::optional<Ipv4> peer_transport_ipv4() const;
    Ipv4 engine_local_ip() const { return local_ip.value_or(ENGINE_LOCAL_IP); }
    Ipv4 engine_peer_ip() const { return peer_ip ? *peer_ip : peer_transport_ipv4().value_or(ENGINE_PEER_IP); }
    Ipv4 sim_local_ip() const { return local_ip.value_or(SIM_LOCAL_IP); }
    Ipv4 sim_peer_ip() const { return peer_ip ? *peer_ip : peer_transport_ipv4().value_or(SIM_PEER_IP); }
};

// Every option by the command line's one rule; an unreadable value is absent.
TapOptions read_tap_options(Args args);

bool has_flag(Args args, std::string_view flag);

// Exactly 12 hexadecimal digits once everything else is dropped.
std::optional<MacAddress> parse_mac(std::string_view text);
std::optional<Ipv4> parse_ipv4(std::string_view text);
// 0 gives 0.0.0.0; 32 and above give 255.255.255.255.
std::string mask_text(std::uint8_t prefix);
// "auto" takes the first; any other text must equal an instance id or a
// description, ASCII case ignored.
std::optional<TapAdapter> choose_adapter(const std::vector<TapAdapter>& adapters, std::string_view wanted);

}  // namespace korvitane::netcheck
