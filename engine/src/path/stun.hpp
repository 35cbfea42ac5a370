// STUN Binding messages with the ICE attributes, as plain records. Parsing and
// encoding are pure: the socket side lives with the shared UDP socket and the
// server-reflexive question. Nothing here is authenticated (no
// MESSAGE-INTEGRITY, no FINGERPRINT); a reader of an answer trusts its
// transaction id and its source address alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/ip/udp.hpp>

#include "engine/src/common.hpp"

namespace korvitane::stun {

inline constexpr std::size_t HEADER_LEN = 20;
inline constexpr std::size_t ATTRIBUTE_HEADER_LEN = 4;
inline constexpr std::size_t ATTRIBUTE_ALIGN = 4;
inline constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
inline constexpr std::size_t TRANSACTION_ID_LEN = 12;
// Message types at or above this have one of the two top bits set.
inline constexpr std::uint16_t TYPE_LIMIT = 0x4000;

inline constexpr std::uint16_t TYPE_BINDING_REQUEST = 0x0001;
inline constexpr std::uint16_t TYPE_BINDING_SUCCESS = 0x0101;
inline constexpr std::uint16_t TYPE_BINDING_ERROR = 0x0111;

inline constexpr std::uint16_t ATTR_MAPPED_ADDRESS = 0x0001;
inline constexpr std::uint16_t ATTR_USERNAME = 0x0006;
inline constexpr std::uint16_t ATTR_ERROR_CODE = 0x0009;
inline constexpr std::uint16_t ATTR_XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr std::uint16_t ATTR_PRIORITY = 0x0024;
inline constexpr std::uint16_t ATTR_USE_CANDIDATE = 0x0025;
inline constexpr std::uint16_t ATTR_ICE_CONTROLLED = 0x8029;
inline constexpr std::uint16_t ATTR_ICE_CONTROLLING = 0x802A;

inline constexpr std::uint8_t FAMILY_IPV4 = 1;
inline constexpr std::uint8_t FAMILY_IPV6 = 2;
// Shortest values: address attributes as family and port plus the address,
// ERROR-CODE up to its number, PRIORITY a u32, the tie-breakers a u64.
inline constexpr std::size_t ADDRESS_HEAD_LEN = 4;
inline constexpr std::size_t ADDRESS_V4_LEN = ADDRESS_HEAD_LEN + 4;
inline constexpr std::size_t ADDRESS_V6_LEN = ADDRESS_HEAD_LEN + 16;
inline constexpr std::size_t ERROR_CODE_HEAD_LEN = 4;
inline constexpr std::size_t PRIORITY_LEN = 4;
inline constexpr std::size_t TIE_BREAKER_LEN = 8;

using Endpoint = asio::ip::udp::endpoint;
using TransactionId = std::array<std::uint8_t, TRANSACTION_ID_LEN>;

enum class StunClass { Request, SuccessResponse, ErrorResponse };

struct StunErrorCode {
    std::uint16_t code = 0;
    std::string reason;

    bool operator==(const StunErrorCode&) const = default;
};

struct StunMessage {
    StunClass kind = StunClass::Request;
    TransactionId transaction_id{};
    std::optional<Endpoint> mapped_address;
    std::optional<std::string> username;
    std::optional<std::uint32_t> priority;
    bool use_candidate = false;
    std::optional<std::uint64_t> ice_controlled;
    std::optional<std::uint64_t> ice_controlling;
    std::optional<StunErrorCode> error;

    bool operator==(const StunMessage&) const = default;
};

struct StunError {
    enum class Kind { Truncated, NotStun, UnknownType, BadAttribute };
    Kind kind;
    std::uint16_t type = 0;  // UnknownType: the message type; BadAttribute: the attribute type

    static StunError truncated() { return {Kind::Truncated, 0}; }
    static StunError not_stun() { return {Kind::NotStun, 0}; }
    static StunError unknown_type(std::uint16_t type) { return {Kind::UnknownType, type}; }
    static StunError bad_attribute(std::uint16_t type) { return {Kind::BadAttribute, type}; }

    bool operator==(const StunError&) const = default;
    std::string text() const;
};

std::uint16_t message_type(StunClass kind);

// Reads one message from the front of `datagram`; bytes after it are ignored.
std::expected<StunMessage, StunError> parse_message(ByteView datagram);
Bytes encode_message(const StunMessage& message);
// Type, length, value and zero padding up to the next multiple of 4.
void append_attribute(Bytes& buffer, std::uint16_t type, ByteView value);

}  // namespace korvitane::stun

namespace korvitane::netcheck {

// The STUN responder's answer: a Binding request gets a success response that
// maps the sender's address and echoes the request's ICE attributes; anything
// else gets nothing.
std::optional<Bytes> answer_binding(ByteView datagram, const stun::Endpoint& sender);

}  // namespace korvitane::netcheck
