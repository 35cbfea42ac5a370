/*
 * Turns a QuicError into a sentence for people and decides whether it means the end of the
 * connection. `text` picks the wording by kind and fills in the fields that kind uses; for a
 * transport close it goes through `transport_error_name`, which knows both TLS alerts and QUIC's
 * own codes. Nothing here keeps state or changes the error.
 */
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include "engine/src/net/quic.hpp"
#include "engine/src/os_error.hpp"

namespace korvitane::net {

namespace {

// Leaves out the colon when the peer gave no reason, so the text does not end in a dangling ": ".
std::string with_reason(std::string head, const std::string& reason) {
    if (reason.empty()) return head;
    return fmt::format("{}: {}", head, reason);
}

std::string transport_error_name(std::uint64_t code) {
    // QUIC carries a TLS alert as 0x100 plus the alert number, so this range of 256 codes is
    // handled before the named ones. Code 0x128 gives 0x28, which prints as TLS alert 40 with the
    // name GnuTLS has for it.
    if (code >= NGTCP2_CRYPTO_ERROR && code <= NGTCP2_CRYPTO_ERROR + 0xff) {
        const auto alert = static_cast<gnutls_alert_description_t>(code - NGTCP2_CRYPTO_ERROR);
        // GnuTLS returns null for a number it has no name for; the number is printed in either
        // case, so the alert can still be looked up.
        const char* name = gnutls_alert_get_strname(alert);
        return fmt::format("TLS alert {} ({})", static_cast<unsigned>(alert), name != nullptr ? name : "unknown");
    }
    switch (code) {
        case NGTCP2_NO_ERROR: return "no error";
        case NGTCP2_INTERNAL_ERROR: return "internal error";
        case NGTCP2_CONNECTION_REFUSED: return "connection refused";
        case NGTCP2_FLOW_CONTROL_ERROR: return "flow control error";
        case NGTCP2_STREAM_LIMIT_ERROR: return "stream limit error";
        case NGTCP2_STREAM_STATE_ERROR: return "stream state error";
        case NGTCP2_FINAL_SIZE_ERROR: return "final size error";
        case NGTCP2_FRAME_ENCODING_ERROR: return "frame encoding error";
        case NGTCP2_TRANSPORT_PARAMETER_ERROR: return "transport parameter error";
        case NGTCP2_CONNECTION_ID_LIMIT_ERROR: return "connection id limit error";
        case NGTCP2_PROTOCOL_VIOLATION: return "protocol violation";
        case NGTCP2_INVALID_TOKEN: return "invalid token";
        case NGTCP2_APPLICATION_ERROR: return "application error";
        case NGTCP2_CRYPTO_BUFFER_EXCEEDED: return "crypto buffer exceeded";
        case NGTCP2_KEY_UPDATE_ERROR: return "key update error";
        case NGTCP2_AEAD_LIMIT_REACHED: return "AEAD limit reached";
        case NGTCP2_NO_VIABLE_PATH: return "no viable path";
        // A peer may send a code that is not in the list, and it then appears in hex: 4660 reads
        // as "transport error 0x1234".
        default: return fmt::format("transport error 0x{:x}", code);
    }
}

}  // namespace

// True when the whole connection is over, so that a caller can tell this from a failure of one
// stream, one datagram or one call.
bool QuicError::ends_connection() const {
    switch (kind) {
        case Kind::EndpointClosed:
        case Kind::Tls:
        case Kind::TransportClosed:
        case Kind::ApplicationClosed:
        case Kind::LocallyClosed:
        case Kind::TimedOut:
        case Kind::Reset:
        case Kind::VersionMismatch: return true;
        // Covers the stream and datagram kinds as well as Io, Config, InvalidRemote and Cancelled.
        // A kind added later also lands here and counts as harmless to the connection until it is
        // listed above.
        default: return false;
    }
}

std::string QuicError::text() const {
    // Has no default branch, so a compiler can warn when a new kind is missing here; the empty
    // string after the switch answers for a value outside the enum.
    switch (kind) {
        case Kind::Io: return os_error_text(io);
        case Kind::Config: return detail;
        case Kind::EndpointClosed: return "the endpoint is closed";
        case Kind::InvalidRemote: return fmt::format("cannot dial that address: {}", detail);
        case Kind::Tls: return fmt::format("the TLS handshake failed: {}", detail);
        case Kind::TransportClosed:
            // Puts the name of the code before the peer's own words: code 2 with the detail "busy"
            // reads "aborted by peer: connection refused: busy".
            return with_reason(fmt::format("aborted by peer: {}", transport_error_name(code)), detail);
        case Kind::ApplicationClosed:
            // An application code means something only to the program that chose it, so it is
            // printed as a plain number: with no detail and code 0 the text is "closed by peer: no
            // reason (code 0)".
            return fmt::format("closed by peer: {} (code {})", detail.empty() ? "no reason" : detail, code);
        case Kind::LocallyClosed:
            return fmt::format("closed locally: {} (code {})", detail.empty() ? "no reason" : detail, code);
        case Kind::TimedOut: return "timed out";
        case Kind::Reset: return "reset by peer";
        case Kind::VersionMismatch: return "the peer speaks no QUIC version of ours";
        case Kind::DatagramsUnsupported: return "the peer takes no datagrams";
        case Kind::DatagramTooLarge:
            // `size` is what the caller tried to send and `limit` the room there was. The stream
            // kinds below use one field each: `limit` for the most a stream may carry, `size` for
            // the bytes that were expected.
            return fmt::format("a datagram of {} bytes does not fit the {} bytes a packet leaves for it", size, limit);
        case Kind::StreamReset: return fmt::format("the stream was reset by the peer (code {})", code);
        case Kind::StreamStopped: return fmt::format("the peer stopped reading the stream (code {})", code);
        case Kind::StreamTooLong: return fmt::format("the stream carries more than {} bytes", limit);
        case Kind::StreamFinishedEarly: return fmt::format("the stream ended before {} bytes arrived", size);
        case Kind::StreamClosed: return "the stream is closed";
        case Kind::Cancelled: return "the operation was cancelled";
    }
    return {};
}

}  // namespace korvitane::net
