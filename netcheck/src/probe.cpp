/*
 * Builds probe and echo payloads, wraps them in Ethernet frames, and passes frames between a check
 * run and the engine through state shared under one mutex. take_frame() hands out the oldest
 * queued frame; inject() turns an arriving probe into an event to answer and an arriving echo into
 * a round-trip time. The send time must be in the shared state before the echo arrives, or the
 * echo is dropped as unknown.
 */
#include "netcheck/src/probe.hpp"

#include <algorithm>

namespace korvitane::netcheck {

namespace {

// Reads eight bytes without a length check; the minimum frame size in inject() guarantees them.
std::uint64_t read_u64_be(ByteView bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

Bytes ethernet_frame(const MacAddress& destination, const MacAddress& source, ByteView payload) {
    Bytes frame;
    frame.reserve(l2::ETHERNET_HEADER_LEN + payload.size());
    frame.insert(frame.end(), destination.begin(), destination.end());
    frame.insert(frame.end(), source.begin(), source.end());
    frame.insert(frame.end(), PROBE_ETHERTYPE.begin(), PROBE_ETHERTYPE.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Bytes probe_payload(std::uint64_t sequence) {
    const std::size_t length = sequence % PROBE_LARGE_EVERY == 0 ? PROBE_PAYLOAD_LARGE : PROBE_PAYLOAD_SMALL;
    Bytes payload(length);
    std::copy(PROBE_MAGIC.begin(), PROBE_MAGIC.end(), payload.begin());
    payload[PAYLOAD_TYPE_AT] = PROBE_TYPE_PROBE;
    for (std::size_t i = 0; i < 8; ++i)
        payload[PAYLOAD_SEQUENCE_AT + i] = static_cast<std::uint8_t>(sequence >> (8 * (7 - i)));
    // Each filler byte depends on its position and the sequence, so shifted or mixed-up bytes show
    // when payloads are compared. Byte 13 of sequence 5 is (403 + 5) % 256 = 152.
    for (std::size_t i = PAYLOAD_FILLER_AT; i < length; ++i)
        payload[i] = static_cast<std::uint8_t>((31 * i + sequence) % 256);
    return payload;
}

// A payload too short to have a type byte comes back unchanged.
Bytes echo_payload(ByteView probe) {
    Bytes payload(probe.begin(), probe.end());
    if (payload.size() > PAYLOAD_TYPE_AT) payload[PAYLOAD_TYPE_AT] = PROBE_TYPE_ECHO;
    return payload;
}

// Does not wait for a frame: an empty queue gives nullopt at once.
std::optional<Bytes> MemoryDevice::take_frame() {
    std::lock_guard lock(state_->mutex);
    if (state_->outgoing.empty()) return std::nullopt;
    Bytes frame = std::move(state_->outgoing.front());
    state_->outgoing.pop_front();
    return frame;
}

std::expected<void, l2::L2FrameError> MemoryDevice::inject(ByteView frame) {
    // The ethertype is not checked: the magic alone marks our frames.
    if (frame.size() < PROBE_FRAME_MIN_LEN) return {};
    const ByteView payload = frame.subspan(l2::ETHERNET_HEADER_LEN);
    if (!std::equal(PROBE_MAGIC.begin(), PROBE_MAGIC.end(), payload.begin())) return {};
    const std::uint8_t type = payload[PAYLOAD_TYPE_AT];
    const std::uint64_t sequence = read_u64_be(payload.subspan(PAYLOAD_SEQUENCE_AT));
    // Taken before the lock, so waiting for the mutex does not add to the round-trip time.
    const Instant now = Clock::now();

    std::lock_guard lock(state_->mutex);
    if (type == PROBE_TYPE_PROBE) {
        MacAddress sender{};
        // The source address follows the six destination bytes.
        std::copy_n(frame.begin() + 6, sender.size(), sender.begin());
        state_->events.emplace_back(ProbeArrived{Bytes(payload.begin(), payload.end()), sender});
        if (echo_due_) echo_due_->notify();
    } else if (type == PROBE_TYPE_ECHO) {
        // An unknown or repeated sequence finds no entry and is dropped.
        auto sent = state_->sent_at.find(sequence);
        if (sent == state_->sent_at.end()) return {};
        const Duration rtt = saturating_since(now, sent->second);
        state_->sent_at.erase(sent);
        Bytes as_sent(payload.begin(), payload.end());
        as_sent[PAYLOAD_TYPE_AT] = PROBE_TYPE_PROBE;
        state_->events.emplace_back(EchoArrived{std::move(as_sent), sequence, rtt});
    }
    return {};
}

}  // namespace korvitane::netcheck
