// Adapter discovery over a scripted class key and interface list, and the
// text routines it rests on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <map>

#include "engine/src/base/utf8.hpp"
#include "engine/src/l2/adapters.hpp"
#include "engine/src/l2/netlink.hpp"

namespace korvitane {
namespace {

using ::testing::ElementsAre;
using tap::RegistryValue;

// Two other string types a registry value can have. Their data looks like a plain string's, so
// only the type lets the reader turn them away.
constexpr std::uint32_t REG_EXPAND_SZ_TYPE = 2;
constexpr std::uint32_t REG_MULTI_SZ_TYPE = 7;
// U+FFFD in UTF-8, expected wherever half of a surrogate pair stands alone.
const std::string REPLACEMENT = "\xEF\xBF\xBD";

// Writes each unit low byte first, as Windows stores strings: u"ab" becomes 61 00 62 00, then 00
// 00 if terminated. It takes units rather than text, so a lone surrogate passes through unchanged.
Bytes utf16le(std::u16string_view units, bool terminated = true) {
    Bytes out;
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    if (terminated) out.insert(out.end(), {0, 0});
    return out;
}

RegistryValue sz(std::string_view text) { return {tap::REG_SZ_TYPE, utf16le(utf8::encode_utf16(text))}; }

using Subkey = std::map<std::string, RegistryValue, std::less<>>;

class FakeClassKey final : public tap::AdapterStore {
public:
    std::optional<std::uint32_t> open_error;
    std::vector<std::u16string> names;         // enumeration order; a name without values cannot be opened
    std::map<std::string, Subkey, std::less<>> subkeys;
    // Counts every lookup, including those that find nothing, so zero proves that no value was
    // asked for.
    int values_read = 0;

    void add(std::string name, Subkey values) {
        names.push_back(utf8::encode_utf16(name));
        subkeys[name] = std::move(values);
    }

    std::expected<void, std::uint32_t> open() override {
        if (open_error) return std::unexpected(*open_error);
        return {};
    }
    std::optional<std::u16string> subkey_name(std::uint32_t index) override {
        // An index past the end and an empty name give the same answer, so an empty name placed in
        // the middle plays an enumeration call that fails there.
        if (index >= names.size() || names[index].empty()) return std::nullopt;
        return names[index];
    }
    std::optional<RegistryValue> value(std::string_view subkey, std::string_view name) override {
        ++values_read;
        auto key = subkeys.find(subkey);
        // A missing subkey and a missing value look alike to the caller; both come back as
        // nothing.
        if (key == subkeys.end()) return std::nullopt;
        auto v = key->second.find(name);
        if (v == key->second.end()) return std::nullopt;
        return v->second;
    }
};

// Stands in for a system call that fills a buffer of the caller's size. read() records each size
// it was offered, so a test can check both how often it was called and with what.
class FakeInterfaces final : public tap::InterfaceTable {
public:
    std::vector<tap::InterfaceRecord> records;
    std::size_t size_needed = 0;  // records need more than the first buffer
    std::optional<std::uint32_t> error;
    bool fail_second_call = false;
    std::vector<std::size_t> capacities;

