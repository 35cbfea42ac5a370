#include "netcheck/src/plan_command.hpp"

#include <linux/if_tun.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/l2/netlink.hpp"
#include "engine/src/path/fingerprint.hpp"
#include "netcheck/src/cli.hpp"
#include "netcheck/src/identity.hpp"
#include "networkd/src/plan.hpp"

namespace korvitane::netcheck {
namespace {

namespace fs = std::filesystem;

const std::string GUID = "{33333333-0000-4000-8000-000000000001}";

// On Linux, TUN and TAP devices share the link kind "tun", so it takes tun_type with IFF_TAP to
// mark this one as an Ethernet-level adapter. The address is the one the host plan must print as
// 02:4b:56:00:10:02.
tap::LinkRecord tap_link() {
    tap::LinkRecord link;
    link.index = 7;
    link.name = "kvtap0";
    link.kind = "tun";
    link.tun_type = IFF_TAP;
    link.alias = GUID;
    link.address = {0x02, 0x4b, 0x56, 0x00, 0x10, 0x02};
    return link;
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class PlanCommand : public ::testing::Test {
protected:
    // The old value is copied into a string first, because setenv may invalidate the pointer
    // getenv returned. Process id and test name keep parallel runs apart, and remove_all clears
    // what an earlier process with the same id left. The directory is not created here, and
    // ABadRoleOrIdentityStopsIt relies on that.
    void SetUp() override {
        if (const char* value = std::getenv("LOCALAPPDATA")) saved_ = value;
        root_ = fs::temp_directory_path() / ("netcheck-plan-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    }
    // A variable that was not set before is removed again, since an empty value is not the same as
    // an absent one.
    void TearDown() override {
        if (saved_) ::setenv("LOCALAPPDATA", saved_->c_str(), 1);
        else ::unsetenv("LOCALAPPDATA");
        fs::remove_all(root_);
    }

    // By default the machine has one TAP adapter; passing an empty list stands for a machine
    // without any. The store and the interface table are built from the same links, so they agree
    // with each other.
    static Outcome plan(std::vector<std::string> args, std::vector<tap::LinkRecord> links = {tap_link()}) {
        tap::LinkInterfaceTable interfaces(links);
        tap::LinkAdapterStore class_key(links);
        AdapterTables tables{class_key, interfaces};
        std::ostringstream out, err;
        Console console{out, err};
        const int status = run_plan(args, console, tables);
        return {status, out.str(), err.str()};
    }

    // This machine's two values, as the identity file now holds them.
    static std::pair<std::string, std::string> values(std::vector<std::string> args = {}) {
        // Without --identity this loads the default identity, the same one a plain plan() uses.
        // Tests that pass a name must pass the same one here to get matching values.
        auto me = identity::from_args(args);
        EXPECT_TRUE(me);
        return {Fingerprint::of_certificate(me->certificate).to_hex(), plan::to_hex(me->noise_public)};
    }

    fs::path root_;
    std::optional<std::string> saved_;
};

TEST_F(PlanCommand, TheHostPlanByDefault) {
    const Outcome r = plan({});
    ASSERT_EQ(r.status, EXIT_OK) << r.err;
    EXPECT_EQ(r.err, "");
    const auto [fp, key] = values();
    EXPECT_EQ(r.out,
              "this machine\n"
              "  certificate sha256 : " + fp + "\n"
              "  noise public key   : " + key + "\n"
              "  tap adapter mac    : 02:4b:56:00:10:02\n"
              "  overlay address    : 10.66.40.2\n"
              "\n"
              "run this here (it needs an administrator for the adapter address and the game rules):\n"
              "\n"
              "  korvitane-netcheck tap --adapter auto --local-ip 10.66.40.2 --prefix 16 --bind 0.0.0.0:51820\n"
              "    --register 203.0.113.10:51820 --local-id 4098 --peer-id 4097\n"
              "    --fingerprint <the other machine's certificate sha256>\n"
              "    --noise-key <the other machine's noise public key>\n"
              "    --peer-mac <the other machine's tap adapter mac>\n"
              "    --game stronghold_crusader --game-dir \"D:\\game\\Stronghold Crusader\" --log host.log\n"
              "\n"
              "and on the other machine (its own values, and these:\n"
              "\n"
              "  --fingerprint " + fp + "\n"
              "  --noise-key " + key + "\n"
              "  --peer-mac 02:4b:56:00:10:02\n"
              "  overlay address 10.66.40.3 and ids 4097 / 4098)\n"
              "\n"
              "for a transport check first (no administrator, no game):\n"
              "  korvitane-netcheck listen --bind 0.0.0.0:51820 --register 203.0.113.10:51820 \\\n"
              "    --allow-fingerprint <here> --allow-noise-key <here> --seconds 90\n"
              "\n"
              "the relay: /opt/korvitane/start-pairing-forwarder.sh on the public machine, ports 51820-51823.\n"
              "\n203.0.113.10:51820 is a documentation address, not a relay: give --relay with the address of the "
              "relay's public machine.\n");
    // Besides showing that "listener" means host, equal text proves that the second run loaded the
    // stored identity; a new one would change the fingerprint.
    EXPECT_EQ(plan({"--role", "listener"}).out, r.out);
}

TEST_F(PlanCommand, TheJoinerPlanWithItsOptions) {
    const std::vector<std::string> args{"--role", "joiner", "--relay", "198.51.100.7:40000", "--game", "warcraft_3",
                                        "--game-dir", "C:\\W3", "--local-ip", "10.66.40.9", "--peer-ip", "10.66.40.8"};
    // With no TAP adapter the plan still succeeds and prints a placeholder where the adapter's
    // address would go, both in the summary and in the --peer-mac line for the other machine.
    const Outcome r = plan(args, {});
    ASSERT_EQ(r.status, EXIT_OK) << r.err;
    const auto [fp, key] = values();
    const std::string no_mac = "<this machine's TAP adapter address, see `list`>";
    // The joiner dials the relay with --peer, so there is no --bind or --register, and its ids are
    // the host's swapped. The other machine listens, which is why it is given --allow-fingerprint
    // and --allow-noise-key. The note about the documentation address is gone, as --relay was
    // given.
    EXPECT_EQ(r.out,
              "this machine\n"
              "  certificate sha256 : " + fp + "\n"
              "  noise public key   : " + key + "\n"
              "  tap adapter mac    : " + no_mac + "\n"
              "  overlay address    : 10.66.40.9\n"
              "\n"
              "run this here (it needs an administrator for the adapter address and the game rules):\n"
              "\n"
              "  korvitane-netcheck tap --adapter auto --local-ip 10.66.40.9 --prefix 16 --peer 198.51.100.7:40000\n"
              "    --local-id 4097 --peer-id 4098\n"
              "    --fingerprint <the other machine's certificate sha256>\n"
              "    --noise-key <the other machine's noise public key>\n"
              "    --peer-mac <the other machine's tap adapter mac>\n"
              "    --game warcraft_3 --game-dir \"C:\\W3\" --log joiner.log\n"
              "\n"
              "and on the other machine (its own values, and these:\n"
              "\n"
              "  --allow-fingerprint " + fp + "\n"
              "  --allow-noise-key " + key + "\n"
              "  --peer-mac " + no_mac + "\n"
              "  overlay address 10.66.40.8 and ids 4098 / 4097)\n"
              "\n"
              "for a transport check first (no administrator, no game):\n"
              "  korvitane-netcheck probe --peer 198.51.100.7:40000 \\\n"
              "    --fingerprint <here> --noise-key <here> --seconds 60\n"
              "\n"
              "the relay: /opt/korvitane/start-pairing-forwarder.sh on the public machine, ports 51820-51823.\n");
    for (std::string role : {"prober", "dialer"}) {
        std::vector<std::string> other = args;
        // Index 1 is the word after --role; the other options stay as they were, so any difference
        // in the output would come from the role name.
        other[1] = role;
        EXPECT_EQ(plan(other, {}).out, r.out) << role;
    }
}

TEST_F(PlanCommand, TheBindPortIsWhatFollowsTheRelaysLastColon) {
    // An IPv6 address has colons of its own, so the port can be found only after the last one:
    // "[2001:db8::1]:40000" gives 40000.
    EXPECT_NE(plan({"--relay", "[2001:db8::1]:40000"}).out.find("--bind 0.0.0.0:40000\n"), std::string::npos);
    // A relay without a colon is used whole in the port's place, and the plan is printed as usual.
    const Outcome bare = plan({"--relay", "relay.example"});
    EXPECT_NE(bare.out.find("--bind 0.0.0.0:relay.example\n"), std::string::npos);
    EXPECT_NE(bare.out.find("listen --bind 0.0.0.0:relay.example --register relay.example \\\n"), std::string::npos);
}

TEST_F(PlanCommand, ABadRoleOrIdentityStopsIt) {
    for (std::string role : {"Host", "HOST", "", "guest"}) {
        const Outcome r = plan({"--role", role});
        EXPECT_EQ(r.status, EXIT_USAGE);
        EXPECT_EQ(r.err, "--role must be host or joiner, got " + role + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(root_));  // refused before any identity was made

    EXPECT_EQ(plan({"--role"}).status, EXIT_OK);  // the last word: absent, so a host

    const Outcome bad_name = plan({"--identity", "../x"});
    EXPECT_EQ(bad_name.status, EXIT_USAGE);
    EXPECT_TRUE(bad_name.err.starts_with("--identity '../x' must be a plain name")) << bad_name.err;
    EXPECT_EQ(bad_name.out, "");

    const Outcome named = plan({"--identity", "lab1"});
    ASSERT_EQ(named.status, EXIT_OK);
    EXPECT_NE(named.out.find(values({"--identity", "lab1"}).first), std::string::npos);
    EXPECT_TRUE(fs::exists(root_ / "Korvitane" / "lab1.json"));
}

}  // namespace
}  // namespace korvitane::netcheck
