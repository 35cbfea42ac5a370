#include "networkd/src/plan.hpp"

#include <fmt/format.h>

#include "engine/src/base/hex.hpp"
#include "engine/src/base/text.hpp"
#include "engine/src/path/fingerprint.hpp"
#include "engine/src/policy.hpp"
#include "engine/src/utf8_path.hpp"

namespace korvitane::plan {

namespace {

bool is_unusable(const asio::ip::address_v4& a) { return a.is_unspecified() || a == asio::ip::address_v4::broadcast(); }

// What an address of one member can never be: loopback stays on this machine,
// multicast is no one member's.
bool is_unusable_member_address(const asio::ip::address_v4& a) {
    return is_unusable(a) || a.is_loopback() || a.is_multicast();
}

// The subnet's network or broadcast address, which no member may take.
bool is_subnet_edge(const asio::ip::address_v4& a, std::uint8_t prefix_len) {
    // A /31 or /32 has no addresses to set aside, so every address in it may be used.
    if (prefix_len > HOST_BITS_PREFIX_LIMIT) return false;
    // For /24 this leaves 0xff, the low eight bits: host part 0 is the network address, 255 the
    // broadcast address, and 1 to 254 are free.
    const std::uint32_t host_bits = ~std::uint32_t{0} >> prefix_len;
    const std::uint32_t host = a.to_uint() & host_bits;
    return host == 0 || host == host_bits;
}

// The first octet's lowest bit marks a group (multicast or broadcast) MAC.
bool is_group_mac(const MacAddress& mac) { return (mac[0] & 0x01) != 0; }

bool same_network(const asio::ip::address_v4& a, const asio::ip::address_v4& b, std::uint8_t prefix_len) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0. The prefix must
    // not exceed 32 either; /24 gives 0xffffff00.
    const std::uint32_t mask = prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_len);
    return (a.to_uint() & mask) == (b.to_uint() & mask);
}

// Holds one remote member against this machine's own identity: its peer id, MAC and virtual
// address must all differ from the local ones. Key and fingerprint are tested for form only, and
// the decoded bytes are thrown away.
std::expected<void, PlanError> check_member(const RoomMember& m, std::uint64_t local_peer_id,
                                            const MacAddress& local_mac, const asio::ip::address_v4& local_address) {
    if (m.peer_id == local_peer_id) return std::unexpected(PlanError::must_not_be("peer_id", fmt::format("{}", local_peer_id)));
    if (m.peer_id == 0) return std::unexpected(PlanError::empty("peer_id"));
    const auto mac = parse_mac(m.virtual_mac);
    if (!mac) return std::unexpected(PlanError::not_mac("virtual_mac", m.virtual_mac));
    // Compares parsed bytes rather than text, so the local MAC is recognised whatever separators
    // or letter case the member's text uses.
    if (*mac == local_mac) return std::unexpected(PlanError::must_not_be("virtual_mac", m.virtual_mac));
    if (m.virtual_ip == local_address) return std::unexpected(PlanError::must_not_be("virtual_ip", m.virtual_ip.to_string()));
    if (!parse_hex_key(m.noise_public_key, NOISE_KEY_LEN)) {
        return std::unexpected(PlanError::not_hex(m.noise_public_key, "noise_public_key", NOISE_KEY_LEN));
    }
    if (!Fingerprint::from_hex(m.certificate_fingerprint)) {
        return std::unexpected(PlanError::not_hex(m.certificate_fingerprint, "certificate_fingerprint", FINGERPRINT_LEN));
    }
    // A member without an address passes; one that is given must carry a real port.
    if (m.address && m.address->port() == 0) return std::unexpected(PlanError::empty("address"));
    return {};
}

// The grant repeats the session id, and it must equal the one in the connect request, so a grant
// issued for another session is refused before its other fields are looked at.
std::expected<void, PlanError> check_relay(const RelayGrant& grant, std::uint64_t session_id) {
    if (grant.session_id != session_id) {
        return std::unexpected(PlanError::must_not_be(
            "relay.session_id", fmt::format("{} (the session is {})", grant.session_id, session_id)));
    }
    if (grant.endpoint.port() == 0) return std::unexpected(PlanError::empty("relay.endpoint"));
    if (!parse_hex_key(grant.certificate, RELAY_CERTIFICATE_LEN)) {
        return std::unexpected(PlanError::not_hex(grant.certificate, "relay.certificate", RELAY_CERTIFICATE_LEN));
    }
    // Also a short token without any digit: it could never be decoded later.
    if (grant.token.size() <= RELAY_TOKEN_MAX_REFUSED) {
        // The length is counted in characters of the raw text: 63 is refused, 64 goes on. The
        // error speaks of RELAY_TOKEN_NAMED_LEN bytes, which is 64 digits.
        return std::unexpected(PlanError::not_hex(grant.token, "relay.token", RELAY_TOKEN_NAMED_LEN));
    }
    return {};
}

}  // namespace

