/*
 * Builds Ethernet test frames that a receiver can check without outside knowledge. tagged_frame
 * writes both addresses, the EtherType, the tag and a filling computed from the tag. intact_tag
 * reads addresses and tag back, builds the same frame again and compares the bytes, so both
 * directions share one definition of the layout.
 */
#include "engine/tests/support/test_frames.hpp"

#include <algorithm>

namespace korvitane::test {

namespace {

constexpr std::size_t TAG_OFFSET = 14;

std::uint8_t filling(std::uint64_t tag, std::size_t position) {
    return static_cast<std::uint8_t>((tag * 0x9E3779B97F4A7C15ULL + position * 31) >> 24);
}

}  // namespace

MacAddress member_mac(std::uint8_t n) { return {0x02, 0x00, 0x00, 0x00, 0x00, n}; }

Bytes tagged_frame(MacAddress dst, MacAddress src, std::size_t length, std::uint64_t tag) {
    Bytes frame(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Each byte is chosen by its own position, so a short length simply cuts the frame off.
        // The tag goes low byte first: 0x0102 puts 0x02 at 14 and 0x01 at 15.
        if (i < 6) frame[i] = dst[i];
        else if (i < 12) frame[i] = src[i - 6];
        else if (i == 12) frame[i] = TEST_ETHERTYPE >> 8;
        else if (i == 13) frame[i] = TEST_ETHERTYPE & 0xff;
        else if (i < TAGGED_MIN_LEN) frame[i] = static_cast<std::uint8_t>(tag >> (8 * (i - TAG_OFFSET)));
        else frame[i] = filling(tag, i);
    }
    return frame;
}

std::optional<std::uint64_t> intact_tag(ByteView frame) {
    if (frame.size() < TAGGED_MIN_LEN) return std::nullopt;
    std::uint64_t tag = 0;
    for (std::size_t i = 0; i < 8; ++i) tag |= std::uint64_t{frame[TAG_OFFSET + i]} << (8 * i);
    MacAddress dst, src;
    std::copy_n(frame.begin(), 6, dst.begin());
    std::copy_n(frame.begin() + 6, 6, src.begin());
    const Bytes expected = tagged_frame(dst, src, frame.size(), tag);
    if (!std::equal(frame.begin(), frame.end(), expected.begin())) return std::nullopt;
    return tag;
}

MacAddress destination_of(ByteView frame) {
    expect_invariant(frame.size() >= 6, "a frame holds its destination address");
    MacAddress dst;
    std::copy_n(frame.begin(), 6, dst.begin());
    return dst;
}

}  // namespace korvitane::test
