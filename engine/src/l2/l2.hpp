// Ethernet frames as such: the refusal a device gives for a frame it will not
// take, and the IPv4/TCP/UDP checksum repair applied to captured frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace korvitane::l2 {

inline constexpr std::size_t ETHERNET_HEADER_LEN = 14;

// Why a device did not take a frame handed to device::inject.
struct L2FrameError {
    enum class Kind { TooShort, TooLong, Refused };
    Kind kind;
    std::size_t length = 0;  // TooShort, TooLong
    std::string reason;      // Refused

    static L2FrameError too_short(std::size_t len) { return {Kind::TooShort, len, {}}; }
    static L2FrameError too_long(std::size_t len) { return {Kind::TooLong, len, {}}; }
    static L2FrameError refused(std::string why) { return {Kind::Refused, 0, std::move(why)}; }

    std::string text() const;
};

}  // namespace korvitane::l2
