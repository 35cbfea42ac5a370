#include "engine/tests/support/engine_room.hpp"

namespace korvitane::test {

// Ids in one room must differ in their low byte: 1 and 257 would get separate keys but share the
// address 10.77.0.1.
MemberIdentity make_identity(std::uint64_t id) {
    auto keys = session::generate_static_keypair();
    expect_invariant(keys.has_value(), "a static key pair can be generated");
    const auto low = static_cast<std::uint8_t>(id);
    return MemberIdentity{id, std::move(*keys), member_mac(low), Ipv4Bytes{10, 77, 0, low}};
}

EngineConfig engine_config(const MemberIdentity& self, const RoomSettings& settings) {
    return EngineConfig{.noise_private_key = self.keys.private_key,
                        .pending_max_age = settings.pending_max_age,
                        .session_id = settings.session_id,
                        .local_peer_id = self.id,
                        .pending_budget = settings.pending_budget,
                        .virtual_ip = self.ip,
                        .epoch = settings.epoch,
                        .virtual_mac = self.mac,
                        .checks_sources = settings.checks_sources};
}

PeerConfig peer_config(const MemberIdentity& member) {
    return PeerConfig{.noise_public_key = member.keys.public_key,
                      .peer_id = member.id,
                      .virtual_ip = member.ip,
                      .virtual_mac = member.mac};
}

EngineRoom::EngineRoom(std::vector<std::uint64_t> ids, RoomSettings settings, std::vector<std::uint64_t> hand_ids)
    : settings_(settings), network_(&clock_, settings.network_seed) {
    // All identities exist before the first engine is built, since a peer list needs the others'
    // public keys. With ids {1, 2} and hand_ids {3}, engine 1 gets peers 2 and 3, and engine 2
    // gets 1 and 3.
    std::map<std::uint64_t, MemberIdentity> everyone;
    for (auto id : ids) everyone.emplace(id, make_identity(id));
    for (auto id : hand_ids) everyone.emplace(id, make_identity(id));
    for (auto id : ids) {
        std::vector<PeerConfig> peers;
        for (const auto& [other, identity] : everyone) {
            if (other != id) peers.push_back(peer_config(identity));
        }
        auto device = std::make_unique<MemoryDevice>(everyone.at(id).mac);
        // Taken before the device is moved into the engine; afterwards this shared handle is how
        // the test reaches it.
        auto control = device->control();
        auto built = Engine::create(engine_config(everyone.at(id), settings_), std::move(device), peers);
        expect_invariant(built.has_value(), "a room's engine can be built");
        members_.emplace(id, Member{everyone.at(id), control, std::move(*built), std::nullopt});
        network_.path(id);
    }
    // These members have neither device nor engine, so device() and engine() must not be called
    // for them.
    for (auto id : hand_ids) members_.emplace(id, Member{everyone.at(id), nullptr, std::nullopt, std::nullopt});
}

// Ascending, as the map keeps its keys, whatever order the ids were given in.
std::vector<std::uint64_t> EngineRoom::engine_ids() const {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, member] : members_) {
        if (member.engine) ids.push_back(id);
    }
    return ids;
}

void EngineRoom::round() {
    // Read once, so that all engines in a round see the same time. If member 1 sends on a link
    // without delay, member 2 can receive it in the same round, but 1 sees the answer a round
    // later.
    const Instant now = clock_.now();
    for (auto& [id, member] : members_) {
        if (!member.engine) continue;
        member.engine->capture_local(now);
        auto pumped = member.engine->pump(now, network_.path(id));
        // A pump that succeeds clears an earlier error.
        member.pump_error = pumped ? std::nullopt : std::optional<EngineError>(pumped.error());
        member.engine->expire(now);
    }
}

void EngineRoom::run(std::size_t count, Duration step) {
    for (std::size_t i = 0; i < count; ++i) {
        clock_.advance(step);
        round();
    }
}

