/*
 * Reads and writes STUN binding messages, and answers a binding request with the address it came
 * from. Parsing checks the fixed header, walks the attributes into a StunMessage and judges the
 * message type last; encoding builds the attributes first, so the header can state their length.
 * Both directions share the big-endian helpers and the XOR mask, which depends on the transaction
 * id, so that id must be in place before an address is read or written. No state is kept between
 * calls, and parse failures come back as StunError values.
 */
#include "engine/src/path/stun.hpp"

#include <fmt/format.h>

#include "engine/src/base/utf8.hpp"

namespace korvitane::stun {
namespace {

// The read helpers do no bounds check of their own: the caller must have made sure that the bytes
// from `at` onward exist.
std::uint16_t read_u16(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t read_u32(ByteView b, std::size_t at) {
    // Each byte is widened before the shift, because a plain byte promotes to int and a top byte
    // of 0x80 or more shifted by 24 would not fit one.
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

std::uint64_t read_u64(ByteView b, std::size_t at) {
    return (std::uint64_t{read_u32(b, at)} << 32) | read_u32(b, at + 4);
}

void put_u16(Bytes& out, std::uint16_t v) {
    // High byte first, as the network order needs: 0x1234 goes out as 0x12, 0x34. The wider
    // writers build on this one and inherit its order.
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(Bytes& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
    put_u16(out, static_cast<std::uint16_t>(v));
}

void put_u64(Bytes& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}

// The IPv6 mask of XOR-MAPPED-ADDRESS: the cookie, then the transaction id.
std::array<std::uint8_t, 16> xor_mask(const TransactionId& id) {
    std::array<std::uint8_t, 16> mask{};
    // Spreads the cookie in network order: the shift is 24 for i = 0 and 0 for i = 3. IPv4
    // addresses use just these four bytes, IPv6 addresses all sixteen.
    for (std::size_t i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(MAGIC_COOKIE >> (24 - 8 * i));
    for (std::size_t i = 0; i < TRANSACTION_ID_LEN; ++i) mask[4 + i] = id[i];
    return mask;
}

// What a peer sends never breaks a text.
std::string lossy_utf8(ByteView bytes) {
    return utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Decodes both address attributes, whose layout is one unused byte, the family, the port and then
// the address. A value too short for its family, or an unknown family, is a bad attribute.
std::expected<Endpoint, StunError> read_address(ByteView value, std::uint16_t type, const TransactionId& id) {
    const bool masked = type == ATTR_XOR_MAPPED_ADDRESS;
    // The head must be present before the family and port are read below; the full length for a
    // masked value is checked once its family is known.
    const std::size_t shortest = masked ? ADDRESS_HEAD_LEN : ADDRESS_V4_LEN;
    if (value.size() < shortest) return std::unexpected(StunError::bad_attribute(type));
    // A mask of zeros leaves every byte unchanged under XOR, so the plain attribute can go through
    // the same code as the masked one.
    const std::array<std::uint8_t, 16> mask = masked ? xor_mask(id) : std::array<std::uint8_t, 16>{};
    // The port is masked with the first two bytes of the cookie only, for IPv6 as well.
    const auto port = static_cast<std::uint16_t>(read_u16(value, 2) ^ (read_u16(mask, 0)));
    switch (value[1]) {
        case FAMILY_IPV4: {
            if (value.size() < ADDRESS_V4_LEN) return std::unexpected(StunError::bad_attribute(type));
            asio::ip::address_v4::bytes_type a{};
            for (std::size_t i = 0; i < a.size(); ++i) a[i] = value[ADDRESS_HEAD_LEN + i] ^ mask[i];
            return Endpoint(asio::ip::address_v4(a), port);
        }
        case FAMILY_IPV6: {
            if (value.size() < ADDRESS_V6_LEN) return std::unexpected(StunError::bad_attribute(type));
            asio::ip::address_v6::bytes_type a{};
            for (std::size_t i = 0; i < a.size(); ++i) a[i] = value[ADDRESS_HEAD_LEN + i] ^ mask[i];
            return Endpoint(asio::ip::address_v6(a, 0), port);
        }
        default: return std::unexpected(StunError::bad_attribute(type));
    }
}

// The inverse of read_address for the masked form: XOR with the same mask twice restores the
// input, so the receiver needs the same transaction id to recover an IPv6 address.
Bytes xor_address_value(const Endpoint& at, const TransactionId& id) {
    const std::array<std::uint8_t, 16> mask = xor_mask(id);
    Bytes value;
    value.push_back(0);
    const asio::ip::address addr = at.address();
    value.push_back(addr.is_v4() ? FAMILY_IPV4 : FAMILY_IPV6);
    put_u16(value, static_cast<std::uint16_t>(at.port() ^ read_u16(mask, 0)));
    if (addr.is_v4()) {
        const auto a = addr.to_v4().to_bytes();
        for (std::size_t i = 0; i < a.size(); ++i) value.push_back(a[i] ^ mask[i]);
    } else {
        const auto a = addr.to_v6().to_bytes();
        for (std::size_t i = 0; i < a.size(); ++i) value.push_back(a[i] ^ mask[i]);
    }
    return value;
}

std::optional<StunClass> class_of(std::uint16_t type) {
    switch (type) {
        case TYPE_BINDING_REQUEST: return StunClass::Request;
        case TYPE_BINDING_SUCCESS: return StunClass::SuccessResponse;
        case TYPE_BINDING_ERROR: return StunClass::ErrorResponse;
        default: return std::nullopt;
    }
}

}  // namespace

std::string StunError::text() const {
    switch (kind) {
        case Kind::Truncated: return "stun message is truncated";
        case Kind::NotStun: return "not a stun message";
        case Kind::UnknownType: return fmt::format("stun message type 0x{:04x} is not a binding message", type);
        case Kind::BadAttribute: return fmt::format("stun attribute 0x{:04x} is malformed", type);
    }
    // Reached only if `kind` holds a value outside its enumerators; the switch has no default.
    return {};
}

std::uint16_t message_type(StunClass kind) {
    switch (kind) {
        case StunClass::Request: return TYPE_BINDING_REQUEST;
        case StunClass::SuccessResponse: return TYPE_BINDING_SUCCESS;
        case StunClass::ErrorResponse: return TYPE_BINDING_ERROR;
    }
    return TYPE_BINDING_REQUEST;
}

std::expected<StunMessage, StunError> parse_message(ByteView datagram) {
    if (datagram.size() < HEADER_LEN) return std::unexpected(StunError::truncated());
    const std::uint16_t type = read_u16(datagram, 0);
    if (type >= TYPE_LIMIT || read_u32(datagram, 4) != MAGIC_COOKIE) return std::unexpected(StunError::not_stun());
    // The declared length, not the datagram size, bounds the walk, so bytes after `end` are
    // ignored while a datagram shorter than it is truncated.
    const std::size_t end = HEADER_LEN + read_u16(datagram, 2);
    if (datagram.size() < end) return std::unexpected(StunError::truncated());

    StunMessage message;
    // Copied before the walk, since unmasking an IPv6 address needs it.
    std::copy_n(datagram.begin() + 8, TRANSACTION_ID_LEN, message.transaction_id.begin());
    // XOR-MAPPED-ADDRESS is the one a NAT that rewrites addresses inside
    // payloads cannot spoil, so it wins over MAPPED-ADDRESS wherever it stands.
    bool mapped_from_xor = false;

    std::size_t at = HEADER_LEN;
    // `at` never exceeds `end` here, so the unsigned subtraction cannot wrap. A tail too short for
    // an attribute header is ignored without an error.
    while (end - at >= ATTRIBUTE_HEADER_LEN) {
        const std::uint16_t attr = read_u16(datagram, at);
        const std::size_t len = read_u16(datagram, at + 2);
        if (at + ATTRIBUTE_HEADER_LEN + len > end) return std::unexpected(StunError::bad_attribute(attr));
        const ByteView value = datagram.subspan(at + ATTRIBUTE_HEADER_LEN, len);
        switch (attr) {
            case ATTR_MAPPED_ADDRESS:
            case ATTR_XOR_MAPPED_ADDRESS: {
                auto address = read_address(value, attr, message.transaction_id);
                if (!address) return std::unexpected(address.error());
                const bool from_xor = attr == ATTR_XOR_MAPPED_ADDRESS;
                // A later XOR address replaces an earlier one, while a plain address is taken only
                // as long as no XOR address has been seen.
                if (from_xor || !mapped_from_xor) {
                    message.mapped_address = *address;
                    mapped_from_xor = from_xor;
                }
                break;
            }
            case ATTR_USERNAME: message.username = lossy_utf8(value); break;
            case ATTR_ERROR_CODE: {
                if (len < ERROR_CODE_HEAD_LEN) return std::unexpected(StunError::bad_attribute(attr));
                // The code travels as hundreds and remainder: bytes 4 and 87 give 4 * 100 + 87 =
                // 487. Whatever follows the head is the reason text.
                message.error = StunErrorCode{static_cast<std::uint16_t>(value[2] * 100 + value[3]),
                                              lossy_utf8(value.subspan(ERROR_CODE_HEAD_LEN))};
                break;
            }
            case ATTR_PRIORITY:
                if (len < PRIORITY_LEN) return std::unexpected(StunError::bad_attribute(attr));
                message.priority = read_u32(value, 0);
                break;
            case ATTR_USE_CANDIDATE: message.use_candidate = true; break;
            case ATTR_ICE_CONTROLLED:
            case ATTR_ICE_CONTROLLING: {
                if (len < TIE_BREAKER_LEN) return std::unexpected(StunError::bad_attribute(attr));
                auto& field = attr == ATTR_ICE_CONTROLLED ? message.ice_controlled : message.ice_controlling;
                field = read_u64(value, 0);
                break;
            }
            default: break;  // unknown attributes are skipped, comprehension-required or not
        }
        at += ATTRIBUTE_HEADER_LEN + len;
        // Skips the padding, which the length field leaves out. With an alignment of 4, a length
        // of 5 skips 3 bytes; the outer modulo turns the 4 that a length of 8 would give into 0.
        at += (ATTRIBUTE_ALIGN - len % ATTRIBUTE_ALIGN) % ATTRIBUTE_ALIGN;
        if (at > end) break;  // padding past the declared end ends the walk
    }

    // The type is judged after the walk, so a bad attribute is reported first.
    const std::optional<StunClass> kind = class_of(type);
    if (!kind) return std::unexpected(StunError::unknown_type(type));
    message.kind = *kind;
    return message;
}

// The length written is that of the value without padding. Padding is worked out from the whole
// buffer's size, so the buffer must be aligned when the call starts, as an empty one is; each call
// leaves it aligned for the next.
void append_attribute(Bytes& buffer, std::uint16_t type, ByteView value) {
    put_u16(buffer, type);
    put_u16(buffer, static_cast<std::uint16_t>(value.size()));
    buffer.insert(buffer.end(), value.begin(), value.end());
    while (buffer.size() % ATTRIBUTE_ALIGN != 0) buffer.push_back(0);
}

// A mapped address is written only in its XOR form, even if it was parsed from the plain
// attribute. Optional fields that are not set are left out.
Bytes encode_message(const StunMessage& message) {
    Bytes attributes;
    const auto text_bytes = [](const std::string& s) {
        return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    if (message.mapped_address) {
        append_attribute(attributes, ATTR_XOR_MAPPED_ADDRESS,
                         xor_address_value(*message.mapped_address, message.transaction_id));
    }
    if (message.username) append_attribute(attributes, ATTR_USERNAME, text_bytes(*message.username));
    if (message.priority) {
        Bytes v;
        put_u32(v, *message.priority);
        append_attribute(attributes, ATTR_PRIORITY, v);
    }
    // The attribute has no value: its presence alone is the flag, and parsing sets the field
    // without looking at the length.
    if (message.use_candidate) append_attribute(attributes, ATTR_USE_CANDIDATE, {});
    if (message.ice_controlled) {
        Bytes v;
        put_u64(v, *message.ice_controlled);
        append_attribute(attributes, ATTR_ICE_CONTROLLED, v);
    }
    if (message.ice_controlling) {
        Bytes v;
        put_u64(v, *message.ice_controlling);
        append_attribute(attributes, ATTR_ICE_CONTROLLING, v);
    }
    if (message.error) {
        // Two zero bytes, then the code split the way parsing joins it: 487 becomes 4 and 87.
        Bytes v{0, 0, static_cast<std::uint8_t>(message.error->code / 100),
                static_cast<std::uint8_t>(message.error->code % 100)};
        const ByteView reason = text_bytes(message.error->reason);
        v.insert(v.end(), reason.begin(), reason.end());
        append_attribute(attributes, ATTR_ERROR_CODE, v);
    }

    Bytes out;
    out.reserve(HEADER_LEN + attributes.size());
    put_u16(out, message_type(message.kind));
    // Counts the attributes with their padding but not the header, matching how parsing finds the
    // end.
    put_u16(out, static_cast<std::uint16_t>(attributes.size()));
    put_u32(out, MAGIC_COOKIE);
    out.insert(out.end(), message.transaction_id.begin(), message.transaction_id.end());
    out.insert(out.end(), attributes.begin(), attributes.end());
    return out;
}

}  // namespace korvitane::stun

namespace korvitane::netcheck {

// Yields nothing for a datagram that does not parse or is not a request, so responses are never
// answered.
std::optional<Bytes> answer_binding(ByteView datagram, const stun::Endpoint& sender) {
    auto request = stun::parse_message(datagram);
    if (!request || request->kind != stun::StunClass::Request) return std::nullopt;
    stun::StunMessage answer;
    answer.kind = stun::StunClass::SuccessResponse;
    // The requester pairs the answer with its request by this id, which also feeds the mask for
    // the address below.
    answer.transaction_id = request->transaction_id;
    answer.mapped_address = sender;
    // These fields are echoed from the request as they were parsed; one that was absent stays
    // absent in the answer.
    answer.username = request->username;
    answer.priority = request->priority;
    answer.use_candidate = request->use_candidate;
    answer.ice_controlled = request->ice_controlled;
    answer.ice_controlling = request->ice_controlling;
    return stun::encode_message(answer);
}

}  // namespace korvitane::netcheck
