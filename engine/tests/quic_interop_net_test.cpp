// Our QUIC layer against a QUIC stack written elsewhere: the peer program
// named by KORVITANE_QUIC_INTEROP_PEER (scripts/quic-interop.sh builds one on
// quic-go and runs these tests with it). Handshake, pinning both ways,
// datagrams, closes, address validation, version negotiation and the idle
// rules are all plain QUIC, so each must hold whichever side dials. Without
// the variable every test skips.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <numeric>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/src/net/cert.hpp"
#include "engine/tests/support/within.hpp"
#include "engine/src/net/quic.hpp"
#include "engine/src/path/quic.hpp"

extern char** environ;

namespace korvitane::net {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

constexpr const char* PEER_VARIABLE = "KORVITANE_QUIC_INTEROP_PEER";
// What the service gives the direct path.
constexpr Duration IDLE_TIMEOUT = 15s;
constexpr Duration KEEP_ALIVE = 3s;
// The whole datagram budget of an overlay frame.
constexpr std::size_t FRAME_LIMIT = quic::kDatagramBudget;
constexpr Duration EVENT_LIMIT = 5s;

// The foreign peer as a child process: commands on its standard input, one
// event a line on its standard output (see scripts/quic-interop/peer.go).
class ForeignPeer {
public:
    static std::unique_ptr<ForeignPeer> spawn(const std::vector<std::string>& args) {
        int to_child[2], from_child[2];
        expect_invariant(::pipe2(to_child, O_CLOEXEC) == 0 && ::pipe2(from_child, O_CLOEXEC) == 0, "pipes open");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        auto peer = std::unique_ptr<ForeignPeer>(new ForeignPeer);
        const int rc = posix_spawn(&peer->pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        peer->input_ = to_child[1];
        peer->output_ = from_child[0];
        if (rc != 0) {
            peer->pid_ = -1;
            ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
            return nullptr;
        }
        return peer;
    }

    ~ForeignPeer() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            // The end of its input closes its connection and ends it.
            const Instant until = Clock::now() + 3s;
            while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (Clock::now() > until) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(5ms);
            }
        }
        if (output_ >= 0) ::close(output_);
    }

    void command(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size())) << line;
    }

    // The rest of the next event line of kind `head` (earlier other lines
    // are passed over), or nothing within `limit`.
    std::optional<std::string> next(std::string_view head, Duration limit = EVENT_LIMIT) {
        const Instant until = Clock::now() + limit;
        for (;;) {
            while (taken_ < lines_.size()) {
                const std::string& line = lines_[taken_++];
                if (heads(line, head)) return line.substr(std::min(line.size(), head.size() + 1));
            }
            if (!read_line(until)) return std::nullopt;
        }
    }

    // Whether an event of kind `head` came at any time, waiting `limit` for
    // more.
    bool said(std::string_view head, Duration limit = Duration::zero()) {
        const Instant until = Clock::now() + limit;
        do {
            for (const auto& line : lines_)
                if (heads(line, head)) return true;
        } while (read_line(until));
        return false;
    }

    // The rest of every event line of kind `head` so far.
    std::vector<std::string> all(std::string_view head) {
        while (read_line(Clock::now())) {
        }
        std::vector<std::string> found;
        for (const auto& line : lines_)
            if (heads(line, head)) found.push_back(line.substr(std::min(line.size(), head.size() + 1)));
        return found;
    }

    // Everything it said so far, for failure messages.
    std::string transcript() const {
        std::string all;
        for (const auto& line : lines_) all += "  | " + line + "\n";
        return all;
    }

