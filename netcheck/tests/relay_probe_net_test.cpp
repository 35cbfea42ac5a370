/*
 * Runs the relay probe command inside the test process against a relay started afresh for each
 * fixture test. Those tests build arguments from that relay's address and fingerprint, pass them
 * to `run_command`, and compare exit status, both text streams and the relay's own count of
 * registrations. That count separates a run that only shook hands from one whose token was
 * accepted. The last two tests need no relay: they call the functions that turn options into token
 * claims and endpoint text into an address.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/src/os_error.hpp"
#include "engine/tests/support/environment.hpp"
#include "netcheck/src/relay_probe.hpp"
#include "netcheck/tests/support/tools_support.hpp"
#include "relay/src/transport.hpp"
#include "relay/tests/support/test_relay.hpp"

namespace korvitane::netcheck {
namespace {

using namespace std::chrono_literals;
using relay::testing::TestRelay;
using testing::run_command;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The same text serves as the `--endpoint` argument and as the address expected back in the
// command's output.
std::string text(const SocketAddress& a) { return transport::address_text(a); }

// The relay's secret as a tester would give it.
std::string hex_of(ByteView bytes) {
    std::string out;
    // Zero padding keeps two digits for each byte, so 0x0a becomes "0a" and 32 bytes give 64
    // digits.
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Whole error texts are compared with this tail by equality, so a change of wording in the command
// must be repeated here.
const std::string REGISTRATION_FAILED_TAIL =
    "Nothing else in this checkout can tell an unreachable relay from a certificate that does not match\n"
    "or a secret the two sides do not share; the relay's own console names which of the three it refused.\n";

// The identity files of these runs live in a folder of their own.
class RelayProbeNet : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and seed keep test processes apart. Tests within one process get the same
        // name, which works because `TearDown` removes the folder before the next `SetUp`.
        home_ = std::filesystem::temp_directory_path() /
                fmt::format("relay-probe-test-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
        std::filesystem::create_directories(home_);
        test::set_variable("LOCALAPPDATA", home_.string());
        relay_ = TestRelay::start();
        // A fatal failure here skips the test body, so the tests use `relay_` without checking it.
        // `TearDown` still runs, and resetting an empty pointer does nothing.
        ASSERT_NE(relay_, nullptr);
    }
    void TearDown() override {
        // The relay goes first, then the folder. The error code overload keeps a failed removal
        // from throwing out of the teardown.
        relay_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    std::vector<std::string> base_args() const {
        return {"--endpoint", text(relay_->address()), "--certificate", relay_->fingerprint().to_hex()};
    }
    // Appends to the endpoint and the pinned certificate, so a test names only the options it is
    // about.
    std::vector<std::string> with(std::vector<std::string> more) const {
        auto args = base_args();
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    std::filesystem::path home_;
    std::unique_ptr<TestRelay> relay_;
};

TEST_F(RelayProbeNet, WithoutASecretTheCommandChecksReachAndCertificate) {
    // The published forms of a fingerprint pin the same one.
    std::string upper_with_colons;
    // Puts a colon before each pair but the first: 64 digits become 32 pairs with 31 colons.
    for (std::size_t i = 0; i < 64; i += 2) {
        if (i) upper_with_colons += ':';
        upper_with_colons += relay_->fingerprint().to_hex().substr(i, 2);
    }
    std::transform(upper_with_colons.begin(), upper_with_colons.end(), upper_with_colons.begin(), ::toupper);
    // Doubled prefixes, capitals, colons and outer spaces must all be dropped; the output is then
    // expected to show the plain lower-case fingerprint.
    const auto run = run_command(cmd_relay_probe, {"--endpoint", " quic://quic://" + text(relay_->address()),
                                                   "--certificate", "  sha256:sha256:" + upper_with_colons + " "});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string fingerprint = relay_->fingerprint().to_hex();
    EXPECT_THAT(run.out, StartsWith("relay probe    : " + text(relay_->address()) + "\npinned         : " +
                                    fingerprint + "\nthis machine   : "));
    EXPECT_THAT(run.out, HasSubstr("certificate    : " + fingerprint +
                                   " - the relay presents the certificate this probe pinned\n"
                                   "reachable      : UDP reached the relay and the QUIC handshake completed\n"
                                   "note           : no secret was given"));
    // Without a secret there is no token to present, so the check must stop at the handshake.
    EXPECT_EQ(relay_->registrations(), 0u);
}

TEST_F(RelayProbeNet, WithoutASecretAMismatchAndAnUnreachableRelayFailAlike) {
    relay::testing::BlackHole hole;
    // A well-formed fingerprint that is not this relay's, so the pin fails rather than the parsing
    // of the option.
    const std::string other = Fingerprint::of_bytes(Bytes{9}).to_hex();
    // The first endpoint answers with a certificate that does not match, the second stands for an
    // unreachable relay. One loop holds both to the same status and advice.
    for (const auto& endpoint : {text(relay_->address()), text(hole.address())}) {
        const auto run = run_command(cmd_relay_probe, {"--endpoint", endpoint, "--certificate", other, "--seconds", "1"});
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, StartsWith("relay-probe failed: " + endpoint));
        EXPECT_THAT(run.err, HasSubstr("\nA relay that is unreachable and a relay that presents another certificate "
                                       "look the same to a\nwindow: the fallback is simply never used. Fix this "
                                       "before reading a room's path as 'direct'.\n"));
        // Only standard output is searched: the advice on the error stream contains "unreachable",
        // which would match too.
        EXPECT_THAT(run.out, Not(HasSubstr("reachable")));
    }
}

TEST_F(RelayProbeNet, WithTheSecretAMintedTokenRegisters) {
    const auto run = run_command(cmd_relay_probe, with({"--secret", hex_of(relay_->secret()), "--peer", "7",
                                                        "--session", "26", "--room", "4"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("this machine   : "));
    EXPECT_THAT(run.out, HasSubstr("registration   : accepted - UDP reached the relay, the certificate matches, "
                                   "the token was signed by the shared secret\n"));
    // The separate "reachable" line belongs to runs without a secret; here the registration line
    // already covers reach and certificate.
    EXPECT_THAT(run.out, Not(HasSubstr("reachable")));
    EXPECT_EQ(relay_->registrations(), 1u);
    // Joining both streams checks that the secret is echoed on neither of them.
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(hex_of(relay_->secret()))));
}

TEST_F(RelayProbeNet, RefusalsAreNamedWithTheRelaysCode) {
    const std::string refused = "relay-probe failed: the relay refused this member's registration: ";
    // Another secret: the relay's own verdict.
    const auto wrong = run_command(cmd_relay_probe, with({"--secret", std::string(64, '7')}));
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, refused + "token_bad_signature\n" + REGISTRATION_FAILED_TAIL);

    // The secret is right in these runs, so the refusal set on the relay alone decides the
    // outcome. The expected name comes from the relay's own table, which keeps the two in step.
    for (std::uint8_t code = 1; code <= 6; ++code) {
        const auto refusal = relay::refusal_from_code(code);
        relay_->refuse_with(refusal);
        const auto run = run_command(cmd_relay_probe, with({"--secret", hex_of(relay_->secret())}));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, refused + std::string(relay::refusal_name(refusal)) + "\n" + REGISTRATION_FAILED_TAIL);
    }
}

TEST_F(RelayProbeNet, OptionsAreCheckedInOrderBeforeAnyTraffic) {
    // 62 digits are 31 bytes, one below the minimum, while 64 digits are exactly 32. Adding one
    // more digit to the good secret makes the count odd, which is reported as not hex.
    const std::string short_secret(62, 'a');
    const std::string good_secret(64, 'a');
    const auto missing_file = (home_ / "missing.hex").string();
    const auto bad_file = (home_ / "bad.hex").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the command reads it.
    std::ofstream(bad_file) << "zz";
    const std::string certificate_lines =
        "relay-probe needs --certificate HEX: the fingerprint the backend publishes for this relay\n"
        "(the relay answers it: korvitane-relay --print-certificate --identity-file PATH)\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string endpoint = text(relay_->address());
    const std::string fingerprint = relay_->fingerprint().to_hex();
    // Several rows hold more than one mistake to pin which is reported first: a missing endpoint
    // comes before a bad certificate, and a bad certificate before a bad secret. A bad secret file
    // is reported even beside a good `--secret`. Only the name that does not resolve ends with
    // status 1; the others are usage errors with status 2.
    for (const auto& c : std::vector<Case>{
             {{"--certificate", "zz", "--secret", "zz"}, 2,
              "relay-probe needs --endpoint HOST:PORT, the relay's QUIC address\n"},
             {{"--endpoint", endpoint, "--certificate", "abcd", "--secret", "zz"}, 2, certificate_lines},
             {{"--endpoint", endpoint}, 2, certificate_lines},
             {{"--endpoint", endpoint, "--certificate", fingerprint, "--secret", short_secret}, 2,
              "shared secret is shorter than the 32 bytes this relay requires\n"},
             {{"--endpoint", endpoint, "--certificate", fingerprint, "--secret", good_secret + "a"}, 2,
              "shared secret must be hex\n"},
             {{"--endpoint", endpoint, "--certificate", fingerprint, "--secret-file", bad_file, "--secret", good_secret},
              2, bad_file + ": shared secret must be hex\n"},
             {{"--endpoint", endpoint, "--certificate", fingerprint, "--secret-file", missing_file}, 2,
              "cannot read " + missing_file + ": " + os_error_text(2) + "\n"},
             {{"--endpoint", "https://no-such-host.invalid:4433", "--certificate", fingerprint}, 1,
              "--endpoint https://no-such-host.invalid:4433 cannot be resolved: "},
             {{"--endpoint", endpoint, "--certificate", fingerprint, "--identity", "../elsewhere"}, 2,
              "--identity '../elsewhere' must be a plain name without a path"},
         }) {
        const auto run = run_command(cmd_relay_probe, c.args);
        EXPECT_EQ(run.status, c.status) << c.err;
        // A prefix is enough because some messages go on, such as the resolver's reason after
        // "cannot be resolved: ".
        EXPECT_THAT(run.err, StartsWith(c.err));
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(relay_->registrations(), 0u);
}

TEST_F(RelayProbeNet, ASecretFileIsTrimmedAndWinsOverTheOption) {
    const auto file = (home_ / "secret.hex").string();
    std::ofstream(file) << "\n  " << hex_of(relay_->secret()) << "  \n";
    // Ten letters z are not hex, so the run could not succeed if the option were used instead of
    // the file.
    const auto run =
        run_command(cmd_relay_probe, with({"--secret-file", file, "--secret", std::string(10, 'z')}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(relay_->registrations(), 1u);
}

TEST(RelayProbeClaims, ComeFromTheOptionsWithTheirDefaults) {
    const Fingerprint mine = Fingerprint::of_bytes(Bytes{4, 2});
    const std::vector<std::string> none;
    // The last argument is the current time in milliseconds. With no options the token lives
    // 300'000 ms, so a start at 1'000 expires at 301'000.
    const auto defaults = claims_from_args(none, mine, 1'000);
    EXPECT_EQ(defaults, (token::TokenClaims{mine, 1, 1, 1, 1'000 + 300'000, 0}));

    // The options are given in another order than the claims hold them, with different values so
    // that a mix-up shows. A leading plus sign is accepted, and a zero lifetime expires at the
    // given time itself.
    const std::vector<std::string> given = {"--room", "9", "--session", "+26", "--peer", "3",
                                            "--epoch", "4", "--ttl", "0"};
    EXPECT_EQ(claims_from_args(given, mine, 5'000), (token::TokenClaims{mine, 9, 26, 3, 5'000, 4}));

    const std::vector<std::string> forever = {"--ttl", "18446744073709551615"};
    // Adding 5'000 to the largest lifetime would wrap round to 4'999, a token long expired; the
    // sum must stop at the maximum instead.
    EXPECT_EQ(claims_from_args(forever, mine, 5'000).expiry_unix_ms, UINT64_MAX);
}

TEST(ResolveEndpoint, DropsSchemesAndNamesTheOptionInItsErrors) {
    // A repeated scheme is dropped each time, along with the outer space and newline.
    EXPECT_EQ(resolve_endpoint(" https://https://127.0.0.1:4433\n").value(), testing::loopback(4433));
    EXPECT_EQ(resolve_endpoint("quic://https://127.0.0.1:9").value(), testing::loopback(9));
    EXPECT_EQ(resolve_endpoint("[::1]:7").value().address(), asio::ip::make_address("::1"));
    // "https://" before "quic://" is not a prefix the resolver drops.
    EXPECT_THAT(resolve_endpoint("https://quic://127.0.0.1:9").error(),
                StartsWith("--endpoint https://quic://127.0.0.1:9 cannot be resolved: "));
    // An address without a port is an error, not a default port.
    EXPECT_THAT(resolve_endpoint("127.0.0.1").error(), StartsWith("--endpoint 127.0.0.1 cannot be resolved: "));
}

}  // namespace
}  // namespace korvitane::netcheck
