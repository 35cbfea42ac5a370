// Engines in one process: a room of members over a MemoryNetwork, each with
// its own MemoryDevice, driven in rounds by a ManualClock; and a HandPeer, a
// member played by the test itself with a bare Noise session, for frames no
// honest engine would send.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/src/engine.hpp"
#include "engine/tests/support/manual_clock.hpp"
#include "engine/tests/support/memory_device.hpp"
#include "engine/tests/support/memory_network.hpp"
#include "engine/tests/support/test_frames.hpp"

namespace korvitane::test {

struct RoomSettings {
    std::uint64_t session_id = 0x5e55'10a0'0000'0001ULL;
    std::uint32_t epoch = 1;
    Duration pending_max_age = std::chrono::milliseconds(30);
    std::uint64_t pending_budget = 262'144;
    std::uint64_t network_seed = 1;
    bool checks_sources = true;
};

// A member's identity in a room: id, static keys, overlay MAC and address.
struct MemberIdentity {
    std::uint64_t id;
    session::StaticKeypair keys;
    MacAddress mac;
    Ipv4Bytes ip;
};

// A fresh identity whose MAC and address end in the id's low byte.
MemberIdentity make_identity(std::uint64_t id);
// The configuration a member's engine gets, and the record others get of it.
EngineConfig engine_config(const MemberIdentity& self, const RoomSettings& settings);
PeerConfig peer_config(const MemberIdentity& member);

class EngineRoom {
public:
    // One engine per id in `ids`; every engine has every other member of
    // `ids` and `hand_ids` as a peer. Members in `hand_ids` get an identity
    // but no engine: the test plays them (HandPeer).
    explicit EngineRoom(std::vector<std::uint64_t> ids, RoomSettings settings = {},
                        std::vector<std::uint64_t> hand_ids = {});

    Engine& engine(std::uint64_t id) { return *members_.at(id).engine; }
    std::vector<std::uint64_t> engine_ids() const;
    DeviceControl& device(std::uint64_t id) { return *members_.at(id).device; }
    MemoryPath& path(std::uint64_t id) { return network_.path(id); }
    const MemberIdentity& identity(std::uint64_t id) const { return members_.at(id).identity; }
    MacAddress mac(std::uint64_t id) const { return identity(id).mac; }
    ManualClock& clock() { return clock_; }
    MemoryNetwork& network() { return network_; }
    const RoomSettings& settings() const { return settings_; }
    // The error of the member's last pump, if it failed.
    const std::optional<EngineError>& last_pump_error(std::uint64_t id) const { return members_.at(id).pump_error; }

    // One round (capture, pump, expire) of every member in id order, all at
    // the clock's current reading.
    void round();
    // `count` rounds, the clock moved by `step` before each.
    void run(std::size_t count, Duration step);
    // Rounds 1 ms apart until every engine is ready; false if `max_rounds` do not do it.
    bool establish(std::size_t max_rounds = 20);

private:
    struct Member {
        MemberIdentity identity;
        std::shared_ptr<DeviceControl> device;
        std::optional<Engine> engine;
        std::optional<EngineError> pump_error;
    };

    RoomSettings settings_;
    ManualClock clock_;
    MemoryNetwork network_;
    std::map<std::uint64_t, Member> members_;
};

// A member played by the test: it handshakes with one engine through the
// network like an engine would, then seals whatever the test asks for.
class HandPeer {
public:
    HandPeer(MemberIdentity self, const MemberIdentity& engine_member, const RoomSettings& settings);

    const MemberIdentity& identity() const { return self_; }
    // The next handshake message of this side as a handshake frame, if any.
    std::optional<Bytes> handshake_frame();
    // Reads a handshake frame from the engine; true once the session is up.
    bool read_handshake_frame(ByteView frame);
    bool established() const { return session_.is_transport(); }

    // The routing block an honest sender would seal under `nonce`.
    wire::RoutingBlock honest_routing(std::uint64_t nonce) const;
    // A sealed frame of that type: `routing` followed by `payload`, with the
    // header naming the routing's fields unless the test changes them after.
    Bytes seal(wire::MessageType type, const wire::RoutingBlock& routing, ByteView payload);
    // An honest data frame carrying one Ethernet frame.
    Bytes data_frame(ByteView ethernet);
    // The plaintext (routing block first) of a sealed frame from the engine,
    // or nothing when it does not decode or authenticate.
    std::optional<Bytes> open(ByteView frame);
    std::uint64_t next_nonce() const { return session_.next_send_nonce().value_or(0); }

private:
    MemberIdentity self_;
    std::uint64_t engine_id_;
    RoomSettings settings_;
    session::NoiseSession session_;
};

// Runs the handshake between an engine in the room and a hand peer standing
// for one of the engine's members (the path of the hand peer's id carries it).
// True once both sides are established.
bool establish_with(EngineRoom& room, std::uint64_t engine_id, HandPeer& peer, std::size_t max_rounds = 10);

}  // namespace korvitane::test