private:
    ForeignPeer() = default;

    // An event's first word is `head` ("datagram" is not "datagrams").
    static bool heads(std::string_view line, std::string_view head) {
        return line.starts_with(head) && (line.size() == head.size() || line[head.size()] == ' ');
    }

    bool read_line(Instant until) {
        for (;;) {
            if (auto end = pending_.find('\n'); end != std::string::npos) {
                lines_.push_back(pending_.substr(0, end));
                pending_.erase(0, end + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd fd{output_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left)) <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) return false;
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    std::size_t taken_ = 0;
};

// The fingerprint the peer announces first of all.
std::optional<Fingerprint> announced_fingerprint(ForeignPeer& peer) {
    auto line = peer.next("fingerprint");
    if (!line) return std::nullopt;
    return Fingerprint::from_hex(*line);
}

// The packets of ours it threw away as broken: undecryptable, unparsable or
// against the protocol. Not those that came when it had no keys for them
// (before it had them, or a late retransmission after it let them go), its
// duplicates, nor those its own receive queue had no room for while it was
// busy sending.
std::vector<std::string> broken_packets(ForeignPeer& peer) {
    constexpr std::string_view BROKEN[] = {
        "header-parse-error", "payload-decrypt-error",           "protocol-violation", "unexpected-packet",
        "unexpected-version", "unexpected-source-connection-id", "unsupported-version",
    };
    std::vector<std::string> broken;
    for (auto& drop : peer.all("dropped")) {
        const std::string_view reason = std::string_view(drop).substr(drop.find(' ') + 1);
        if (std::find(std::begin(BROKEN), std::end(BROKEN), reason) != std::end(BROKEN))
            broken.push_back(std::move(drop));
    }
    return broken;
}

// The bytes the peer's `send` command puts into its n-th datagram.
Bytes peer_pattern(std::size_t size, std::size_t n) {
    Bytes d(size);
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(i + n);
    return d;
}

std::string sum_of(const Bytes& d) {
    return std::to_string(std::accumulate(d.begin(), d.end(), std::uint32_t{0}));
}

// How many of `got` match the datagrams 0..count-1 of a run in order (each
// one a later datagram than the one before); 0 when one matches none.
template <class T, class Matches>
std::size_t in_order(const std::vector<T>& got, std::size_t count, Matches matches) {
    std::size_t n = 0;
    for (const T& item : got) {
        while (n < count && !matches(item, n)) ++n;
        if (n == count) {
            ADD_FAILURE() << "datagram " << (&item - got.data()) << " of " << got.size()
                          << " is none of the run's, or out of order";
            return 0;
        }
        ++n;
    }
    return got.size();
}

const auto PROVIDER = transport::CryptoProvider::default_provider();
const UdpAddress LOOPBACK(asio::ip::make_address("127.0.0.1"), 0);

struct Identity {
    Credentials credentials;
    Fingerprint fingerprint;
};

Identity make_identity() {
    auto creds = generate_self_signed({"member.test"});
    expect_invariant(creds.has_value(), "a test certificate can be made");
    Identity id{std::move(*creds), {}};
    id.fingerprint = Fingerprint::of_certificate(id.credentials.certificate);
    return id;
}

enum class Dialler { Us, It };

std::string_view name_of(Dialler d) { return d == Dialler::Us ? "we dial" : "it dials"; }

struct Options {
    bool we_pin_wrong = false;     // our check expects another certificate
    bool it_pins_wrong = false;    // its check expects another certificate
    std::vector<std::string> peer_args;
    std::size_t retry_above = DEFAULT_RETRY_ABOVE;
    std::optional<TransportSettings> ours;
};

// One connection between us and a foreign peer; `ours` is our side of
// it, whose handshake the caller awaits.
struct Session {
    std::unique_ptr<ForeignPeer> peer;
    Connection ours;
    Endpoint endpoint;
    Fingerprint its_fingerprint;
};

class QuicInterop : public testing::Test {
protected:
    void SetUp() override {
        const char* peer = std::getenv(PEER_VARIABLE);
        if (peer == nullptr || *peer == '\0')
            GTEST_SKIP() << PEER_VARIABLE
                         << " is not set: scripts/quic-interop.sh builds the quic-go peer and runs these tests with it";
        peer_program = peer;
        auto started = Runtime::start("korvitane-quic", 2);
        ASSERT_TRUE(started) << started.error();
        rt = std::move(*started);
        settings.idle_timeout = IDLE_TIMEOUT;
        settings.keep_alive = KEEP_ALIVE;
        settings.handshake_timeout = quic::kHandshakeTimeout;
    }
    void TearDown() override {
        for (auto& e : endpoints) e.close(quic::kCloseCodeNormal, quic::kReasonSessionEnded);
        endpoints.clear();
        if (rt) rt->shutdown();
    }

    template <class T>
    std::optional<T> run(asio::awaitable<T> op, Duration limit = EVENT_LIMIT) {
        auto r = rt->block_on(within(limit, std::move(op)));
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    // The direct path's checks, with their texts.
    static CertificateCheck pin(Fingerprint expected) {
        return [v = path::PinnedServerVerifier(PROVIDER, expected)](const PeerCertificates& pc)
                   -> std::expected<void, std::string> {
            auto r = v.verify_server_cert(pc.end_entity, {}, pc.server_name, {}, std::chrono::system_clock::now());
            if (!r) return std::unexpected(r.error().text());
            return {};
        };
    }
    static CertificateCheck members(std::shared_ptr<path::FingerprintSet> set) {
        return [v = path::PinnedClientVerifier(PROVIDER, std::move(set))](const PeerCertificates& pc)
                   -> std::expected<void, std::string> {
            auto r = v.verify_client_cert(pc.end_entity, {}, std::chrono::system_clock::now());
            if (!r) return std::unexpected(r.error().text());
            return {};
        };
    }

    Session open(Dialler dialler, const Options& o = {}) {
        Session s;
        const TransportSettings t = o.ours.value_or(settings);
        std::vector<std::string> args = {peer_program, "-mode", dialler == Dialler::Us ? "server" : "client", "-pin",
                                         (o.it_pins_wrong ? stranger : me).fingerprint.to_hex()};
        if (dialler == Dialler::Us) {
            args.insert(args.end(), o.peer_args.begin(), o.peer_args.end());
            s.peer = ForeignPeer::spawn(args);
            if (!s.peer) return s;
            auto fp = announced_fingerprint(*s.peer);
            auto port = s.peer->next("listening");
            if (!fp || !port) {
                ADD_FAILURE() << "the peer did not start:\n" << s.peer->transcript();
                return s;
            }
            s.its_fingerprint = *fp;
            auto e = Endpoint::bind(*rt, LOOPBACK, std::nullopt);
            expect_invariant(e.has_value(), "a loopback endpoint binds");
            endpoints.push_back(*e);
            s.endpoint = *e;
            auto config = ClientConfig::create(PROVIDER, me.credentials, std::string(quic::kAlpn),
                                               pin(o.we_pin_wrong ? stranger.fingerprint : s.its_fingerprint), t);
            expect_invariant(config.has_value(), "the client configuration builds");
            const UdpAddress there(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(*port)));
            auto dialled = e->connect(*config, there, quic::kServerName);
            expect_invariant(dialled.has_value(), "a loopback dial starts");
            s.ours = *dialled;
            return s;
        }
        auto admitted = std::make_shared<path::FingerprintSet>();
        TransportSettings server_settings = t;
        server_settings.retry_above = o.retry_above;
        auto config = ServerConfig::create(PROVIDER, me.credentials, std::string(quic::kAlpn), members(admitted),
                                           server_settings);
        expect_invariant(config.has_value(), "the server configuration builds");
        auto e = Endpoint::bind(*rt, LOOPBACK, std::move(*config));
        expect_invariant(e.has_value(), "a loopback endpoint binds");
        endpoints.push_back(*e);
        s.endpoint = *e;
        args.push_back("-connect");
        args.push_back(fmt::format("127.0.0.1:{}", e->local_address()->port()));
        args.insert(args.end(), o.peer_args.begin(), o.peer_args.end());
        s.peer = ForeignPeer::spawn(args);
        if (!s.peer) return s;
        auto fp = announced_fingerprint(*s.peer);
        if (!fp) {
            ADD_FAILURE() << "the peer did not start:\n" << s.peer->transcript();
            return s;
        }
        s.its_fingerprint = *fp;
        admitted->insert(o.we_pin_wrong ? stranger.fingerprint : s.its_fingerprint);
        s.peer->command("dial");
        auto accepted = run(e->accept());
        if (!accepted || !*accepted) {
            ADD_FAILURE() << "no connection arrived:\n" << s.peer->transcript();
            return s;
        }
        s.ours = **accepted;
        return s;
    }

    // Opens a session and waits until both sides are up.
    Session established(Dialler dialler, const Options& o = {}) {
        Session s = open(dialler, o);
        if (!s.ours) return s;
        auto up = run(s.ours.established());
        EXPECT_TRUE(up && *up) << (up ? up->error().text() : "timed out") << "\n" << s.peer->transcript();
        // What we announce, as it read it.
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(o.ours.value_or(settings).idle_timeout);
        EXPECT_EQ(s.peer->next("parameters"), fmt::format("{} {}", idle.count(), MAX_DATAGRAM_FRAME_SIZE));
        auto said = s.peer->next("established");
        EXPECT_EQ(said, fmt::format("{} {}", quic::kAlpn, quic::kServerName)) << s.peer->transcript();
        EXPECT_EQ(s.peer->next("datagrams"), "on");
        return s;
    }

    std::string peer_program;
    std::unique_ptr<Runtime> rt;
    TransportSettings settings;
    std::vector<Endpoint> endpoints;
    Identity me = make_identity();
    Identity stranger = make_identity();
};

constexpr Dialler BOTH_WAYS[] = {Dialler::Us, Dialler::It};

// Datagrams of every size up to a whole frame cross both ways, byte for
// byte, and so do runs of them longer than the first congestion window.
TEST_F(QuicInterop, HandshakeAndDatagramsUpToAFrameBothWays) {
    constexpr std::size_t RUN = 200;
    for (Dialler dialler : BOTH_WAYS) {
        SCOPED_TRACE(name_of(dialler));
        Session s = established(dialler);
        ASSERT_TRUE(s.ours && s.ours.is_established());
        ASSERT_TRUE(s.ours.peer_certificate());
        EXPECT_EQ(Fingerprint::of_certificate(*s.ours.peer_certificate()), s.its_fingerprint);
        ASSERT_GE(s.ours.max_datagram_size(), FRAME_LIMIT);

        // Ours, echoed back by it, up to the largest that fits a packet now:
        // that depends on the length of its connection ids, which our own
        // stack never varies (its client uses none, its server four bytes).
        const std::size_t largest = s.ours.max_datagram_size();
        auto refused = s.ours.send_datagram(Bytes(largest + 1, 1));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, QuicError::Kind::DatagramTooLarge);
        for (std::size_t size : {std::size_t{1}, std::size_t{100}, FRAME_LIMIT - 1, FRAME_LIMIT, largest}) {
            const Bytes d = peer_pattern(size, size);
            ASSERT_TRUE(s.ours.send_datagram(d)) << size;
            EXPECT_EQ(s.peer->next("datagram"), fmt::format("{} {}", size, sum_of(d))) << s.peer->transcript();
            auto echoed = run(s.ours.read_datagram());
            ASSERT_TRUE(echoed && *echoed) << size << "\n" << s.peer->transcript();
            EXPECT_EQ(**echoed, d);
        }

        // A run from it, then one from us. A run this long can overflow a
        // loopback socket's receive buffer on a loaded machine (datagrams are
        // never resent), so what must hold is that those that arrive are
        // whole and in order and that most arrive.
        s.peer->command(fmt::format("send {} {}", FRAME_LIMIT, RUN));
        std::vector<Bytes> from_it;
        while (from_it.size() < RUN) {
            auto got = run(s.ours.read_datagram(), 500ms);
            if (!got || !*got) break;
            from_it.push_back(std::move(**got));
        }
        EXPECT_EQ(s.peer->next("sent"), std::to_string(RUN)) << s.peer->transcript();
        const auto whole = [](const Bytes& d, std::size_t n) { return d == peer_pattern(FRAME_LIMIT, n); };
        EXPECT_GE(in_order(from_it, RUN, whole), RUN / 2);

        s.peer->command("echo off");
        s.peer->command("send 0 0");  // the echo is off once this is answered
        ASSERT_EQ(s.peer->next("sent"), "0");
        for (std::size_t n = 0; n < RUN; ++n) ASSERT_TRUE(s.ours.send_datagram(peer_pattern(FRAME_LIMIT, n)));
        std::vector<std::string> heard;
        while (heard.size() < RUN) {
            auto said = s.peer->next("datagram", 500ms);
            if (!said) break;
            heard.push_back(std::move(*said));
        }
        EXPECT_GE(in_order(heard, RUN,
                           [](const std::string& h, std::size_t n) {
                               return h == fmt::format("{} {}", FRAME_LIMIT, sum_of(peer_pattern(FRAME_LIMIT, n)));
                           }),
                  RUN / 2)
            << s.peer->transcript();
        EXPECT_FALSE(s.ours.close_reason());
        EXPECT_THAT(broken_packets(*s.peer), testing::IsEmpty()) << s.peer->transcript();
    }
}

