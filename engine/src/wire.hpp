// The overlay frame as it travels between members' engines: a fixed 42-byte
// big-endian header and a body, the routing block that sealed frames and
// keepalives carry, and the fragment metadata that opens a fragment's
// plaintext. The codec is pure: decoding borrows from the datagram and never
// allocates; encoding allocates only its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/src/common.hpp"

namespace korvitane::wire {

inline constexpr std::uint16_t MAGIC = 0x4B56;  // "KV"
inline constexpr std::uint8_t VERSION = 2;
inline constexpr std::size_t FRAME_BUDGET = 1200;
inline constexpr std::size_t HEADER_LEN = 42;
inline constexpr std::size_t ROUTING_LEN = 36;
inline constexpr std::size_t FRAGMENT_META_LEN = 12;
inline constexpr std::uint16_t FRAGMENT_COUNT_LIMIT = 1024;
inline constexpr std::uint32_t OVERLAY_FRAME_LIMIT = 1518;  // largest reassembled Ethernet frame

// Body sizes of the message types (plaintext figures; a seal adds its tag on top).
inline constexpr std::size_t HANDSHAKE_BODY_MIN = 1;
inline constexpr std::size_t DATA_BODY_MIN = ROUTING_LEN;
inline constexpr std::size_t FRAGMENT_BODY_MIN = ROUTING_LEN + FRAGMENT_META_LEN;
inline constexpr std::size_t KEEPALIVE_BODY_LEN = ROUTING_LEN;
inline constexpr std::size_t PATH_PROBE_BODY_LEN = 52;
inline constexpr std::size_t PATH_REPORT_BODY_LEN = 64;
inline constexpr std::size_t SESSION_REVOKE_BODY_LEN = 38;

enum class MessageType : std::uint8_t {
    Handshake = 1,
    Data = 2,
    DataFragment = 3,
    Keepalive = 4,
    PathProbe = 5,
    PathReport = 6,
    SessionRevoke = 7,
};

// The name error messages use ("handshake", "data_fragment", ...).
std::string_view message_type_name(MessageType type);

struct FrameHeader {
    ByteView body;  // borrowed from the decoded datagram; on encoding, the bytes to append
    std::uint64_t session_id = 0;
    std::uint64_t sender = 0;
    std::uint64_t receiver = 0;
    std::uint64_t nonce = 0;
    std::uint32_t epoch = 0;
    std::uint16_t flags = 0;
    MessageType message_type = MessageType::Data;
};

struct RoutingBlock {
    std::uint64_t session_id = 0;
    std::uint64_t sender = 0;
    std::uint64_t receiver = 0;
    std::uint32_t epoch = 0;
    std::uint64_t nonce = 0;

    bool operator==(const RoutingBlock&) const = default;
};

struct FragmentMeta {
    std::uint32_t frame_id = 0;
    std::uint16_t index = 0;
    std::uint16_t count = 0;
    std::uint32_t total = 0;

    bool operator==(const FragmentMeta&) const = default;
};

struct WireError {
    enum class Kind {
        Short,
        Magic,
        Version,
        MessageType,
        Flags,
        TooLong,
        BodySize,
        ZeroIdentifier,
        SenderIsReceiver,
        FragmentIndex,
        FragmentCountZero,
        FragmentCountLimit,
        FragmentTotal,
    };
    Kind kind;
    std::size_t needed = 0;     // Short
    std::size_t available = 0;  // Short
    std::size_t length = 0;     // TooLong (frame length), BodySize (body length)
    std::size_t budget = 0;     // TooLong
    std::uint16_t value = 0;    // Magic (value read), Flags
    std::uint8_t byte = 0;      // Version, MessageType
    std::string_view type_name = {};  // BodySize
    std::string_view rule = {};       // BodySize
    std::uint16_t index = 0;    // FragmentIndex
    std::uint16_t count = 0;    // FragmentIndex, FragmentCountLimit
    std::uint32_t total = 0;    // FragmentTotal
    std::uint32_t limit = 0;    // FragmentCountLimit, FragmentTotal

    static WireError short_input(std::size_t needed, std::size_t available);
    static WireError magic(std::uint16_t value);
    static WireError version(std::uint8_t byte);
    static WireError message_type(std::uint8_t byte);
    static WireError reserved_flags(std::uint16_t flags);
    static WireError too_long(std::size_t length, std::size_t budget);
    static WireError body_size(std::string_view type_name, std::string_view rule, std::size_t body_length);
    static WireError zero_identifier();
    static WireError sender_is_receiver();
    static WireError fragment_index(std::uint16_t index, std::uint16_t count);
    static WireError fragment_count_zero();
    static WireError fragment_count_limit(std::uint16_t count, std::uint16_t limit);
    static WireError fragment_total(std::uint32_t total, std::uint32_t limit);

    std::string text() const;
};

// A new buffer sized exactly for the frame.
Bytes encode_frame(const FrameHeader& header);
// Replaces what `out` held with the frame. Writes whatever it is given: the
// body rules, the budget and the identifiers are the decoder's business.
void encode_frame_into(const FrameHeader& header, Bytes& out);
// The returned header's body views into `datagram`.
std::expected<FrameHeader, WireError> decode_frame(ByteView datagram);

// Appends the 36 bytes (does not empty `out`).
void encode_routing(const RoutingBlock& routing, Bytes& out);
// Reads the first 36 bytes; anything after them is ignored.
std::expected<RoutingBlock, WireError> decode_routing(ByteView bytes);

// Appends the 12 bytes.
void encode_fragment_meta(const FragmentMeta& meta, Bytes& out);
// Reads the first 12 bytes; anything after them is ignored.
std::expected<FragmentMeta, WireError> decode_fragment_meta(ByteView bytes);

}  // namespace korvitane::wire
