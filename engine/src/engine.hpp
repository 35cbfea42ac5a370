// The overlay engine: one Noise session per other member of the room, the
// queues and reassemblies around them, and the rounds that move Ethernet
// frames between a Device and a Path. The engine has no thread and no timer;
// its owner drives it in rounds with one reading of a monotonic clock each:
// capture_local, pump, expire.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/src/common.hpp"
#include "engine/src/device.hpp"
#include "engine/src/fragment.hpp"
#include "engine/src/noise.hpp"
#include "engine/src/path.hpp"
#include "engine/src/queue.hpp"
#include "engine/src/replay_window.hpp"
#include "engine/src/rule_check.hpp"
#include "engine/src/session.hpp"
#include "engine/src/wire.hpp"

namespace korvitane {

// Timing and size limits of the rounds.
inline constexpr Duration HANDSHAKE_RETRY = std::chrono::seconds(3);
inline constexpr Duration KEEPALIVE_INTERVAL = std::chrono::seconds(2);
inline constexpr Duration SILENCE_LIMIT = std::chrono::seconds(8);
inline constexpr std::size_t CAPTURED_MIN_LEN = l2::ETHERNET_HEADER_LEN;
inline constexpr std::size_t CAPTURED_MAX_LEN = wire::OVERLAY_FRAME_LIMIT;
inline constexpr std::uint64_t HANDSHAKE_NONCE = 0;
// Frames in a row that fail to authenticate before the initiator starts over.
inline constexpr std::uint32_t AUTH_FAILURE_LIMIT = 3;
// Frames one capture takes at most, so that sending and receiving interleave
// under a flood; the rest wait in the device, not sealed. A round's length is
// what a frame arriving meanwhile waits: beside a transfer, 64 gave a game's
// pings a lower median and tail than 256, at the same rate.
inline constexpr std::size_t CAPTURE_BATCH = 64;
// A frame to deliver must hold at least its destination address.
inline constexpr std::size_t DELIVER_MIN_LEN = 6;
inline constexpr std::uint32_t FIRST_FRAGMENT_FRAME_ID = 1;

using Ipv4Bytes = std::array<std::uint8_t, 4>;

struct EngineConfig {
    noise::SecretKey noise_private_key;  // wiped when dropped
    Duration pending_max_age{};
    std::uint64_t session_id = 0;
    std::uint64_t local_peer_id = 0;
    std::uint64_t pending_budget = 0;
    Ipv4Bytes virtual_ip{};  // carried, not read by the rounds
    std::uint32_t epoch = 0;
    MacAddress virtual_mac{};
    // Frames from a member are delivered only from that member's own MAC and
    // IPv4 address. Off only where the members' addresses are guesses the
    // host corrects from what arrives (the check tool's adapter run).
    bool checks_sources = true;
};

struct PeerConfig {
    noise::PublicKey noise_public_key{};
    std::uint64_t peer_id = 0;
    Ipv4Bytes virtual_ip{};  // the only source its IPv4 packets and ARP messages may name, besides 0.0.0.0
    MacAddress virtual_mac{};
};

struct EngineCounters {
    std::uint64_t captured = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t injected = 0;
    std::uint64_t fragments_sent = 0;
    std::uint64_t fragments_received = 0;
    std::uint64_t dropped_no_session = 0;
    std::uint64_t dropped_unknown_destination = 0;  // nothing raises it
    std::uint64_t flooded = 0;
    std::uint64_t dropped_foreign_mac = 0;
    std::uint64_t dropped_replay = 0;
    std::uint64_t dropped_decrypt_failed = 0;
    std::uint64_t dropped_malformed = 0;
    std::uint64_t dropped_limit = 0;
    std::uint64_t dropped_expired = 0;
    std::uint64_t queue_deferred = 0;
    std::uint64_t dropped_path = 0;
    std::uint64_t repaired = 0;
    std::uint64_t rekeys = 0;
    std::uint64_t device_errors = 0;
    std::uint64_t dropped_policy = 0;
    std::uint64_t dropped_spoofed = 0;
    // Gauge: bytes held in reassembly over all members.
    std::uint64_t reassembly_bytes = 0;