// A certificate that is not the pinned one ends the handshake on whichever
// side judges it: ours with our verifiers' texts, its with the
// bad_certificate alert, which we read as such.
TEST_F(QuicInterop, AWrongCertificateIsRefusedOnEitherSide) {
    struct Case {
        Dialler dialler;
        bool we_refuse;
    };
    for (const Case c : {Case{Dialler::Us, true}, Case{Dialler::Us, false}, Case{Dialler::It, true},
                         Case{Dialler::It, false}}) {
        SCOPED_TRACE(fmt::format("{}, {} refuses", name_of(c.dialler), c.we_refuse ? "we" : "it"));
        Options o;
        o.we_pin_wrong = c.we_refuse;
        o.it_pins_wrong = !c.we_refuse;
        Session s = open(c.dialler, o);
        ASSERT_TRUE(s.ours);
        auto up = run(s.ours.established());
        ASSERT_TRUE(up) << "no verdict\n" << s.peer->transcript();
        ASSERT_FALSE(*up) << s.peer->transcript();
        const QuicError& why = up->error();
        if (c.we_refuse) {
            const std::string_view text =
                c.dialler == Dialler::Us ? path::SERVER_CERT_MISMATCH : path::CLIENT_CERT_UNKNOWN;
            EXPECT_EQ(why.kind, QuicError::Kind::Tls);
            EXPECT_EQ(why.text(), fmt::format("the TLS handshake failed: {}", text));
            EXPECT_EQ(s.ours.refusal(), text);
            // A TLS 1.3 client has finished its side of the handshake when
            // the server judges its certificate: its client sees the
            // connection up, then our alert with our text. Its server keeps
            // a refused handshake to itself.
            if (c.dialler == Dialler::It) {
                auto closed = s.peer->next("closed");
                ASSERT_TRUE(closed) << s.peer->transcript();
                EXPECT_THAT(*closed, StartsWith("transport 298 true")) << "CRYPTO_ERROR with alert 42";
                EXPECT_THAT(*closed, HasSubstr(std::string(text)));
            } else {
                EXPECT_FALSE(s.peer->said("established", 200ms)) << s.peer->transcript();
            }
            EXPECT_FALSE(s.peer->said("refused"));
        } else {
            EXPECT_EQ(why.kind, QuicError::Kind::TransportClosed) << why.text();
            EXPECT_EQ(why.code, 0x100u + 42) << why.text();
            EXPECT_THAT(why.text(), HasSubstr("TLS alert 42"));
            EXPECT_FALSE(s.ours.refusal());
            EXPECT_EQ(s.peer->next("refused"), "fingerprint " + me.fingerprint.to_hex());
            EXPECT_FALSE(s.peer->said("established", 200ms)) << s.peer->transcript();
        }
    }
}

