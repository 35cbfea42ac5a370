// One QUIC connection: the ngtcp2 state machine, its TLS session, its timer
// and its write loop, all on the connection's strand (or on a thread that
// holds the strand's guard in its stead).
#include <algorithm>
#include <condition_variable>
#include <cstring>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "engine/src/net/internal.hpp"

namespace korvitane::net {

namespace {

// Shared by all connections in the process and atomic, since they may be created on different
// threads.
std::atomic<std::uint64_t> next_connection_id{1};

// Bytes 3 to 6 of our ids land on datagram bytes 4 to 7 of a short header.
inline constexpr std::size_t COOKIE_OFFSET_IN_CID = 3;
// Most significant byte first, the order the cookie has on the wire; each cast keeps the low eight
// bits of the shifted value.
inline constexpr std::uint8_t STUN_COOKIE_BYTES[] = {
    static_cast<std::uint8_t>(STUN_MAGIC_COOKIE >> 24), static_cast<std::uint8_t>(STUN_MAGIC_COOKIE >> 16),
    static_cast<std::uint8_t>(STUN_MAGIC_COOKIE >> 8), static_cast<std::uint8_t>(STUN_MAGIC_COOKIE)};
// Caps the pieces of one stream offered in a single write; what lies beyond them waits for the
// next one.
inline constexpr std::size_t MAX_STREAM_VECS = 16;

ConnectionCore* core_of(void* user_data) { return static_cast<ConnectionCore*>(user_data); }

// ngtcp2's crypto callbacks carry no connection, and they run inside the
// calls of the one connection this thread is serving: what they see of a
// short-header packet is handed back through these.
struct Sealed {
    bool seen = false;
    std::uint64_t truncated = 0;  // the packet number's low bytes
    std::size_t length = 0;
};
thread_local Sealed last_sealed;
thread_local bool reading_packet = false;  // inside `on_packet`'s read
// Where the acknowledged ranges go; none while no declared loss waits for
// them, so a packet's frames are walked only when one might be undone.
thread_local std::vector<PacketRange>* acked_sink = nullptr;
thread_local bool opened_short = false;  // a 1-RTT packet was authentic
thread_local Sealed last_opened;           // and its number's low bytes

bool short_header(const std::uint8_t* aad, std::size_t aadlen) { return aadlen > 0 && !(aad[0] & 0x80); }

std::optional<Sealed> packet_number_of(const std::uint8_t* aad, std::size_t aadlen) {
    // The header as sealed or opened is unmasked: the number's length is in
    // the first byte and the number ends the header.
    const std::size_t length = (aad[0] & 0x03) + 1;
    if (aadlen <= length) return std::nullopt;
    std::uint64_t truncated = 0;
    for (std::size_t i = aadlen - length; i < aadlen; ++i) truncated = truncated << 8 | aad[i];
    return Sealed{true, truncated, length};
}

int encrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce,
               std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
    const int rv = ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
    if (rv == 0 && short_header(aad, aadlen)) {
        if (const auto number = packet_number_of(aad, aadlen)) last_sealed = *number;
    }
    return rv;
}

int decrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
               std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
    const int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
    if (rv == 0 && reading_packet && short_header(aad, aadlen) && ciphertextlen >= aead->max_overhead) {
        if (const auto number = packet_number_of(aad, aadlen)) {
            opened_short = true;
            last_opened = *number;
        }
        if (acked_sink) (void)append_acked_ranges({dest, ciphertextlen - aead->max_overhead}, *acked_sink);
    }
    return rv;
}

// The encoded size of a QUIC variable-length integer: 63 takes one byte, 64 takes two, 16384 takes
// four.
std::size_t varint_len(std::uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; }

// A negative duration would wrap to a huge count, so the optional handshake and keep-alive
// settings are compared with zero before they are converted.
std::uint64_t as_ns(Duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::string alert_name(std::uint8_t alert) {
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    return fmt::format("TLS alert {} ({})", alert, name != nullptr ? name : "unknown");
}

// ---- ngtcp2 callbacks: each runs inside an ngtcp2 call on the strand.

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    // The callback returns nothing and so cannot report a failure, and going on with predictable
    // bytes is no option.
    expect_invariant(gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) == 0, "the system random source works");
}

// Supplies a further id for the peer to address us by. Its reset token is derived from the
// endpoint's secret and the id, so the same pair gives the same token again without storing it.
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) {
    auto* c = core_of(user_data);
    *cid = generate_cid();
    cid->datalen = std::min(cidlen, cid->datalen);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->reset_secret->data(), c->reset_secret->size(),
                                                     cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    // The route has to exist before the peer learns the id, or the first packet sent to it would
    // find no connection.
    c->register_cid(*cid);
    return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    core_of(user_data)->unregister_cid(*cid);
    return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) { return core_of(user_data)->on_handshake_completed(); }

int handshake_confirmed_cb(ngtcp2_conn*, void* user_data) { return core_of(user_data)->on_handshake_confirmed(); }

int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    // on_packet() gets the same draining code for a reset and for an ordinary close; this flag
    // tells them apart.
    core_of(user_data)->got_stateless_reset = true;
    return 0;
}

int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user_data) {
    auto* c = core_of(user_data);
    c->datagram_before = std::exchange(c->last_datagram, Clock::now());
    ++c->datagrams_in_burst;
    if (c->datagram_sink) {
        if (!c->datagram_sink(Bytes(data, data + len))) c->decline_sink();
        return 0;
    }
    {
        std::lock_guard lock(c->mutex);
        c->in_datagrams.emplace_back(data, data + len);
        c->in_bytes += len;
        // A reader that falls behind loses the oldest datagrams, never the newest.
        while (c->in_bytes > c->transport.datagram_receive_buffer && !c->in_datagrams.empty()) {
            c->in_bytes -= c->in_datagrams.front().size();
            c->in_datagrams.pop_front();
        }
    }
    c->datagram_arrived.notify();
    return 0;
}

int lost_datagram_cb(ngtcp2_conn*, std::uint64_t datagram_id, void* user_data) {
    core_of(user_data)->suspect_lost(datagram_id);
    return 0;
}

int ack_datagram_cb(ngtcp2_conn*, std::uint64_t datagram_id, void* user_data) {
    core_of(user_data)->acknowledged(datagram_id);
    return 0;
}

int stream_open_cb(ngtcp2_conn* conn, std::int64_t stream_id, void* user_data) {
    auto* c = core_of(user_data);
    // Streams we opened ourselves and unidirectional ones are not offered to whoever accepts
    // streams.
    if (ngtcp2_conn_is_local_stream(conn, stream_id) || !ngtcp2_is_bidi_stream(stream_id)) return 0;
    {
        std::lock_guard lock(c->mutex);
        // The list and the map share one object, so data that arrives before the stream is
        // accepted is already in it.
        c->incoming_streams.push_back(c->stream_locked(stream_id));
    }
    c->stream_arrived.notify();
    return 0;
}

