/*
 * Runs probe() against a live test relay and against a socket that never replies, checking its
 * report, its close and its error texts. Each test gets a fresh relay and a client certificate to
 * present, and the relay's own records of closes and registrations confirm what it saw.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "engine/src/net/cert.hpp"
#include "relay/src/probe.hpp"
#include "relay/src/transport.hpp"
#include "relay/tests/support/test_relay.hpp"

namespace korvitane::relay::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string text(const net::UdpAddress& a) { return transport::address_text(a); }

class RelayProbeNet : public ::testing::Test {
protected:
    void SetUp() override {
        relay_ = TestRelay::start();
        ASSERT_NE(relay_, nullptr);
    }

    net::Credentials member_ = net::generate_self_signed({"member"}).value();
    std::unique_ptr<TestRelay> relay_;
};

TEST_F(RelayProbeNet, ReportsThePresentedCertificateAndClosesWithProbe) {
    auto report = probe(relay_->address(), relay_->fingerprint(), member_, 5s);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(report->relay, relay_->address());
    EXPECT_EQ(report->presented, relay_->fingerprint());
    EXPECT_EQ(report->local_ip, asio::ip::make_address("127.0.0.1"));  // the route's source, not the wildcard
    // The relay notes the close on its own threads, perhaps after probe has returned, so the test
    // polls for it.
    EXPECT_TRUE(eventually([&] {
        for (const auto& how : relay_->member_closes())
            if (how.kind == net::QuicError::Kind::ApplicationClosed && how.code == 0 && how.detail == "probe")
                return true;
        return false;
    }));
    // The probe opens no stream, so serve_member stops before it reads any registration.
    EXPECT_EQ(relay_->registrations(), 0u);
}

TEST_F(RelayProbeNet, FailsOnAnotherCertificateAndOnSilence) {
    // The hash of three arbitrary bytes stands for a certificate the relay does not hold.
    const Fingerprint other = Fingerprint::of_bytes(Bytes{1, 2, 3});
    auto mismatch = probe(relay_->address(), other, member_, 5s);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_THAT(mismatch.error(), StartsWith(text(relay_->address()) + " refused the handshake: "));
    EXPECT_THAT(mismatch.error(), HasSubstr(transport::RELAY_CERT_MISMATCH));

    BlackHole hole;
    const auto started = std::chrono::steady_clock::now();
    auto silent = probe(hole.address(), other, member_, 1s);
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), text(hole.address()) + " did not complete a QUIC handshake within 1s");
    // The bound leaves slack over the 1 s limit but would catch a probe that waited 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
}  // namespace korvitane::relay::testing
