/*
 * Passes hand-made prepare and connect requests to prepare_plan and connect_plan and compares the
 * text of the first error, or "usable", with the expected one. Each table row changes a fresh copy
 * of a request that is known to be good, so the outcome can only come from that change. Because a
 * check stops at its first error, rows with several faults also pin down the order of the checks.
 * The remaining tests cover the rule scope made from a prepare request and the hex and MAC
 * helpers.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/base/hex.hpp"
#include "networkd/src/plan.hpp"

namespace korvitane::plan {
namespace {

using asio::ip::make_address_v4;

// 64 digits make the 32 bytes that a key must have.
const std::string KEY_HEX(64, 'a');
// Upper case on purpose: the good requests show that both cases of hex digits are taken.
const std::string FINGERPRINT_HEX(64, 'B');
// 208 digits are 104 bytes, so the good request also shows that a token may be longer than 32
// bytes.
const std::string TOKEN_HEX(208, 'c');
// The same address as the text in good_prepare. The connect checks get it as the machine's own,
// which no peer may have.
const MacAddress LOCAL_MAC = {0x02, 0, 0, 0, 0, 0x05};
const auto LOCAL_ADDRESS = make_address_v4("10.8.0.5");

PrepareRequest good_prepare() {
    PrepareRequest p;
    p.room_id = "room-1";
    p.overlay_address = LOCAL_ADDRESS;
    p.virtual_mac = "02:00:00:00:00:05";
    p.subnet = make_address_v4("10.8.0.0");
    p.prefix_len = 16;
    p.mtu = 1380;
    p.game_profile_id = "warcraft_3";
    p.game_install_dir = "C:\\Games";
    return p;
}

// Only the peer id varies. Two members from here share their address, MAC and key, and the good
// request with both is usable, so the checks do not ask for these to differ among peers.
RoomMember good_member(std::uint64_t id) {
    RoomMember m;
    m.user_id = "u";
    m.device_id = "d";
    m.peer_id = id;
    m.virtual_ip = make_address_v4("10.8.0.6");
    m.virtual_mac = "02-00-00-00-00-06";
    m.noise_public_key = KEY_HEX;
    m.certificate_fingerprint = FINGERPRINT_HEX;
    m.address = SocketAddress(make_address_v4("192.0.2.7"), 4000);
    return m;
}

// The ids are chosen to fit: the peers 2 and 3 are not the local 7, and the grant's session 4 is
// that of the request.
ConnectRequest good_connect() {
    ConnectRequest c;
    c.session_id = 4;
    c.epoch = 1;
    c.local_peer_id = 7;
    c.peers = {good_member(2), good_member(3)};
    c.relay = RelayGrant{SocketAddress(make_address_v4("192.0.2.9"), 443), KEY_HEX, TOKEN_HEX, 4};
    return c;
}

// Puts success and failure into one text, so that a table row needs a single expected value. What
// the resulting plan contains is not looked at here.
std::string prepare_outcome(const PrepareRequest& p) {
    auto checked = prepare_plan(p);
    return checked ? "usable" : checked.error().text();
}

// The machine's own MAC and address are separate arguments because the request does not hold them;
// the "own mac" and "own address" rows depend on these values.
std::string connect_outcome(const ConnectRequest& c) {
    auto checked = connect_plan(c, LOCAL_MAC, LOCAL_ADDRESS);
    return checked ? "usable" : checked.error().text();
}

TEST(PlanChecks, PrepareRulesNameTheFirstBadField) {
    struct Case {
        const char* what;
        std::function<void(PrepareRequest&)> change;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"good", [](PrepareRequest&) {}, "usable"},
        {"blank room", [](PrepareRequest& p) { p.room_id = " \t\u3000"; }, "room_id is empty"},
        {"padded room", [](PrepareRequest& p) { p.room_id = "  r  "; }, "usable"},
        {"blank game", [](PrepareRequest& p) { p.game_profile_id = ""; }, "game_profile_id is empty"},
        {"prefix 7", [](PrepareRequest& p) { p.prefix_len = 7; }, "prefix length 7 is not between 8 and 32"},
        {"prefix 33", [](PrepareRequest& p) { p.prefix_len = 33; }, "prefix length 33 is not between 8 and 32"},
        {"prefix 8", [](PrepareRequest& p) { p.prefix_len = 8; }, "usable"},
        {"zero subnet", [](PrepareRequest& p) { p.subnet = make_address_v4("0.0.0.0"); },
         "subnet is not an address a room can use: 0.0.0.0"},
        {"broadcast address", [](PrepareRequest& p) { p.overlay_address = make_address_v4("255.255.255.255"); },
         "overlay_address is not an address a room can use: 255.255.255.255"},
        {"outside", [](PrepareRequest& p) { p.overlay_address = make_address_v4("10.9.0.5"); },
         "overlay_address 10.9.0.5 (subnet 10.8.0.0/16) is outside the room subnet"},
        {"prefix 32 differs",
         [](PrepareRequest& p) { p.prefix_len = 32; },
         "overlay_address 10.8.0.5 (subnet 10.8.0.0/32) is outside the room subnet"},
        {"prefix 32 equal",
         [](PrepareRequest& p) {
             // A /32 holds one address, so the member's address must equal the subnet, and the
             // rule about network and broadcast addresses does not apply to it.
             p.prefix_len = 32;
             p.subnet = p.overlay_address;
         },
         "usable"},
        {"host bits in subnet", [](PrepareRequest& p) { p.subnet = make_address_v4("10.8.1.1"); }, "usable"},
        {"zero mac", [](PrepareRequest& p) { p.virtual_mac = "00:00:00:00:00:00"; },
         "virtual_mac is not a MAC address: 00:00:00:00:00:00"},
        {"eleven digits", [](PrepareRequest& p) { p.virtual_mac = "02:00:00:00:00:0"; },
         "virtual_mac is not a MAC address: 02:00:00:00:00:0"},
        // Plans that could never work.
        {"network address", [](PrepareRequest& p) { p.overlay_address = make_address_v4("10.8.0.0"); },
         "overlay_address is not an address a room can use: 10.8.0.0 (the network or broadcast address of "
         "10.8.0.0/16)"},
        {"subnet broadcast", [](PrepareRequest& p) { p.overlay_address = make_address_v4("10.8.255.255"); },
         "overlay_address is not an address a room can use: 10.8.255.255 (the network or broadcast address of "
         "10.8.0.0/16)"},
        {"/31 has no edges",
         [](PrepareRequest& p) {
             p.prefix_len = 31;
             p.overlay_address = make_address_v4("10.8.0.4");
             p.subnet = make_address_v4("10.8.0.4");
         },
         "usable"},
        {"loopback", [](PrepareRequest& p) { p.overlay_address = make_address_v4("127.0.0.1"); },
         "overlay_address is not an address a room can use: 127.0.0.1"},
        {"multicast", [](PrepareRequest& p) { p.overlay_address = make_address_v4("224.0.0.5"); },
         "overlay_address is not an address a room can use: 224.0.0.5"},
        {"broadcast mac", [](PrepareRequest& p) { p.virtual_mac = "ff:ff:ff:ff:ff:ff"; },
         "virtual_mac must not be ff:ff:ff:ff:ff:ff (a broadcast or multicast address)"},
        {"multicast mac", [](PrepareRequest& p) { p.virtual_mac = "01:00:5e:00:00:05"; },
         "virtual_mac must not be 01:00:5e:00:00:05 (a broadcast or multicast address)"},
        {"mtu 0", [](PrepareRequest& p) { p.mtu = 0; }, "mtu must not be 0"},
        {"NUL in room", [](PrepareRequest& p) { p.room_id = std::string("room\0x", 6); },
         "room_id must not be a text with a NUL character"},
        {"huge room", [](PrepareRequest& p) { p.room_id = std::string(40'000, 'r'); },
         "room_id must not be longer than 256 bytes (40000 bytes)"},
        {"longest room", [](PrepareRequest& p) { p.room_id = std::string(256, 'r'); }, "usable"},
        {"too many helper folders", [](PrepareRequest& p) { p.helper_dirs.assign(33, "C:\\Tools"); },
         "helper_dirs must not be more than 32 folders (33 folders)"},
        {"most helper folders", [](PrepareRequest& p) { p.helper_dirs.assign(32, "C:\\Tools"); }, "usable"},
        // Helper folders become parts of rule names, which nftables lists
        // between double quotes as they are.
        {"quote in a helper folder",
         [](PrepareRequest& p) { p.helper_dirs = {"C:\\Tools", "x\" ; meta l4proto tcp drop ; meta mark 1 comment \"y"}; },
         "helper_dirs must not be a folder with a double quote or a control character (folder 2)"},
        {"line end in a helper folder", [](PrepareRequest& p) { p.helper_dirs = {"C:\\Tools\nx"}; },
         "helper_dirs must not be a folder with a double quote or a control character (folder 1)"},
        {"DEL in a helper folder", [](PrepareRequest& p) { p.helper_dirs = {"C:\\T\x7f"}; },
         "helper_dirs must not be a folder with a double quote or a control character (folder 1)"},
        {"backslashes, blanks and non-ASCII in helper folders",
         [](PrepareRequest& p) { p.helper_dirs = {"C:\\Games\\x", "\\\\server\\share\\Spiele (x86)", "D:\\Jeux\u00e9"}; },
         "usable"},
        // Several faults at once: the earliest check wins.
        {"all bad",
         [](PrepareRequest& p) {
             // Three faults, and only the game id is reported: it is checked before the prefix
             // length and the MAC.
             p.game_profile_id = "";
             p.prefix_len = 2;
             p.virtual_mac = "";
         },
         "game_profile_id is empty"},
    };
    for (const Case& c : cases) {
        // A new request for each row, so that no change carries over to the next.
        PrepareRequest p = good_prepare();
        c.change(p);
        EXPECT_EQ(prepare_outcome(p), c.outcome) << c.what;
    }
}

// The same method for connect requests, where fields are also held against the machine's own
// values and the relay grant against the session.
TEST(PlanChecks, ConnectRulesNameTheFirstBadField) {
    struct Case {
        const char* what;
        std::function<void(ConnectRequest&)> change;
        std::string outcome;
    };
    // MACs are compared by value and not by spelling: 0200.0000.0005 is the machine's own in
    // another notation, and the error quotes it as it was given. Separators do not count towards a
    // key's length, so "aa " and 62 more digits are a full 32 bytes. A token of 63 digits is
    // refused and one of 64 is usable.
    const std::vector<Case> cases = {
        {"good", [](ConnectRequest&) {}, "usable"},
        {"no relay, no peers",
         [](ConnectRequest& c) {
             // Both are optional: a session may start with no relay and nobody else in it.
             c.relay.reset();
             c.peers.clear();
         },
         "usable"},
        {"session 0", [](ConnectRequest& c) { c.session_id = 0; }, "session_id is empty"},
        {"local 0", [](ConnectRequest& c) { c.local_peer_id = 0; }, "local_peer_id is empty"},
        {"self as peer", [](ConnectRequest& c) { c.peers[1].peer_id = 7; }, "peer_id must not be 7"},
        {"peer 0", [](ConnectRequest& c) { c.peers[0].peer_id = 0; }, "peer_id is empty"},
        {"bad mac", [](ConnectRequest& c) { c.peers[0].virtual_mac = "x"; }, "virtual_mac is not a MAC address: x"},
        {"own mac", [](ConnectRequest& c) { c.peers[0].virtual_mac = "0200.0000.0005"; },
         "virtual_mac must not be 0200.0000.0005"},
        {"own address", [](ConnectRequest& c) { c.peers[0].virtual_ip = LOCAL_ADDRESS; },
         "virtual_ip must not be 10.8.0.5"},
        {"short key", [](ConnectRequest& c) { c.peers[0].noise_public_key = std::string(63, 'a'); },
         "noise_public_key is not a hexadecimal value of 32 bytes: " + std::string(63, 'a')},
        {"spaced key", [](ConnectRequest& c) { c.peers[0].noise_public_key = "aa " + std::string(62, 'b'); }, "usable"},
        {"bad fingerprint", [](ConnectRequest& c) { c.peers[0].certificate_fingerprint = "ab-cd"; },
         "certificate_fingerprint is not a hexadecimal value of 32 bytes: ab-cd"},
        {"port 0", [](ConnectRequest& c) { c.peers[0].address->port(0); }, "address is empty"},
        {"no address", [](ConnectRequest& c) { c.peers[0].address.reset(); }, "usable"},
        {"duplicate members", [](ConnectRequest& c) { c.peers[1] = c.peers[0]; }, "usable"},
        {"grant session", [](ConnectRequest& c) { c.relay->session_id = 5; },
         "relay.session_id must not be 5 (the session is 4)"},
        {"grant port", [](ConnectRequest& c) { c.relay->endpoint.port(0); }, "relay.endpoint is empty"},
        {"grant certificate", [](ConnectRequest& c) { c.relay->certificate = "abc"; },
         "relay.certificate is not a hexadecimal value of 32 bytes: abc"},
        {"short token", [](ConnectRequest& c) { c.relay->token = std::string(40, 'e'); },
         "relay.token is not a hexadecimal value of 32 bytes: " + std::string(40, 'e')},
        {"63-byte token", [](ConnectRequest& c) { c.relay->token = std::string(63, 'e'); },
         "relay.token is not a hexadecimal value of 32 bytes: " + std::string(63, 'e')},
        {"64-byte token", [](ConnectRequest& c) { c.relay->token = std::string(64, 'e'); }, "usable"},
        // The member checks come before the grant's.
        {"member and grant bad",
         [](ConnectRequest& c) {
             c.relay->session_id = 9;
             // The fault is in the second of two members, so the whole list is gone through before
             // the grant's wrong session is noticed.
             c.peers[1].peer_id = 0;
         },
         "peer_id is empty"},
    };
    for (const Case& c : cases) {
        ConnectRequest plan = good_connect();
        c.change(plan);
        EXPECT_EQ(connect_outcome(plan), c.outcome) << c.what;
    }
}

// Shows what the helpers take from a prepare request without prepare_plan having run on it first.
TEST(PlanChecks, MacAndRuleScopeOfAPreparePlan) {
    PrepareRequest p = good_prepare();
    EXPECT_EQ(virtual_mac(p), LOCAL_MAC);
    p.virtual_mac = "zz";
    // The error carries the field's name and the refused text, and both take part in the
    // comparison.
    EXPECT_EQ(virtual_mac(p), std::unexpected(PlanError::not_mac("virtual_mac", "zz")));

    // The alias and the local addresses come from the caller; the subnet and the prefix length are
    // taken over from the request.
    const RuleScope scope = rule_scope(p, "Ethernet 3", {p.overlay_address});
    EXPECT_EQ(scope.local_addresses, std::vector{p.overlay_address});
    EXPECT_EQ(scope.interface_alias, "Ethernet 3");
    EXPECT_EQ(scope.subnet, p.subnet);
    EXPECT_EQ(scope.prefix_len, 16);
}

TEST(PlanHex, KeepsOnlyHexDigitsAndDecodesPairs) {
    // The colon, the dash, both z, the blank and the bytes of the accented letter go; the case of
    // what remains is kept.
    EXPECT_EQ(hex::keep_digits("0a:BC-zz 9\u00e9"), "0aBC9");
    EXPECT_EQ(parse_hex_key("00 ab FF", 3), (Bytes{0x00, 0xab, 0xff}));
    // The digit count must be exactly twice the byte count: two bytes need 4 digits, so 3 and 5
    // are both refused.
    EXPECT_EQ(parse_hex_key("abc", 2), std::nullopt);
    EXPECT_EQ(parse_hex_key("abcde", 2), std::nullopt);
    // With no digits and no bytes asked for, the result is an empty value, which is not the same
    // as a refusal; a single stray digit is one.
    EXPECT_EQ(parse_hex_key(" -: ", 0), Bytes{});
    EXPECT_EQ(parse_hex_key("a", 0), std::nullopt);
}

TEST(PlanHex, MacTexts) {
    const MacAddress mac = {0x02, 0x0a, 0x00, 0xff, 0x10, 0x01};
    // What counts is that 12 hex digits remain, not where the separators stand. The letters of
    // "hw" are not hex digits, so that label drops out.
    for (const char* text : {"02:0a:00:ff:10:01", "02-0A-00-FF-10-01", "020a.00ff.1001", "020A00FF1001", "hw: 02 0a 00 ff 10 01"}) {
        EXPECT_EQ(parse_mac(text), mac) << text;
    }
    // Refused for having 0, 11 and 13 digits, for being all zero, and for having no hex digit at
    // all.
    for (const char* text : {"", "02:0a:00:ff:10:0", "02:0a:00:ff:10:01:0", "00-00-00-00-00-00", "gg:gg:gg:gg:gg:gg"}) {
        EXPECT_EQ(parse_mac(text), std::nullopt) << text;
    }
    EXPECT_EQ(format_mac(mac), "02:0a:00:ff:10:01");
    // Formatting takes the zero address although parse_mac refuses it, so not every formatted text
    // can be parsed back.
    EXPECT_EQ(format_mac(MacAddress{}), "00:00:00:00:00:00");
}

TEST(PlanHex, LowerCaseHexOut) {
    EXPECT_EQ(to_hex(Bytes{0x00, 0xab}), "00ab");
    EXPECT_EQ(to_hex(Bytes{}), "");
    // Starts with text in it to show that push_hex_bytes appends and leaves what was there.
    std::string out = "key=";
    push_hex_bytes(Bytes{0xde, 0xad, 0x01}, out);
    EXPECT_EQ(out, "key=dead01");
}

}  // namespace
}  // namespace korvitane::plan
