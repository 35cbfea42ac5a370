/*
 * Checks the certificate verifiers and transport settings directly, with no socket or handshake.
 * The verifier tests share two self-signed certificates, one playing the relay and one the member,
 * and pass them straight to the verifiers. The rest covers how settings are converted, which
 * values stop the process, and the exact wording of errors and diagnostic forms.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/src/net/cert.hpp"
#include "relay/src/transport.hpp"

namespace korvitane::transport {
namespace {

using namespace std::chrono_literals;

class RelayVerifiers : public ::testing::Test {
protected:
    // The certificates are made once for the whole suite, because the tests only read them. A test
    // that needs a damaged one has to work on a copy.
    static void SetUpTestSuite() {
        relay_ = new net::Credentials(*net::generate_self_signed({"some.other.name"}));
        member_ = new net::Credentials(*net::generate_self_signed({"member"}));
    }
    static void TearDownTestSuite() {
        delete relay_;
        delete member_;
    }
    static net::Credentials* relay_;
    static net::Credentials* member_;
};

// Static members need a definition outside the class; they stay null until the suite is set up.
net::Credentials* RelayVerifiers::relay_ = nullptr;
net::Credentials* RelayVerifiers::member_ = nullptr;

TEST_F(RelayVerifiers, ServerCheckTrustsTheDigestAlone) {
    const auto provider = CryptoProvider::default_provider();
    const PinnedServerVerifier verifier(provider, Fingerprint::of_certificate(relay_->certificate));
    const auto now = std::chrono::system_clock::now();
    // The certificate names "some.other.name"; the dialled name does not matter,
    // nor does a time far outside its validity.
    EXPECT_TRUE(verifier.verify_server_cert(relay_->certificate, {}, RELAY_SERVER_NAME, {}, now).has_value());
    // The time is moved about a hundred years ahead, 24 hours * 365 * 100.
    EXPECT_TRUE(verifier.verify_server_cert(relay_->certificate, {}, "x", {}, now + 24h * 365 * 100).has_value());

    // One flipped bit is enough to change the digest. The other certificate in the loop is intact,
    // which shows that being well formed does not help when it is not the pinned one.
    Bytes altered = relay_->certificate;
    altered[altered.size() / 2] ^= 0x01;
    for (const Bytes* cert : {&altered, &member_->certificate}) {
        auto verdict = verifier.verify_server_cert(*cert, {}, RELAY_SERVER_NAME, {}, now);
        ASSERT_FALSE(verdict.has_value());
        EXPECT_EQ(verdict.error().text(), "relay certificate does not match the session contract");
    }
}

TEST_F(RelayVerifiers, ClientCheckRefusesAndCountsWhatTheListDoesNotHold) {
    const auto provider = CryptoProvider::default_provider();
    ClientAllowList list;
    const ClientAllowList copy = list;  // copies share one state
    const PinnedClientVerifier verifier(provider, list);
    for (int i = 1; i <= 2; ++i) {
        auto verdict = verifier.verify_client_cert(member_->certificate, {}, std::chrono::system_clock::now());
        ASSERT_FALSE(verdict.has_value());
        EXPECT_EQ(verdict.error().text(),
                  "client certificate " + Fingerprint::of_certificate(member_->certificate).to_hex() +
                      " is not one this relay was told about");
        // The count is read through the copy, which was taken before the verifier existed, so it
        // can only rise if the state is shared.
        EXPECT_EQ(copy.refused(), static_cast<std::uint64_t>(i));
    }
    // The list was never filled, and an empty list here means that nobody is admitted.
    EXPECT_FALSE(list.contains(Fingerprint::of_certificate(relay_->certificate)));
    // Offering alone would let a client connect without a certificate, so both answers have to be
    // true.
    EXPECT_TRUE(verifier.offer_client_auth());
    EXPECT_TRUE(verifier.client_auth_mandatory());
    EXPECT_TRUE(verifier.root_hint_subjects().empty());
    EXPECT_FALSE(verifier.requires_raw_public_keys());
}

TEST_F(RelayVerifiers, DiagnosticFormsNameTheirFieldsInOrder) {
    const auto provider = CryptoProvider::default_provider();
    const Fingerprint pinned = Fingerprint::of_certificate(relay_->certificate);
    const std::string server = PinnedServerVerifier(provider, pinned).debug();
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The provider's own form is left unchecked between the two parts.
    EXPECT_EQ(server.rfind("PinnedServerVerifier { provider: ", 0), 0u) << server;
    EXPECT_NE(server.find(", expected: " + pinned.debug() + " }"), std::string::npos) << server;

    ClientAllowList list;
    list.count_refused();
    EXPECT_EQ(list.debug(), "ClientAllowList { inner: Mutex { data: {} }, open: false, refused: 1 }");
    const std::string client = PinnedClientVerifier(provider, list).debug();
    EXPECT_EQ(client.rfind("PinnedClientVerifier { provider: ", 0), 0u) << client;
    // The verifier prints the list's current state, including the refusal counted above.
    EXPECT_NE(client.find(", allow: " + list.debug() + " }"), std::string::npos) << client;
}

TEST(RelayTransportSettings, IdleTimeoutInWholeMillisecondsAndTheRestAsGiven) {
    struct Case {
        Duration idle;
        std::chrono::milliseconds expected;
    };
    // The conversion cuts off and does not round: 1'999'900 microseconds give 1'999 ms, not 2'000,
    // and anything below one millisecond becomes 0.
    for (const Case& c : {Case{20s, 20'000ms}, Case{1'999'900us, 1'999ms}, Case{999us, 0ms}}) {
        RelayTransportConfig config;
        config.idle_timeout = c.idle;
        EXPECT_EQ(transport_config(config).idle_timeout, c.expected);
    }
    const RelayTransportConfig defaults;
    // These are the values a caller gets without setting anything, so a changed default has to be
    // changed here as well.
    const net::TransportSettings settings = transport_config(defaults);
    EXPECT_EQ(settings.keep_alive, 5s);
    EXPECT_EQ(settings.datagram_send_buffer, 262'144u);
    EXPECT_EQ(settings.datagram_receive_buffer, 1'048'576u);
    EXPECT_EQ(settings.idle_timeout, 20s);
}

TEST(RelayTransportSettings, AnIdleTimeoutThatCannotBeAnnouncedStopsTheProcess) {
    RelayTransportConfig config;
    config.idle_timeout = -1s;
    // The call runs in a child process, so its death does not end the test run. The text is
    // matched against what the child writes to standard error.
    EXPECT_DEATH(transport_config(config), "idle timeout fits");
}

TEST(RelayTransportError, Texts) {
    const net::UdpAddress v4(asio::ip::make_address("0.0.0.0"), 0);
    const net::UdpAddress v6(asio::ip::make_address("::1"), 4433);
    EXPECT_EQ(RelayTransportError::bind(v4, "Address already in use").text(),
              "cannot bind 0.0.0.0:0: Address already in use");
    // An IPv6 address is put in brackets, since its own colons would otherwise run into the port.
    EXPECT_EQ(RelayTransportError::bind(v6, "x").text(), "cannot bind [::1]:4433: x");
    EXPECT_EQ(RelayTransportError::config("bad key").text(), "transport configuration failed: bad key");
}

}  // namespace
}  // namespace korvitane::transport
