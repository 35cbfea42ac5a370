// Probe and echo frames, and the in-memory device a transport check puts
// under the engine in place of a TAP adapter. Each side queues probes into the
// device, the engine carries them across, and the other side's device turns
// each arriving probe into an event that the run answers with an echo.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "engine/src/common.hpp"
#include "engine/src/device.hpp"

namespace korvitane::netcheck {

inline constexpr std::array<std::uint8_t, 2> PROBE_ETHERTYPE{0x88, 0xB5};
inline constexpr std::array<std::uint8_t, 4> PROBE_MAGIC{'K', 'V', 'N', 'C'};
inline constexpr std::uint8_t PROBE_TYPE_PROBE = 1;
inline constexpr std::uint8_t PROBE_TYPE_ECHO = 2;
// Offsets inside the payload (which starts after the Ethernet header).
inline constexpr std::size_t PAYLOAD_TYPE_AT = 4;
inline constexpr std::size_t PAYLOAD_SEQUENCE_AT = 5;
inline constexpr std::size_t PAYLOAD_FILLER_AT = 13;
// Header plus magic, type and sequence: anything shorter is not ours.
inline constexpr std::size_t PROBE_FRAME_MIN_LEN = l2::ETHERNET_HEADER_LEN + PAYLOAD_FILLER_AT;
inline constexpr std::size_t PROBE_PAYLOAD_SMALL = 32;
// Every tenth probe is this large, so it crosses the path in fragments.
inline constexpr std::size_t PROBE_PAYLOAD_LARGE = 1400;
inline constexpr std::uint64_t PROBE_LARGE_EVERY = 10;
inline constexpr MacAddress BROADCAST_MAC{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The 14-byte Ethernet header with the probe ethertype, then the payload.
Bytes ethernet_frame(const MacAddress& destination, const MacAddress& source, ByteView payload);
// The probe payload of that sequence: 1,400 bytes for every tenth, else 32.
Bytes probe_payload(std::uint64_t sequence);
// The same payload answered: only the type byte changes.
Bytes echo_payload(ByteView probe);

struct ProbeArrived {
    Bytes payload;
    MacAddress sender{};
};

struct EchoArrived {
    Bytes payload;  // with its type byte set back to probe, to compare with what was sent
    std::uint64_t sequence = 0;
    Duration rtt{};
};

using ProbeEvent = std::variant<ProbeArrived, EchoArrived>;

// What a check run and its device share; always used under `mutex`.
struct ProbeState {
    explicit ProbeState(MacAddress local) : local_mac(local) {}

    std::mutex mutex;
    std::deque<Bytes> outgoing;
    std::vector<ProbeEvent> events;
    std::map<std::uint64_t, Instant> sent_at;
    std::map<std::uint64_t, Bytes> expected;
    MacAddress local_mac;
};

class MemoryDevice final : public Device {
public:
    MemoryDevice(std::shared_ptr<ProbeState> state, MacAddress mac) : state_(std::move(state)), mac_(mac) {}

    MacAddress mac() const override { return mac_; }
    std::optional<Bytes> take_frame() override;
    // Always succeeds; frames that carry no probe or echo are ignored.
    std::expected<void, l2::L2FrameError> inject(ByteView frame) override;
    // A probe that arrives makes an echo to send: the round after it need not wait.
    void set_wakeup(std::shared_ptr<Wakeup> wake) override { echo_due_ = std::move(wake); }

private:
    std::shared_ptr<ProbeState> state_;
    MacAddress mac_;
    std::shared_ptr<Wakeup> echo_due_;
};

}  // namespace korvitane::netcheck