// Appends the bytes to the stream's buffer. For a bidirectional stream no window is given back
// here: that credit comes later through apply_stream_requests(), so a slow reader holds the sender
// back.
int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    auto* c = core_of(user_data);
    std::shared_ptr<StreamData> s;
    {
        std::lock_guard lock(c->mutex);
        s = c->stream_locked(stream_id);
        s->received.insert(s->received.end(), data, data + len);
        // The end mark can come with no data at all, so it is recorded independently of len.
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    }
    // Unidirectional streams are not part of this protocol: their data is
    // consumed at once so they never stall the connection window.
    if (!ngtcp2_is_bidi_stream(stream_id)) {
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
        ngtcp2_conn_extend_max_offset(conn, len);
    }
    s->readable.notify();
    return 0;
}

// Frees sent data once it is acknowledged. ngtcp2 keeps pointers into the chunks for
// retransmission, so a chunk must stay in place until its last byte is covered. With chunks_base
// 100 and a front chunk of 50 bytes, an acknowledgement up to 149 keeps it and one up to 150
// releases it.
int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len,
                                void* user_data, void*) {
    auto* c = core_of(user_data);
    std::lock_guard lock(c->mutex);
    auto it = c->streams.find(stream_id);
    if (it == c->streams.end()) return 0;
    StreamData& s = *it->second;
    const std::uint64_t acked_end = offset + len;
    while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= acked_end &&
           s.chunks_base + s.chunks.front().size() <= s.written) {
        s.chunks_base += s.chunks.front().size();
        s.chunks.pop_front();
    }
    return 0;
}

// Takes the stream out of the map but keeps it alive through the local pointer, so its signals can
// be closed after the lock is released. Holders of the object see closed set and their waits end.
int stream_close_cb(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                    void*) {
    auto* c = core_of(user_data);
    std::shared_ptr<StreamData> s;
    {
        std::lock_guard lock(c->mutex);
        auto it = c->streams.find(stream_id);
        if (it != c->streams.end()) {
            s = it->second;
            s->closed = true;
            c->streams.erase(it);
        }
    }
    // Returns one stream credit to the peer. Without it the peer could open no more streams once
    // its first allowance was used up.
    if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id))
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    if (s) {
        s->readable.close();
        s->writable.close();
    }
    return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* user_data,
                    void*) {
    auto* c = core_of(user_data);
    std::shared_ptr<StreamData> s;
    {
        std::lock_guard lock(c->mutex);
        s = c->stream_locked(stream_id);
        // Bytes received earlier stay in the buffer; the reader is woken to find the code beside
        // them.
        s->reset_code = code;
    }
    s->readable.notify();
    return 0;
}

int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t code, void* user_data, void*) {
    auto* c = core_of(user_data);
    std::shared_ptr<StreamData> s;
    {
        std::lock_guard lock(c->mutex);
        s = c->stream_locked(stream_id);
        // From now on flush() passes over this stream, since the peer no longer wants its data.
        s->stop_code = code;
    }
    s->writable.notify();
    return 0;
}

int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
    // The peer allows more streams, so openers waiting for credit can try again.
    core_of(user_data)->stream_credit_signal.notify();
    return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
    auto* c = core_of(user_data);
    std::lock_guard lock(c->mutex);
    // Looks the stream up instead of calling stream_locked(), so credit for a stream already
    // forgotten does not create it anew.
    if (auto it = c->streams.find(stream_id); it != c->streams.end()) it->second->blocked = false;
    return 0;
}

// GnuTLS passes only the session; make_session() stored conn_ref in it, which leads back to the
// connection.
int verify_peer_cb(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return core_of(ref->user_data)->on_verify_peer();
}

// The ngtcp2 TLS glue calls this to get from a session to its connection.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return core_of(ref->user_data)->conn; }

void fill_common_callbacks(ngtcp2_callbacks& cb) {
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = encrypt_cb;
    cb.decrypt = decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_connection_id_cb;
    cb.remove_connection_id = remove_connection_id_cb;
    cb.handshake_completed = handshake_completed_cb;
    cb.handshake_confirmed = handshake_confirmed_cb;
    cb.recv_stateless_reset = recv_stateless_reset_cb;
    cb.recv_datagram = recv_datagram_cb;
    cb.lost_datagram = lost_datagram_cb;
    cb.ack_datagram = ack_datagram_cb;
    cb.stream_open = stream_open_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.acked_stream_data_offset = acked_stream_data_offset_cb;
    cb.stream_close = stream_close_cb;
    cb.stream_reset = stream_reset_cb;
    cb.stream_stop_sending = stream_stop_sending_cb;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
    cb.extend_max_stream_data = extend_max_stream_data_cb;
}

void fill_settings(ngtcp2_settings& s, const TransportSettings& t) {
    ngtcp2_settings_default(&s);
    s.initial_ts = timestamp_now();
    s.max_tx_udp_payload_size = MAX_PACKET_SIZE;
    s.no_pmtud = 1;
    // Cubic and Reno stop growing the window at about three times the
    // delivery rate times the smallest round trip ever seen. Between close
    // peers that smallest round trip is a few microseconds while a loaded one
    // is hundreds, so the window stays near 35 KB and a busy room waits on
    // acknowledgements; BBRv2 sizes it from the bandwidth it measures. Under
    // 5% random loss it also carries the room's TCP best: Cubic and Reno cut
    // the window at every loss.
    s.cc_algo = NGTCP2_CC_ALGO_BBR;
    // Every packet that asks for an acknowledgement gets one in the next
    // packet written, instead of one an eighth of a round trip later: a
    // reply written right after its request carries the request's
    // acknowledgement, and where none comes the acknowledgement leaves once
    // the burst read is handed on (one per burst, as before).
    s.ack_thresh = 1;
    s.handshake_timeout = t.handshake_timeout > Duration::zero() ? as_ns(t.handshake_timeout) : UINT64_MAX;
}

void fill_params(ngtcp2_transport_params& p, const TransportSettings& t) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = STREAM_WINDOW;
    p.initial_max_stream_data_bidi_remote = STREAM_WINDOW;
    p.initial_max_stream_data_uni = STREAM_WINDOW;
    p.initial_max_data = CONNECTION_WINDOW;
    p.initial_max_streams_bidi = MAX_PEER_BIDI_STREAMS;
    p.initial_max_streams_uni = 0;
    // The announced idle timeout is in whole milliseconds.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.idle_timeout);
    p.max_idle_timeout = as_ns(ms);
    p.max_datagram_frame_size = MAX_DATAGRAM_FRAME_SIZE;
    p.max_ack_delay = MAX_ACK_DELAY;
}