// The path's closes, with code and reason, reach the other side whichever
// side closes and whichever dialled.
TEST_F(QuicInterop, ACloseReachesTheOtherSide) {
    for (Dialler dialler : BOTH_WAYS) {
        for (bool we_close : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {} close", name_of(dialler), we_close ? "we" : "it"));
            Session s = established(dialler);
            ASSERT_TRUE(s.ours && s.ours.is_established());
            if (we_close) {
                s.ours.close(quic::kCloseCodeNormal, quic::kReasonSessionEnded);
                EXPECT_EQ(s.peer->next("closed"), fmt::format("application {} true {}", quic::kCloseCodeNormal,
                                                              quic::kReasonSessionEnded))
                    << s.peer->transcript();
            } else {
                s.peer->command(fmt::format("close {} {}", quic::kCloseCodeUnknownCertificate,
                                            quic::kReasonUnknownCertificate));
                auto heard = run(s.ours.closed());
                ASSERT_TRUE(heard);
                EXPECT_EQ(heard->kind, QuicError::Kind::ApplicationClosed) << heard->text();
                EXPECT_EQ(heard->code, quic::kCloseCodeUnknownCertificate);
                EXPECT_EQ(heard->detail, quic::kReasonUnknownCertificate);
            }
        }
    }
}