std::string_view room_mode_name(RoomMode mode) { return mode == RoomMode::Auto ? "auto" : "relay_only"; }

std::string PlanReadError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

namespace {

// Leaves byte_count and prefix_len at 0; the factories for the two kinds that use them fill them
// in afterwards.
PlanError make_error(PlanError::Kind kind, std::string field, std::string value = {}) {
    PlanError e;
    e.kind = kind;
    e.field = std::move(field);
    e.value = std::move(value);
    return e;
}

}  // namespace

PlanError PlanError::not_mac(std::string field, std::string value) {
    return make_error(Kind::NotMac, std::move(field), std::move(value));
}
// Takes the value first and the field second, the reverse of the other factories. Both are
// strings, so swapped arguments would still compile and give a garbled message.
PlanError PlanError::not_hex(std::string value, std::string field, std::size_t byte_count) {
    PlanError e = make_error(Kind::NotHex, std::move(field), std::move(value));
    e.byte_count = byte_count;
    return e;
}
PlanError PlanError::empty(std::string field) { return make_error(Kind::Empty, std::move(field)); }
// Sets no field name, since text() prints only the number for this kind.
PlanError PlanError::prefix_length(std::uint8_t prefix_len) {
    PlanError e = make_error(Kind::PrefixLength, {});
    e.prefix_len = prefix_len;
    return e;
}
PlanError PlanError::must_not_be(std::string field, std::string value) {
    return make_error(Kind::MustNotBe, std::move(field), std::move(value));
}
PlanError PlanError::not_usable(std::string field, std::string value) {
    return make_error(Kind::NotUsable, std::move(field), std::move(value));
}
PlanError PlanError::outside_subnet(std::string field, std::string value) {
    return make_error(Kind::OutsideSubnet, std::move(field), std::move(value));
}

std::string PlanError::text() const {
    switch (kind) {
        case Kind::NotMac: return fmt::format("{} is not a MAC address: {}", field, value);
        case Kind::NotHex: return fmt::format("{} is not a hexadecimal value of {} bytes: {}", field, byte_count, value);
        case Kind::Empty: return fmt::format("{} is empty", field);
        case Kind::PrefixLength: return fmt::format("prefix length {} is not between 8 and 32", prefix_len);
        case Kind::MustNotBe: return fmt::format("{} must not be {}", field, value);
        case Kind::NotUsable: return fmt::format("{} is not an address a room can use: {}", field, value);
        case Kind::OutsideSubnet: return fmt::format("{} {} is outside the room subnet", field, value);
    }
    // Reached only if kind holds none of the enumerators; each case above returns.
    return {};
}