QuicError close_error_to_reason(const ngtcp2_ccerr& cc) {
    std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    switch (cc.type) {
        case NGTCP2_CCERR_TYPE_APPLICATION:
            return QuicError::application_closed(cc.error_code, std::move(reason));
        case NGTCP2_CCERR_TYPE_VERSION_NEGOTIATION:
            return QuicError::version_mismatch();
        case NGTCP2_CCERR_TYPE_IDLE_CLOSE: return QuicError::timed_out();
        default: return QuicError::transport_closed(cc.error_code, std::move(reason));
    }
}

}  // namespace

// arm_timer() turns ngtcp2's expiry times back into instants of this same Clock, so the two must
// not be changed apart.
ngtcp2_tstamp timestamp_now() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

ngtcp2_cid generate_cid() {
    ngtcp2_cid cid{};
    cid.datalen = CONNECTION_ID_LEN;
    // A short header packet puts the id right after its first byte. An id holding the STUN cookie
    // at this offset would make our packets look like STUN messages on the shared socket, so such
    // an id is drawn again; by chance this happens about once in four billion.
    do {
        rand_cb(cid.data, cid.datalen, nullptr);
    } while (std::memcmp(cid.data + COOKIE_OFFSET_IN_CID, STUN_COOKIE_BYTES, sizeof STUN_COOKIE_BYTES) == 0);
    return cid;
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    // The length is passed because an id is raw bytes and may contain zeros.
    return std::string(reinterpret_cast<const char*>(data), len);
}

ConnectionCore::ConnectionCore(std::shared_ptr<Runtime::State> runtime, std::shared_ptr<EndpointCore> ep, bool server)
    : rt(std::move(runtime)),
      endpoint(ep),
      socket(ep->current_socket()),
      // One strand for the endpoint and all its connections: a packet is
      // read, answered and handed on without leaving the receiving worker.
      guard(ep->guard),
      strand(ep->strand),
      timer(rt->io),
      is_server(server),
      id(next_connection_id.fetch_add(1)),
      local(ep->current_local()),
      reset_secret(ep->reset_secret),
      established_signal(rt->io),
      datagram_arrived(rt->io),
      datagram_space(rt->io),
      stream_arrived(rt->io),
      stream_credit_signal(rt->io),
      closed_signal(rt->io) {
    conn_ref.get_conn = get_conn_cb;
    conn_ref.user_data = this;
}

ConnectionCore::~ConnectionCore() {
    // The connection goes first because it still refers to the TLS session.
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (session != nullptr) gnutls_deinit(session);
}

namespace {

// Builds the TLS session for one role from the identity and ALPN name already stored in the
// connection. The caller owns the result; on an error the half-built session is released here.
std::expected<gnutls_session_t, QuicError> make_session(ConnectionCore& c, bool server) {
    gnutls_session_t s = nullptr;
    int rc = gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rc < 0) return std::unexpected(QuicError::config(gnutls_strerror(rc)));
    auto fail = [&](int code) {
        gnutls_deinit(s);
        return std::unexpected(QuicError::config(fmt::format("TLS session set-up failed: {}", gnutls_strerror(code))));
    };
    if ((rc = gnutls_priority_set(s, c.identity->priority)) < 0) return fail(rc);
    rc = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
    // The helper reports only that it failed, not a GnuTLS code, so a general one stands in for
    // the message.
    if (rc != 0) return fail(GNUTLS_E_INTERNAL_ERROR);
    gnutls_session_set_ptr(s, &c.conn_ref);
    if ((rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, c.identity->credentials)) < 0) return fail(rc);
    // Exactly one protocol is offered, and the mandatory flag makes a handshake without a match
    // fail.
    const gnutls_datum_t proto{reinterpret_cast<unsigned char*>(c.alpn.data()), static_cast<unsigned>(c.alpn.size())};
    if ((rc = gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY)) < 0) return fail(rc);
    if (server) {
        // A client without a certificate is turned away. The next call leaves out the list of
        // accepted authorities, which says nothing useful about self-signed certificates.
        gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
        gnutls_certificate_send_x509_rdn_sequence(s, 1);
    } else if ((rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, c.server_name.data(), c.server_name.size())) < 0) {
        return fail(rc);
    }
    // The decision about the peer's certificate is left to on_verify_peer().
    gnutls_session_set_verify_function(s, verify_peer_cb);
    return s;
}

// The path points into the two addresses, so both must outlive it. They are taken by non-const
// reference because ngtcp2's structure holds mutable pointers.
ngtcp2_path path_of(UdpAddress& local, UdpAddress& remote) {
    ngtcp2_path p{};
    p.local.addr = local.data();
    p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
    p.remote.addr = remote.data();
    p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
    return p;
}

UdpAddress address_of(const ngtcp2_addr& a) {
    UdpAddress out;
    // The copy is held to the capacity, so an overlong address is cut instead of written past the
    // end.
    const std::size_t len = std::min<std::size_t>(a.addrlen, out.capacity());
    std::memcpy(out.data(), a.addr, len);
    out.resize(len);
    return out;
}

}  // namespace

// Sets up the client side; remote must be set beforehand, because the path is built from it. The
// id is registered as the last step, so a failure before it leaves no route behind, and the
// destructor frees what was already made.
std::expected<void, QuicError> ConnectionCore::init_client(const ClientConfig& config, std::string_view name) {
    transport = config.transport_;
    verify = config.verify_server_;
    alpn = config.alpn_;
    server_name = std::string(name);
    identity = config.identity_;

    ngtcp2_cid scid = generate_cid();
    ngtcp2_cid dcid{};
    dcid.datalen = CONNECTION_ID_LEN;
    // A random id stands in for the server's until its first reply brings the real one. It travels
    // in long headers, where the STUN check of generate_cid() does not apply.
    rand_cb(dcid.data, dcid.datalen, nullptr);

    ngtcp2_callbacks cb{};
    fill_common_callbacks(cb);
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    ngtcp2_settings settings;
    fill_settings(settings, transport);
    ngtcp2_transport_params params;
    fill_params(params, transport);
    ngtcp2_path path = path_of(local, remote);
    // The last argument is the pointer that core_of() gets back in the callbacks.
    int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, this);
    if (rv != 0) {
        // Keeps the destructor from deleting a connection that was never made.
        conn = nullptr;
        return std::unexpected(QuicError::config(fmt::format("cannot start a QUIC connection: {}", ngtcp2_strerror(rv))));
    }
    auto s = make_session(*this, false);
    if (!s) return std::unexpected(s.error());
    session = *s;
    ngtcp2_conn_set_tls_native_handle(conn, session);
    if (transport.keep_alive > Duration::zero()) ngtcp2_conn_set_keep_alive_timeout(conn, as_ns(transport.keep_alive));
    register_cid(scid);
    return {};
}