// A server that asks the client to prove its address first (a Retry) holds
// up no handshake, whichever stack serves.
TEST_F(QuicInterop, AddressValidationByRetryBothWays) {
    for (Dialler dialler : BOTH_WAYS) {
        SCOPED_TRACE(name_of(dialler));
        Options o;
        if (dialler == Dialler::Us) o.peer_args = {"-retry"};
        o.retry_above = 0;
        Session s = established(dialler, o);
        ASSERT_TRUE(s.ours && s.ours.is_established());
        if (dialler == Dialler::It) {
            EXPECT_EQ(s.endpoint.refusals().retries_sent, 1u);
        }
        ASSERT_TRUE(s.ours.send_datagram(Bytes(FRAME_LIMIT, 5)));
        auto echoed = run(s.ours.read_datagram());
        ASSERT_TRUE(echoed && *echoed) << s.peer->transcript();
    }
}

// Version negotiation, both ways: its client that first offers a version
// we do not speak reads our list and comes back with version 1; its server
// that speaks none of ours ends our dial as a version mismatch.
TEST_F(QuicInterop, VersionNegotiationBothWays) {
    {
        SCOPED_TRACE("it dials offering another version first");
        Options o;
        o.peer_args = {"-versions", "709a50c4,1"};  // a draft of version 2 first
        Session s = established(Dialler::It, o);
        ASSERT_TRUE(s.ours && s.ours.is_established());
    }
    {
        SCOPED_TRACE("it serves only another version");
        Options o;
        o.peer_args = {"-versions", "ff00001d"};  // draft 29
        Session s = open(Dialler::Us, o);
        ASSERT_TRUE(s.ours);
        auto up = run(s.ours.established());
        ASSERT_TRUE(up) << "no verdict";
        ASSERT_FALSE(*up);
        EXPECT_EQ(up->error().kind, QuicError::Kind::VersionMismatch) << up->error().text();
    }
}

