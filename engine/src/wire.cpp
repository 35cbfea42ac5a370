/*
 * Writes frame headers, routing blocks and fragment metadata as big-endian bytes and reads them
 * back, reporting the first broken rule as a WireError value. The encoders append field by field
 * and check nothing. The decoders first make sure enough bytes are there, then read at fixed
 * offsets and judge the values, so the append order on one side and the offsets on the other have
 * to change together. The body size allowed for each message type comes from one table indexed by
 * the type byte. No state is kept between calls.
 */
#include "engine/src/wire.hpp"

#include <fmt/format.h>

namespace korvitane::wire {

namespace {

// The name and text views pass into a WireError without being copied, which works because the
// table is filled from string literals that live as long as the program.
struct BodyRule {
    std::string_view name;
    std::size_t length;
    bool exact;  // otherwise a minimum
    std::string_view text;
};

// Indexed by message type value; entry 0 stands for no type.
constexpr BodyRule BODY_RULES[] = {
    {"", 0, false, ""},
    {"handshake", HANDSHAKE_BODY_MIN, false, "at least 1 byte"},
    {"data", DATA_BODY_MIN, false, "at least 36 bytes of routing"},
    {"data_fragment", FRAGMENT_BODY_MIN, false, "at least 48 bytes of routing and fragment metadata"},
    {"keepalive", KEEPALIVE_BODY_LEN, true, "exactly 36 bytes of routing"},
    {"path_probe", PATH_PROBE_BODY_LEN, true, "exactly 52 bytes"},
    {"path_report", PATH_REPORT_BODY_LEN, true, "exactly 64 bytes"},
    {"session_revoke", SESSION_REVOKE_BODY_LEN, true, "exactly 38 bytes"},
};
// Bounds the lookup in message_type_name and the type check in decode_frame, so it has to equal
// the last index of BODY_RULES: a larger value would read past the table, a smaller one would
// refuse valid types.
constexpr std::uint8_t LAST_TYPE = 7;

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Each byte is widened to unsigned 32 bits before its shift. A plain uint8_t promotes to signed
// int, and a first byte of 0x80 or more moved up by 24 would run into the sign bit.
std::uint32_t read32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t read64(const std::uint8_t* p) { return (std::uint64_t{read32(p)} << 32) | read32(p + 4); }

// The size of T decides how many bytes go out, so the declared type of each field is part of the
// wire format. A uint16_t of 0x4B56 is written with shifts 8 and 0, as 0x4B then 0x56.
template <typename T>
void append_be(Bytes& out, T value) {
    // The counter is signed because the loop ends when it reaches -8; an unsigned one would never
    // fall below zero.
    for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

// The range is checked before the lookup because the enum can hold a byte that is no listed type:
// 0 and 8 both give "unknown".
std::string_view message_type_name(MessageType type) {
    const auto v = static_cast<std::uint8_t>(type);
    return v >= 1 && v <= LAST_TYPE ? BODY_RULES[v].name : std::string_view{"unknown"};
}

// Each factory fills only the fields that text() reads for its kind; the rest keep their defaults.
WireError WireError::short_input(std::size_t needed, std::size_t available) {
    return {.kind = Kind::Short, .needed = needed, .available = available};
}
WireError WireError::magic(std::uint16_t value) { return {.kind = Kind::Magic, .value = value}; }
WireError WireError::version(std::uint8_t byte) { return {.kind = Kind::Version, .byte = byte}; }
WireError WireError::message_type(std::uint8_t byte) { return {.kind = Kind::MessageType, .byte = byte}; }
WireError WireError::reserved_flags(std::uint16_t flags) { return {.kind = Kind::Flags, .value = flags}; }
WireError WireError::too_long(std::size_t length, std::size_t budget) {
    return {.kind = Kind::TooLong, .length = length, .budget = budget};
}
WireError WireError::body_size(std::string_view type_name, std::string_view rule, std::size_t body_length) {
    return {.kind = Kind::BodySize, .length = body_length, .type_name = type_name, .rule = rule};
}
WireError WireError::zero_identifier() { return {.kind = Kind::ZeroIdentifier}; }
WireError WireError::sender_is_receiver() { return {.kind = Kind::SenderIsReceiver}; }
WireError WireError::fragment_index(std::uint16_t index, std::uint16_t count) {
    return {.kind = Kind::FragmentIndex, .index = index, .count = count};
}
WireError WireError::fragment_count_zero() { return {.kind = Kind::FragmentCountZero}; }
WireError WireError::fragment_count_limit(std::uint16_t count, std::uint16_t limit) {
    return {.kind = Kind::FragmentCountLimit, .count = count, .limit = limit};
}
WireError WireError::fragment_total(std::uint32_t total, std::uint32_t limit) {
    return {.kind = Kind::FragmentTotal, .total = total, .limit = limit};
}

// The switch has no default label, so a compiler that warns about unhandled enumerators points out
// a new Kind that has no message yet.
std::string WireError::text() const {
    switch (kind) {
        case Kind::Short: return fmt::format("need {} bytes, only {} are available", needed, available);
        case Kind::Magic: return fmt::format("unexpected magic 0x{:04X}, expected 0x{:04X}", value, MAGIC);
        case Kind::Version: return fmt::format("unsupported wire version {}", byte);
        case Kind::MessageType: return fmt::format("unknown message type {}", byte);
        case Kind::Flags: return fmt::format("reserved flag bits must be zero, got 0x{:04X}", value);
        case Kind::TooLong: return fmt::format("frame of {} bytes exceeds the {} byte budget", length, budget);
        case Kind::BodySize: return fmt::format("{} body must be {}, got {} bytes", type_name, rule, length);
        case Kind::ZeroIdentifier: return "session, sender and receiver identifiers must be non zero";
        case Kind::SenderIsReceiver: return "sender and receiver must differ";
        case Kind::FragmentIndex: return fmt::format("fragment index {} is outside a count of {}", index, count);
        case Kind::FragmentCountZero: return "fragment count must be at least one";
        case Kind::FragmentCountLimit: return fmt::format("fragment count {} exceeds the limit of {}", count, limit);
        case Kind::FragmentTotal:
            return fmt::format("fragment total of {} bytes exceeds the {} byte overlay frame limit", total, limit);
    }
    // Reached only if kind holds a value outside the enumerators.
    return {};
}

Bytes encode_frame(const FrameHeader& header) {
    Bytes out;
    // The single allocation happens here; the same reserve in encode_frame_into then finds the
    // capacity in place.
    out.reserve(HEADER_LEN + header.body.size());
    encode_frame_into(header, out);
    return out;
}

// clear() keeps the capacity, so a buffer reused for many frames stops allocating once it has held
// the largest. The body must not view into `out`, whose bytes are overwritten before the body is
// copied.
void encode_frame_into(const FrameHeader& header, Bytes& out) {
    out.clear();
    out.reserve(HEADER_LEN + header.body.size());
    // The appends give these offsets, which decode_frame reads: magic 0, version 2, type 3, flags
    // 4, session 6, sender 14, receiver 22, epoch 30, nonce 34, body 42.
    append_be(out, MAGIC);
    out.push_back(VERSION);
    out.push_back(static_cast<std::uint8_t>(header.message_type));
    append_be(out, header.flags);
    append_be(out, header.session_id);
    append_be(out, header.sender);
    append_be(out, header.receiver);
    append_be(out, header.epoch);
    append_be(out, header.nonce);
    out.insert(out.end(), header.body.begin(), header.body.end());
}

// The first failed check decides the error, so a datagram with several faults reports the earliest
// in this order: size, magic, version, type, identifiers, flags, body length.
std::expected<FrameHeader, WireError> decode_frame(ByteView datagram) {
    const std::size_t len = datagram.size();
    if (len > FRAME_BUDGET) return std::unexpected(WireError::too_long(len, FRAME_BUDGET));
    // Every fixed read below stays within these 42 bytes; the last one, the nonce, covers offsets
    // 34 to 41.
    if (len < HEADER_LEN) return std::unexpected(WireError::short_input(HEADER_LEN, len));
    const std::uint8_t* p = datagram.data();

    const std::uint16_t magic = read16(p);
    if (magic != MAGIC) return std::unexpected(WireError::magic(magic));
    if (p[2] != VERSION) return std::unexpected(WireError::version(p[2]));
    const std::uint8_t type = p[3];
    // Has to come before the cast and the table lookup, both of which take the byte as it is.
    if (type < 1 || type > LAST_TYPE) return std::unexpected(WireError::message_type(type));

    FrameHeader h;
    h.message_type = static_cast<MessageType>(type);
    h.flags = read16(p + 4);
    h.session_id = read64(p + 6);
    h.sender = read64(p + 14);
    h.receiver = read64(p + 22);
    h.epoch = read32(p + 30);
    h.nonce = read64(p + 34);
    // Identifiers are judged before the flags.
    if (h.session_id == 0 || h.sender == 0 || h.receiver == 0) return std::unexpected(WireError::zero_identifier());
    if (h.sender == h.receiver) return std::unexpected(WireError::sender_is_receiver());
    if (h.flags != 0) return std::unexpected(WireError::reserved_flags(h.flags));

    const std::size_t body_len = len - HEADER_LEN;
    const BodyRule& rule = BODY_RULES[type];
    // A keepalive must have exactly 36 body bytes, so only a datagram of 78 bytes passes; a data
    // frame passes with 78 or more, up to the budget.
    const bool fits = rule.exact ? body_len == rule.length : body_len >= rule.length;
    if (!fits) return std::unexpected(WireError::body_size(rule.name, rule.text, body_len));
    h.body = datagram.subspan(HEADER_LEN);
    return h;
}

void encode_routing(const RoutingBlock& routing, Bytes& out) {
    append_be(out, routing.session_id);
    append_be(out, routing.sender);
    append_be(out, routing.receiver);
    append_be(out, routing.epoch);
    append_be(out, routing.nonce);
}

std::expected<RoutingBlock, WireError> decode_routing(ByteView bytes) {
    if (bytes.size() < ROUTING_LEN) return std::unexpected(WireError::short_input(ROUTING_LEN, bytes.size()));
    const std::uint8_t* p = bytes.data();
    // The braces fill the members in declaration order, so reordering the fields of RoutingBlock
    // would change what each one receives. Only the length is checked here; the identifiers are
    // not judged as they are in decode_frame.
    return RoutingBlock{read64(p), read64(p + 8), read64(p + 16), read32(p + 24), read64(p + 28)};
}

void encode_fragment_meta(const FragmentMeta& meta, Bytes& out) {
    append_be(out, meta.frame_id);
    append_be(out, meta.index);
    append_be(out, meta.count);
    append_be(out, meta.total);
}

std::expected<FragmentMeta, WireError> decode_fragment_meta(ByteView bytes) {
    if (bytes.size() < FRAGMENT_META_LEN)
        return std::unexpected(WireError::short_input(FRAGMENT_META_LEN, bytes.size()));
    const std::uint8_t* p = bytes.data();
    const FragmentMeta meta{read32(p), read16(p + 4), read16(p + 6), read32(p + 8)};
    // A count of zero is tested first to get its own error; the index check below would otherwise
    // report it, as no index is less than zero.
    if (meta.count == 0) return std::unexpected(WireError::fragment_count_zero());
    if (meta.count > FRAGMENT_COUNT_LIMIT)
        return std::unexpected(WireError::fragment_count_limit(meta.count, FRAGMENT_COUNT_LIMIT));
    // With the count limited to 1024, the highest index that passes is 1023.
    if (meta.index >= meta.count) return std::unexpected(WireError::fragment_index(meta.index, meta.count));
    if (meta.total > OVERLAY_FRAME_LIMIT)
        return std::unexpected(WireError::fragment_total(meta.total, OVERLAY_FRAME_LIMIT));
    return meta;
}

}  // namespace korvitane::wire