std::expected<void, QuicError> ConnectionCore::init_server(const ServerConfig& config, const ngtcp2_pkt_hd& hd,
                                                           const std::optional<ngtcp2_cid>& validated) {
    transport = config.transport_;
    verify = config.verify_client_;
    alpn = config.alpn_;
    identity = config.identity_;

    ngtcp2_cid scid = generate_cid();
    ngtcp2_callbacks cb{};
    fill_common_callbacks(cb);
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    ngtcp2_settings settings;
    fill_settings(settings, transport);
    ngtcp2_transport_params params;
    fill_params(params, transport);
    params.original_dcid = validated ? *validated : hd.dcid;
    params.original_dcid_present = 1;
    if (validated) {
        // The client came back with our Retry's token: its address is proven.
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
        settings.token = hd.token;
        settings.tokenlen = hd.tokenlen;
        settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
    }
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret->data(),
                                                     reset_secret->size(), &scid) != 0)
        return std::unexpected(QuicError::config("cannot derive a stateless reset token"));
    ngtcp2_path path = path_of(local, remote);
    int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                    this);
    if (rv != 0) {
        conn = nullptr;
        return std::unexpected(QuicError::config(fmt::format("cannot accept a QUIC connection: {}", ngtcp2_strerror(rv))));
    }
    auto s = make_session(*this, true);
    if (!s) return std::unexpected(s.error());
    session = *s;
    ngtcp2_conn_set_tls_native_handle(conn, session);
    if (transport.keep_alive > Duration::zero()) ngtcp2_conn_set_keep_alive_timeout(conn, as_ns(transport.keep_alive));
    register_cid(scid);
    // The client keeps using the id it chose until it hears ours.
    register_cid(hd.dcid);
    return {};
}

// Needs a shared pointer to exist already. The endpoint's table holds a strong reference, which
// keeps the connection alive while packets may come for it. The key is also kept here, so that
// terminate() can take back each route.
void ConnectionCore::register_cid(const ngtcp2_cid& cid) {
    auto key = cid_key(cid);
    if (auto ep = endpoint.lock()) {
        std::lock_guard lock(ep->mutex);
        ep->by_cid[key] = shared_from_this();
    }
    registered_cids.push_back(std::move(key));
}

void ConnectionCore::unregister_cid(const ngtcp2_cid& cid) {
    const auto key = cid_key(cid);
    if (auto ep = endpoint.lock()) {
        std::lock_guard lock(ep->mutex);
        // The entry is erased only if it still belongs to this connection, as the same id may have
        // been registered by another one since.
        if (auto it = ep->by_cid.find(key); it != ep->by_cid.end() && it->second.get() == this) ep->by_cid.erase(it);
    }
    std::erase(registered_cids, key);
}

// Finds the stream or makes it on first mention. The caller must hold the mutex, since application
// threads use the map too.
std::shared_ptr<StreamData> ConnectionCore::stream_locked(std::int64_t stream_id) {
    auto& slot = streams[stream_id];
    if (!slot) slot = std::make_shared<StreamData>(rt->io, stream_id);
    return slot;
}

// The largest datagram payload that fits both an otherwise empty packet and the peer's limit; the
// caller holds the mutex. Zero means that the peer takes no datagrams.
std::size_t ConnectionCore::datagram_limit_locked(std::size_t dcid_len) const {
    if (peer_max_datagram_frame == 0) return 0;
    // The id length counts because a short header carries the peer's whole id, which can change in
    // the life of a connection.
    const std::size_t room = MAX_PACKET_SIZE - SHORT_HEADER_OVERHEAD - dcid_len;
    // Frame type byte plus the length field.
    std::size_t by_packet = room > 3 ? room - 3 : 0;
    std::size_t by_peer = peer_max_datagram_frame;
    // The peer's limit covers the whole frame, so the type byte and the length field come off. A
    // limit of 65535 leaves 65535 - 1 - 4 = 65530; a limit too small for the overhead gives 0.
    by_peer = by_peer > 1 + varint_len(by_peer) ? by_peer - 1 - varint_len(by_peer) : 0;
    return std::min(by_packet, by_peer);
}

// Passes the peer's chain to the configured verifier. On a refusal the text is kept and the
// handshake is made to fail; fail() then sends that text to the peer.
int ConnectionCore::on_verify_peer() {
    unsigned count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
    std::string refusal;
    if (peers == nullptr || count == 0) {
        refusal = "the peer presented no certificate";
    } else {
        PeerCertificates pc;
        pc.end_entity = ByteView(peers[0].data, peers[0].size);
        for (unsigned i = 1; i < count; ++i) pc.intermediates.emplace_back(peers[i].data, peers[i].size);
        // Only a client has a name it expects; on a server the field stays as it was constructed.
        if (!is_server) pc.server_name = server_name;
        {
            std::lock_guard lock(mutex);
            // Stored before the verdict, so the certificate is available for a refused peer too.
            // The verifier itself runs without the lock.
            peer_cert = Bytes(peers[0].data, peers[0].data + peers[0].size);
        }
        auto verdict = verify(pc);
        if (verdict) return 0;
        refusal = verdict.error();
    }
    std::lock_guard lock(mutex);
    refusal_text = std::move(refusal);
    return GNUTLS_E_CERTIFICATE_ERROR;
}

// Checks the negotiated protocol and learns the peer's datagram limit. The server counts as
// established here, the client not until on_handshake_confirmed().
int ConnectionCore::on_handshake_completed() {
    handshake_completed = true;
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) != 0 ||
        std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != alpn) {
        std::lock_guard lock(mutex);
        // Returning a callback failure brings the error back out of ngtcp2 to fail(), which finds
        // this text there.
        refusal_text = fmt::format("the peer does not speak {}", alpn);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    const ngtcp2_transport_params* remote_params = ngtcp2_conn_get_remote_transport_params(conn);
    {
        std::lock_guard lock(mutex);
        // Without the peer's parameters the limit is zero, which turns datagrams off.
        peer_max_datagram_frame = remote_params != nullptr ? remote_params->max_datagram_frame_size : 0;
        max_datagram = datagram_limit_locked(ngtcp2_conn_get_dcid(conn)->datalen);
        if (is_server) established = true;
    }
    // A client is up only once the server has confirmed, which it does after
    // judging our certificate.
    if (is_server) established_signal.close();
    return 0;
}

int ConnectionCore::on_handshake_confirmed() {
    if (!is_server) {
        {
            std::lock_guard lock(mutex);
            established = true;
            // Worked out again because the peer's id, and with it the header size, may have
            // changed since the handshake completed.
            max_datagram = datagram_limit_locked(ngtcp2_conn_get_dcid(conn)->datalen);
        }
        established_signal.close();
    }
    return 0;
}