std::expected<void, PlanError> prepare_plan(const PrepareRequest& plan) {
    if (!base::has_content(plan.room_id)) return std::unexpected(PlanError::empty("room_id"));
    if (plan.room_id.find('\0') != std::string::npos) {
        return std::unexpected(PlanError::must_not_be("room_id", "a text with a NUL character"));
    }
    if (plan.room_id.size() > ROOM_ID_MAX_LEN) {
        return std::unexpected(PlanError::must_not_be(
            "room_id", fmt::format("longer than {} bytes ({} bytes)", ROOM_ID_MAX_LEN, plan.room_id.size())));
    }
    if (!base::has_content(plan.game_profile_id)) return std::unexpected(PlanError::empty("game_profile_id"));
    if (plan.prefix_len < MIN_PREFIX_LEN || plan.prefix_len > MAX_PREFIX_LEN) {
        return std::unexpected(PlanError::prefix_length(plan.prefix_len));
    }
    if (plan.mtu == 0) return std::unexpected(PlanError::must_not_be("mtu", "0"));
    if (is_unusable(plan.subnet)) return std::unexpected(PlanError::not_usable("subnet", plan.subnet.to_string()));
    if (is_unusable_member_address(plan.overlay_address)) {
        return std::unexpected(PlanError::not_usable("overlay_address", plan.overlay_address.to_string()));
    }
    if (!same_network(plan.overlay_address, plan.subnet, plan.prefix_len)) {
        return std::unexpected(PlanError::outside_subnet(
            "overlay_address", fmt::format("{} (subnet {}/{})", plan.overlay_address.to_string(),
                                           plan.subnet.to_string(), plan.prefix_len)));
    }
    if (is_subnet_edge(plan.overlay_address, plan.prefix_len)) {
        return std::unexpected(PlanError::not_usable(
            "overlay_address", fmt::format("{} (the network or broadcast address of {}/{})",
                                           plan.overlay_address.to_string(), plan.subnet.to_string(),
                                           plan.prefix_len)));
    }
    const auto mac = parse_mac(plan.virtual_mac);
    if (!mac) return std::unexpected(PlanError::not_mac("virtual_mac", plan.virtual_mac));
    if (is_group_mac(*mac)) {
        return std::unexpected(
            PlanError::must_not_be("virtual_mac", fmt::format("{} (a broadcast or multicast address)", plan.virtual_mac)));
    }
    if (plan.helper_dirs.size() > HELPER_DIRS_MAX) {
        return std::unexpected(PlanError::must_not_be(
            "helper_dirs", fmt::format("more than {} folders ({} folders)", HELPER_DIRS_MAX, plan.helper_dirs.size())));
    }
    // A helper folder becomes part of rule names; no Windows folder holds a
    // double quote or a control character.
    for (std::size_t i = 0; i < plan.helper_dirs.size(); ++i) {
        if (!policy::is_comment_text(utf8_from_path(plan.helper_dirs[i]))) {
            return std::unexpected(PlanError::must_not_be(
                "helper_dirs", fmt::format("a folder with a double quote or a control character (folder {})", i + 1)));
        }
    }
    return {};
}

// Members are checked in list order and the first failure is returned. An empty peer list and a
// missing relay are both accepted.
std::expected<void, PlanError> connect_plan(const ConnectRequest& plan, const MacAddress& local_mac,
                                            const asio::ip::address_v4& local_address) {
    if (plan.session_id == 0) return std::unexpected(PlanError::empty("session_id"));
    // Has to precede the loop: check_member compares each member's id with this one, and with a
    // local id of 0 a member lacking an id would be reported as clashing instead of empty.
    if (plan.local_peer_id == 0) return std::unexpected(PlanError::empty("local_peer_id"));
    for (const RoomMember& member : plan.peers) {
        if (auto checked = check_member(member, plan.local_peer_id, local_mac, local_address); !checked) return checked;
    }
    if (!plan.relay) return {};
    return check_relay(*plan.relay, plan.session_id);
}

// Parses the text afresh and does not repeat the group-address test, so it relies on prepare_plan
// having passed the same request.
std::expected<MacAddress, PlanError> virtual_mac(const PrepareRequest& plan) {
    if (auto mac = parse_mac(plan.virtual_mac)) return *mac;
    return std::unexpected(PlanError::not_mac("virtual_mac", plan.virtual_mac));
}

RuleScope rule_scope(const PrepareRequest& plan, std::string_view interface_alias,
                     std::vector<asio::ip::address_v4> local_addresses) {
    // The alias is copied into a string of its own, so the scope does not depend on the caller's
    // view staying alive.
    return {.local_addresses = std::move(local_addresses),
            .interface_alias = std::string(interface_alias),
            .subnet = plan.subnet,
            .prefix_len = plan.prefix_len};
}

std::optional<Bytes> parse_hex_key(std::string_view text, std::size_t n) {
    const std::string digits = hex::keep_digits(text);
    if (digits.size() != 2 * n) return std::nullopt;
    return hex::decode(digits);
}

std::optional<MacAddress> parse_mac(std::string_view text) {
    const auto bytes = parse_hex_key(text, MAC_LEN);
    if (!bytes) return std::nullopt;
    MacAddress mac{};
    // The copy relies on parse_hex_key having returned exactly MAC_LEN bytes.
    std::copy(bytes->begin(), bytes->end(), mac.begin());
    if (mac == MacAddress{}) return std::nullopt;
    return mac;
}

std::string format_mac(const MacAddress& mac) { return policy::format_mac(mac); }

void push_hex_bytes(ByteView bytes, std::string& out) { hex::append(bytes, out); }

std::string to_hex(ByteView bytes) { return hex::encode(bytes); }

}  // namespace korvitane::plan
