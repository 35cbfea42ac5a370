// Both sides of a check on loopback: the self-test passing, a self-test whose
// prober identity carries a Noise key that does not match its private key, a
// listener nobody reaches, and the path moved onto another socket.
#include <future>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/src/net/cert.hpp"
#include "engine/src/path/quic.hpp"
#include "engine/src/session.hpp"
#include "netcheck/src/check_side.hpp"
#include "netcheck/src/self_test.hpp"

namespace korvitane::netcheck {
namespace {

using ::testing::HasSubstr;

SideIdentity make_identity() {
    auto credentials = net::generate_self_signed({"korvitane-netcheck"});
    auto keys = session::generate_static_keypair();
    expect_invariant(credentials.has_value() && keys.has_value(), "test identities can be made");
    const auto secret = keys->private_key.bytes();
    return SideIdentity{credentials->certificate, credentials->private_key, Bytes(secret.begin(), secret.end()),
                        Bytes(keys->public_key.begin(), keys->public_key.end())};
}

TEST(SelfTest, BothSidesOverLoopbackAreHealthy) {
    ::testing::internal::CaptureStdout();
    const int status = run_self_test(3, make_identity(), make_identity());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("quic connection   : established\n"));
    EXPECT_THAT(out, HasSubstr("noise session     : ready\n"));
    EXPECT_THAT(out, HasSubstr("fragmented frames : 1 of 1 arrived intact\n"));
    EXPECT_THAT(out, HasSubstr("verdict           : HEALTHY\n"));
    EXPECT_THAT(out, HasSubstr("\nlistener side     : connection established session ready probes answered "));
}

TEST(SelfTest, MismatchedNoiseKeyFailsWithTheSessionLine) {
    SideIdentity prober = make_identity();
    prober.noise_public = make_identity().noise_public;  // the listener is told a key nobody holds
    ::testing::internal::CaptureStdout();
    const int status = run_self_test(1, make_identity(), prober);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1) << out;
    EXPECT_THAT(out, HasSubstr("quic connection   : established\n"));
    EXPECT_THAT(out, HasSubstr("noise session     : FAILED\nprobes sent       : 0\n"));
    EXPECT_THAT(out, HasSubstr("verdict           : NOT HEALTHY\n\nRead the first failing line"));
    EXPECT_THAT(out, HasSubstr("\nlistener side     : connection established session FAILED probes answered 0\n"));
}

TEST(CheckSide, ListenerNobodyReachesPrintsTheHints) {
    const SideIdentity listener = make_identity();
    CheckSide side;
    side.bind = *parse_socket_address("127.0.0.1:0");
    side.peer_fingerprint = Fingerprint::of_bytes(make_identity().certificate);
    side.peer_noise_key = make_identity().noise_public;
    side.seconds = 1;
    ::testing::internal::CaptureStdout();
    auto report = run_check_side(side, listener);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_FALSE(report->quic_established);
    EXPECT_FALSE(is_healthy(*report));
    EXPECT_THAT(out, HasSubstr("listening on      : 127.0.0.1:"));
    EXPECT_THAT(out, HasSubstr("an inbound rule is probably missing"));
    EXPECT_THAT(out, HasSubstr("No probe arrived: the listener only answers, so start the probe on the other machine.\n"));
}

TEST(CheckSide, ShortPeerKeySurfacesAsTheEnginesError) {
    CheckSide side;
    side.prober = true;
    side.bind = *parse_socket_address("127.0.0.1:0");
    side.peer = parse_socket_address("127.0.0.1:9");
    side.peer_noise_key = Bytes(31, 1);
    ::testing::internal::CaptureStdout();
    auto report = run_check_side(side, make_identity());
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(report.has_value());
    EXPECT_THAT(report.error(), HasSubstr("31 bytes"));
}

int bound_udp_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    expect_invariant(fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0,
                     "a loopback socket can be bound");
    return fd;
}

TEST(QuicPathRebind, TrafficFollowsTheNewSocket) {
    const SideIdentity a = make_identity();
    const SideIdentity b = make_identity();
    QuicPathConfig listener_config;
    listener_config.certificate = a.certificate;
    listener_config.private_key = a.private_key;
    listener_config.bind = *parse_socket_address("127.0.0.1:0");
    listener_config.local_peer_id = 2;
    listener_config.idle_timeout = std::chrono::seconds(5);
    auto listener = QuicPath::start(listener_config);
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
    const net::UdpAddress before = (*listener)->local_addr();

    // Something already sent from the socket (a registration, say) stays sent.
    const int fd = bound_udp_socket();
    auto moved = (*listener)->rebind(fd);
    ASSERT_TRUE(moved.has_value()) << moved.error().text();
    EXPECT_NE(moved->port(), before.port());
    EXPECT_EQ((*listener)->local_addr(), *moved);
    (*listener)->admit_peer(QuicPeer{*moved, 1, Fingerprint::of_bytes(b.certificate)});

    QuicPathConfig dialler_config;
    dialler_config.certificate = b.certificate;
    dialler_config.private_key = b.private_key;
    dialler_config.bind = *parse_socket_address("127.0.0.1:0");
    dialler_config.local_peer_id = 1;
    dialler_config.idle_timeout = std::chrono::seconds(5);
    dialler_config.peers.push_back(QuicPeer{*moved, 2, Fingerprint::of_bytes(a.certificate)});
    auto dialler = QuicPath::start(dialler_config);
    ASSERT_TRUE(dialler.has_value()) << dialler.error().text();

    const Instant limit = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < limit && !((*dialler)->is_peer_connected(2) && (*listener)->is_peer_connected(1)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE((*dialler)->is_peer_connected(2));
    const Bytes frame{1, 2, 3};
    ASSERT_TRUE((*dialler)->send(2, frame).has_value());
    std::optional<std::pair<std::uint64_t, Bytes>> got;
    while (Clock::now() < limit && !(got = (*listener)->recv()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 1u);
    EXPECT_EQ(got->second, frame);
}

TEST(QuicPathRebind, ADescriptorThatIsNoSocketIsABindFailure) {
    const SideIdentity a = make_identity();
    QuicPathConfig config;
    config.certificate = a.certificate;
    config.private_key = a.private_key;
    config.bind = *parse_socket_address("127.0.0.1:0");
    config.local_peer_id = 2;
    auto path = QuicPath::start(config);
    ASSERT_TRUE(path.has_value());
    const net::UdpAddress before = (*path)->local_addr();
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ::close(pipe_ends[1]);
    auto moved = (*path)->rebind(pipe_ends[0]);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().kind, QuicSetupError::Kind::Bind);
    EXPECT_THAT(moved.error().text(), HasSubstr("cannot bind 127.0.0.1:"));
    EXPECT_EQ((*path)->local_addr(), before);
}

TEST(SocketAddresses, NumericFormsOnly) {
    EXPECT_EQ(parse_socket_address("1.2.3.4:51820"), net::UdpAddress(asio::ip::make_address("1.2.3.4"), 51820));
    EXPECT_EQ(parse_socket_address("[::1]:7"), net::UdpAddress(asio::ip::make_address("::1"), 7));
    for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "localhost:80", "::1:7",
                            "[::1]7", "1.2.3.4:8a", " 1.2.3.4:8"})
        EXPECT_EQ(parse_socket_address(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace korvitane::netcheck