void ConnectionCore::on_packet(std::span<const std::uint8_t> packet, const UdpAddress& from) {
    if (terminated) return;
    UdpAddress here = local;
    UdpAddress there = from;
    ngtcp2_path path = path_of(here, there);
    ngtcp2_pkt_info pi{};
    // Silent for a while, with our packets waiting all along: when this
    // packet acknowledges none of them, the wait goes on to the next probe.
    const Instant now = Clock::now();
    const bool silent = last_heard != Instant{} && now - last_heard >= PEER_SILENCE;
    const std::uint64_t in_flight = silent ? bytes_in_flight() : 0;
    // A loss this packet declares is not undone by its own acknowledgement.
    reading_packet = true;
    acked_sink = suspected_packets.empty() ? nullptr : &acked_ranges;
    opened_short = false;
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, packet.data(), packet.size(), clock());
    reading_packet = false;
    acked_sink = nullptr;
    acknowledged_packets();
    if (rv == 0 && opened_short) {
        heard(now, in_flight);
        // A packet that fills a gap is acknowledged before the next one is
        // read: ngtcp2 drops what it received below the largest number of
        // an acknowledgement we have confirmed, and a later packet of the
        // same burst may carry that confirmation; then this one would never
        // be acknowledged, though its datagrams arrived.
        const std::uint64_t number =
            full_packet_number(largest_received, last_opened.truncated, last_opened.length);
        if (largest_received != UINT64_MAX && number < largest_received) {
            acknowledge_now();
        } else {
            largest_received = number;
        }
    }
    if (rv != 0) {
        switch (rv) {
            case NGTCP2_ERR_DRAINING: {
                if (got_stateless_reset) {
                    terminate(QuicError::reset());
                } else {
                    terminate(close_error_to_reason(*ngtcp2_conn_get_ccerr(conn)));
                }
                return;
            }
            case NGTCP2_ERR_RECV_VERSION_NEGOTIATION: terminate(QuicError::version_mismatch()); return;
            case NGTCP2_ERR_CLOSING: return;
            case NGTCP2_ERR_DROP_CONN:
                terminate(QuicError::locally_closed(NGTCP2_INTERNAL_ERROR, "the connection was dropped"));
                return;
            default: fail(rv); return;
        }
    }
}

void ConnectionCore::after_packets() {
    if (terminated) return;
    publish_stats();
    flush();
    if (std::exchange(silence_ended, false)) end_silence();
}

void ConnectionCore::acknowledge_now() {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t buf[MAX_PACKET_SIZE];
    const ngtcp2_tstamp ts = clock();
    last_sealed.seen = false;
    const ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf, sizeof buf, ts);
    if (n <= 0) return;  // an error shows again at the next flush
    note_written(std::nullopt);
    if (send_packet(buf, static_cast<std::size_t>(n), address_of(ps.path.remote), 0)) (void)send_unsent();
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

std::uint64_t ConnectionCore::bytes_in_flight() const {
    ngtcp2_conn_info info;
    ngtcp2_conn_get_conn_info(conn, &info);
    return info.bytes_in_flight;
}

void ConnectionCore::heard(Instant now, std::uint64_t in_flight_before) {
    if (probing_silence) {
        probing_silence = false;
        set_keep_alive(transport.keep_alive);
    }
    if (in_flight_before > 0 && bytes_in_flight() == in_flight_before) silence_ended = true;
    last_heard = now;
}

void ConnectionCore::end_silence() {
    // Never as far as the idle timeout: the wait for a probe is far shorter.
    const ngtcp2_duration farthest =
        transport.idle_timeout > Duration::zero() ? as_ns(transport.idle_timeout) / 2 : UINT64_MAX;
    bool moved = false;
    for (int step = 0; step < SILENCE_END_STEPS && !terminated; ++step) {
        const std::uint64_t in_flight = bytes_in_flight();
        if (in_flight == 0) break;
        const ngtcp2_tstamp now = clock(), expiry = ngtcp2_conn_get_expiry(conn);
        if (expiry == UINT64_MAX || (expiry > now && expiry - now > farthest)) break;
        if (expiry > now) {
            clock_offset += expiry - now;
            moved = true;
        }
        if (!handle_expiry()) return;
        (void)write_packets();
        // A probe went out past the spent window.
        if (bytes_in_flight() > in_flight) break;
    }
    if (moved && armed_expiry != UINT64_MAX) {
        // The pending wait was set by the clock before.
        armed_expiry = UINT64_MAX;
        timer.cancel();
    }
    flush();
}

ngtcp2_tstamp ConnectionCore::silence_deadline() const {
    // Only a stream of datagrams that stops counts: pings and acknowledgements
    // answering one another must not keep an idle connection alive.
    if (probing_silence || last_datagram == Instant{} || last_datagram - datagram_before >= PEER_SILENCE ||
        last_heard - last_datagram >= PEER_SILENCE)
        return UINT64_MAX;
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>((last_heard + PEER_SILENCE).time_since_epoch());
    return static_cast<ngtcp2_tstamp>(at.count()) + clock_offset;
}

void ConnectionCore::set_keep_alive(Duration period) {
    // Zero turns ngtcp2's keep-alive off.
    ngtcp2_conn_set_keep_alive_timeout(conn, period > Duration::zero() ? as_ns(period) : 0);
}

void ConnectionCore::publish_stats() {
    ngtcp2_conn_info st;
    ngtcp2_conn_get_conn_info(conn, &st);
    rtt_ns = static_cast<std::int64_t>(st.smoothed_rtt);
}

void ConnectionCore::count_lost(std::uint64_t datagrams) const {
    // The counter is optional, and a missing one means that nobody is counting.
    if (transport.lost_datagrams && datagrams > 0) transport.lost_datagrams->fetch_add(datagrams);
}

// Queues a finished packet and sends the queue once it holds a full burst. False tells the caller
// to build no more packets, because the socket has no room.
bool ConnectionCore::send_packet(const std::uint8_t* data, std::size_t len, const UdpAddress& to,
                                 std::size_t datagrams) {
    // The bytes are copied because flush() reuses its buffer for the next packet.
    unsent.push_back(Unsent{Bytes(data, data + len), to, datagrams});
    if (unsent.size() < static_cast<std::size_t>(MAX_PACKETS_PER_FLUSH)) return !socket_full;
    return send_unsent();
}