// A key update that it begins (its fixed interval is 100,000 packets, one
// datagram each) is followed both ways: its datagrams keep arriving under the
// new keys, ours reach it, and it finds none of our packets broken.
TEST_F(QuicInterop, AKeyUpdateItBeginsIsFollowedBothWays) {
    constexpr std::size_t PAST_ITS_KEY_UPDATE = 100'000 + 1'000;
    // The size of the datagrams after the run; a few, as the run's tail may
    // be lost.
    constexpr std::size_t MARKER = 7;
    Session s = established(Dialler::Us);
    ASSERT_TRUE(s.ours && s.ours.is_established());
    s.peer->command("echo off");
    s.peer->command(fmt::format("send 1 {}", PAST_ITS_KEY_UPDATE));
    s.peer->command(fmt::format("send {} 20", MARKER));
    std::size_t arrived = 0;
    auto ended = run(s.ours.deliver_datagrams([&](Bytes d) {
                         if (d.size() == MARKER) return false;
                         ++arrived;
                         return true;
                     }),
                     15s);
    ASSERT_TRUE(ended) << arrived << " datagrams arrived, then none\n" << s.peer->transcript();
    ASSERT_TRUE(*ended) << ended->error().text();
    EXPECT_EQ(s.peer->next("key-update"), "1 false") << s.peer->transcript();
    // Loopback may still lose some of a run this long on a loaded machine.
    EXPECT_GE(arrived, PAST_ITS_KEY_UPDATE / 2);

    ASSERT_TRUE(s.ours.send_datagram(Bytes{1, 2, 3}));
    EXPECT_EQ(s.peer->next("datagram"), "3 6") << s.peer->transcript();
    EXPECT_THAT(broken_packets(*s.peer), testing::IsEmpty()) << s.peer->transcript();
}

// The shorter idle timeout of the two governs both sides, and our
// keep-alive holds a connection open past it.
TEST_F(QuicInterop, TheShorterIdleTimeoutHoldsAndOurKeepAliveOutlastsIt) {
    for (Dialler dialler : BOTH_WAYS) {
        for (bool keep_alive : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, keep-alive {}", name_of(dialler), keep_alive ? "on" : "off"));
            Options o;
            o.peer_args = {"-idle", "1s", "-keep-alive", "0"};
            TransportSettings ours = settings;
            ours.keep_alive = keep_alive ? 300ms : Duration::zero();
            o.ours = ours;
            Session s = established(dialler, o);
            ASSERT_TRUE(s.ours && s.ours.is_established());
            if (!keep_alive) {
                auto ended = run(s.ours.closed(), 4s);
                ASSERT_TRUE(ended) << "our side outlived the shorter idle timeout";
                EXPECT_EQ(ended->kind, QuicError::Kind::TimedOut) << ended->text();
                EXPECT_THAT(s.peer->next("closed", 2s), testing::Optional(StartsWith("idle")));
                continue;
            }
            EXPECT_FALSE(s.peer->said("closed", 2200ms)) << s.peer->transcript();
            EXPECT_FALSE(s.ours.close_reason());
            ASSERT_TRUE(s.ours.send_datagram(Bytes{7}));
            auto echoed = run(s.ours.read_datagram());
            ASSERT_TRUE(echoed && *echoed) << s.peer->transcript();
        }
    }
}