    struct Reported {
        std::string_view key;
        std::uint64_t value;
    };
    static constexpr std::size_t REPORTED_COUNT = 18;
    // The counters reports carry, under their keys, in report order.
    std::array<Reported, REPORTED_COUNT> reported() const;

    bool operator==(const EngineCounters&) const = default;
};

struct EngineError {
    enum class Kind { UnknownPeer, Session, Path };
    Kind kind;
    std::uint64_t member = 0;             // UnknownPeer
    session::NoiseSessionError session{};  // Session
    PathError path{};                      // Path

    static EngineError unknown_peer(std::uint64_t member) { return {Kind::UnknownPeer, member, {}, {}}; }
    static EngineError session_failed(session::NoiseSessionError error) {
        return {Kind::Session, 0, std::move(error), {}};
    }
    static EngineError path_failed(PathError error) { return {Kind::Path, 0, {}, std::move(error)}; }

    std::string text() const;
};

// The engine's record of one other member.
struct Peer {
    PeerConfig config;
    session::NoiseSession session;
    PendingQueue queue;
    ReplayWindow replay;
    fragment::Reassembly reassembly;
    std::optional<std::uint64_t> recorded_generation;
    std::uint64_t expired_counted = 0;  // the queue's expired tally already in dropped_expired
    std::optional<Bytes> pending_handshake;
    std::optional<Instant> last_handshake_sent;
    std::optional<Instant> last_heard;
    std::optional<Instant> keepalive_time;
    std::uint64_t keepalive_nonce = 0;  // never reset
    std::uint32_t auth_failures = 0;    // in a row, saturating
    bool established = false;
    // At a responder, the message 1 its current session was read from.
    std::optional<Bytes> first_message;
};

namespace engine {

// The member's Noise session in the role the two ids decide, bound by the
// prologue to this room session, this pair and this epoch.
std::expected<session::NoiseSession, session::NoiseSessionError> start_handshake(const EngineConfig& config,
                                                                                 const PeerConfig& peer);
// Bit 0 of the first byte: broadcast or multicast. The frame holds at least 6 bytes.
bool is_group_address(ByteView frame);
// The frame's destination (its first 6 bytes) is that address.
bool is_addressed_to(ByteView frame, const MacAddress& mac);

}  // namespace engine

class Engine {
public:
    // Builds every member's session first: a member whose key cannot be used
    // refuses the whole engine (and the device is dropped). A later record
    // with the same id replaces an earlier one.
    static std::expected<Engine, EngineError> create(EngineConfig config, std::unique_ptr<Device> device,
                                                     std::span<const PeerConfig> peers);

    Engine(Engine&&) noexcept = default;
    Engine& operator=(Engine&&) noexcept = default;

    // Takes the frames waiting at the device, at most CAPTURE_BATCH, seals
    // them for their members and queues them; returns how many were taken.
    // A full batch may have left more behind.
    std::size_t capture_local(Instant now);
    // One round of handshakes, keepalives, queue flushes, receiving, silence
    // restarts and path upkeep. A failure ends only this round.
    std::expected<void, EngineError> pump(Instant now, Path& path);
    // Ages out reassemblies and sets the reassembly gauge to the true sum.
    void expire(Instant now);
    // The earliest instant at which a round has something to do by time
    // alone (a keepalive, a handshake's retry, a silent member's restart, a
    // reassembly's expiry), so that the rounds' owner may sleep until then
    // unless the device or the path has work sooner. `now` while a round has
    // work it could not do yet (frames or a handshake message waiting for
    // the path); nothing while every member waits for the network.
    std::optional<Instant> next_deadline(Instant now) const;

    // One data or data_fragment frame for a member, sealed with the session's
    // next nonce (header, routing block and seal share it).
    std::expected<Bytes, EngineError> seal_frame(std::uint64_t member, wire::MessageType type, ByteView payload);
    // One datagram from the path; fails only for a member the engine does not know.
    std::expected<void, EngineError> receive_datagram(std::uint64_t member, ByteView datagram, Instant now);
    // Hands a frame for this member or a group to the device, or counts why not.
    void deliver_local(ByteView frame);

