// The receiving side of the engine: header checks, handshake messages and the
// restarts they cause, opening data and fragment frames, the routing and
// replay checks, reassembly and local delivery.
#include <algorithm>

#include "engine/src/engine.hpp"

namespace korvitane {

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
    // handshake: the initiator may have restarted.
    if (!restart(peer, NEW_FIRST_MESSAGE)) {
        ++counters_.dropped_decrypt_failed;
        return;
    }
    auto again = peer.session.read_handshake(message);
    if (!again) {
        ++counters_.dropped_decrypt_failed;
        return;
    }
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
    if (header.message_type == wire::MessageType::Data) deliver_local(content);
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

    switch (outcome.kind) {
        case fragment::ReassemblyOutcome::Kind::Complete: deliver_local(outcome.frame); break;
        case fragment::ReassemblyOutcome::Kind::Incomplete: break;
        case fragment::ReassemblyOutcome::Kind::Dropped:
            if (outcome.reason == fragment::ReassemblyReason::OverLimit) ++counters_.dropped_limit;
            else ++counters_.dropped_malformed;
            break;
    }
}

void Engine::deliver_local(ByteView frame) {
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
    if (auto injected = device_->inject(frame); injected) {
        ++counters_.injected;
    } else {
        ++counters_.device_errors;
        last_device_error_ = injected.error().text();
    }
}

}  // namespace korvitane
