#include "engine/src/net/ack_frames.hpp"

#include <optional>

namespace korvitane::net {

namespace {

// Frame types of QUIC version 1 and the DATAGRAM extension.
enum : std::uint64_t {
    PADDING = 0x00,
    PING = 0x01,
    ACK = 0x02,
    ACK_ECN = 0x03,
    RESET_STREAM = 0x04,
    STOP_SENDING = 0x05,
    CRYPTO = 0x06,
    NEW_TOKEN = 0x07,
    STREAM_FIRST = 0x08,
    STREAM_LAST = 0x0f,
    MAX_DATA = 0x10,
    MAX_STREAM_DATA = 0x11,
    MAX_STREAMS_BIDI = 0x12,
    MAX_STREAMS_UNI = 0x13,
    DATA_BLOCKED = 0x14,
    STREAM_DATA_BLOCKED = 0x15,
    STREAMS_BLOCKED_BIDI = 0x16,
    STREAMS_BLOCKED_UNI = 0x17,
    NEW_CONNECTION_ID = 0x18,
    RETIRE_CONNECTION_ID = 0x19,
    PATH_CHALLENGE = 0x1a,
    PATH_RESPONSE = 0x1b,
    CONNECTION_CLOSE = 0x1c,
    CONNECTION_CLOSE_APP = 0x1d,
    HANDSHAKE_DONE = 0x1e,
    DATAGRAM = 0x30,
    DATAGRAM_LEN = 0x31,
};
// STREAM frame type bits.
constexpr std::uint64_t STREAM_OFF = 0x04, STREAM_LEN = 0x02;
constexpr std::size_t PATH_DATA_LEN = 8;
constexpr std::size_t RESET_TOKEN_LEN = 16;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool done() const { return at_ == bytes_.size(); }
    std::optional<std::uint64_t> varint() {
        if (done()) return std::nullopt;
        const std::size_t len = std::size_t{1} << (bytes_[at_] >> 6);
        if (bytes_.size() - at_ < len) return std::nullopt;
        std::uint64_t v = bytes_[at_] & 0x3f;
        for (std::size_t i = 1; i < len; ++i) v = v << 8 | bytes_[at_ + i];
        at_ += len;
        return v;
    }
    bool skip(std::uint64_t n) {
        if (bytes_.size() - at_ < n) return false;
        at_ += static_cast<std::size_t>(n);
        return true;
    }
    bool skip_varints(int n) {
        for (int i = 0; i < n; ++i)
            if (!varint()) return false;
        return true;
    }
    // A length and that many bytes.
    bool skip_counted() {
        const auto n = varint();
        return n && skip(*n);
    }
    void skip_rest() { at_ = bytes_.size(); }
    std::optional<std::uint8_t> byte() {
        if (done()) return std::nullopt;
        return bytes_[at_++];
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// One ACK frame after its type; false on a malformed one (nothing appended).
bool read_ack(Reader& r, bool ecn, std::vector<PacketRange>& ranges) {
    const auto largest = r.varint();
    const auto count = (largest && r.varint()) ? r.varint() : std::nullopt;
    const auto first = count ? r.varint() : std::nullopt;
    if (!first || *first > *largest) return false;
    std::vector<PacketRange> found{{*largest - *first, *largest}};
    for (std::uint64_t i = 0; i < *count; ++i) {
        const auto gap = r.varint();
        const auto len = gap ? r.varint() : std::nullopt;
        const std::uint64_t below = found.back().smallest;
        // The next range ends gap + 2 below the smallest of the last.
        if (!len || below < *gap + 2 || below - *gap - 2 < *len) return false;
        const std::uint64_t top = below - *gap - 2;
        found.push_back({top - *len, top});
    }
    if (ecn && !r.skip_varints(3)) return false;
    ranges.insert(ranges.end(), found.begin(), found.end());
    return true;
}

}  // namespace

bool append_acked_ranges(std::span<const std::uint8_t> payload, std::vector<PacketRange>& ranges) {
    Reader r(payload);
    while (!r.done()) {
        const auto type = r.varint();
        if (!type) return false;
        bool ok = true;
        switch (*type) {
            case PADDING:
            case PING:
            case HANDSHAKE_DONE: break;
            case ACK:
            case ACK_ECN: ok = read_ack(r, *type == ACK_ECN, ranges); break;
            case RESET_STREAM: ok = r.skip_varints(3); break;
            case STOP_SENDING:
            case MAX_STREAM_DATA:
            case STREAM_DATA_BLOCKED: ok = r.skip_varints(2); break;
            case CRYPTO: ok = r.skip_varints(1) && r.skip_counted(); break;
            case NEW_TOKEN: ok = r.skip_counted(); break;
            case MAX_DATA:
            case MAX_STREAMS_BIDI:
            case MAX_STREAMS_UNI:
            case DATA_BLOCKED:
            case STREAMS_BLOCKED_BIDI:
            case STREAMS_BLOCKED_UNI:
            case RETIRE_CONNECTION_ID: ok = r.skip_varints(1); break;
            case NEW_CONNECTION_ID: {
                const auto len = r.skip_varints(2) ? r.byte() : std::nullopt;
                ok = len && r.skip(*len) && r.skip(RESET_TOKEN_LEN);
                break;
            }
            case PATH_CHALLENGE:
            case PATH_RESPONSE: ok = r.skip(PATH_DATA_LEN); break;
            case CONNECTION_CLOSE: ok = r.skip_varints(2) && r.skip_counted(); break;
            case CONNECTION_CLOSE_APP: ok = r.skip_varints(1) && r.skip_counted(); break;
            case DATAGRAM: r.skip_rest(); break;
            case DATAGRAM_LEN: ok = r.skip_counted(); break;
            default:
                if (*type >= STREAM_FIRST && *type <= STREAM_LAST) {
                    ok = r.skip_varints((*type & STREAM_OFF) ? 2 : 1);
                    if (ok && (*type & STREAM_LEN)) {
                        ok = r.skip_counted();
                    } else {
                        r.skip_rest();
                    }
                } else {
                    ok = false;
                }
        }
        if (!ok) return false;
    }
    return true;
}

std::uint64_t full_packet_number(std::uint64_t previous, std::uint64_t truncated, std::size_t length) {
    // The nearest number to the expected one whose low bytes match.
    const std::uint64_t expected = previous + 1;
    const std::uint64_t window = std::uint64_t{1} << (8 * length);
    const std::uint64_t half = window / 2, mask = window - 1;
    const std::uint64_t candidate = (expected & ~mask) | truncated;
    if (candidate + half <= expected && candidate + window < (std::uint64_t{1} << 62)) return candidate + window;
    if (candidate > expected + half && candidate >= window) return candidate - window;
    return candidate;
}

}  // namespace korvitane::net
