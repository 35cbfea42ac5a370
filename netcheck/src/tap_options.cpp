#include "netcheck/src/tap_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include <asio/ip/address_v4.hpp>

#include "engine/src/base/hex.hpp"
#include "engine/src/base/text.hpp"
#include "engine/src/ipv4_text.hpp"
#include "netcheck/src/blocking_udp.hpp"
#include "netcheck/src/cli.hpp"

namespace korvitane::netcheck {

namespace {

// A missing option and one the reader rejects both give nullopt, so callers cannot tell them
// apart.
template <typename T, typename Read>
auto read_option(Args args, std::string_view option, Read read) -> std::optional<T> {
    const auto value = option_value(args, option);
    if (!value) return std::nullopt;
    return read(*value);
}

}  // namespace

// Compares whole words, so --dry-run=1 does not set --dry-run.
bool has_flag(Args args, std::string_view flag) {
    return std::any_of(args.begin(), args.end(), [flag](const std::string& word) { return word == flag; });
}

std::optional<MacAddress> parse_mac(std::string_view text) {
    const std::string digits = hex::keep_digits(text);
    if (digits.size() != 12) return std::nullopt;
    const auto bytes = hex::decode(digits);
    if (!bytes) return std::nullopt;
    MacAddress mac{};
    std::copy(bytes->begin(), bytes->end(), mac.begin());
    return mac;
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
    const auto address = parse_ipv4_text(text);
    if (!address) return std::nullopt;
    return address->to_bytes();
}

std::string mask_text(std::uint8_t prefix) {
    const unsigned bits = std::min<unsigned>(prefix, 32);
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0. A prefix of 20
    // shifts by 12 and gives 255.255.240.0.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff, mask & 0xff);
}

std::optional<TapAdapter> choose_adapter(const std::vector<TapAdapter>& adapters, std::string_view wanted) {
    if (wanted == TAP_ADAPTER_AUTO) {
        if (adapters.empty()) return std::nullopt;
        return adapters.front();
    }
    for (const auto& adapter : adapters) {
        if (base::equal_ignoring_ascii_case(adapter.guid, wanted) ||
            base::equal_ignoring_ascii_case(adapter.description, wanted))
            return adapter;
    }
    return std::nullopt;
}

// An IPv6 peer gives nullopt just like a missing one, so callers need a fallback for both.
std::optional<Ipv4> TapOptions::peer_transport_ipv4() const {
    if (!peer || !peer->address().is_v4()) return std::nullopt;
    return peer->address().to_v4().to_bytes();
}

TapOptions read_tap_options(Args args) {
    TapOptions o;
    o.adapter = option_value(args, "--adapter").value_or(std::string(TAP_ADAPTER_AUTO));
    // Without --device, or with any other text, the run uses a real adapter.
    o.memory = option_value(args, "--device") == TAP_DEVICE_MEMORY;
    o.mac = read_option<MacAddress>(args, "--mac", parse_mac);
    o.local_ip = read_option<Ipv4>(args, "--local-ip", parse_ipv4);
    o.peer_ip = read_option<Ipv4>(args, "--peer-ip", parse_ipv4);
    const auto prefix = read_option<std::uint64_t>(args, "--prefix", parse_u64);
    // Checked at full width before narrowing, so 300 keeps the default of 16 and does not wrap to
    // 44. Values from 33 to 255 pass, and mask_text treats them as 32.
    if (prefix && *prefix <= std::numeric_limits<std::uint8_t>::max()) o.prefix = static_cast<std::uint8_t>(*prefix);
    o.peer = read_option<net::UdpAddress>(args, "--peer", parse_socket_address);
    o.peer_mac = read_option<MacAddress>(args, "--peer-mac", parse_mac).value_or(TAP_DEFAULT_PEER_MAC);
    o.local_id = option_u64(args, "--local-id", TAP_DEFAULT_LOCAL_ID);
    o.peer_id = option_u64(args, "--peer-id", TAP_DEFAULT_PEER_ID);
    o.game = option_value(args, "--game");
    o.game_dir = option_value(args, "--game-dir");
    o.dry_run = has_flag(args, "--dry-run");
    o.seconds = option_u64(args, "--seconds", TAP_DEFAULT_SECONDS);
    o.fingerprint = option_value(args, "--fingerprint");
    o.noise_key = option_value(args, "--noise-key");
    o.register_at = read_option<net::UdpAddress>(args, "--register", parse_socket_address);
    o.bind = option_value(args, "--bind");
    o.relay = read_option<net::UdpAddress>(args, "--relay", parse_socket_address);
    o.relay_cert = option_value(args, "--relay-cert");
    o.relay_token = option_value(args, "--relay-token");
    o.relay_session = option_u64(args, "--relay-session", TAP_DEFAULT_SESSION);
    o.force = option_value(args, "--force");
    o.ice_stun = read_option<net::UdpAddress>(args, "--ice-stun", parse_socket_address);
    o.epoch = option_u32(args, "--epoch", TAP_DEFAULT_EPOCH);
    o.log = option_value(args, "--log");
    o.frames = has_flag(args, "--frames");
    o.sim_game = has_flag(args, "--sim-game");
    return o;
}

}  // namespace korvitane::netcheck
