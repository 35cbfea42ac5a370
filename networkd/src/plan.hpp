// The room plans the window hands the service: the records of the `prepare`
// and `connect` bodies, their JSON readers, the checks of their content, and
// the small hexadecimal and MAC helpers that reports and the check tool share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "engine/src/common.hpp"
#include "engine/src/device.hpp"

namespace korvitane::plan {

// ---- limits ---------------------------------------------------------------

inline constexpr std::uint8_t MIN_PREFIX_LEN = 8;
inline constexpr std::uint8_t MAX_PREFIX_LEN = 32;
inline constexpr std::size_t NOISE_KEY_LEN = 32;
inline constexpr std::size_t RELAY_CERTIFICATE_LEN = 32;
// The byte count a refused relay token is said to lack; an issued token is far
// longer (208 digits), so anything up to this length cannot be one.
inline constexpr std::size_t RELAY_TOKEN_NAMED_LEN = 32;
inline constexpr std::size_t RELAY_TOKEN_MAX_REFUSED = 63;
inline constexpr std::size_t MAC_LEN = 6;
// A room id names the session certificate and every report; longer ones are
// refused rather than carried.
inline constexpr std::size_t ROOM_ID_MAX_LEN = 256;
// Each helper folder adds eight rules; more than this many would make the
// reports too large to answer.
inline constexpr std::size_t HELPER_DIRS_MAX = 32;
// Below /31 a subnet's first and last addresses are its network and broadcast.
inline constexpr std::uint8_t HOST_BITS_PREFIX_LIMIT = 30;

// ---- records --------------------------------------------------------------

using SocketAddress = asio::ip::udp::endpoint;

enum class RoomMode { Auto, RelayOnly };

std::string_view room_mode_name(RoomMode mode);  // "auto", "relay_only"

// Which adapter the window wants; all empty means "any TAP adapter".
struct AdapterChoice {
    std::optional<std::string> guid;
    std::optional<std::string> alias;
    bool provisioned_by_us = false;

    bool operator==(const AdapterChoice&) const = default;
};

struct PrepareRequest;
struct ConnectRequest;

// A body that did not read as its record: the message and where reading stopped
// (line from 1, column in bytes from 0).
struct PlanReadError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;

    // "<message> at line <n> column <n>"
    std::string text() const;
    bool operator==(const PlanReadError&) const = default;
};

struct PrepareRequest {
    std::string room_id;
    asio::ip::address_v4 overlay_address;
    std::string virtual_mac;
    asio::ip::address_v4 subnet;
    std::uint8_t prefix_len = 0;
    std::uint16_t mtu = 0;
    RoomMode mode = RoomMode::Auto;
    std::string game_profile_id;
    std::filesystem::path game_install_dir;
    std::vector<std::filesystem::path> helper_dirs;
    AdapterChoice adapter;

    // The body of a `prepare` request (may be empty, which is refused).
    static std::expected<PrepareRequest, PlanReadError> from_json(ByteView body);
    static std::expected<PrepareRequest, PlanReadError> from_json(std::string_view body);

    bool operator==(const PrepareRequest&) const = default;
};

struct RoomMember {
    std::string user_id;
    std::string device_id;
    std::uint64_t peer_id = 0;
    asio::ip::address_v4 virtual_ip;
    std::string virtual_mac;
    std::string noise_public_key;
    std::string certificate_fingerprint;
    std::optional<SocketAddress> address;

    bool operator==(const RoomMember&) const = default;
};

struct RelayGrant {
    SocketAddress endpoint;
    std::string certificate;
    std::string token;
    std::uint64_t session_id = 0;

    bool operator==(const RelayGrant&) const = default;
};

struct ConnectRequest {
    std::uint64_t session_id = 0;
    std::uint32_t epoch = 0;
    std::uint64_t local_peer_id = 0;
    std::optional<SocketAddress> bind;
    std::vector<SocketAddress> stun_servers;
    std::vector<RoomMember> peers;
    std::optional<RelayGrant> relay;

    // The body of a `connect` request.
    static std::expected<ConnectRequest, PlanReadError> from_json(ByteView body);
    static std::expected<ConnectRequest, PlanReadError> from_json(std::string_view body);

    bool operator==(const ConnectRequest&) const = default;
};

// ---- content checks -------------------------------------------------------

// The first bad field of a plan, named by its JSON key.
struct PlanError {
    enum class Kind { NotMac, NotHex, Empty, PrefixLength, MustNotBe, NotUsable, OutsideSubnet };

    Kind kind = Kind::Empty;
    std::string field;
    std::string value;
    std::size_t byte_count = 0;   // NotHex
    std::uint8_t prefix_len = 0;  // PrefixLength

    static PlanError not_mac(std::string field, std::string value);
    static PlanError not_hex(std::string value, std::string field, std::size_t byte_count);
    static PlanError empty(std::string field);
    static PlanError prefix_length(std::uint8_t prefix_len);
    static PlanError must_not_be(std::string field, std::string value);
    static PlanError not_usable(std::string field, std::string value);
    static PlanError outside_subnet(std::string field, std::string value);

    std::string text() const;
    bool operator==(const PlanError&) const = default;
};

// What the game's firewall rules are scoped to.
struct RuleScope {
    std::vector<asio::ip::address_v4> local_addresses;
    std::string interface_alias;
    asio::ip::address_v4 subnet;
    std::uint8_t prefix_len = 0;

    bool operator==(const RuleScope&) const = default;
};

std::expected<void, PlanError> prepare_plan(const PrepareRequest& plan);
// `local_mac` and `local_address` are the prepared room's own.
std::expected<void, PlanError> connect_plan(const ConnectRequest& plan, const MacAddress& local_mac,
                                            const asio::ip::address_v4& local_address);
std::expected<MacAddress, PlanError> virtual_mac(const PrepareRequest& plan);
RuleScope rule_scope(const PrepareRequest& plan, std::string_view interface_alias,
                     std::vector<asio::ip::address_v4> local_addresses);

// ---- hexadecimal and MAC texts --------------------------------------------

// Exactly 2 * n hexadecimal digits once everything else is dropped.
std::optional<Bytes> parse_hex_key(std::string_view text, std::size_t n);
// Twelve hexadecimal digits, any separators; the all-zero MAC is none.
std::optional<MacAddress> parse_mac(std::string_view text);
// "02:0a:00:ff:10:01"
std::string format_mac(const MacAddress& mac);
// Lower-case, two digits per byte.
std::string to_hex(ByteView bytes);
void push_hex_bytes(ByteView bytes, std::string& out);

}  // namespace korvitane::plan
