/*
 * Drives the provisioning of a TAP adapter against a fake machine, from reading the options to the
 * opened device and the peer's keys. The run prints the adapter and this side's identity, sets the
 * address and firewall rules through netsh, opens the device and then checks the peer's keys. It
 * yields either the provisioned device or an exit status, and that status is 0 for a dry run. The
 * fake records the netsh command lines and what was opened, so the tests can compare both the
 * printed text and the effects.
 */
#include "netcheck/src/tap_provision.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "engine/src/os_error.hpp"
#include "engine/tests/support/memory_device.hpp"

namespace korvitane::netcheck {
namespace {

// The adapter's own address, different from those given with --mac, so a test can tell which one
// was used.
const MacAddress kAdapterMac{0x00, 0xff, 0x4b, 0x56, 0x00, 0x01};
const std::string kGuid = "{8A1D2C3B-0000-4000-8000-00000000A001}";
// 64 hex digits stand for 32 bytes, the length of a SHA-256 fingerprint.
const std::string kPeerFingerprint(64, 'a');
const std::string kPeerKey(64, 'b');

// A machine with one TAP adapter, a netsh that answers as told and records
// what it was asked, and a fixed identity.
class FakeMachine final : public TapMachine, public CommandRunner {
public:
    std::expected<std::vector<TapAdapter>, TapError> adapters =
        std::vector<TapAdapter>{{kGuid, "TAP-Windows Adapter V9", "\\\\.\\Global\\" + kGuid + ".tap", kAdapterMac}};
    // Empty stands for an adapter that is not up.
    std::optional<WindowsInterface> interface = WindowsInterface{"Korvitane LAN", kAdapterMac};
    std::optional<TapError> open_error;
    std::optional<CommandError> netsh_refused;  // how netsh fails to run, if it does
    // False means that netsh ran and reported failure, unlike netsh_refused, where it did not run
    // at all.
    bool netsh_succeeds = true;
    std::vector<std::vector<std::string>> commands;
    std::optional<MacAddress> opened_mac;
    // Empty until a device has been opened; then the adapter's GUID, or "segment" for the memory
    // segment.
    std::string opened;

