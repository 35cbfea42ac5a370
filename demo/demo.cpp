// Two members of a room in one process: their Noise sessions handshake, then
// overlay frames are sealed and opened, a forged one is refused, and a frame
// too large for one datagram is cut, sealed piece by piece and joined again.
// Each step prints one "label: value" line; any failure ends the run with a
// non-zero status.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/src/fragment.hpp"
#include "engine/src/session.hpp"
#include "engine/src/wire.hpp"

namespace {

using korvitane::Bytes;
using korvitane::session::NoiseSession;
using korvitane::Instant;
namespace fragment = korvitane::fragment;
namespace session = korvitane::session;
namespace wire = korvitane::wire;

constexpr std::uint64_t ROOM_SESSION = 0x5eed;
constexpr std::uint32_t EPOCH = 1;
constexpr std::uint64_t LOW_MEMBER = 5;
constexpr std::uint64_t HIGH_MEMBER = 9;
// Room for the label and its colon. With the space that follows, values start in column 20:
// "members:" takes 8 characters and is padded with 10 more.
constexpr std::size_t LABEL_WIDTH = 18;

// The colon is joined to the label first, so that the padding falls after the colon and not before
// it.
void line(std::string_view label, std::string_view value) {
    fmt::print("{:<{}} {}\n", fmt::format("{}:", label), LABEL_WIDTH, value);
}

// Thrown by must and expect to end the run from any depth. It does not derive from std::exception,
// so main needs a separate handler for it.
struct Failure {
    std::string what;
};

// Unwraps a session result or throws a Failure that names the step. The result is taken by value
// so that its content can be moved out rather than copied.
template <class T>
T must(std::expected<T, session::NoiseSessionError> result, std::string_view step) {
    if (!result) throw Failure{fmt::format("{}: {}", step, result.error().text())};
    return std::move(*result);
}

// Unlike assert, this check also holds in builds that define NDEBUG.
void expect(bool holds, std::string_view what) {
    if (!holds) throw Failure{std::string(what)};
}

// Bytes run 3, 10, 17 and so on, wrapping at 256: byte 36 is 255 and byte 37 is 6. The pattern
// repeats only every 256 bytes, so pieces joined at a wrong offset show up unless they are off by
// a multiple of that.
Bytes sample_frame(std::size_t size) {
    Bytes frame(size);
    for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return frame;
}

// Both sessions have finished their handshake by the time this is returned. The later steps share
// them, so the send nonces run on from one step to the next.
struct Members {
    NoiseSession low;
    NoiseSession high;
};

// Runs the two-message handshake in its fixed order: the initiator writes, the responder reads and
// answers, the initiator reads. Any step that fails throws, so the caller gets a working pair or
// nothing.
Members handshake() {
    const auto low_keys = must(session::generate_static_keypair(), "key pair");
    const auto high_keys = must(session::generate_static_keypair(), "key pair");
    line("members", fmt::format("{} and {}, session {:#x}, epoch {}", LOW_MEMBER, HIGH_MEMBER, ROOM_SESSION, EPOCH));
    line("roles", fmt::format("{} initiates, {} responds", LOW_MEMBER, HIGH_MEMBER));
    // A Noise handshake succeeds only if both sides mix in the same prologue, so swapping the two
    // members must not change it. This copy is only compared and printed; the sessions are given
    // the ids themselves.
    const auto prologue = session::build_prologue(ROOM_SESSION, LOW_MEMBER, HIGH_MEMBER, EPOCH);
    expect(prologue == session::build_prologue(ROOM_SESSION, HIGH_MEMBER, LOW_MEMBER, EPOCH), "prologues differ");
    line("prologue", fmt::format("{} bytes, the same on both sides", prologue.size()));

    auto low = must(NoiseSession::start(low_keys.private_key.bytes(), high_keys.public_key, ROOM_SESSION, LOW_MEMBER,
                                        HIGH_MEMBER, EPOCH),
                    "initiator");
    // The mirror of the call above: own private key, the other's public key, and the two member
    // ids swapped.
    auto high = must(NoiseSession::start(high_keys.private_key.bytes(), low_keys.public_key, ROOM_SESSION,
                                         HIGH_MEMBER, LOW_MEMBER, EPOCH),
                     "responder");
    const auto first = must(low.write_handshake(), "message 1");
    expect(first.has_value(), "the initiator had no message 1");
    // The flag returned here is not looked at, because the responder still has to write message 2.
    // The initiator's flag for message 2 must be true.
    must(high.read_handshake(*first), "reading message 1");
    line("message 1", fmt::format("{} bytes, {} -> {}", first->size(), LOW_MEMBER, HIGH_MEMBER));
    const auto second = must(high.write_handshake(), "message 2");
    expect(second.has_value(), "the responder had no message 2");
    expect(must(low.read_handshake(*second), "reading message 2"), "the initiator did not finish");
    line("message 2", fmt::format("{} bytes, {} -> {}", second->size(), HIGH_MEMBER, LOW_MEMBER));
    expect(low.is_transport() && high.is_transport(), "a side is still handshaking");
    line("handshake", "finished on both sides");
    return Members{std::move(low), std::move(high)};
}

// What the engine does for one frame to one member: the routing block with the
// nonce the seal will use, then the payload, sealed, behind an overlay header.
struct Outbound {
    Bytes datagram;
    std::uint64_t nonce;
};

Outbound seal_frame(NoiseSession& from, std::uint64_t sender, std::uint64_t receiver, wire::MessageType type,
                 korvitane::ByteView payload) {
    // The nonce is needed before the seal, because the routing block that names it is part of the
    // plaintext. Nothing else may seal on this session in between, or the block would name the
    // wrong nonce; the check after the seal catches that.
    const auto nonce = from.next_send_nonce();
    expect(nonce.has_value(), "the sender is not in the transport state");
    Bytes plaintext;
    // The routing block goes first, since open_frame cuts ROUTING_LEN bytes off the front to get
    // at the payload.
    wire::encode_routing({ROOM_SESSION, sender, receiver, EPOCH, *nonce}, plaintext);
    plaintext.insert(plaintext.end(), payload.begin(), payload.end());
    const auto sealed = must(from.seal(plaintext), "seal");
    expect(sealed.nonce == *nonce, "the seal used another nonce");
    wire::FrameHeader header;
    header.body = sealed.ciphertext;
    header.session_id = ROOM_SESSION;
    header.sender = sender;
    header.receiver = receiver;
    // The nonce travels in the clear as well, because the receiver needs it before it can open the
    // body that holds the sealed copy.
    header.nonce = sealed.nonce;
    header.epoch = EPOCH;
    header.message_type = type;
    return Outbound{wire::encode_frame(header), sealed.nonce};
}

struct Received {
    wire::FrameHeader header;
    Bytes payload;  // what followed the routing block
};

// The receiving side: decode, open with the header's nonce, and hold the
// unauthenticated header against the sealed routing block.
Received open_frame(NoiseSession& at, const Bytes& datagram) {
    auto header = wire::decode_frame(datagram);
    if (!header) throw Failure{fmt::format("decode: {}", header.error().text())};
    // A body that was changed, or a header with another nonce, fails here, before any of the
    // plaintext is used.
    const Bytes plaintext = must(at.open(header->nonce, header->body), "open");
    auto routing = wire::decode_routing(plaintext);
    if (!routing) throw Failure{fmt::format("routing block: {}", routing.error().text())};
    // The header lies outside the seal, so a changed session, sender, receiver or epoch would
    // still open. Comparing these with the sealed copy is what exposes such a change.
    const wire::RoutingBlock expected{header->session_id, header->sender, header->receiver, header->epoch,
                                      header->nonce};
    expect(*routing == expected, "the routing block does not match the header");
    return Received{*header, Bytes(plaintext.begin() + wire::ROUTING_LEN, plaintext.end())};
}

// Sends one frame each way and then a damaged copy. Each direction has its own key and nonce
// count, so the reply does not use up a nonce of the low member.
void whole_frame(Members& m) {
    const Bytes frame = sample_frame(100);
    const Bytes datagram = seal_frame(m.low, LOW_MEMBER, HIGH_MEMBER, wire::MessageType::Data, frame).datagram;
    const auto got = open_frame(m.high, datagram);
    expect(got.payload == frame, "the opened frame differs");
    line("data frame", fmt::format("{} bytes in a {}-byte overlay frame, nonce {}", frame.size(), datagram.size(),
                                   got.header.nonce));
    line("opened", fmt::format("{} bytes at {}, identical", got.payload.size(), HIGH_MEMBER));

    const Bytes reply = seal_frame(m.high, HIGH_MEMBER, LOW_MEMBER, wire::MessageType::Data, frame).datagram;
    const auto back = open_frame(m.low, reply);
    expect(back.payload == frame, "the reply differs");
    line("reply", fmt::format("nonce {}, opened at {}", back.header.nonce, LOW_MEMBER));

    Bytes forged = datagram;
    // Flips a single bit behind the header, in the sealed body. The header still decodes, so the
    // refusal has to come from open.
    forged[wire::HEADER_LEN + 10] ^= 0x01;
    const auto header = wire::decode_frame(forged);
    expect(header.has_value(), "the forged frame did not decode");
    const auto refused = m.high.open(header->nonce, header->body);
    expect(!refused, "a forged frame was opened");
    line("forged", fmt::format("refused: {}", refused.error().text()));
}

// Sends one 1,400-byte frame in several datagrams and joins it again on the other side. Uses the
// sessions as whole_frame left them, so the fragments take nonces after that of the data frame.
void fragmented_frame(Members& m) {
    constexpr std::size_t FRAME_LEN = 1400;
    constexpr std::uint32_t FRAME_ID = 1;
    const Bytes frame = sample_frame(FRAME_LEN);
    const auto count = fragment::piece_count(frame.size());
    const auto pieces =
        fragment::split_frame(frame, fragment::PIECE_SIZE, FRAME_ID, count, static_cast<std::uint32_t>(frame.size()));
    // The count was passed to split_frame and is what the receiver will rely on, so the cut must
    // give exactly that many pieces.
    expect(pieces.size() == count, "the cut gave another number of pieces");
    line("large frame", fmt::format("{} bytes, cut into {} pieces", frame.size(), pieces.size()));

    std::vector<Bytes> datagrams;
    for (const auto& piece : pieces) {
        Bytes payload;
        // The metadata goes in front of the piece and is sealed with it. Each piece gets a nonce
        // of its own, so each datagram can be opened without the others.
        wire::encode_fragment_meta(piece.meta, payload);
        payload.insert(payload.end(), piece.bytes.begin(), piece.bytes.end());
        auto out = seal_frame(m.low, LOW_MEMBER, HIGH_MEMBER, wire::MessageType::DataFragment, payload);
        line(fmt::format("fragment {}", piece.meta.index),
             fmt::format("{} bytes in a {}-byte overlay frame, nonce {}", piece.bytes.size(), out.datagram.size(),
                         out.nonce));
        // Moved only after the line above has read the datagram's size for printing.
        datagrams.push_back(std::move(out.datagram));
    }

    // The path may reorder: hand the pieces over last first.
    fragment::Reassembly reassembly;
    // One time serves for all the pieces, so none of them ages while the frame is being joined.
    const Instant now = korvitane::Clock::now();
    std::optional<Bytes> joined;
    for (auto it = datagrams.rbegin(); it != datagrams.rend(); ++it) {
        const auto got = open_frame(m.high, *it);
        auto meta = wire::decode_fragment_meta(got.payload);
        if (!meta) throw Failure{fmt::format("fragment metadata: {}", meta.error().text())};
        // A view into got.payload, valid only for this pass of the loop.
        const korvitane::ByteView piece = korvitane::ByteView(got.payload).subspan(wire::FRAGMENT_META_LEN);
        // The budget is worked out anew for each piece, because the bytes already held reduce what
        // may still be taken in.
        auto outcome =
            reassembly.accept_fragment(*meta, piece, now, fragment::remaining_budget(reassembly.buffered()));
        // Stops at the piece that was dropped; otherwise the run would fail only later, with a
        // frame that never completed and no hint of the cause.
        expect(outcome.kind != fragment::ReassemblyOutcome::Kind::Dropped, "a piece was dropped");
        line(fmt::format("received {}", meta->index),
             outcome.kind == fragment::ReassemblyOutcome::Kind::Complete
                 ? std::string("frame complete")
                 : fmt::format("held, {} bytes waiting", reassembly.buffered()));
        // Only the piece that completes the frame delivers it; the earlier ones leave joined
        // empty.
        if (outcome.kind == fragment::ReassemblyOutcome::Kind::Complete) joined = std::move(outcome.frame);
    }
    expect(joined.has_value(), "the frame never completed");
    expect(*joined == frame, "the reassembled frame differs");
    // Completing a frame must release its pieces, or the bytes held would go on using up the
    // budget for later frames.
    expect(reassembly.buffered() == 0, "pieces are still held");
    line("reassembled", fmt::format("{} bytes, identical, pieces taken in reverse order", joined->size()));
}

}  // namespace

// The handshake must come first, as both later steps use its sessions. A failure in any step skips
// the rest and gives exit status 1.
int main() {
    try {
        auto members = handshake();
        whole_frame(members);
        fragmented_frame(members);
    } catch (const Failure& f) {
        line("failed", f.what);
        return 1;
    } catch (const std::exception& e) {
        // Covers what the standard library or fmt may throw, such as std::bad_alloc, so that these
        // also end in a "failed" line.
        line("failed", e.what());
        return 1;
    }
    // Reached only if no check has thrown.
    line("ok", "handshake, sealed frames, fragments and reassembly all checked");
    return 0;
}
