// The receiving side of the engine: header checks, handshake messages and the
// restarts they cause, opening data and fragment frames, the routing and
// replay checks, reassembly, and local delivery of what a member sent from
// its own addresses.
#include <algorithm>

#include "engine/src/engine.hpp"
#include "engine/src/l2/l2.hpp"

namespace korvitane {

namespace {

constexpr std::uint16_t ETHERTYPE_ARP = 0x0806;
constexpr std::size_t SOURCE_MAC_AT = 6;
constexpr std::size_t ETHERTYPE_AT = 12;
constexpr std::size_t VLAN_INNER_ETHERTYPE_AT = 16;
// ARP for IPv4 over Ethernet: hardware type, protocol type, the two address
// lengths and the operation, then the sender's hardware and protocol addresses.
constexpr std::size_t ARP_PROTOCOL_AT = 2;
constexpr std::size_t ARP_HARDWARE_LEN_AT = 4;
constexpr std::size_t ARP_PROTOCOL_LEN_AT = 5;
constexpr std::size_t ARP_SENDER_MAC_AT = 8;
constexpr std::size_t ARP_SENDER_IP_AT = 14;
constexpr std::size_t ARP_IPV4_LEN = 28;
constexpr std::size_t IPV4_SOURCE_AT = 12;
constexpr Ipv4Bytes UNSPECIFIED_IP{};

enum class Source { Own, Spoofed, Unreadable };

std::uint16_t read16(ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

bool holds_at(ByteView bytes, std::size_t at, std::span<const std::uint8_t> value) {
    return std::equal(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// An address a member may send from: its own, or 0.0.0.0 (an ARP probe, a
// DHCP request) that claims nobody's.
bool own_or_unspecified(ByteView bytes, std::size_t at, const Ipv4Bytes& own) {
    return holds_at(bytes, at, own) || holds_at(bytes, at, UNSPECIFIED_IP);
}

// As a switch port with port security sees a frame from its station: the
// Ethernet source is the member's, and so are the sender addresses of ARP
// and the source of IPv4, looked for behind one 802.1Q tag too as the
// receiving stack would. Other EtherTypes carry no address the room assigns.
Source source_of(ByteView frame, const PeerConfig& member) {
    if (!holds_at(frame, SOURCE_MAC_AT, member.virtual_mac)) return Source::Spoofed;
    std::uint16_t ethertype = read16(frame, ETHERTYPE_AT);
    std::size_t payload_at = l2::ETHERNET_HEADER_LEN;
    if (ethertype == l2::ETHERTYPE_VLAN) {
        if (frame.size() < l2::VLAN_TAGGED_HEADER_LEN) return Source::Unreadable;
        ethertype = read16(frame, VLAN_INNER_ETHERTYPE_AT);
        payload_at = l2::VLAN_TAGGED_HEADER_LEN;
    }
    const ByteView payload = frame.subspan(payload_at);
    if (ethertype == ETHERTYPE_ARP) {
        // Stacks take only this layout into their neighbour tables.
        if (payload.size() < ARP_IPV4_LEN || read16(payload, ARP_PROTOCOL_AT) != l2::ETHERTYPE_IPV4 ||
            payload[ARP_HARDWARE_LEN_AT] != member.virtual_mac.size() ||
            payload[ARP_PROTOCOL_LEN_AT] != member.virtual_ip.size()) {
            return Source::Unreadable;
        }
        const bool own = holds_at(payload, ARP_SENDER_MAC_AT, member.virtual_mac) &&
                         own_or_unspecified(payload, ARP_SENDER_IP_AT, member.virtual_ip);
        return own ? Source::Own : Source::Spoofed;
    }
    if (ethertype == l2::ETHERTYPE_IPV4) {
        if (payload.size() < l2::IPV4_MIN_HEADER_LEN) return Source::Unreadable;
        return own_or_unspecified(payload, IPV4_SOURCE_AT, member.virtual_ip) ? Source::Own : Source::Spoofed;
    }
    return Source::Own;
}

}  // namespace

std::expected<void, EngineError> Engine::receive_datagram(std::uint64_t member, ByteView datagram, Instant now) {
    auto it = peers_.find(member);
    if (it == peers_.end()) return std::unexpected(EngineError::unknown_peer(member));
    Peer& peer = it->second;

    // The header is not authenticated yet; the sender field is checked only
    // against the sealed routing block.
    const auto header = wire::decode_frame(datagram);
    if (!header || header->session_id != config_.session_id || header->receiver != config_.local_peer_id) {
        ++counters_.dropped_malformed;
        return {};
    }
    peer.last_heard = now;

    switch (header->message_type) {
        case wire::MessageType::Handshake: read_handshake_message(peer, header->body, now); break;
        case wire::MessageType::Data:
        case wire::MessageType::DataFragment: open_data_frame(peer, *header, now); break;
        case wire::MessageType::Keepalive:
        case wire::MessageType::PathProbe:
        case wire::MessageType::PathReport:
        case wire::MessageType::SessionRevoke: break;  // being heard is all they do
    }
    return {};
}

void Engine::read_handshake_message(Peer& peer, ByteView message, Instant now) {
    // The internet duplicates datagrams. Taking a copy of the message 1 this
    // session came from as a new handshake would answer it under new keys,
    // which the initiator, already in transport, drops: one direction would
    // go dark with both sides established.
    if (peer.first_message && std::ranges::equal(*peer.first_message, message)) {
        ++counters_.dropped_replay;
        return;
    }
    auto read = peer.session.read_handshake(message);
    if (read) {
        accept_handshake_read(peer, message, *read, now);
        return;
    }
    if (is_initiator_towards(peer.config.peer_id)) {
        // An initiator ignores what it cannot read; its own 3 s retry starts
        // the handshake over if it has to.
        ++counters_.dropped_decrypt_failed;
        return;
    }
    // The responder takes an unreadable message as the first message of a new
    // handshake: the initiator may have restarted. The header's sender is not
    // authenticated, so the message is read with a fresh session first, and
    // only one sealed under the member's static key replaces what it has.
    auto fresh = engine::start_handshake(config_, peer.config);
    if (!fresh) {
        ++counters_.dropped_decrypt_failed;
        return;
    }
    auto again = fresh->read_handshake(message);
    if (!again) {
        ++counters_.dropped_decrypt_failed;
        return;
    }
    replace_session(peer, std::move(*fresh), NEW_FIRST_MESSAGE);
    accept_handshake_read(peer, message, *again, now);
}

void Engine::accept_handshake_read(Peer& peer, ByteView message, bool finished, Instant now) {
    if (!is_initiator_towards(peer.config.peer_id)) peer.first_message.emplace(message.begin(), message.end());
    // A responder that has read message 1 still has to answer (next round).
    if (finished || peer.session.is_transport()) establish(peer, now);
}

void Engine::open_data_frame(Peer& peer, const wire::FrameHeader& header, Instant now) {
    if (!peer.established) {
        ++counters_.dropped_no_session;
        return;
    }
    const auto opened = peer.session.open_into(header.nonce, header.body, opened_);
    if (!opened) {
        count_authentication_failure(peer);
        return;
    }
    peer.auth_failures = 0;

    const ByteView plaintext(opened_.data(), *opened);
    if (!routing_matches(peer, header, plaintext)) {
        ++counters_.dropped_malformed;
        return;
    }
    if (!peer.replay.check_and_update(header.nonce)) {
        ++counters_.dropped_replay;
        return;
    }
    const ByteView content = plaintext.subspan(wire::ROUTING_LEN);
    if (header.message_type == wire::MessageType::Data) deliver(content, &peer);
    else accept_fragment(peer, content, now);
}

void Engine::count_authentication_failure(Peer& peer) {
    ++counters_.dropped_decrypt_failed;
    if (peer.auth_failures < UINT32_MAX) ++peer.auth_failures;
    // Only the initiator starts over: the responder waits for its message 1.
    if (peer.auth_failures < AUTH_FAILURE_LIMIT || !is_initiator_towards(peer.config.peer_id)) return;
    if (!restart(peer, AUTH_FAILURE_RESTART)) return;
    peer.auth_failures = 0;
    ++counters_.rekeys;
}

bool Engine::routing_matches(const Peer& peer, const wire::FrameHeader& header, ByteView plaintext) const {
    const auto routing = wire::decode_routing(plaintext);
    return routing && routing->nonce == header.nonce && routing->epoch == header.epoch &&
           routing->session_id == header.session_id && routing->sender == peer.config.peer_id &&
           routing->receiver == config_.local_peer_id;
}

void Engine::accept_fragment(Peer& peer, ByteView fragment, Instant now) {
    const auto meta = wire::decode_fragment_meta(fragment);
    if (!meta) {
        ++counters_.dropped_malformed;
        return;
    }
    ++counters_.fragments_received;
    const std::uint64_t before = peer.reassembly.buffered();
    auto outcome = peer.reassembly.accept_fragment(*meta, fragment.subspan(wire::FRAGMENT_META_LEN), now,
                                                   fragment::remaining_budget(counters_.reassembly_bytes));
    const std::uint64_t after = peer.reassembly.buffered();
    if (after >= before) counters_.reassembly_bytes += after - before;
    else counters_.reassembly_bytes -= std::min(counters_.reassembly_bytes, before - after);

    counters_.dropped_limit += outcome.evicted;
    switch (outcome.kind) {
        case fragment::ReassemblyOutcome::Kind::Complete: deliver(outcome.frame, &peer); break;
        case fragment::ReassemblyOutcome::Kind::Incomplete: break;
        case fragment::ReassemblyOutcome::Kind::Dropped:
            if (outcome.reason == fragment::ReassemblyReason::OverLimit) ++counters_.dropped_limit;
            else ++counters_.dropped_malformed;
            break;
    }
}

void Engine::deliver_local(ByteView frame) { deliver(frame, nullptr); }

void Engine::deliver(ByteView frame, const Peer* from) {
    if (policy_blocks()) {
        ++counters_.dropped_policy;
        return;
    }
    if (frame.size() < DELIVER_MIN_LEN) {
        ++counters_.dropped_malformed;
        return;
    }
    if (!engine::is_group_address(frame) && !engine::is_addressed_to(frame, config_.virtual_mac)) {
        ++counters_.dropped_foreign_mac;
        return;
    }
    // A frame too short for an Ethernet header goes on for the device to refuse.
    if (from != nullptr && config_.checks_sources && frame.size() >= l2::ETHERNET_HEADER_LEN) {
        switch (source_of(frame, from->config)) {
            case Source::Own: break;
            case Source::Spoofed: ++counters_.dropped_spoofed; return;
            case Source::Unreadable: ++counters_.dropped_malformed; return;
        }
    }
    if (auto injected = device_->inject(frame); injected) {
        ++counters_.injected;
    } else {
        ++counters_.device_errors;
        last_device_error_ = injected.error().text();
    }
}

}  // namespace korvitane
