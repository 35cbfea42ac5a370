// Building the engine, its accessors and the sending side of the rounds:
// capture, seal, and the pump with its handshakes, flushes, keepalives,
// silence restarts and path upkeep. Inbound frames are in inbound.cpp.
#include "engine/src/engine.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "engine/src/l2/l2.hpp"

namespace korvitane {

namespace {

// A missing earlier instant gives false, so a timer that was not started does not fire. A
// difference exactly equal to the limit counts as reached.
bool at_least_since(Instant now, std::optional<Instant> earlier, Duration limit) {
    return earlier && saturating_since(now, *earlier) >= limit;
}

}  // namespace

std::array<EngineCounters::Reported, EngineCounters::REPORTED_COUNT> EngineCounters::reported() const {
    return {{
        {"captured", captured},
        {"sent", sent},
        {"received", received},
        {"injected", injected},
        {"fragments_sent", fragments_sent},
        {"fragments_received", fragments_received},
        {"dropped_no_session", dropped_no_session},
        {"dropped_unknown_destination", dropped_unknown_destination},
        {"dropped_foreign_mac", dropped_foreign_mac},
        {"dropped_replay", dropped_replay},
        {"dropped_decrypt_failed", dropped_decrypt_failed},
        {"dropped_malformed", dropped_malformed},
        {"dropped_limit", dropped_limit},
        {"dropped_expired", dropped_expired},
        {"queue_deferred", queue_deferred},
        {"dropped_path", dropped_path},
        {"dropped_policy", dropped_policy},
        {"dropped_spoofed", dropped_spoofed},
    }};
}

std::string EngineError::text() const {
    switch (kind) {
        case Kind::UnknownPeer: return fmt::format("unknown peer {}", member);
        case Kind::Session: return fmt::format("session error: {}", session.text());
        case Kind::Path: return fmt::format("path error: {}", path.text());
    }
    return {};
}

// The lowest bit of the first address byte marks multicast and broadcast, as in ff:ff:ff:ff:ff:ff.
// The frame must not be empty.
bool engine::is_group_address(ByteView frame) { return (frame[0] & 0x01) != 0; }

// An Ethernet frame begins with its destination address. The frame must hold at least six bytes,
// because the comparison takes its length from mac alone.
bool engine::is_addressed_to(ByteView frame, const MacAddress& mac) {
    return std::equal(mac.begin(), mac.end(), frame.begin());
}

// create() and restart() both build sessions here, so a member's keys, ids and epoch are chosen
// the same way at first and after each restart.
std::expected<session::NoiseSession, session::NoiseSessionError> engine::start_handshake(const EngineConfig& config,
                                                                                         const PeerConfig& peer) {
    return session::NoiseSession::start(config.noise_private_key.bytes(), peer.noise_public_key, config.session_id,
                                        config.local_peer_id, peer.peer_id, config.epoch);
}

// ---------------------------------------------------------------------------
// Building and reading

Engine::Engine(EngineConfig config, std::unique_ptr<Device> device)
    : config_(std::move(config)), device_(std::move(device)) {
    // plaintext_ and piece_payload_ are scratch buffers, cleared and refilled for each frame to
    // reuse their memory. Two calls that build frames must therefore not run at once on one
    // engine.
    plaintext_.reserve(wire::FRAME_BUDGET);
    piece_payload_.reserve(wire::FRAGMENT_META_LEN);
    opened_.resize(wire::FRAME_BUDGET);
}

std::expected<Engine, EngineError> Engine::create(EngineConfig config, std::unique_ptr<Device> device,
                                                  std::span<const PeerConfig> peers) {
    expect_invariant(device != nullptr, "the engine is given a device");
    Engine built(std::move(config), std::move(device));
    for (const PeerConfig& peer : peers) {
        // On failure `built` goes out of scope and takes the device and the
        // members made so far with it.
        auto session = engine::start_handshake(built.config_, peer);
        if (!session) return std::unexpected(EngineError::session_failed(std::move(session.error())));
        built.peers_.insert_or_assign(
            peer.peer_id, Peer{.config = peer,
                               .session = std::move(*session),
                               .queue = PendingQueue(built.config_.pending_max_age, built.config_.pending_budget,
                                                     SMALL_FRAME_SIZE),
                               .replay = {},
                               .reassembly = {},
                               .recorded_generation = {},
                               .expired_counted = 0,
                               .pending_handshake = {},
                               .last_handshake_sent = {},
                               .last_heard = {},
                               .keepalive_time = {},
                               .keepalive_nonce = 0,
                               .auth_failures = 0,
                               .established = false,
                               .first_message = {}});
    }
    return built;
}

void Engine::set_policy(RuleCheck policy) { policy_ = std::move(policy); }

bool Engine::is_ready() const {
    // The test for no peers is needed because all_of is true for an empty range.
    if (policy_blocks() || peers_.empty()) return false;
    return std::all_of(peers_.begin(), peers_.end(), [](const auto& entry) { return entry.second.established; });
}

// Points into peers_, or is null for an unknown member; do not keep it across a change to that
// map.
const Peer* Engine::peer(std::uint64_t member) const {
    auto it = peers_.find(member);
    return it == peers_.end() ? nullptr : &it->second;
}

bool Engine::is_peer_established(std::uint64_t member) const {
    const Peer* p = peer(member);
    return p != nullptr && p->established;
}

// Nothing means an unknown member, while 0 means a known one with an empty queue.
std::optional<std::uint64_t> Engine::queued_bytes(std::uint64_t member) const {
    const Peer* p = peer(member);
    if (p == nullptr) return std::nullopt;
    return p->queue.queued_bytes();
}

std::optional<MacAddress> Engine::peer_mac(std::uint64_t member) const {
    const Peer* p = peer(member);
    if (p == nullptr) return std::nullopt;
    return p->config.virtual_mac;
}

// Takes effect with the next captured frame, since capture_frame() compares addresses anew each
// time. Frames already queued stay with the member they were queued for.
bool Engine::set_peer_mac(std::uint64_t member, MacAddress mac) {
    auto it = peers_.find(member);
    if (it == peers_.end()) return false;
    it->second.config.virtual_mac = mac;
    return true;
}

// ---------------------------------------------------------------------------
// Capture and seal

std::size_t Engine::capture_local(Instant now) {
    std::size_t taken = 0;
    // The limit keeps a busy device from holding the caller here without end. A result equal to
    // CAPTURE_BATCH means more frames may be waiting.
    while (taken < CAPTURE_BATCH) {
        auto frame = device_->take_frame();
        if (!frame) break;
        // Counted before the checks, so the result includes frames dropped below.
        ++taken;
        // Frames are still taken while the policy blocks, so none captured in that time is left in
        // the device to go out once it is lifted.
        if (policy_blocks()) {
            ++counters_.dropped_policy;
            continue;
        }
        // Must come before capture_frame(), which reads the destination address without checking
        // the length.
        if (frame->size() < CAPTURED_MIN_LEN || frame->size() > CAPTURED_MAX_LEN) {
            ++counters_.dropped_malformed;
            continue;
        }
        // Done before capture_frame(), because the sealed copies for the members are made from the
        // frame as it stands then.
        if (l2::repair_checksums(*frame) != l2::ChecksumRepair::None) ++counters_.repaired;
        ++counters_.captured;
        capture_frame(*frame, now);
    }
    return taken;
}

void Engine::capture_frame(ByteView frame, Instant now) {
    const bool group = engine::is_group_address(frame);
    if (!group) {
        // The first established member with that address, in id order.
        for (auto& [id, peer] : peers_) {
            if (peer.established && engine::is_addressed_to(frame, peer.config.virtual_mac)) {
                queue_for(peer, frame, now);
                return;
            }
        }
    }
    // A group address, or a unicast address no established member holds:
    // every established member gets the frame.
    std::size_t targets = 0;
    // With members 1 and 2 established and 3 not, a frame for the address of 3 goes to 1 and 2 and
    // adds one to flooded, not two.
    for (auto& [id, peer] : peers_) {
        if (!peer.established) continue;
        queue_for(peer, frame, now);
        ++targets;
    }
    if (targets == 0) ++counters_.dropped_no_session;
    else if (!group) ++counters_.flooded;
}

void Engine::queue_for(Peer& peer, ByteView frame, Instant now) {
    PushOutcome last = PushOutcome::Queued;
    if (frame.size() < fragment::WHOLE_FRAME_LIMIT) {
        auto sealed = seal_for(peer, wire::MessageType::Data, {}, frame);
        if (!sealed) return;
        last = peer.queue.push(std::move(*sealed), now);
    } else {
        const std::uint32_t frame_id = next_fragment_frame_id_;
        next_fragment_frame_id_ = fragment::next_frame_id(frame_id);
        const auto count = fragment::piece_count(frame.size());
        const auto total = static_cast<std::uint32_t>(frame.size());
        // Pieces of one length (the last at most a byte shorter): full frames
        // then leave as datagrams of one size, which the socket sends as one
        // segmented run. The member joins pieces of any length in order.
        const std::size_t piece_size = (frame.size() + count - 1) / count;
        for (const auto& piece : fragment::split_frame(frame, piece_size, frame_id, count, total)) {
            Bytes& meta = piece_payload_;
            meta.clear();
            wire::encode_fragment_meta(piece.meta, meta);
            auto sealed = seal_for(peer, wire::MessageType::DataFragment, meta, piece.bytes);
            if (!sealed) return;  // the rest of this frame is of no use to the member
            ++counters_.fragments_sent;
            last = peer.queue.push(std::move(*sealed), now);
        }
    }
    if (last == PushOutcome::OverBudget) ++counters_.dropped_limit;
}

// Hands the sealed frame to the caller and leaves the member's queue untouched.
std::expected<Bytes, EngineError> Engine::seal_frame(std::uint64_t member, wire::MessageType type, ByteView payload) {
    auto it = peers_.find(member);
    if (it == peers_.end()) return std::unexpected(EngineError::unknown_peer(member));
    return seal_for(it->second, type, {}, payload);
}

// Lays out the header, then the sealed body made of routing block, prefix and payload, with room
// for the tag. It fails while the session is still in its handshake, before any buffer is touched.
std::expected<Bytes, EngineError> Engine::seal_for(Peer& peer, wire::MessageType type, ByteView prefix,
                                                   ByteView payload) {
    const auto nonce = peer.session.next_send_nonce();
    if (!nonce) return std::unexpected(EngineError::session_failed(session::NoiseSessionError::still_handshaking()));
    plaintext_.clear();
    // The nonce stands both here, inside the sealed part, and in the header, so the two must come
    // from the same value.
    wire::encode_routing(routing_to(peer, *nonce), plaintext_);
    plaintext_.insert(plaintext_.end(), prefix.begin(), prefix.end());
    plaintext_.insert(plaintext_.end(), payload.begin(), payload.end());
    // The header first, then the seal writes the body in place behind it.
    Bytes frame;
    // Reserved at the final size, so growing the frame after the header is written does not move
    // it.
    frame.reserve(wire::HEADER_LEN + plaintext_.size() + session::TAG_LEN);
    // The body is passed empty because seal_into() fills that space afterwards.
    wire::encode_frame_into(header_to(peer, type, *nonce, {}), frame);
    frame.resize(wire::HEADER_LEN + plaintext_.size() + session::TAG_LEN);
    auto used = peer.session.seal_into(plaintext_, std::span(frame).subspan(wire::HEADER_LEN));
    if (!used) return std::unexpected(EngineError::session_failed(std::move(used.error())));
    return frame;
}

// Repeats the header's session, sender, receiver, epoch and nonce for the inside of the body; a
// change to one of these fields must be made in header_to() as well.
wire::RoutingBlock Engine::routing_to(const Peer& peer, std::uint64_t nonce) const {
    return {.session_id = config_.session_id,
            .sender = config_.local_peer_id,
            .receiver = peer.config.peer_id,
            .epoch = config_.epoch,
            .nonce = nonce};
}

wire::FrameHeader Engine::header_to(const Peer& peer, wire::MessageType type, std::uint64_t nonce,
                                   ByteView body) const {
    return {.body = body,
            .session_id = config_.session_id,
            .sender = config_.local_peer_id,
            .receiver = peer.config.peer_id,
            .nonce = nonce,
            .epoch = config_.epoch,
            .flags = 0,
            .message_type = type};
}

Bytes Engine::encode_to(const Peer& peer, wire::MessageType type, std::uint64_t nonce, ByteView body) const {
    return wire::encode_frame(header_to(peer, type, nonce, body));
}

// ---------------------------------------------------------------------------
// The round

std::expected<void, EngineError> Engine::pump(Instant now, Path& path) {
    // First, so that a member whose handshake completes here can be served by the flush of the
    // same round. An error ends the round at once: nothing is flushed, received or ticked.
    if (auto done = run_handshakes(now, path); !done) return done;
    // Keepalives go out in the flush of the round that makes them: queued
    // after it they would wait a whole round against the queue's age limit,
    // and a round of 30 ms or more would age every one of them out.
    queue_keepalives(now);
    flush_queues(now, path);
    receive_all(now, path);
    counters_.dropped_path += path.take_undelivered();
    // After receiving, so that what arrived in this round counts before a member is judged silent.
    restart_silent_members(now);
    path.tick(now);
    return {};
}

std::expected<void, EngineError> Engine::run_handshakes(Instant now, Path& path) {
    for (auto& [id, peer] : peers_) {
        // The first failure stops the walk, and the members after it get their step in a later
        // round.
        if (auto done = handshake_step(peer, now, path); !done) return done;
    }
    return {};
}

std::expected<void, EngineError> Engine::handshake_step(Peer& peer, Instant now, Path& path) {
    const std::uint64_t id = peer.config.peer_id;

    // A replaced connection starts the member over; a first value only records.
    if (const auto generation = path.connection_generation(id)) {
        // With nothing recorded, generation 5 is only noted; a later 6 differs from it and starts
        // the member over.
        const bool replaced = peer.recorded_generation && *peer.recorded_generation != *generation;
        peer.recorded_generation = generation;
        if (replaced) {
            if (auto fresh = restart(peer, NEW_CONNECTION); !fresh) {
                return std::unexpected(EngineError::session_failed(std::move(fresh.error())));
            }
        }
    }

    if (peer.established) {
        peer.last_handshake_sent.reset();
        return {};
    }

    // Rate limited: a fresh message 1 at most every 3 s.
    if (at_least_since(now, peer.last_handshake_sent, HANDSHAKE_RETRY)) {
        // restart() also clears last_handshake_sent, so this does not fire again until the new
        // message has been sent and the time has passed once more.
        if (auto fresh = restart(peer, HANDSHAKE_RETRY_RESTART); !fresh) {
            return std::unexpected(EngineError::session_failed(std::move(fresh.error())));
        }
    }

    // can_send() is asked first because the session writes its message only once; without a way to
    // send it, the message is better left unwritten.
    if (!peer.pending_handshake && path.can_send(id)) {
        auto message = peer.session.write_handshake();
        if (!message) return std::unexpected(EngineError::session_failed(std::move(message.error())));
        // No message is a normal result: the session has nothing to say yet, as when it waits for
        // the other side to begin.
        if (*message) peer.pending_handshake = encode_to(peer, wire::MessageType::Handshake, HANDSHAKE_NONCE, **message);
    }

    if (peer.pending_handshake) {
        Bytes frame = std::move(*peer.pending_handshake);
        peer.pending_handshake.reset();
        auto sent = path.send(id, frame);
        if (sent) {
            ++counters_.sent;
            peer.last_handshake_sent = now;
        } else if (sent.error().is_retryable()) {
            // The same bytes are tried again next round. last_handshake_sent is not set, so
            // waiting for the path does not count as an attempt and does not start the retry time.
            peer.pending_handshake = std::move(frame);
            ++counters_.queue_deferred;
        } else {
            // The session has written its message and will not write it
            // again: counting the attempt lets the 3 s retry start over with
            // a fresh session instead of waiting for an answer forever.
            peer.last_handshake_sent = now;
            return std::unexpected(EngineError::path_failed(std::move(sent.error())));
        }
    }

    // The responder is done once it has written message 2, taken or not: the
    // initiator's retry brings a new message 1 if the answer was lost.
    if (peer.session.is_transport()) {
        peer.established = true;
        peer.pending_handshake.reset();
        peer.last_handshake_sent.reset();
        // The first keepalive is due one interval from now. last_heard is not touched, since
        // finishing our own side does not mean the member was heard.
        peer.keepalive_time = now;
    }
    return {};
}

void Engine::flush_queues(Instant now, Path& path) {
    for (auto& [id, peer] : peers_) {
        // Each frame offered: true while the flush may go on.
        bool full = false;
        auto offer = [&](QueuedFrame next) {
            auto sent = path.send(id, next.frame);
            if (sent) {
                ++counters_.sent;
                return true;
            }
            if (!sent.error().is_retryable()) {
                ++counters_.dropped_expired;
                return true;
            }
            // Back with its first stamp, so a path that stays unready
            // cannot keep a frame alive past the age limit.
            full = sent.error().full;
            peer.queue.push_back_deferred(std::move(next.frame), next.queued_at);
            ++counters_.queue_deferred;
            return false;
        };
        for (;;) {
            peer.queue.expire(now);
            auto next = peer.queue.pop_front();
            if (!next) break;
            const std::size_t size = next->frame.size();
            if (offer(std::move(*next))) continue;
            // A path that is only full for now may still take small frames
            // (a game's ticks) ahead of the large ones it holds back.
            if (size > SMALL_FRAME_SIZE && full) {
                while (auto small = peer.queue.take_small())
                    if (!offer(std::move(*small))) break;
            }
            break;
        }
        counters_.dropped_expired += peer.queue.expired() - peer.expired_counted;
        peer.expired_counted = peer.queue.expired();
    }
}

void Engine::receive_all(Instant now, Path& path) {
    while (auto datagram = path.recv()) {
        // Counts each datagram before it is examined, so a malformed one appears in both counters.
        ++counters_.received;
        if (!receive_datagram(datagram->first, datagram->second, now)) ++counters_.dropped_malformed;
    }
}

void Engine::queue_keepalives(Instant now) {
    for (auto& [id, peer] : peers_) {
        if (!peer.established) continue;
        // A member without a recorded time gets a keepalive at once.
        if (peer.keepalive_time && saturating_since(now, *peer.keepalive_time) < KEEPALIVE_INTERVAL) continue;
        // Keepalives have their own count and go through encode_to() instead of seal_for(), so
        // they use up none of the session's nonces.
        const std::uint64_t nonce = peer.keepalive_nonce++;
        plaintext_.clear();
        wire::encode_routing(routing_to(peer, nonce), plaintext_);
        peer.queue.push(encode_to(peer, wire::MessageType::Keepalive, nonce, plaintext_), now);
        // Set to now rather than to the old time plus the interval, so a long pause leads to one
        // keepalive and not a burst.
        peer.keepalive_time = now;
    }
}

void Engine::restart_silent_members(Instant now) {
    for (auto& [id, peer] : peers_) {
        // A member not heard since last_heard was cleared is not treated as silent, because
        // at_least_since() is false without a starting time.
        if (!peer.established || !at_least_since(now, peer.last_heard, SILENCE_LIMIT)) continue;
        // A session that cannot be built leaves the member as it is; the next
        // round tries again.
        if (restart(peer, SILENCE_RESTART)) ++counters_.rekeys;
    }
}

// pump() does not call this, so the caller has to. The sum is rebuilt from all members each time,
// which makes reassembly_bytes a current level and not a running total.
void Engine::expire(Instant now) {
    std::uint64_t held = 0;
    for (auto& [id, peer] : peers_) {
        peer.reassembly.expire(now);
        held += peer.reassembly.buffered();
    }
    counters_.reassembly_bytes = held;
}

std::optional<Instant> Engine::next_deadline(Instant now) const {
    std::optional<Instant> due;
    const auto take = [&](std::optional<Instant> at) {
        if (at && (!due || *at < *due)) due = at;
    };
    for (const auto& [id, peer] : peers_) {
        // Deferred frames are offered to the path again every round, and a
        // path that becomes ready says so to nobody.
        if (!peer.queue.empty()) return now;
        take(peer.reassembly.next_expiry());
        if (!peer.established) {
            if (peer.pending_handshake || peer.session.has_message_to_write()) return now;
            if (peer.last_handshake_sent) take(*peer.last_handshake_sent + HANDSHAKE_RETRY);
            continue;
        }
        take(peer.keepalive_time ? *peer.keepalive_time + KEEPALIVE_INTERVAL : now);
        if (peer.last_heard) take(*peer.last_heard + SILENCE_LIMIT);
    }
    return due;
}

// ---------------------------------------------------------------------------
// Member state changes

std::expected<void, session::NoiseSessionError> Engine::restart(Peer& peer, Restart rule) {
    auto fresh = engine::start_handshake(config_, peer.config);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    replace_session(peer, std::move(*fresh), rule);
    return {};
}

void Engine::replace_session(Peer& peer, session::NoiseSession fresh, Restart rule) {
    peer.session = std::move(fresh);
    peer.established = false;
    peer.pending_handshake.reset();
    peer.first_message.reset();
    peer.last_handshake_sent.reset();
    if (!rule.keeps_last_heard) peer.last_heard.reset();
    if (!rule.keeps_keepalive_time) peer.keepalive_time.reset();
    peer.replay.reset();
    peer.queue.clear();
    if (!rule.keeps_reassembly) peer.reassembly.clear();
}

// May be called again for a member already established: it then renews last_heard and clears the
// failure count.
void Engine::establish(Peer& peer, Instant now) {
    const bool was_established = peer.established;
    peer.established = true;
    peer.last_handshake_sent.reset();
    peer.auth_failures = 0;
    peer.last_heard = now;
    // A running keepalive time is kept, so repeated calls do not keep putting off the next
    // keepalive.
    if (!was_established || !peer.keepalive_time) peer.keepalive_time = now;
}

}  // namespace korvitane