// Sends queued packets in order and returns true once none are left. If the socket takes only part
// of them, the rest stay queued and one coroutine waits for room.
bool ConnectionCore::send_unsent() {
    if (socket_full) return false;
    std::vector<ByteView> run;
    while (!unsent.empty()) {
        // One call per run of packets to the same address (nearly always all
        // of them). A packet the socket refused for good counts as sent and is
        // lost like one lost on the way: ngtcp2 sees no acknowledgement and
        // reports its datagrams lost.
        const UdpAddress to = unsent.front().to;
        // The views point into the queued packets, so they are rebuilt on each round, after the
        // erase below has moved things.
        run.clear();
        for (const Unsent& packet : unsent) {
            if (packet.to != to) break;
            run.emplace_back(packet.bytes);
        }
        const std::size_t taken = socket->send_many(to, run);
        // A full socket takes the front of the run: of ten packets with six taken, the last four
        // stay, still in order.
        unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(taken));
        if (taken < run.size()) break;
    }
    if (unsent.empty()) return true;
    // Set until the wait ends, so that no second waiter is started and flush() builds nothing
    // meanwhile.
    socket_full = true;
    asio::co_spawn(
        strand,
        [self = shared_from_this()]() -> asio::awaitable<void> {
            (void)co_await self->socket->wait_writable();
            self->socket_full = false;
            // The connection may have ended during the wait; the coroutine's own reference has
            // kept the object valid.
            if (self->terminated) co_return;
            if (self->send_unsent()) self->flush();
        },
        asio::detached);
    return false;
}

void ConnectionCore::apply_stream_requests() {
    std::vector<std::pair<std::int64_t, std::uint64_t>> credit, resets, stops;
    std::uint64_t total = 0;
    {
        std::lock_guard lock(mutex);
        credit.swap(stream_credit);
        resets.swap(pending_resets);
        stops.swap(pending_stops);
        total = std::exchange(credit_to_grant, 0);
    }
    for (auto [sid, code] : resets) ngtcp2_conn_shutdown_stream_write(conn, 0, sid, code);
    for (auto [sid, code] : stops) ngtcp2_conn_shutdown_stream_read(conn, 0, sid, code);
    for (auto [sid, n] : credit) ngtcp2_conn_extend_max_stream_offset(conn, sid, n);
    if (total > 0) ngtcp2_conn_extend_max_offset(conn, total);
}

void ConnectionCore::flush() {
    if (!write_packets()) return;
    // Right after a write the nearest expiry is mostly the pacing stamp of
    // what just left, which ngtcp2 lets a packet run ahead of by up to
    // PACING_ALLOWANCE: it holds nothing back, yet a timer for it would wake
    // a worker after every flush to find nothing to do. Within that
    // allowance the expiry is handled here and now (handle_expiry acts only
    // on what is due, and clears such a stamp), and what it calls for goes
    // out in one more pass.
    // (A full burst goes on in a flush of its own, below, timer or not.)
    if (!burst_left && !socket_full && ngtcp2_conn_get_expiry(conn) <= clock() + PACING_ALLOWANCE) {
        if (!handle_expiry() || !write_packets()) return;
    }
    arm_timer();
    // A full burst may leave more behind; let other connections on the
    // workers go first, then carry on.
    if (burst_left && !socket_full) schedule_flush();
}

bool ConnectionCore::write_packets() {
    burst_left = false;
    if (terminated || socket_full) return false;
    apply_stream_requests();

    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t buf[MAX_PACKET_SIZE];
    const ngtcp2_tstamp ts = clock();
    std::optional<Bytes> datagram;
    bool datagram_went = false;
    std::vector<std::shared_ptr<StreamData>> skipped;  // blocked within this flush
    bool space_freed = false;

    auto put_back = [&] {
        if (!datagram) return;
        {
            std::lock_guard lock(mutex);
            put_back_locked(std::move(*datagram));
            in_hand_bytes.store(0, std::memory_order_relaxed);
        }
        datagram.reset();
    };
    auto refuse_datagram = [&] {
        datagram.reset();
        in_hand_bytes.store(0, std::memory_order_relaxed);
        datagram_misses = 0;
        space_freed = true;
        count_lost(1);
    };
    // Datagrams written into the packet being built: they leave with it.
    std::size_t in_packet = 0;
    std::uint64_t last_taken_id = 0;
    auto took_datagram = [&] {
        last_taken_id = next_datagram_id - 1;
        datagram.reset();
        in_hand_bytes.store(0, std::memory_order_relaxed);
        datagram_misses = 0;
        datagram_went = true;
        ++in_packet;
    };

    // After NGTCP2_ERR_WRITE_MORE ngtcp2 is building a packet inside `buf`:
    // it must be written on, with the same buffer, until a call closes it. So
    // the flush ends only between packets, and its bound counts packets.
    bool building = false;
    bool stopped_early = false;
    int packets = 0;
    for (int writes = 0; packets < MAX_PACKETS_PER_FLUSH; ++writes) {
        // A guard against a caller refilling the queue as fast as it drains:
        // past it nothing more is offered, and the packet being built is closed.
        const bool offer = writes < MAX_WRITES_PER_FLUSH;
        if (!offer && !building) {
            stopped_early = true;
            break;
        }
        const bool was_building = building;
        // Datagrams only travel in 1-RTT packets, once the peer's limits are known.
        if (offer && !datagram && handshake_completed) {
            std::lock_guard lock(mutex);
            const std::size_t limit = datagram_limit_locked(ngtcp2_conn_get_dcid(conn)->datalen);
            while (auto next = pop_out_locked()) {
                Bytes d = std::move(*next);
                space_freed = true;
                // One that can never fit is dropped, so it holds back nothing.
                if (d.size() <= limit) {
                    in_hand_bytes.store(d.size(), std::memory_order_relaxed);
                    datagram = std::move(d);
                    break;
                }
                count_lost(1);
            }
        }

        ngtcp2_ssize nwrite = 0;
        last_sealed.seen = false;
        if (datagram) {
            ngtcp2_vec v{datagram->data(), datagram->size()};
            int accepted = 0;
            nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, sizeof buf, &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_datagram_id++, &v, 1, ts);
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                took_datagram();
                building = true;
                continue;
            }
            if (nwrite == NGTCP2_ERR_INVALID_STATE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
                refuse_datagram();
                continue;
            }
            if (nwrite < 0) {
                put_back();
                count_lost(in_packet);
                fail(static_cast<int>(nwrite));
                return false;
            }
            building = false;
            if (accepted) {
                took_datagram();
            } else if (nwrite > 0 && !was_building) {
                // A fresh packet went out without it: other frames took the
                // room. Sized for an empty packet, it goes into one of the
                // next ones. (A packet it merely did not complete is no miss.)
                if (++datagram_misses >= DATAGRAM_MISSES_BEFORE_REFUSAL) refuse_datagram();
            }
        } else {
            std::shared_ptr<StreamData> s;
            ngtcp2_vec vecs[MAX_STREAM_VECS];
            std::size_t nvecs = 0;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
            std::uint64_t offered = 0;
            if (offer) {
                std::lock_guard lock(mutex);
                for (auto& [sid, candidate] : streams) {
                    if (candidate->blocked || candidate->reset_sent || candidate->stop_code ||
                        std::find(skipped.begin(), skipped.end(), candidate) != skipped.end())
                        continue;
                    if (candidate->written < candidate->queued_end ||
                        (candidate->fin_wanted && !candidate->fin_written)) {
                        s = candidate;
                        break;
                    }
                }
                if (s) {
                    std::uint64_t at = s->chunks_base;
                    for (auto& chunk : s->chunks) {
                        const std::uint64_t end = at + chunk.size();
                        if (end > s->written && nvecs < MAX_STREAM_VECS) {
                            const std::uint64_t skip = s->written > at ? s->written - at : 0;
                            vecs[nvecs++] = ngtcp2_vec{chunk.data() + skip, static_cast<std::size_t>(chunk.size() - skip)};
                            offered += chunk.size() - skip;
                        }
                        at = end;
                    }
                    flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
                    if (s->fin_wanted && s->written + offered == s->queued_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                }
            }
            ngtcp2_ssize consumed = -1;
            nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, sizeof buf, &consumed, flags,
                                               s ? s->id : -1, vecs, nvecs, ts);
            if (s && consumed >= 0) {
                {
                    std::lock_guard lock(mutex);
                    s->written += static_cast<std::uint64_t>(consumed);
                    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(consumed) == offered)
                        s->fin_written = true;
                }
                s->writable.notify();
            }
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                building = true;
                continue;
            }
            // These leave a packet being built as it was.
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (s) skipped.push_back(s);
                continue;
            }
            if (nwrite < 0) {
                count_lost(in_packet);
                fail(static_cast<int>(nwrite));
                return false;
            }
            building = false;
        }

        if (nwrite == 0) {
            // Never seen after a packet was begun; should it happen, what
            // that packet held is gone.
            count_lost(std::exchange(in_packet, 0));
            break;
        }
        ++packets;
        const std::size_t carried = std::exchange(in_packet, 0);
        note_written(carried > 0 ? std::optional(last_taken_id) : std::nullopt);
        if (!send_packet(buf, static_cast<std::size_t>(nwrite), address_of(ps.path.remote), carried)) break;
    }
    send_unsent();
    put_back();
    if (space_freed || datagram_went) datagram_space.notify();
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    burst_left = packets == MAX_PACKETS_PER_FLUSH || stopped_early;
    return !terminated;
}

