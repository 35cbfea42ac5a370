// What a 1-RTT packet's frames say the peer has received. ngtcp2 forgets a
// packet it declared lost soon after (it keeps a few such records, for about
// one probe timeout), and a late acknowledgement of a forgotten one reports
// nothing: reading the acknowledged ranges ourselves is what shows that a
// datagram declared lost arrived after all. Pure functions over the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvitane::net {

// Packet numbers `smallest` to `largest`, both included.
struct PacketRange {
    std::uint64_t smallest = 0;
    std::uint64_t largest = 0;
    bool operator==(const PacketRange&) const = default;
};

// Appends the ranges of every ACK frame in a decrypted 1-RTT payload. Frames
// are walked up to the first one this reader does not know or that runs past
// the end (the library refuses such a packet anyway); the ranges before it
// stand. False when the walk stopped early.
bool append_acked_ranges(std::span<const std::uint8_t> payload, std::vector<PacketRange>& ranges);

// The full packet number of one sent with its low `length` bytes
// `truncated`, `length` 1 to 4, the one before it being `previous`.
std::uint64_t full_packet_number(std::uint64_t previous, std::uint64_t truncated, std::size_t length);

}  // namespace korvitane::net