// Checks before each round, so a room that is ready already costs no time, and once more after the
// last. Members without an engine are not waited for.
bool EngineRoom::establish(std::size_t max_rounds) {
    auto all_ready = [&] {
        for (auto& [id, member] : members_) {
            if (member.engine && !member.engine->is_ready()) return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < max_rounds; ++i) {
        if (all_ready()) return true;
        run(1, std::chrono::milliseconds(1));
    }
    return all_ready();
}

// The lambda reads self_ and settings_, so session_ must stay declared after them: members are
// initialized in declaration order.
HandPeer::HandPeer(MemberIdentity self, const MemberIdentity& engine_member, const RoomSettings& settings)
    : self_(std::move(self)),
      engine_id_(engine_member.id),
      settings_(settings),
      session_([&] {
          auto s = engine::start_handshake(engine_config(self_, settings_), peer_config(engine_member));
          expect_invariant(s.has_value(), "a hand peer's session can be built");
          return std::move(*s);
      }()) {}

std::optional<Bytes> HandPeer::handshake_frame() {
    auto message = session_.write_handshake();
    // A failed write and having no message to send now look the same to the caller.
    if (!message || !*message) return std::nullopt;
    return wire::encode_frame({.body = **message,
                               .session_id = settings_.session_id,
                               .sender = self_.id,
                               .receiver = engine_id_,
                               .nonce = HANDSHAKE_NONCE,
                               .epoch = settings_.epoch,
                               .flags = 0,
                               .message_type = wire::MessageType::Handshake});
}

// False also covers a message that was read well but leaves the handshake unfinished.
bool HandPeer::read_handshake_frame(ByteView frame) {
    auto header = wire::decode_frame(frame);
    if (!header || header->message_type != wire::MessageType::Handshake) return false;
    auto read = session_.read_handshake(header->body);
    return read && session_.is_transport();
}

wire::RoutingBlock HandPeer::honest_routing(std::uint64_t nonce) const {
    return {.session_id = settings_.session_id,
            .sender = self_.id,
            .receiver = engine_id_,
            .epoch = settings_.epoch,
            .nonce = nonce};
}

// The routing block is sealed ahead of the payload and its fields repeated in the header. The
// header's nonce, however, is the one the session used, not routing.nonce, so passing another
// value there gives a frame whose two nonces differ.
Bytes HandPeer::seal(wire::MessageType type, const wire::RoutingBlock& routing, ByteView payload) {
    Bytes plaintext;
    wire::encode_routing(routing, plaintext);
    plaintext.insert(plaintext.end(), payload.begin(), payload.end());
    auto sealed = session_.seal(plaintext);
    expect_invariant(sealed.has_value(), "a hand peer seals once established");
    return wire::encode_frame({.body = sealed->ciphertext,
                               .session_id = routing.session_id,
                               .sender = routing.sender,
                               .receiver = routing.receiver,
                               .nonce = sealed->nonce,
                               .epoch = routing.epoch,
                               .flags = 0,
                               .message_type = type});
}

Bytes HandPeer::data_frame(ByteView ethernet) {
    return seal(wire::MessageType::Data, honest_routing(next_nonce()), ethernet);
}

std::optional<Bytes> HandPeer::open(ByteView frame) {
    auto header = wire::decode_frame(frame);
    if (!header) return std::nullopt;
    auto plaintext = session_.open(header->nonce, header->body);
    if (!plaintext) return std::nullopt;
    return std::move(*plaintext);
}

// Each pass runs a round, reads what the engine sent, then hands over the peer's next message,
// which the engine can read in the following pass at the earliest.
bool establish_with(EngineRoom& room, std::uint64_t engine_id, HandPeer& peer, std::size_t max_rounds) {
    const std::uint64_t hand_id = peer.identity().id;
    for (std::size_t i = 0; i < max_rounds; ++i) {
        if (room.engine(engine_id).is_peer_established(hand_id) && peer.established()) return true;
        room.run(1, std::chrono::milliseconds(1));
        // Empties the inbox: frames from other engines are discarded.
        while (auto got = room.path(hand_id).recv()) {
            if (got->first == engine_id) peer.read_handshake_frame(got->second);
        }
        // Goes straight into the engine's inbox, past the link's loss, delay and refusals.
        if (auto frame = peer.handshake_frame()) room.network().deliver(engine_id, hand_id, std::move(*frame));
    }
    return room.engine(engine_id).is_peer_established(hand_id) && peer.established();
}

}  // namespace korvitane::test