void ConnectionCore::note_written(std::optional<std::uint64_t> last_id) {
    if (!last_sealed.seen) return;
    last_packet_number = full_packet_number(last_packet_number, last_sealed.truncated, last_sealed.length);
    if (!last_id) return;
    if (sent_packets.size() == SENT_PACKETS_REMEMBERED) sent_packets.pop_front();
    sent_packets.emplace_back(last_packet_number, *last_id);
}

void ConnectionCore::suspect_lost(std::uint64_t datagram_id) {
    const ngtcp2_tstamp now = clock();
    confirm_losses(now);
    // The packet is the first whose last datagram is this one or later.
    const auto in = std::lower_bound(sent_packets.begin(), sent_packets.end(), datagram_id,
                                     [](const auto& packet, std::uint64_t id) { return packet.second < id; });
    const bool known = in != sent_packets.end() && (in == sent_packets.begin() || std::prev(in)->second < datagram_id);
    suspected.emplace_back(datagram_id, now + LOSS_CONFIRM_PTOS * ngtcp2_conn_get_pto(conn));
    suspected_ids.emplace(datagram_id, known ? in->first : UINT64_MAX);
    if (known) suspected_packets.emplace(in->first, datagram_id);
}

bool ConnectionCore::forget_suspect(std::uint64_t datagram_id) {
    const auto it = suspected_ids.find(datagram_id);
    if (it == suspected_ids.end()) return false;
    auto [from, to] = suspected_packets.equal_range(it->second);
    for (; from != to; ++from) {
        if (from->second == datagram_id) {
            suspected_packets.erase(from);
            break;
        }
    }
    suspected_ids.erase(it);
    return true;
}

void ConnectionCore::acknowledged(std::uint64_t datagram_id) {
    if (!suspected_ids.empty()) (void)forget_suspect(datagram_id);
}

void ConnectionCore::acknowledged_packets() {
    for (const PacketRange& r : acked_ranges) {
        if (suspected_packets.empty()) break;
        for (auto it = suspected_packets.lower_bound(r.smallest); it != suspected_packets.end() && it->first <= r.largest;) {
            suspected_ids.erase(it->second);
            it = suspected_packets.erase(it);
        }
    }
    acked_ranges.clear();
}

void ConnectionCore::confirm_losses(ngtcp2_tstamp now, bool all) {
    std::uint64_t confirmed = 0;
    while (!suspected.empty() && (all || suspected.front().second <= now)) {
        confirmed += forget_suspect(suspected.front().first);
        suspected.pop_front();
    }
    // Acknowledged ones left behind in the queue: drop them once it holds
    // nothing else, so a steady loss-free run keeps it empty.
    if (suspected_ids.empty()) suspected.clear();
    count_lost(confirmed);
}

void ConnectionCore::arm_timer() {
    timer_owed = false;
    if (terminated) return;
    // Re-arming costs a system call and a cancelled wait, and the expiry moves
    // with nearly every packet: a pending wait that fires no later than the
    // new expiry stays, and on_timer re-arms for what is then due, unless the
    // expiry moved much later (a probe timeout an acknowledgement cleared,
    // with only the keep-alive left): waking for nothing costs more.
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    if (!suspected.empty()) expiry = std::min(expiry, suspected.front().second);
    expiry = std::min(expiry, silence_deadline());
    if (expiry == UINT64_MAX) {
        if (armed_expiry != UINT64_MAX) timer.cancel();
        armed_expiry = UINT64_MAX;
        return;
    }
    if (armed_expiry <= expiry && expiry - armed_expiry < TIMER_REARM_SLACK) return;
    armed_expiry = expiry;
    timer.expires_at(Instant(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(expiry - clock_offset))));
    timer.async_wait(asio::bind_executor(strand, [self = shared_from_this(), expiry](const asio::error_code& ec) {
        if (ec || self->armed_expiry != expiry) return;
        self->armed_expiry = UINT64_MAX;
        self->on_timer();
    }));
}

void ConnectionCore::on_timer() {
    if (terminated) return;
    if (silence_deadline() <= clock()) {
        probing_silence = true;
        set_keep_alive(PEER_SILENCE);
    }
    confirm_losses(clock());
    if (!handle_expiry()) return;
    publish_stats();
    flush();
}