    std::expected<std::vector<TapAdapter>, TapError> list_adapters() override { return adapters; }
    std::optional<WindowsInterface> windows_interface(std::string_view guid) override {
        return guid == kGuid ? interface : std::nullopt;
    }
    std::expected<std::unique_ptr<Device>, TapError> open_tap(std::string_view guid, const MacAddress& mac) override {
        // Checked first, so a failed open leaves opened and opened_mac untouched.
        if (open_error) return std::unexpected(*open_error);
        opened = guid;
        opened_mac = mac;
        return std::make_unique<test::MemoryDevice>(mac);
    }
    std::unique_ptr<Device> open_segment(const MacAddress& mac) override {
        opened = "segment";
        opened_mac = mac;
        return std::make_unique<test::MemoryDevice>(mac);
    }
    // The machine is its own command runner, so commands run through it are recorded in the same
    // object.
    CommandRunner& runner() override { return *this; }
    std::expected<Identity, std::string> load_identity(Args) override {
        Identity id;
        // Fixed bytes keep the printed values constant: the certificate line is the SHA-256 of 01
        // 02 03, and the key 0xab, 0x01 prints as ab01 with its leading zero kept.
        id.certificate = {1, 2, 3};
        id.noise_public = {0xab, 0x01};
        return id;
    }
    std::expected<CommandOutput, CommandError> run(const std::string& program,
                                                   const std::vector<std::string>& arguments) override {
        // The program comes first, so index 0 of a recorded line is "netsh" and the arguments
        // start at 1.
        std::vector<std::string> line{program};
        line.insert(line.end(), arguments.begin(), arguments.end());
        commands.push_back(line);
        // Comes after the recording, so an attempt that could not start is still listed.
        if (netsh_refused) return std::unexpected(*netsh_refused);
        // The failure text has leading spaces and a line ending because the tool is expected to
        // trim both before printing it.
        return CommandOutput{netsh_succeeds ? "Ok." : "  The requested operation requires elevation.\r\n", "",
                             netsh_succeeds};
    }
};

// result holds the device and keys on success, or the exit status when the run ends early.
struct Outcome {
    std::expected<Provisioned, int> result;
    std::string out;
    std::string err;
};

Outcome run(FakeMachine& machine, std::vector<std::string> args) {
    std::ostringstream out, err;
    Console console{out, err};
    // Must finish before the streams are read, since the text is copied out of them on return.
    auto result = provision(args, console, machine);
    return {std::move(result), out.str(), err.str()};
}

TEST(TapOptions, Readers) {
    // Colons, dashes or no separators at all, in either letter case, name the same address.
    // Exactly six bytes are needed: five and seven are both refused below.
    EXPECT_EQ(parse_mac("02-4b-56-00-0b-02"), parse_mac("024B56000B02"));
    EXPECT_EQ(parse_mac("02:4b:56:00:0b:02"), (MacAddress{0x02, 0x4b, 0x56, 0x00, 0x0b, 0x02}));
    EXPECT_FALSE(parse_mac("02:4b:56:00:0b").has_value());
    EXPECT_FALSE(parse_mac("02:4b:56:00:0b:02:03").has_value());
    EXPECT_EQ(mask_text(0), "0.0.0.0");
    EXPECT_EQ(mask_text(16), "255.255.0.0");
    // 21 bits are two full bytes and five bits of the third: 11111000 is 248.
    EXPECT_EQ(mask_text(21), "255.255.248.0");
    EXPECT_EQ(mask_text(32), "255.255.255.255");
    // A prefix above 32 gives the mask of 32.
    EXPECT_EQ(mask_text(33), "255.255.255.255");

    const std::vector<std::string> args{"--prefix", "256", "--device", "MEMORY", "--mac", "02:4b:56:00:0b",
                                        "--peer", "10.1.2.3:9", "--epoch", "+7", "--dry-run"};
    const TapOptions o = read_tap_options(args);
    // 256 does not fit a byte, so the default of 16 stays.
    EXPECT_EQ(o.prefix, 16);
    // The value is compared with its case, so "MEMORY" does not select the memory segment.
    EXPECT_FALSE(o.memory);
    EXPECT_FALSE(o.mac.has_value());
    // A leading plus sign is accepted.
    EXPECT_EQ(o.epoch, 7u);
    EXPECT_TRUE(o.dry_run);
    // Without --peer-ip the address comes from the host part of --peer.
    EXPECT_EQ(o.engine_peer_ip(), (Ipv4{10, 1, 2, 3}));
    EXPECT_EQ(o.sim_local_ip(), (Ipv4{10, 66, 40, 2}));
    EXPECT_EQ(o.relay_session, 0x4B56000000000001u);
    // 33 does fit a byte and is kept as given; mask_text is what limits it.
    EXPECT_EQ(read_tap_options(std::vector<std::string>{"--prefix", "33"}).prefix, 33);

    // "auto" takes the first adapter. Otherwise the whole name or GUID must match, in any letter
    // case; "First" alone is not enough for "First Adapter".
    const std::vector<TapAdapter> list{{"{A}", "First Adapter", "", std::nullopt}, {"{B}", "Second", "", std::nullopt}};
    EXPECT_EQ(choose_adapter(list, "auto")->guid, "{A}");
    EXPECT_EQ(choose_adapter(list, "SECOND")->guid, "{B}");
    EXPECT_EQ(choose_adapter(list, "{b}")->guid, "{B}");
    EXPECT_FALSE(choose_adapter(list, "First").has_value());
    EXPECT_FALSE(choose_adapter({}, "auto").has_value());
}

TEST(TapProvision, DryRunPrintsThePlanAndChangesNothing) {
    FakeMachine machine;
    const auto o = run(machine, {"--local-ip", "10.66.0.2", "--peer-ip", "10.66.0.3", "--prefix", "24", "--game",
                                 "stronghold_crusader", "--game-dir", "C:\\Games\\SC", "--dry-run"});
    ASSERT_FALSE(o.result.has_value());
    // A dry run hands over no device, so it comes back through the error side with status 0.
    EXPECT_EQ(o.result.error(), 0);
    EXPECT_TRUE(machine.commands.empty());
    EXPECT_TRUE(machine.opened.empty());
    // The peer's MAC shows as broadcast, and the prefix of 24 as 255.255.255.0. The name is quoted
    // here because the line is printed for a person to read.
    const std::string head =
        "adapter        : " + kGuid + "\nwindows name   : Korvitane LAN\nadapter mac    : 00:ff:4b:56:00:01\n"
        "peer mac       : ff:ff:ff:ff:ff:ff\n"
        "this cert      : 039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81\n"
        "this noise key : ab01\n"
        "\naddress change this harness would apply (needs an administrator):\n"
        "  netsh interface ip set address name=\"Korvitane LAN\" static 10.66.0.2 255.255.255.0\n"
        "\n";
    EXPECT_EQ(o.out.substr(0, head.size()), head);
    // The search starts at the space after the number of rules, so that number is left open; the
    // list is cut short with "... and".
    EXPECT_NE(o.out.find(" firewall rules for Stronghold Crusader on this adapter:\n  Korvitane "), std::string::npos);
    EXPECT_NE(o.out.find("  ... and "), std::string::npos);
    EXPECT_TRUE(o.out.ends_with("\ndry run: nothing was changed. Remove --dry-run to provision and run the engine.\n"));
    EXPECT_TRUE(o.err.empty());
}

TEST(TapProvision, AppliesAddressAndRulesOpensTheDeviceThenWantsThePeerKeys) {
    FakeMachine machine;
    // Every netsh call fails, yet the run goes on through the rules and the device, and ends only
    // at the missing peer keys.
    machine.netsh_succeeds = false;
    const auto o = run(machine, {"--local-ip", "10.66.0.2", "--peer-ip", "10.66.0.3", "--game", "warcraft_3",
                                 "--game-dir", "C:\\W3", "--mac", "02-4b-56-00-0b-07"});
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error(), 2);
    ASSERT_FALSE(machine.commands.empty());
    // The arguments are separate strings, so the space in the adapter's name needs no quotes.
    // Without --prefix the default of 16 gives 255.255.0.0.
    EXPECT_EQ(machine.commands.front(),
              (std::vector<std::string>{"netsh", "interface", "ip", "set", "address", "name=Korvitane LAN", "static",
                                        "10.66.0.2", "255.255.0.0"}));
    // The test's rules admit just the two ends, each as a single address.
    const auto add = std::find_if(machine.commands.begin(), machine.commands.end(),
                                  [](const auto& line) { return line.size() > 11 && line[3] == "add"; });
    // The size check in the search guards the reads of index 3 and 11. The address command has
    // "set" at index 3, so only a firewall rule can match "add".
    ASSERT_NE(add, machine.commands.end());
    EXPECT_EQ(add->at(11), "remoteip=10.66.0.2/32,10.66.0.3/32");
    EXPECT_EQ(machine.opened, kGuid);
    // The address from --mac wins over the adapter's own.
    EXPECT_EQ(machine.opened_mac, (MacAddress{0x02, 0x4b, 0x56, 0x00, 0x0b, 0x07}));
    EXPECT_NE(o.out.find("firewall policy : "), std::string::npos);
    // The order of the lines follows the steps: address, rules, then keys.
    EXPECT_EQ(o.err,
              "could not set the address (an administrator is required): The requested operation requires elevation.\n"
              "the rules are incomplete, so the engine will not carry frames until they are in place\n"
              "--fingerprint and --noise-key are required: the path refuses to trust an unnamed certificate\n");
}

TEST(TapProvision, MemorySegmentRehearsal) {
    FakeMachine machine;
    const auto o = run(machine, {"--device", "memory", "--fingerprint", kPeerFingerprint, "--noise-key", kPeerKey,
                                 "--game", "warcraft_3"});
    ASSERT_TRUE(o.result.has_value()) << o.err;
    EXPECT_EQ(machine.opened, "segment");
    // No --mac was given, so the segment's default address is used.
    EXPECT_EQ(o.result->mac, SEGMENT_DEFAULT_MAC);
    EXPECT_TRUE(machine.commands.empty());  // --game without --game-dir is no game
    EXPECT_NE(o.out.find("adapter        : memory segment\nwindows name   : memory\nadapter mac    : 02:4b:56:00:0b:02\n"),
              std::string::npos);
    EXPECT_NE(o.out.find("\nmemory segment: no adapter to provision and no rules to install\n"
                         "\n--game needs --game-dir as well: running without the application policy\n"
                         "device         : memory segment (rehearsal)\n"),
              std::string::npos);
    // Each pair of the 64 characters "bb" becomes one byte 0xbb.
    EXPECT_EQ(o.result->peer_noise_key, Bytes(32, 0xbb));
    EXPECT_TRUE(o.err.empty());
}

TEST(TapProvision, FailuresAndTheirStatuses) {
    struct Case {
        const char* name;
        std::function<void(FakeMachine&)> arrange;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Added to the cases that must fail elsewhere; without them a run that got past its intended
    // failure would end at the missing keys.
    const std::vector<std::string> keys{"--fingerprint", kPeerFingerprint, "--noise-key", kPeerKey};
    auto with_keys = [&](std::vector<std::string> args) {
        args.insert(args.end(), keys.begin(), keys.end());
        return args;
    };
    // Status 1 is for a machine that cannot do what was asked, 2 for arguments that cannot be
    // used. A netsh that does not run is not the end, so those two cases go on to the bad
    // fingerprint and finish with 2. The key "abc" is refused because three hex digits do not make
    // whole bytes. The adapter list is read even for the memory segment, so its failure stops that
    // run too.
    const Case cases[] = {
        {"adapter list unreadable, memory too", [](FakeMachine& m) { m.adapters = std::unexpected(TapError::config(5)); },
         with_keys({"--device", "memory"}), 1, "cannot read the TAP adapter configuration: Windows error 5\n"},
        {"no adapter matches", [](FakeMachine&) {}, with_keys({"--adapter", "TAP-Windows"}), 1,
         "no TAP adapter matched 'TAP-Windows'; run `korvitane-netcheck list` to see them\n"},
        {"adapter not up", [](FakeMachine& m) { m.interface.reset(); }, with_keys({}), 1,
         "adapter TAP-Windows Adapter V9 (" + kGuid + ") is not up, so Windows does not report an address for it; "
         "enable it first\n"},
        {"unknown game", [](FakeMachine&) {}, with_keys({"--game", "quake", "--game-dir", "C:\\Q"}), 2,
         "unknown game 'quake'\n"},
        {"device cannot open", [](FakeMachine& m) { m.open_error = TapError::open("\\\\.\\Global\\x.tap", 2); },
         with_keys({"--adapter", "tap-windows adapter v9"}), 1,
         "cannot open the adapter: cannot open TAP device \\\\.\\Global\\x.tap: Windows error 2\n"},
        // The runner's failure appears once, after the tool's own words.
        {"netsh not configured", [](FakeMachine& m) { m.netsh_refused = CommandError::not_configured("netsh"); },
         {"--local-ip", "10.66.0.2", "--fingerprint", "zz", "--noise-key", kPeerKey}, 2,
         "could not run netsh: no absolute path is configured for it\n"
         "--fingerprint must be 64 hex characters and --noise-key must be hex\n"},
        // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
        {"netsh cannot start", [](FakeMachine& m) { m.netsh_refused = CommandError::start("netsh", 2); },
         {"--local-ip", "10.66.0.2", "--fingerprint", "zz", "--noise-key", kPeerKey}, 2,
         "could not run netsh: " + os_error_text(2) + "\n"
         "--fingerprint must be 64 hex characters and --noise-key must be hex\n"},
        {"odd noise key", [](FakeMachine&) {}, {"--fingerprint", kPeerFingerprint, "--noise-key", "abc"}, 2,
         "--fingerprint must be 64 hex characters and --noise-key must be hex\n"},
    };
    for (const auto& c : cases) {
        // A new machine for each case, so one case's arrangement cannot reach the next.
        FakeMachine machine;
        c.arrange(machine);
        const auto o = run(machine, c.args);
        ASSERT_FALSE(o.result.has_value()) << c.name;
        EXPECT_EQ(o.result.error(), c.status) << c.name;
        // The whole error text is compared, so a message printed twice fails as well as a missing
        // one.
        EXPECT_EQ(o.err, c.err) << c.name;
    }
}

}  // namespace
}  // namespace korvitane::netcheck