    // The order of the checks matters. A set error fails whatever the size; then a buffer that is
    // too small reports the size needed; only a call that gets past both can fail as the second
    // one.
    std::expected<std::vector<tap::InterfaceRecord>, tap::InterfaceTableShortfall> read(std::size_t capacity) override {
        capacities.push_back(capacity);
        if (error) return std::unexpected(tap::InterfaceTableShortfall{*error, 0});
        if (capacity < size_needed)
            return std::unexpected(tap::InterfaceTableShortfall{tap::ERROR_BUFFER_OVERFLOW_CODE, size_needed});
        if (fail_second_call && capacities.size() > 1) return std::unexpected(tap::InterfaceTableShortfall{8, 0});
        return records;
    }
};

tap::InterfaceRecord record(std::optional<std::string> name, std::optional<std::u16string> friendly, Bytes physical) {
    return {std::move(name), std::move(friendly), std::move(physical)};
}

const MacAddress MAC{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// What counts is exactly twelve hex digits once the rest is dropped, wherever the separators
// stand. "zz-11-22-33-44-55" leaves ten and is refused, as are thirteen and fourteen. All-zero and
// multicast addresses pass, since only the digits are judged here.
TEST(ParseRegistryMac, TwelveDigitsAfterFiltering) {
    struct Case {
        std::string_view text;
        std::optional<MacAddress> mac;
    } cases[] = {
        {"02-11-22-33-44-55", MAC},
        {"021122334455", MAC},
        {"02:11:22:33:44:55", MAC},
        {"0211.2233.4455", MAC},
        {" 02 11 22 33 44 55 ", MAC},
        {"aA-bB-cC-dD-eE-fF", MacAddress{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {"00-00-00-00-00-00", MacAddress{}},
        {"01-00-5E-00-00-01", MacAddress{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}},
        {"0x021122334455", std::nullopt},  // the prefix's zero stays: 13 digits
        {"0211223344", std::nullopt},
        {"02-11-22-33-44-55-66", std::nullopt},
        {"", std::nullopt},
        {"zz-11-22-33-44-55", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(tap::parse_registry_mac(c.text), c.mac) << c.text;
}

TEST(ReadRegistryString, DecodesStoredValues) {
    struct Case {
        std::string name;
        std::optional<RegistryValue> stored;
        std::optional<std::string> text;
    };
    Bytes odd = utf16le(u"ab", false);
    odd.push_back('c');  // a last half unit still counts as its low byte
    // The explicit length 5 on u"ab\0cd" keeps the zero and the text behind it, where the plain
    // constructor would stop at the zero. Note the two kinds of empty: a lone terminator is an
    // empty string, but a value of size zero is no string at all.
    std::vector<Case> cases{
        {"terminated", sz("tap0901"), "tap0901"},
        {"not terminated", RegistryValue{tap::REG_SZ_TYPE, utf16le(u"tap0901", false)}, "tap0901"},
        {"odd size", RegistryValue{tap::REG_SZ_TYPE, odd}, "abc"},
        {"cut at the first zero", RegistryValue{tap::REG_SZ_TYPE, utf16le(std::u16string(u"ab\0cd", 5))}, "ab"},
        {"only the terminator", RegistryValue{tap::REG_SZ_TYPE, utf16le(u"")}, ""},
        {"size zero", RegistryValue{tap::REG_SZ_TYPE, {}}, std::nullopt},
        {"expandable string", RegistryValue{REG_EXPAND_SZ_TYPE, utf16le(u"tap0901")}, std::nullopt},
        {"multi string", RegistryValue{REG_MULTI_SZ_TYPE, utf16le(u"tap0901")}, std::nullopt},
        {"lone surrogate", RegistryValue{tap::REG_SZ_TYPE, utf16le(u"a\xD800z")}, "a" + REPLACEMENT + "z"},
        {"surrogate pair", RegistryValue{tap::REG_SZ_TYPE, utf16le(u"\U0001F600")}, "\xF0\x9F\x98\x80"},
        {"absent", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeClassKey key;
        Subkey values;
        // The absent case leaves the value out but still adds the subkey, which sets it apart from
        // the check after the loop, where the subkey itself is missing.
        if (c.stored) values["V"] = *c.stored;
        key.add("0000", values);
        EXPECT_EQ(tap::read_registry_string(key, "0000", "V"), c.text) << c.name;
    }
    FakeClassKey key;
    EXPECT_EQ(tap::read_registry_string(key, "0009", "V"), std::nullopt) << "subkey that cannot be opened";
}

// Decided by the ComponentId and a present NetCfgInstanceId. "tap0901", "TAP0901" and even "tap"
// are taken whatever the case, while "root\tap0901" is not, because "tap" does not stand at its
// start.
TEST(ListAdapters, TakesTapSubkeysAndSkipsTheRest) {
    FakeClassKey key;
    key.add("0000", {{"ComponentId", sz("PCI\\VEN_8086&DEV_15B8")}, {"NetCfgInstanceId", sz("{HW}")}});
    key.add("0001", {{"ComponentId", sz("tap0901")},
                     {"NetCfgInstanceId", sz("{A1B2C3D4-0000-1111-2222-333344445555}")},
                     {"DriverDesc", sz("TAP-Windows Adapter V9")},
                     {"NetworkAddress", sz("02-11-22-33-44-55")}});
    // Unlike a failed enumeration call, a subkey without readable values is only skipped: 0003
    // behind it is still found.
    key.names.push_back(u"0002");  // listed, but cannot be opened
    key.add("0003", {{"ComponentId", sz("TAP0901")}, {"NetCfgInstanceId", sz("{UPPER}")}});
    key.add("0004", {{"ComponentId", sz("tap0901")}});  // no instance id
    key.add("0005", {{"ComponentId", sz("root\\tap0901")}, {"NetCfgInstanceId", sz("{ROOT}")}});
    key.add("0006", {{"ComponentId", sz("tap")}, {"NetCfgInstanceId", sz("{SHORT}")}});
    FakeInterfaces interfaces;

    auto adapters = tap::list_adapters(key, interfaces);
    ASSERT_TRUE(adapters.has_value()) << adapters.error().text();
    // Subkeys 0001, 0003 and 0006 remain of the seven, in the order they were listed.
    ASSERT_EQ(adapters->size(), 3u);
    EXPECT_EQ((*adapters)[0], (TapAdapter{"{A1B2C3D4-0000-1111-2222-333344445555}", "TAP-Windows Adapter V9",
                                          "\\\\.\\Global\\{A1B2C3D4-0000-1111-2222-333344445555}.tap", MAC}));
    EXPECT_EQ((*adapters)[1].guid, "{UPPER}");
    // 0003 has no DriverDesc, so a fixed description takes its place. It has no address in the key
    // or the interface list either, and is still listed, with an empty MAC.
    EXPECT_EQ((*adapters)[1].description, "TAP adapter");
    EXPECT_EQ((*adapters)[1].mac, std::nullopt);
    EXPECT_EQ((*adapters)[2].guid, "{SHORT}");
}

TEST(ListAdapters, EnumerationEndsAtTheFirstFailedCall) {
    FakeClassKey key;
    key.add("0000", {{"ComponentId", sz("tap0901")}, {"NetCfgInstanceId", sz("{FIRST}")}});
    // Added to names only, so "0002" lands at index 2. It would qualify as an adapter, but the
    // listing stops at index 1 and does not ask for it.
    key.names.push_back(u"");  // the enumeration call at index 1 fails
    key.add("0002", {{"ComponentId", sz("tap0901")}, {"NetCfgInstanceId", sz("{NEVER}")}});
    FakeInterfaces interfaces;
    auto adapters = tap::list_adapters(key, interfaces);
    ASSERT_TRUE(adapters.has_value());
    ASSERT_EQ(adapters->size(), 1u);
    EXPECT_EQ(adapters->front().guid, "{FIRST}");
}

TEST(ListAdapters, Failures) {
    FakeInterfaces interfaces;
    FakeClassKey unreadable;
    unreadable.open_error = 5;
    EXPECT_EQ(tap::list_adapters(unreadable, interfaces).error(), TapError::config(5));
    // The failed open ends the listing at once, before any value is looked up.
    EXPECT_EQ(unreadable.values_read, 0);

    FakeClassKey empty;
    EXPECT_EQ(tap::list_adapters(empty, interfaces).error(), TapError::no_adapter());

    // Has subkeys, but one is other hardware and the other lacks an instance id. The result is the
    // same error as for an empty key.
    FakeClassKey hardware_only;
    hardware_only.add("0000", {{"ComponentId", sz("PCI\\VEN_10EC")}, {"NetCfgInstanceId", sz("{HW}")}});
    hardware_only.add("0001", {{"ComponentId", sz("tap0901")}});
    EXPECT_EQ(tap::list_adapters(hardware_only, interfaces).error(), TapError::no_adapter());
}

TEST(ListAdapters, MacComesFromNetworkAddressThenPermanentAddressThenTheInterface) {
    const std::string guid = "{A1B2C3D4-0000-1111-2222-333344445555}";
    const MacAddress PERMANENT{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    const MacAddress INTERFACE{0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
    struct Case {
        std::string name;
        std::optional<RegistryValue> network, permanent;
        Bytes interface_address;
        std::optional<MacAddress> mac;
    };
    const Bytes interface_bytes(INTERFACE.begin(), INTERFACE.end());
    // A source that cannot be used passes the turn to the next one. "0x021122334455" keeps the
    // zero of its prefix, comes to thirteen digits and falls through to PermanentAddress. All-zero
    // is treated differently by source: in the registry it is taken as it stands, from the
    // interface it counts as no address.
    std::vector<Case> cases{
        {"dashed", sz("02-11-22-33-44-55"), sz("02AABBCCDDEE"), interface_bytes, MAC},
        {"plain digits", sz("021122334455"), std::nullopt, {}, MAC},
        {"ten digits: permanent", sz("0211223344"), sz("02:AA:BB:CC:DD:EE"), interface_bytes, PERMANENT},
        {"hex prefix: permanent", sz("0x021122334455"), sz("02AABBCCDDEE"), {}, PERMANENT},
        {"expandable string: permanent", RegistryValue{REG_EXPAND_SZ_TYPE, utf16le(u"021122334455")},
         sz("02AABBCCDDEE"), {}, PERMANENT},
        {"neither: interface", std::nullopt, std::nullopt, interface_bytes, INTERFACE},
        {"both unusable: interface", sz("x"), sz("0211"), interface_bytes, INTERFACE},
        {"interface all zero: none", std::nullopt, std::nullopt, Bytes(6, 0), std::nullopt},
        {"interface too short: none", std::nullopt, std::nullopt, Bytes{2, 1, 2, 3, 4}, std::nullopt},
        {"all-zero registry value is kept", sz("00-00-00-00-00-00"), std::nullopt, interface_bytes, MacAddress{}},
    };
    for (const Case& c : cases) {
        Subkey values{{"ComponentId", sz("tap0901")}, {"NetCfgInstanceId", sz(guid)}};
        if (c.network) values["NetworkAddress"] = *c.network;
        if (c.permanent) values["PermanentAddress"] = *c.permanent;
        FakeClassKey key;
        key.add("0000", values);
        FakeInterfaces interfaces;
        // The record spells the GUID in lower case and the key in upper case, so the interface
        // address is found only by a comparison that ignores case.
        interfaces.records = {record("{a1b2c3d4-0000-1111-2222-333344445555}", u"Ethernet 3", c.interface_address)};
        auto adapters = tap::list_adapters(key, interfaces);
        ASSERT_TRUE(adapters.has_value()) << c.name;
        EXPECT_EQ(adapters->front().mac, c.mac) << c.name;
    }
}

TEST(WindowsInterface, MatchesTheGuidWithOrWithoutBracesInEitherCase) {
    FakeInterfaces interfaces;
    interfaces.records = {
        record("{11111111-2222-3333-4444-555555555555}", u"Wi-Fi", {0x02, 0, 0, 0, 0, 1}),
        record("{A1B2C3D4-0000-1111-2222-333344445555}", u"Korvitane", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}),
    };
    // The spellings cover no braces, an opening one only, and doubled ones, so braces need neither
    // be present nor balanced to match.
    for (std::string_view guid : {"{A1B2C3D4-0000-1111-2222-333344445555}", "a1b2c3d4-0000-1111-2222-333344445555",
                                  "{a1b2c3d4-0000-1111-2222-333344445555", "{{A1B2C3D4-0000-1111-2222-333344445555}}"}) {
        auto found = tap::windows_interface(interfaces, guid);
        ASSERT_TRUE(found.has_value()) << guid;
        EXPECT_EQ(*found, (WindowsInterface{"Korvitane", MAC})) << guid;
    }
    // The last group has eleven digits instead of twelve. Together with the next check this shows
    // that the beginning of a GUID is not enough.
    EXPECT_FALSE(tap::windows_interface(interfaces, "{A1B2C3D4-0000-1111-2222-33334444555}").has_value());
    EXPECT_FALSE(tap::windows_interface(interfaces, "A1B2C3D4").has_value());
}

TEST(WindowsInterface, RecordRules) {
    const std::string g = "{G}";
    // Longer than the 256 units a friendly name is cut to, so the cut shows.
    const std::u16string long_name(300, u'x');
    struct Case {
        std::string name;
        std::vector<tap::InterfaceRecord> records;
        std::optional<WindowsInterface> found;
    };
    // A later match replaces an earlier one, but only if its address is usable: "second" beats
    // "first", and "zero" after it changes nothing. The length 8 given for "{G}\0junk" keeps the
    // text behind the zero, so the cut itself is tested. A match without a friendly name is still
    // a match and gives an empty name.
    std::vector<Case> cases{
        {"too short an address", {record(g, u"a", {2, 1, 2, 3, 4})}, std::nullopt},
        {"all-zero address", {record(g, u"a", Bytes(6, 0))}, std::nullopt},
        {"eight-byte address: first six", {record(g, u"a", {2, 1, 2, 3, 4, 5, 6, 7})},
         WindowsInterface{"a", {2, 1, 2, 3, 4, 5}}},
        {"the last match wins",
         {record(g, u"first", {2, 0, 0, 0, 0, 1}), record("{x}", u"other", {2, 0, 0, 0, 0, 9}),
          record(g, u"second", {2, 0, 0, 0, 0, 2}), record(g, u"zero", Bytes(6, 0))},
         WindowsInterface{"second", {2, 0, 0, 0, 0, 2}}},
        {"friendly name cut to 256 units", {record(g, long_name, {2, 0, 0, 0, 0, 1})},
         WindowsInterface{std::string(256, 'x'), {2, 0, 0, 0, 0, 1}}},
        {"friendly name cut at its zero", {record(g, std::u16string(u"ab\0cd", 5), {2, 0, 0, 0, 0, 1})},
         WindowsInterface{"ab", {2, 0, 0, 0, 0, 1}}},
        {"friendly name absent", {record(g, std::nullopt, {2, 0, 0, 0, 0, 1})},
         WindowsInterface{"", {2, 0, 0, 0, 0, 1}}},
        {"friendly name with a lone surrogate", {record(g, u"a\xDC00", {2, 0, 0, 0, 0, 1})},
         WindowsInterface{"a" + REPLACEMENT, {2, 0, 0, 0, 0, 1}}},
        {"adapter name cut at its zero", {record(std::string("{G}\0junk", 8), u"a", {2, 0, 0, 0, 0, 1})},
         WindowsInterface{"a", {2, 0, 0, 0, 0, 1}}},
        {"adapter name of invalid bytes", {record("{G\xFF}", u"a", {2, 0, 0, 0, 0, 1})}, std::nullopt},
        {"adapter name absent", {record(std::nullopt, u"a", {2, 0, 0, 0, 0, 1})}, std::nullopt},
        {"no records", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeInterfaces interfaces;
        interfaces.records = c.records;
        EXPECT_EQ(tap::windows_interface(interfaces, g), c.found) << c.name;
    }
}

TEST(WindowsInterface, AListBeyondTheFirstBufferIsReadWithTheSizeAskedFor) {
    FakeInterfaces interfaces;
    interfaces.records = {record("{G}", u"big", {2, 0, 0, 0, 0, 1})};
    interfaces.size_needed = 40000;
    EXPECT_EQ(tap::windows_interface(interfaces, "{G}"), (WindowsInterface{"big", {2, 0, 0, 0, 0, 1}}));
    // The first call offers 16384 bytes and is told 40000 are needed; the second offers exactly
    // that and gets the records.
    EXPECT_THAT(interfaces.capacities, ElementsAre(16384u, 40000u));

    FakeInterfaces second_fails = interfaces;
    // The copy brings along the two sizes recorded above. Clearing them starts the count that
    // fail_second_call goes by from zero: the first call then overflows and the second fails with
    // code 8.
    second_fails.capacities.clear();
    second_fails.fail_second_call = true;
    EXPECT_EQ(tap::windows_interface(second_fails, "{G}"), std::nullopt);

    FakeInterfaces other_error;
    other_error.records = interfaces.records;
    other_error.error = 232;
    EXPECT_EQ(tap::windows_interface(other_error, "{G}"), std::nullopt);
    // Only a buffer that is too small leads to another call. Any other error ends the lookup after
    // one.
    EXPECT_THAT(other_error.capacities, ElementsAre(16384u));
}

// The texts are compared whole, so a change of wording, or of where the number or the GUID stands,
// has to be made here too.
TEST(TapErrorText, EachVariant) {
    EXPECT_EQ(TapError::no_adapter().text(),
              "no TAP-Windows6 adapter found; install the signed driver and create an adapter first");
    EXPECT_EQ(TapError::open("\\\\.\\Global\\{G}.tap", 2).text(), "cannot open TAP device \\\\.\\Global\\{G}.tap: Windows error 2");
    EXPECT_EQ(TapError::control("TAP_IOCTL_SET_MEDIA_STATUS", 31).text(),
              "TAP control call TAP_IOCTL_SET_MEDIA_STATUS failed with Windows error 31");
    EXPECT_EQ(TapError::config(5).text(), "cannot read the TAP adapter configuration: Windows error 5");
    EXPECT_EQ(TapError::no_mac("{g}").text(), "TAP adapter {g} has no usable MAC address; provision it before the match");
}

// The Linux tables built from a link dump, without a kernel.
TEST(LinkTables, OnlyTapLinksWithAnAliasBecomeAdapters) {
    auto link = [](std::uint32_t index, std::string name, std::string kind, std::optional<std::uint8_t> type,
                   std::optional<std::string> alias, Bytes address) {
        tap::LinkRecord l;
        l.index = index;
        l.name = std::move(name);
        l.kind = std::move(kind);
        l.tun_type = type;
        l.alias = std::move(alias);
        l.address = std::move(address);
        return l;
    };
    const Bytes mac(MAC.begin(), MAC.end());
    // Only kvtap0 meets every condition: kind "tun", tun type 2, which is TAP where 1 is TUN, and
    // an alias. The empty alias of kvtap2 counts as none, and veth0 fails on its kind despite
    // having an alias and an address.
    std::vector<tap::LinkRecord> links{
        link(1, "lo", "", std::nullopt, std::nullopt, Bytes(6, 0)),
        link(2, "kvtap0", "tun", 2, "{A1B2}", mac),
        link(3, "kvtap1", "tun", 2, std::nullopt, {2, 0, 0, 0, 0, 3}),
        link(4, "kvtun0", "tun", 1, "{TUN}", {}),
        link(5, "veth0", "veth", std::nullopt, "{VETH}", {2, 0, 0, 0, 0, 5}),
        link(6, "kvtap2", "tun", 2, "", {2, 0, 0, 0, 0, 6}),
    };
    // Both tables are built from the same links. One plays the interface list and the other the
    // registry key, so the Linux data goes through the same list_adapters() as the scripted
    // Windows data.
    tap::LinkInterfaceTable interfaces(links);
    tap::LinkAdapterStore key(links);
    auto adapters = tap::list_adapters(key, interfaces);
    ASSERT_TRUE(adapters.has_value()) << adapters.error().text();
    EXPECT_THAT(*adapters, ElementsAre(TapAdapter{"{A1B2}", "tap link kvtap0", "\\\\.\\Global\\{A1B2}.tap", MAC}));
    // A subkey is the link's place in the list, counted from zero in four digits, not its
    // interface index: kvtun0 has index 4 but is subkey 0003. Links that are no adapters can be
    // read as well.
    const std::pair<std::string_view, std::string_view> described[] = {
        {"0000", "link lo"}, {"0003", "tun link kvtun0"}, {"0004", "veth link veth0"}, {"0005", "tap link kvtap2"}};
    for (const auto& [subkey, text] : described)
        EXPECT_EQ(tap::read_registry_string(key, subkey, tap::DRIVER_DESC), text) << subkey;
    EXPECT_EQ(tap::windows_interface(interfaces, "{a1b2}"), (WindowsInterface{"kvtap0", MAC}));
    EXPECT_EQ(tap::tap_link_name(links, "{a1b2}"), "kvtap0");
    // An alias alone does not make a link findable here; it must also be a TAP device.
    EXPECT_EQ(tap::tap_link_name(links, "{TUN}"), std::nullopt);
    EXPECT_EQ(tap::tap_link_name(links, "{VETH}"), std::nullopt);
}

// A link message as the kernel sends it, built by hand: it reads back, and
// every cut or corrupted form of it is refused or read without overrun.
TEST(LinkDump, ReadsALinkMessageAndSurvivesDamagedOnes) {
    // Writes one netlink attribute: length, type, payload, then zeros up to a multiple of four.
    // The length covers the 4-byte header and the payload but not the padding: "kvtap0" with its
    // zero is 7 bytes, so the length is 11 and one byte of padding follows. The low byte goes
    // first, which is the host's order on a little-endian machine.
    auto attr = [](Bytes& out, std::uint16_t type, const Bytes& payload) {
        std::uint16_t len = static_cast<std::uint16_t>(4 + payload.size());
        out.insert(out.end(), {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                               static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8)});
        out.insert(out.end(), payload.begin(), payload.end());
        while (out.size() % 4) out.push_back(0);
    };
    auto text = [](std::string_view s) {
        Bytes b(s.begin(), s.end());
        b.push_back(0);
        return b;
    };
    Bytes tun_data, link_info, attrs;
    // Built from the inside out, because an attribute's length is written before its payload and
    // so the nested ones must be complete first: tun_data goes into link_info, and link_info into
    // attrs.
    attr(tun_data, IFLA_TUN_TYPE, {2});
    attr(tun_data, IFLA_TUN_PERSIST, {1});
    attr(link_info, IFLA_INFO_KIND, text("tun"));
    attr(link_info, IFLA_INFO_DATA, tun_data);
    attr(attrs, IFLA_IFNAME, text("kvtap0"));
    attr(attrs, IFLA_ADDRESS, Bytes(MAC.begin(), MAC.end()));
    attr(attrs, IFLA_IFALIAS, text("{G}"));
    attr(attrs, IFLA_CARRIER, {1});
    attr(attrs, IFLA_LINKINFO, link_info);

    Bytes message(16 + 16, 0);  // nlmsghdr, ifinfomsg
    message.insert(message.end(), attrs.begin(), attrs.end());
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) message[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // The length at offset 0 covers the headers and all attributes, so it can be filled in only
    // now that they have been appended.
    put32(0, static_cast<std::uint32_t>(message.size()));
    message[4] = RTM_NEWLINK;
    put32(8, 7);   // sequence
    // Offset 20 is 4 bytes into the ifinfomsg, which starts behind the 16-byte nlmsghdr.
    put32(20, 3);  // ifi_index
    // The message that ends a dump: a header and a 4-byte status left at zero. It carries sequence
    // 7 like the link message, since both belong to the same answer.
    Bytes done(16 + 4, 0);
    done[0] = static_cast<std::uint8_t>(done.size());
    done[4] = NLMSG_DONE;
    done[8] = 7;
    Bytes datagram = message;
    datagram.insert(datagram.end(), done.begin(), done.end());

    std::vector<tap::LinkRecord> links;
    auto finished = tap::parse_link_datagram(datagram, 7, links);
    ASSERT_TRUE(finished.has_value());
    // True because the closing message was in this datagram; the links themselves are appended to
    // the vector passed in.
    EXPECT_TRUE(*finished);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].index, 3u);
    EXPECT_EQ(links[0].name, "kvtap0");
    EXPECT_EQ(links[0].alias, "{G}");
    EXPECT_EQ(links[0].address, Bytes(MAC.begin(), MAC.end()));
    EXPECT_EQ(links[0].carrier, true);
    EXPECT_TRUE(links[0].is_tap());
    EXPECT_TRUE(links[0].tun_persist);

    std::vector<tap::LinkRecord> other_sequence;
    // Messages of another sequence are passed over without an error. The closing message is passed
    // over with them, so the dump counts as unfinished.
    EXPECT_EQ(tap::parse_link_datagram(datagram, 8, other_sequence), false);
    EXPECT_TRUE(other_sequence.empty());

    // Cuts the datagram at each length from nothing to one byte short. The results are dropped
    // because what counts is that the parser returns without reading past the end, which a memory
    // checker makes visible.
    for (std::size_t cut = 0; cut < datagram.size(); ++cut) {
        std::vector<tap::LinkRecord> ignored;
        (void)tap::parse_link_datagram(ByteView(datagram.data(), cut), 7, ignored);
    }
    for (std::size_t at = 0; at < message.size(); ++at) {
        // The low values can push a length field below the 4-byte attribute header, where a parser
        // that steps by that length could stand still or go backwards. The high ones make lengths
        // point past the end of the datagram. Only the link message is damaged; the closing one
        // stays whole.
        for (std::uint8_t value : {0x00, 0x03, 0x7F, 0xFF}) {
            Bytes damaged = datagram;
            damaged[at] = value;
            std::vector<tap::LinkRecord> ignored;
            (void)tap::parse_link_datagram(damaged, 7, ignored);
        }
    }
}

}  // namespace
}  // namespace korvitane