bool ConnectionCore::handle_expiry() {
    const int rv = ngtcp2_conn_handle_expiry(conn, clock());
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        terminate(QuicError::timed_out());
        return false;
    }
    if (rv != 0) {
        fail(rv);
        return false;
    }
    return true;
}

void ConnectionCore::close_now(std::uint64_t code, const std::string& reason_text) {
    if (terminated) return;
    if (!ngtcp2_conn_in_closing_period(conn) && !ngtcp2_conn_in_draining_period(conn)) {
        ngtcp2_ccerr cc;
        ngtcp2_ccerr_set_application_error(
            &cc, code, reinterpret_cast<const std::uint8_t*>(reason_text.data()), reason_text.size());
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        std::uint8_t buf[MAX_PACKET_SIZE];
        const ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &cc, clock());
        if (n > 0) socket->send_to(address_of(ps.path.remote), ByteView(buf, static_cast<std::size_t>(n)));
    }
    terminate(QuicError::locally_closed(code, reason_text));
}

void ConnectionCore::fail(int liberr) {
    if (terminated) return;
    send_unsent();  // what this flush wrote goes out before the close
    ngtcp2_ccerr cc;
    std::string why;
    if (liberr == NGTCP2_ERR_CRYPTO || liberr == NGTCP2_ERR_CALLBACK_FAILURE) {
        // A refused handshake: tell the peer with the TLS alert and our text.
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        if (alert == 0)
            alert = liberr == NGTCP2_ERR_CALLBACK_FAILURE ? GNUTLS_A_NO_APPLICATION_PROTOCOL : GNUTLS_A_HANDSHAKE_FAILURE;
        {
            std::lock_guard lock(mutex);
            if (refusal_text) {
                why = *refusal_text;
            } else if (liberr == NGTCP2_ERR_CRYPTO) {
                why = alert_name(alert);
            }
        }
        if (!why.empty() || liberr == NGTCP2_ERR_CRYPTO) {
            ngtcp2_ccerr_set_tls_alert(
                &cc, alert, reinterpret_cast<const std::uint8_t*>(why.data()), why.size());
        } else {
            ngtcp2_ccerr_set_liberr(&cc, liberr, nullptr, 0);
        }
    } else {
        ngtcp2_ccerr_set_liberr(&cc, liberr, nullptr, 0);
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t buf[MAX_PACKET_SIZE];
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &cc, clock());
    if (n > 0) socket->send_to(address_of(ps.path.remote), ByteView(buf, static_cast<std::size_t>(n)));
    if (!why.empty())
        terminate(QuicError::tls(why));
    else
        terminate(QuicError::locally_closed(cc.error_code, ngtcp2_strerror(liberr)));
}

void ConnectionCore::terminate(QuicError why) {
    if (terminated) return;
    terminated = true;
    timer.cancel();
    armed_expiry = UINT64_MAX;
    datagram_sink = nullptr;
    // Nothing acknowledges these any more, nor sends what the socket had no
    // room for.
    confirm_losses(0, true);
    for (const Unsent& packet : unsent) count_lost(packet.datagrams);
    unsent.clear();
    std::vector<std::shared_ptr<StreamData>> open_streams;
    bool handshake_failed = false;
    {
        std::lock_guard lock(mutex);
        handshake_failed = is_server && !established;
        if (!reason) reason = std::move(why);
        // Nothing sends them any more.
        count_lost(drop_out_locked());
        for (auto& [sid, s] : streams) open_streams.push_back(s);
        for (auto& s : incoming_streams) open_streams.push_back(s);
    }
    for (auto& s : open_streams) {
        s->readable.close();
        s->writable.close();
    }
    established_signal.close();
    datagram_arrived.close();
    datagram_space.close();
    stream_arrived.close();
    stream_credit_signal.close();
    closed_signal.close();
    if (auto ep = endpoint.lock()) {
        if (handshake_failed) ep->failed_handshakes.fetch_add(1, std::memory_order_relaxed);
        ep->forget(this, registered_cids);
    }
    registered_cids.clear();
}

// Switches from the sink back to the queue. The flag is set before the signal, so that a reader
// woken by it sees why.
void ConnectionCore::decline_sink() {
    datagram_sink = nullptr;
    {
        std::lock_guard lock(mutex);
        sink_declined = true;
    }
    datagram_arrived.notify();
}

namespace {

// The deferred flush open on this thread, if any.
thread_local std::vector<std::shared_ptr<ConnectionCore>>* deferred_flushes = nullptr;

}  // namespace

DeferredFlush::DeferredFlush() {
    // Within a nested scope the outer one keeps collecting, and this one stays closed and flushes
    // nothing.
    if (deferred_flushes != nullptr) return;
    deferred_flushes = &cores_;
    open_ = true;
}

DeferredFlush::~DeferredFlush() {
    if (!open_) return;
    // Cleared before the loop: a flush may schedule another, which must then be posted and not
    // appended to the list being walked.
    deferred_flushes = nullptr;
    for (auto& core : cores_) {
        // Cleared before the flush, so that a request made while it runs is not swallowed.
        core->flush_scheduled = false;
        core->flush();
    }
}

void ConnectionCore::schedule_flush() {
    if (flush_scheduled.exchange(true)) return;
    // Only a connection whose strand runs here may be flushed by the handler
    // that holds the deferred flush.
    if (deferred_flushes != nullptr && on_strand()) {
        deferred_flushes->push_back(shared_from_this());
        return;
    }
    asio::post(strand, [self = shared_from_this()] {
        self->flush_scheduled = false;
        self->flush();
    });
}

bool ConnectionCore::on_strand() const {
    return strand.running_in_this_thread() || guard_held_here() == guard.get();
}

void ConnectionCore::run_on_strand(std::function<void()> work) {
    if (rt->joined.load()) {
        work();  // no worker runs any more: nothing else touches the connection
        return;
    }
    if (on_strand()) {
        work();
        return;
    }
    if (rt->driven.load() && guard_held_here() == nullptr) {
        // Nobody waits on a loop's runtime outside the loop's waits: the
        // work is done here, under the strand's guard, once no handler of
        // the strand runs.
        std::lock_guard lock(guard->mutex);
        work_holding(*guard, work);
        return;
    }
    if (rt->in_worker()) {
        asio::post(strand, std::move(work));
        return;
    }
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    asio::post(strand, [work = std::move(work), done] {
        work();
        std::lock_guard lock(done->m);
        done->finished = true;
        done->cv.notify_all();
    });
    std::unique_lock lock(done->m);
    done->cv.wait_for(lock, CLOSE_WAIT_LIMIT, [&] { return done->finished; });
}

}  // namespace korvitane::net