// The direct path itself, configured as the service configures it (on a
// socket of its own, or on one shared with STUN), carries whole frames to and
// from a member on the other stack, whichever of the two dials, and its close
// reaches that member as "session ended".
TEST_F(QuicInterop, TheDirectPathCarriesFramesToAndFromAMemberOnIt) {
    constexpr std::uint64_t ITS_ID = 2;
    for (const auto& [dialler, shared] : {std::pair{Dialler::Us, false}, std::pair{Dialler::It, false},
                                          std::pair{Dialler::Us, true}, std::pair{Dialler::It, true}}) {
        SCOPED_TRACE(fmt::format("{}, {} socket", name_of(dialler), shared ? "shared" : "own"));
        QuicPathConfig config;
        config.certificate = me.credentials.certificate;
        config.private_key = me.credentials.private_key;
        config.idle_timeout = IDLE_TIMEOUT;
        config.keep_alive = KEEP_ALIVE;
        config.bind = LOOPBACK;
        // Of two members the lower id dials.
        config.local_peer_id = dialler == Dialler::Us ? ITS_ID - 1 : ITS_ID + 1;
        std::optional<QuicPath::SharedStart> beside_stun;
        std::unique_ptr<QuicPath> path;
        if (shared) {
            auto s = QuicPath::start_shared(config);
            ASSERT_TRUE(s) << s.error().text();
            path = std::move(s->path);
            beside_stun = std::move(*s);
        } else {
            auto s = QuicPath::start(config);
            ASSERT_TRUE(s) << s.error().text();
            path = std::move(*s);
        }

        std::vector<std::string> args = {peer_program, "-pin", me.fingerprint.to_hex()};
        if (dialler == Dialler::Us) {
            args.insert(args.end(), {"-mode", "server"});
        } else {
            args.insert(args.end(), {"-mode", "client", "-connect",
                                     fmt::format("127.0.0.1:{}", path->local_addr().port())});
        }
        auto peer = ForeignPeer::spawn(args);
        ASSERT_TRUE(peer);
        auto fp = announced_fingerprint(*peer);
        ASSERT_TRUE(fp) << peer->transcript();
        UdpAddress there = LOOPBACK;
        if (dialler == Dialler::Us) {
            auto port = peer->next("listening");
            ASSERT_TRUE(port) << peer->transcript();
            there.port(static_cast<unsigned short>(std::stoi(*port)));
        }
        path->connect_peer({there, ITS_ID, *fp});
        if (dialler == Dialler::It) peer->command("dial");
        ASSERT_TRUE(peer->next("established")) << peer->transcript();
        const Instant until = Clock::now() + EVENT_LIMIT;
        while (!path->is_peer_connected(ITS_ID) && Clock::now() < until) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(path->is_peer_connected(ITS_ID)) << path->last_error().value_or("") << "\n"
                                                        << peer->transcript();

        for (std::size_t size : {std::size_t{60}, FRAME_LIMIT}) {
            const Bytes frame = peer_pattern(size, 3);
            ASSERT_TRUE(path->send(ITS_ID, frame));
            std::optional<std::pair<std::uint64_t, Bytes>> echoed;
            const Instant due = Clock::now() + EVENT_LIMIT;
            while (!(echoed = path->recv()) && Clock::now() < due) std::this_thread::sleep_for(1ms);
            ASSERT_TRUE(echoed) << size << "\n" << peer->transcript();
            EXPECT_EQ(echoed->first, ITS_ID);
            EXPECT_EQ(echoed->second, frame);
        }
        path->close();
        EXPECT_EQ(peer->next("closed"),
                  fmt::format("application {} true {}", quic::kCloseCodeNormal, quic::kReasonSessionEnded))
            << peer->transcript();
    }
}

}  // namespace
}  // namespace korvitane::net