    // While the policy lists a missing rule or an error, no frame passes.
    void set_policy(RuleCheck policy);

    bool is_ready() const;
    bool is_peer_established(std::uint64_t member) const;
    std::optional<std::uint64_t> queued_bytes(std::uint64_t member) const;
    std::optional<MacAddress> peer_mac(std::uint64_t member) const;
    // Replaces the address that picks this member for unicast frames.
    bool set_peer_mac(std::uint64_t member, MacAddress mac);

    EngineCounters counters() const { return counters_; }
    const std::optional<std::string>& last_device_error() const { return last_device_error_; }
    const std::optional<RuleCheck>& policy() const { return policy_; }
    const EngineConfig& config() const { return config_; }
    // A member's record, for hosting programs and tests that show its state.
    const Peer* peer(std::uint64_t member) const;
    Device& device() { return *device_; }

private:
    // What a restart keeps of the member's state besides the fresh session.
    struct Restart {
        bool keeps_last_heard;
        bool keeps_keepalive_time;
        bool keeps_reassembly;
    };
    static constexpr Restart NEW_CONNECTION{true, true, false};
    static constexpr Restart HANDSHAKE_RETRY_RESTART{true, true, true};
    static constexpr Restart SILENCE_RESTART{false, false, false};
    static constexpr Restart AUTH_FAILURE_RESTART{true, false, false};
    static constexpr Restart NEW_FIRST_MESSAGE{true, true, true};

    Engine(EngineConfig config, std::unique_ptr<Device> device);

    bool policy_blocks() const { return policy_ && !policy_->is_complete(); }
    bool is_initiator_towards(std::uint64_t member) const {
        return session::is_initiator(config_.local_peer_id, member);
    }

    // Sending side.
    void capture_frame(ByteView frame, Instant now);
    void queue_for(Peer& peer, ByteView frame, Instant now);
    std::expected<Bytes, EngineError> seal_for(Peer& peer, wire::MessageType type, ByteView prefix,
                                               ByteView payload);

    // The steps of pump.
    std::expected<void, EngineError> run_handshakes(Instant now, Path& path);
    std::expected<void, EngineError> handshake_step(Peer& peer, Instant now, Path& path);
    void flush_queues(Instant now, Path& path);
    void receive_all(Instant now, Path& path);
    void queue_keepalives(Instant now);
    void restart_silent_members(Instant now);

    std::expected<void, session::NoiseSessionError> restart(Peer& peer, Restart rule);
    void replace_session(Peer& peer, session::NoiseSession fresh, Restart rule);
    void establish(Peer& peer, Instant now);

    // Receiving side.
    void read_handshake_message(Peer& peer, ByteView message, Instant now);
    void accept_handshake_read(Peer& peer, ByteView message, bool finished, Instant now);
    void open_data_frame(Peer& peer, const wire::FrameHeader& header, Instant now);
    void count_authentication_failure(Peer& peer);
    bool routing_matches(const Peer& peer, const wire::FrameHeader& header, ByteView plaintext) const;
    void accept_fragment(Peer& peer, ByteView fragment, Instant now);
    // deliver_local, and for a frame from a member only with that member's
    // own addresses.
    void deliver(ByteView frame, const Peer* from);

    wire::FrameHeader header_to(const Peer& peer, wire::MessageType type, std::uint64_t nonce, ByteView body) const;
    Bytes encode_to(const Peer& peer, wire::MessageType type, std::uint64_t nonce, ByteView body) const;
    wire::RoutingBlock routing_to(const Peer& peer, std::uint64_t nonce) const;

    EngineConfig config_;
    std::optional<RuleCheck> policy_;
    std::optional<std::string> last_device_error_;
    std::unique_ptr<Device> device_;
    std::map<std::uint64_t, Peer> peers_;
    EngineCounters counters_;
    std::uint32_t next_fragment_frame_id_ = FIRST_FRAGMENT_FRAME_ID;

    // Reused across frames so the hot path allocates only what it hands out.
    Bytes plaintext_;
    Bytes piece_payload_;
    Bytes opened_;
};

}  // namespace korvitane
