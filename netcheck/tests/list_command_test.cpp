#include "netcheck/src/list_command.hpp"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/base/utf8.hpp"

namespace korvitane::netcheck {
namespace {

// A class key of named subkeys holding text values.
class FakeClassKey final : public tap::AdapterStore {
public:
    // When set, open() fails with this code; when empty, open() succeeds.
    std::optional<std::uint32_t> open_error;
    // Kept in a vector because the position is the enumeration index and so decides the order of
    // the printed lines. The transparent comparator lets find() take a string_view without
    // building a string.
    std::vector<std::pair<std::string, std::map<std::string, std::string, std::less<>>>> subkeys;

    std::expected<void, std::uint32_t> open() override {
        if (open_error) return std::unexpected(*open_error);
        return {};
    }
    std::optional<std::u16string> subkey_name(std::uint32_t index) override {
        if (index >= subkeys.size()) return std::nullopt;
        return utf8::encode_utf16(subkeys[index].first);
    }
    std::optional<tap::RegistryValue> value(std::string_view subkey, std::string_view name) override {
        for (const auto& [key, values] : subkeys) {
            if (key != subkey) continue;
            auto found = values.find(name);
            if (found == values.end()) return std::nullopt;
            Bytes utf16le;
            for (char16_t unit : utf8::encode_utf16(found->second)) {
                utf16le.push_back(static_cast<std::uint8_t>(unit & 0xff));
                utf16le.push_back(static_cast<std::uint8_t>(unit >> 8));
            }
            utf16le.insert(utf16le.end(), {0, 0});
            return tap::RegistryValue{tap::REG_SZ_TYPE, utf16le};
        }
        return std::nullopt;
    }
};

class FakeInterfaces final : public tap::InterfaceTable {
public:
    std::vector<tap::InterfaceRecord> records;
    // The size argument is ignored and the read cannot fail; a test that leaves records empty gets
    // adapters with no address.
    std::expected<std::vector<tap::InterfaceRecord>, tap::InterfaceTableShortfall> read(std::size_t) override {
        return records;
    }
};

// Answers checks only; anything that would change the firewall fails the test.
class ReadOnlyFirewall final : public FirewallBackend {
public:
    // The test sets answer before the run and reads asked after it. Each check overwrites asked,
    // so it holds the rules of the latest call.
    RuleCheck answer;
    std::vector<FirewallRule> asked;
    // ADD_FAILURE marks the test failed but lets it run on, so an empty result still has to be
    // returned.
    RuleCheck install(const std::vector<FirewallRule>&) override {
        ADD_FAILURE() << "list installed rules";
        return {};
    }
    RuleCheck check(const std::vector<FirewallRule>& rules) override {
        asked = rules;
        return answer;
    }
    RuleCheck remove(const std::vector<std::string>&) override {
        ADD_FAILURE() << "list removed rules";
        return {};
    }
};

const std::string TAP_A = "{11111111-0000-4000-8000-000000000001}";
const std::string TAP_B = "{11111111-0000-4000-8000-000000000002}";
const std::string ETHERNET = "{22222222-0000-4000-8000-000000000003}";
const std::string WIFI = "{22222222-0000-4000-8000-000000000004}";

// Shared by the expected texts of both listing tests, because the profiles do not depend on the
// adapters. The rule counts are four per executable, 5 * 4 = 20 for the first, and its two helpers
// add none.
const std::string PROFILES =
    "\n== game profiles and the rules they install ==\n"
    "  Stronghold Crusader                    5 executables, 2 helpers -> 20 rules\n"
    "  Command & Conquer Generals Zero Hour   3 executables, 0 helpers -> 12 rules\n"
    "  Counter-Strike 1.6                     2 executables, 0 helpers -> 8 rules\n"
    "  Warcraft III                           3 executables, 0 helpers -> 12 rules\n";

// The fakes are taken by reference so that what the run leaves in them, such as firewall.asked,
// can be checked by the caller.
std::string listing(FakeClassKey& class_key, FakeInterfaces& interfaces, ReadOnlyFirewall& firewall) {
    std::ostringstream out;
    AdapterTables tables{class_key, interfaces};
    print_list(out, tables, firewall);
    return out.str();
}

TEST(List, AMachineWithAdaptersOfEveryKind) {
    FakeClassKey class_key;
    // The component id is matched without regard to case, so 0002 with "TAP0901" is listed as a
    // TAP adapter too. Subkey 0003 has no instance id and appears in neither section, while 0004
    // has one and is printed with an empty name.
    class_key.subkeys = {
        {"0000", {{"ComponentId", "tap0901"}, {"NetCfgInstanceId", TAP_A}, {"DriverDesc", "TAP-Windows Adapter V9"},
                  {"NetworkAddress", "02-AA-00-00-00-01"}}},
        {"0001", {{"ComponentId", "pci\\ven_8086"}, {"NetCfgInstanceId", ETHERNET}, {"DriverDesc", "Intel Ethernet"}}},
        {"0002", {{"ComponentId", "TAP0901"}, {"NetCfgInstanceId", TAP_B}, {"DriverDesc", "TAP-Windows Adapter V9 #2"}}},
        {"0003", {{"ComponentId", "swd\\msrras"}, {"DriverDesc", "WAN Miniport"}}},  // no instance id
        {"0004", {{"ComponentId", "usb\\wifi"}, {"NetCfgInstanceId", WIFI}}},           // no description
    };
    FakeInterfaces interfaces;
    // TAP_B and WIFI have no record here. That gives "mac not provisioned" for TAP_B in the first
    // section and "no address" for both in the second.
    interfaces.records = {{ETHERNET, u"Ethernet", {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c}},
                          {TAP_A, u"Korvitane", {0x02, 0xaa, 0x00, 0x00, 0x00, 0x01}}};
    ReadOnlyFirewall firewall;
    // The sizes exercise the summary: installed and missing are printed as counts, only the first
    // missing rule is named, and of the five errors three are shown.
    firewall.answer.installed = {"a", "b"};
    firewall.answer.missing = {"Korvitane Stronghold Crusader stronghold.exe in tcp", "x", "y"};
    firewall.answer.errors = {"e1", "e2", "e3", "e4", "e5"};

    EXPECT_EQ(listing(class_key, interfaces, firewall),
              "== adapters ==\n"
              "  " + TAP_A + " | TAP-Windows Adapter V9 | mac 02:aa:00:00:00:01 | device \\\\.\\Global\\" + TAP_A +
                  ".tap\n"
              "  " + TAP_B + " | TAP-Windows Adapter V9 #2 | mac not provisioned | device \\\\.\\Global\\" + TAP_B +
                  ".tap\n"
              "\n== network adapters ==\n"
              "  TAP-Windows Adapter V9 | " + TAP_A + " | 02:aa:00:00:00:01\n"
              "  Intel Ethernet | " + ETHERNET + " | 00:1b:21:0a:0b:0c\n"
              "  TAP-Windows Adapter V9 #2 | " + TAP_B + " | no address\n"
              "   | " + WIFI + " | no address\n" +
                  PROFILES +
                  "\n== firewall (read only) ==\n"
                  "  installed     : 2\n"
                  "  missing       : 3\n"
                  "  error         : e1\n"
                  "  error         : e2\n"
                  "  error         : e3\n"
                  "  first missing : Korvitane Stronghold Crusader stronghold.exe in tcp\n");

    // The 20 rules are those of the first profile alone, 5 executables with four each, although
    // the listing describes four profiles. The paths and the alias show the defaults that the
    // check is made with.
    ASSERT_EQ(firewall.asked.size(), 20u);
    for (const FirewallRule& rule : firewall.asked) {
        EXPECT_TRUE(rule.program.starts_with("D:\\game\\Stronghold Crusader\\")) << rule.program;
        EXPECT_EQ(rule.interface_alias, "Korvitane");
    }
}

TEST(List, FailedEnumerationsAreOneLineAndTheListingGoesOn) {
    FakeClassKey no_tap;
    // A readable class key without a TAP adapter: the first section explains what to do, and the
    // second still lists the Ethernet card, with a blank name because it has no DriverDesc.
    no_tap.subkeys = {{"0000", {{"ComponentId", "pci\\ven_8086"}, {"NetCfgInstanceId", ETHERNET}}}};
    FakeClassKey unreadable;
    unreadable.open_error = 5;
    FakeInterfaces interfaces;
    ReadOnlyFirewall firewall;
    // With no missing rules and no errors, the summary must leave out the "first missing" and
    // "error" lines altogether.
    firewall.answer.installed = {"a"};
    const std::string firewall_ok = "\n== firewall (read only) ==\n  installed     : 1\n  missing       : 0\n";

    EXPECT_EQ(listing(no_tap, interfaces, firewall),
              "== adapters ==\n"
              "  no TAP-Windows6 adapter found; install the signed driver and create an adapter first\n"
              "\n== network adapters ==\n"
              "   | " + ETHERNET + " | no address\n" +
                  PROFILES + firewall_ok);
    // Both adapter sections depend on the class key, so the same error appears in each, and the
    // profiles and the firewall summary still follow.
    EXPECT_EQ(listing(unreadable, interfaces, firewall),
              "== adapters ==\n"
              "  cannot read the TAP adapter configuration: Windows error 5\n"
              "\n== network adapters ==\n"
              "  cannot read the TAP adapter configuration: Windows error 5\n" +
                  PROFILES + firewall_ok);
}

TEST(List, ALongDisplayNameIsPrintedWhole) {
    // In PROFILES the counts begin 39 characters after the start of the name. A 45-character name
    // overruns that column and must be followed by a single space, not cut. The rule count printed
    // is the argument, here 4.
    GameProfile profile{.id = "x", .display_name = std::string(45, 'N'), .executables = {"a.exe"}, .helpers = {}, .ports = {}};
    EXPECT_EQ(profile_line(profile, 4), "  " + std::string(45, 'N') + " 1 executables, 0 helpers -> 4 rules\n");
}

}  // namespace
}  // namespace korvitane::netcheck
