/*
 * Checks how PrepareRequest and ConnectRequest are read from JSON: the values they take, the
 * defaults they fill in and the exact wording of refusals. Two valid bodies are kept as lists of
 * raw members; tests copy one, change a member through with(), join it through object() and hand
 * the text to from_json. The rule tables compare the message alone, while the whole-body table
 * compares text(), which adds line and column. Rewording a reader error therefore means changing
 * the rows here.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "networkd/src/plan.hpp"

namespace korvitane::plan {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// A JSON object from raw member texts, in the order given.
std::string object(const Members& members) {
    std::string out = "{";
    for (const auto& [key, value] : members) {
        // With just the brace written the size is 1, so the first member gets no comma; a=1 and
        // b=2 come out as {"a":1,"b":2}.
        if (out.size() > 1) out += ",";
        // The value is pasted in as it stands, so a string must bring its own quotes, and broken
        // JSON such as nul reaches the reader unchanged, as the rule tables need.
        out += "\"" + key + "\":" + value;
    }
    return out + "}";
}

// `base` with the member `key` given `value` (added at the end when absent);
// an empty value removes the member.
Members with(Members base, const std::string& key, const std::string& value) {
    // The list was taken by value, so the edit touches a copy and the shared constants stay intact
    // for the next test.
    auto it = std::find_if(base.begin(), base.end(), [&](const auto& m) { return m.first == key; });
    // The text null is not empty, so a member can be sent as null as well as left out; the reader
    // tells the two apart for some fields.
    if (value.empty()) {
        if (it != base.end()) base.erase(it);
    } else if (it != base.end()) {
        it->second = value;
    } else {
        // A key the record does not know, such as note, lands here and so comes last in the body.
        base.emplace_back(key, value);
    }
    return base;
}

// The order matters: the array form writes these values one after another, so they must follow the
// order in which the record lists its fields.
const Members PREPARE = {
    {"room_id", R"("room-1")"},       {"overlay_address", R"("10.8.0.5")"}, {"virtual_mac", R"("02:00:00:00:00:05")"},
    {"subnet", R"("10.8.0.0")"},      {"prefix_len", "16"},                 {"mtu", "1380"},
    {"mode", R"("auto")"},            {"game_profile_id", R"("warcraft_3")"},
    {"game_install_dir", R"("C:\\Games\\War3")"},
    {"helper_dirs", R"(["C:\\Windows\\System32"])"},
    {"adapter", R"({"guid":"{ABC}","alias":null,"provisioned_by_us":true})"},
};

// address has to stay last, because the defaults test cuts the text at that member. The constant
// must also stand above CONNECT, which copies it while the file's constants are initialised in
// order.
const std::string MEMBER =
    R"({"user_id":"u2","device_id":"d2","peer_id":2,"virtual_ip":"10.8.0.6","virtual_mac":"02:00:00:00:00:06",)"
    R"("noise_public_key":"aa","certificate_fingerprint":"bb","address":"192.0.2.7:4000"})";

const Members CONNECT = {
    {"session_id", "4"},
    {"epoch", "1"},
    {"local_peer_id", "1"},
    {"bind", R"("0.0.0.0:0")"},
    {"stun_servers", R"(["192.0.2.1:3478"])"},
    {"peers", "[" + MEMBER + "]"},
    {"relay", R"({"endpoint":"[2001:db8::1]:443","certificate":"cc","token":"dd","session_id":4})"},
};

// Gives the failure's message without its position, or a fixed phrase on success, so one table can
// list accepted and refused values side by side.
std::string prepare_error(const std::string& body) {
    auto read = PrepareRequest::from_json(body);
    return read ? "read cleanly" : read.error().message;
}

std::string connect_error(const std::string& body) {
    auto read = ConnectRequest::from_json(body);
    return read ? "read cleanly" : read.error().message;
}

TEST(PlanRecords, ReadsAFullPrepareBody) {
    auto read = PrepareRequest::from_json(object(PREPARE));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->room_id, "room-1");
    EXPECT_EQ(read->overlay_address.to_string(), "10.8.0.5");
    EXPECT_EQ(read->virtual_mac, "02:00:00:00:00:05");
    EXPECT_EQ(read->subnet.to_string(), "10.8.0.0");
    EXPECT_EQ(read->prefix_len, 16);
    EXPECT_EQ(read->mtu, 1380);
    EXPECT_EQ(read->mode, RoomMode::Auto);
    EXPECT_EQ(read->game_profile_id, "warcraft_3");
    // The doubled backslashes in PREPARE are JSON escapes, so the path read has single ones; the
    // doubling here is C++ escaping of that same path.
    EXPECT_EQ(read->game_install_dir.string(), "C:\\Games\\War3");
    ASSERT_EQ(read->helper_dirs.size(), 1u);
    EXPECT_EQ(read->helper_dirs[0].string(), "C:\\Windows\\System32");
    // The extra parentheses keep the preprocessor from splitting the braced value at its commas.
    EXPECT_EQ(read->adapter, (AdapterChoice{.guid = "{ABC}", .alias = std::nullopt, .provisioned_by_us = true}));
}

TEST(PlanRecords, MemberOrderUnknownKeysAndArrayFormGiveTheSameRecord) {
    const auto reference = PrepareRequest::from_json(object(PREPARE));
    ASSERT_TRUE(reference);

    Members sorted = PREPARE;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(PrepareRequest::from_json(object(sorted)), reference);

    // The unknown value nests a list with a fraction and a null, so skipping it must consume a
    // whole value and not just one token.
    Members extra = with(PREPARE, "note", R"({"nested":[1,2.5,"x",null,true]})");
    extra.insert(extra.begin(), {"first", R"("skipped")"});
    EXPECT_EQ(PrepareRequest::from_json(object(extra)), reference);

    std::string array = "[";
    // The keys are dropped, and position alone tells the reader which field a value belongs to.
    for (const auto& [key, value] : PREPARE) array += (array.size() > 1 ? "," : "") + value;
    EXPECT_EQ(PrepareRequest::from_json(array + "]"), reference);

    EXPECT_EQ(PrepareRequest::from_json(" \t\r\n" + object(PREPARE) + "\r\n"), reference);
}

TEST(PlanRecords, AbsentOptionalMembersTakeTheirDefaults) {
    Members bare = PREPARE;
    for (const char* key : {"mode", "helper_dirs", "adapter"}) bare = with(bare, key, "");
    auto read = PrepareRequest::from_json(object(bare));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->mode, RoomMode::Auto);
    EXPECT_TRUE(read->helper_dirs.empty());
    EXPECT_EQ(read->adapter, AdapterChoice{});

    // Once adapter is given, guid and alias may be missing but the flag may not: the prepare rules
    // below refuse {} for want of provisioned_by_us.
    auto only_flag = PrepareRequest::from_json(object(with(PREPARE, "adapter", R"({"provisioned_by_us":true})")));
    ASSERT_TRUE(only_flag);
    EXPECT_EQ(only_flag->adapter, (AdapterChoice{.guid = std::nullopt, .alias = std::nullopt, .provisioned_by_us = true}));

    Members connect = CONNECT;
    for (const char* key : {"bind", "stun_servers", "relay"}) connect = with(connect, key, "");
    // The search text begins with the comma, so the cut drops the separator along with address,
    // and the closing brace lost with it is put back.
    const std::string member = MEMBER.substr(0, MEMBER.find(R"(,"address")")) + "}";
    connect = with(connect, "peers", "[" + member + "]");
    auto c = ConnectRequest::from_json(object(connect));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_FALSE(c->bind);
    EXPECT_TRUE(c->stun_servers.empty());
    EXPECT_FALSE(c->relay);
    ASSERT_EQ(c->peers.size(), 1u);
    EXPECT_FALSE(c->peers[0].address);

    // bind and relay accept null as absent, unlike adapter, which is refused when null.
    auto nulls = ConnectRequest::from_json(object(with(with(CONNECT, "bind", "null"), "relay", "null")));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->bind);
    EXPECT_FALSE(nulls->relay);

    auto no_peers = ConnectRequest::from_json(object(with(CONNECT, "peers", "[]")));
    ASSERT_TRUE(no_peers);
    EXPECT_TRUE(no_peers->peers.empty());
}

TEST(PlanRecords, ReadsAFullConnectBody) {
    auto read = ConnectRequest::from_json(object(CONNECT));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->session_id, 4u);
    EXPECT_EQ(read->epoch, 1u);
    EXPECT_EQ(read->local_peer_id, 1u);
    // Port 0 on the any-address is a given value and must not be taken for an absent bind.
    EXPECT_EQ(read->bind, SocketAddress(asio::ip::make_address("0.0.0.0"), 0));
    ASSERT_EQ(read->stun_servers.size(), 1u);
    EXPECT_EQ(read->stun_servers[0], SocketAddress(asio::ip::make_address("192.0.2.1"), 3478));
    ASSERT_EQ(read->peers.size(), 1u);
    const RoomMember& m = read->peers[0];
    EXPECT_EQ(m.user_id, "u2");
    EXPECT_EQ(m.device_id, "d2");
    EXPECT_EQ(m.peer_id, 2u);
    EXPECT_EQ(m.virtual_ip.to_string(), "10.8.0.6");
    EXPECT_EQ(m.noise_public_key, "aa");
    EXPECT_EQ(m.certificate_fingerprint, "bb");
    EXPECT_EQ(m.address, SocketAddress(asio::ip::make_address("192.0.2.7"), 4000));
    ASSERT_TRUE(read->relay);
    EXPECT_EQ(read->relay->endpoint, SocketAddress(asio::ip::make_address("2001:db8::1"), 443));
    EXPECT_EQ(read->relay->certificate, "cc");
    EXPECT_EQ(read->relay->token, "dd");
    EXPECT_EQ(read->relay->session_id, 4u);
}

TEST(PlanRecords, RoomModeForms) {
    struct Case {
        std::string mode;
        std::string outcome;  // "auto", "relay_only" or the failure
    };
    // A mode is a bare name or an object with exactly one known name whose value is null. Case
    // counts in the name, and the object is refused when it is empty or when a second key follows,
    // even a valid one.
    const std::vector<Case> cases = {
        {R"("relay_only")", "relay_only"},
        {R"({"relay_only":null})", "relay_only"},
        {R"( { "auto" : null } )", "auto"},
        {R"("RELAY_ONLY")", "unknown variant `RELAY_ONLY`, expected `auto` or `relay_only`"},
        {R"({"direct":null})", "unknown variant `direct`, expected `auto` or `relay_only`"},
        {"null", "expected value"},
        {"1", "expected value"},
        {"true", "expected value"},
        {R"(["auto"])", "expected value"},
        {R"({"auto":1})", "invalid type: integer `1`, expected unit"},
        {R"({"auto":null,"relay_only":null})", "expected value"},
        {"{}", "expected value"},
    };
    for (const Case& c : cases) {
        auto read = PrepareRequest::from_json(object(with(PREPARE, "mode", c.mode)));
        const std::string outcome = read ? std::string(room_mode_name(read->mode)) : read.error().message;
        EXPECT_EQ(outcome, c.outcome) << c.mode;
    }
}

// Each row swaps, adds or removes one member of a valid body, so a failure can come from that
// member alone.
TEST(PlanRecords, PrepareValueRules) {
    struct Case {
        std::string key;
        std::string value;  // empty: the member is left out
        std::string message;
    };
    // Whole numbers outside the field's range are an invalid value, as 300 is for a u8 that ends
    // at 255. A fraction, an exponent or -0 makes the number floating point and so an invalid
    // type, even when it equals a whole number: 1e2 is reported as 100.0. 18446744073709551616 is
    // one more than a u64 holds, so it becomes floating point too.
    const std::vector<Case> cases = {
        {"room_id", "", "missing field `room_id`"},
        {"room_id", "null", "invalid type: null, expected a string"},
        {"room_id", "7", "invalid type: integer `7`, expected a string"},
        {"prefix_len", "300", "invalid value: integer `300`, expected u8"},
        {"prefix_len", "-1", "invalid value: integer `-1`, expected u8"},
        {"prefix_len", "16.0", "invalid type: floating point `16.0`, expected u8"},
        {"prefix_len", "1e2", "invalid type: floating point `100.0`, expected u8"},
        {"prefix_len", "-0", "invalid type: floating point `-0.0`, expected u8"},
        {"prefix_len", "18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u8"},
        {"prefix_len", R"("16")", R"(invalid type: string "16", expected u8)"},
        {"prefix_len", "true", "invalid type: boolean `true`, expected u8"},
        {"prefix_len", "[16]", "invalid type: sequence, expected u8"},
        {"prefix_len", "{}", "invalid type: map, expected u8"},
        {"mtu", "65536", "invalid value: integer `65536`, expected u16"},
        {"overlay_address", R"("10.08.0.5")", "invalid IPv4 address syntax"},
        {"overlay_address", R"("10.8.0.5.1")", "invalid IPv4 address syntax"},
        {"overlay_address", R"("10.8.0.5:80")", "invalid IPv4 address syntax"},
        {"overlay_address", R"(" 10.8.0.5")", "invalid IPv4 address syntax"},
        {"overlay_address", R"("10.8.0.256")", "invalid IPv4 address syntax"},
        {"overlay_address", R"("10.8.0")", "invalid IPv4 address syntax"},
        {"overlay_address", "1", "invalid type: integer `1`, expected IPv4 address"},
        {"game_install_dir", "false", "invalid type: boolean `false`, expected path string"},
        {"helper_dirs", "null", "invalid type: null, expected a sequence"},
        {"helper_dirs", R"(["a",1])", "invalid type: integer `1`, expected path string"},
        {"helper_dirs", R"(["a",])", "trailing comma"},
        {"helper_dirs", R"(["a" "b"])", "expected `,` or `]`"},
        {"adapter", "null", "invalid type: null, expected struct AdapterChoice"},
        {"adapter", "{}", "missing field `provisioned_by_us`"},
        {"adapter", R"({"provisioned_by_us":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {"adapter", R"({"guid":1,"provisioned_by_us":true})", "invalid type: integer `1`, expected a string"},
        {"adapter", R"(["g","a"])", "invalid length 2, expected struct AdapterChoice with 3 elements"},
        {"adapter", R"(["g",null,false])", "read cleanly"},
        {"note", R"({"a":[1,}})", "expected value"},
        {"note", R"({"a" 1})", "expected `:`"},
        {"note", R"([1 2])", "expected `,` or `]`"},
        {"note", "nul", "expected ident"},
        {"note", "01", "invalid number"},
        {"note", "1.", "invalid number"},
        {"note", "-x", "invalid number"},
        {"note", "1e400", "number out of range"},
        {"note", "1e-400", "read cleanly"},
        {"note", R"("\q")", "invalid escape"},
        {"note", R"("\u12G4")", "invalid escape"},
        {"note", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"note", "\"\xff\"", "invalid unicode code point"},
        {"note", "\"\xed\xa0\x80\"", "invalid unicode code point"},
        {"note", R"("\udc00")", "lone leading surrogate in hex escape"},
        {"note", R"("\ud800\u0041")", "lone leading surrogate in hex escape"},
        {"note", R"("\ud800x")", "unexpected end of hex escape"},
        {"note", R"("\ud83d\ude00 \u00e9")", "read cleanly"},
        {"note", R"({1:2})", "key must be a string"},
        {"room_id", R"("\u0041\n")", "read cleanly"},
    };
    // The note rows show that the value of an unknown key is skipped but still checked for syntax,
    // escapes, UTF-8 and number range. 1e400 overflows a double and is refused, while 1e-400
    // underflows and passes. The escapes ud83d and ude00 are a surrogate pair forming one
    // character; half a pair fails.
    for (const Case& c : cases) {
        EXPECT_EQ(prepare_error(object(with(PREPARE, c.key, c.value))), c.message) << c.key << " = " << c.value;
    }
}

TEST(PlanRecords, ConnectValueRules) {
    struct Case {
        std::string key;
        std::string value;
        std::string message;
    };
    // Seven values for a record of eight fields: the missing last one is address, which is
    // optional, so the array reads cleanly. The row with three values stops at virtual_ip, whose
    // zero-based position 3 is the length reported.
    const std::string member_array_7 =
        R"([["u","d",2,"10.8.0.6","02:00:00:00:00:06","aa","bb"]])";
    // 4294967296 is one past the largest u32, while 18446744073709551615 is the largest u64 and
    // passes. Leading zeros are accepted in a port, as in 00080, though not in an IPv4 part. The
    // peer with a bad peer_id and no user_id fails on the number, because values are checked as
    // they are read and missing fields once the object closes.
    const std::vector<Case> cases = {
        {"epoch", R"("1")", R"(invalid type: string "1", expected u32)"},
        {"epoch", "1.5", "invalid type: floating point `1.5`, expected u32"},
        {"epoch", "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"session_id", "18446744073709551615", "read cleanly"},
        {"session_id", "-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64"},
        {"stun_servers", "null", "invalid type: null, expected a sequence"},
        {"stun_servers", R"(["192.0.2.1"])", "invalid socket address syntax"},
        {"stun_servers", R"(["192.0.2.1:65536"])", "invalid socket address syntax"},
        {"stun_servers", R"(["[::1]:3478","[fe80::1%2]:3478","192.0.2.1:00080"])", "read cleanly"},
        {"stun_servers", R"(["[::1]"])", "invalid socket address syntax"},
        {"stun_servers", R"(["::1:3478"])", "invalid socket address syntax"},
        {"bind", "5", "invalid type: integer `5`, expected socket address"},
        {"peers", "", "missing field `peers`"},
        {"peers", "null", "invalid type: null, expected a sequence"},
        {"peers", R"([{"peer_id":-1}])", "invalid value: integer `-1`, expected u64"},
        {"peers", member_array_7, "read cleanly"},
        {"peers", R"([["u","d",2]])", "invalid length 3, expected struct RoomMember with 8 elements"},
        {"relay", R"({"endpoint":"192.0.2.9:443"})", "missing field `certificate`"},
        {"relay", R"({"endpoint":"x","certificate":"c","token":"t","session_id":4})", "invalid socket address syntax"},
        {"relay", R"(["192.0.2.9:443","c","t",4])", "read cleanly"},
        {"relay", "7", "invalid type: integer `7`, expected struct RelayGrant"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connect_error(object(with(CONNECT, c.key, c.value))), c.message) << c.key << " = " << c.value;
    }
    // The first missing field in declaration order is the one named.
    EXPECT_EQ(connect_error(object(with(with(CONNECT, "peers", ""), "epoch", ""))), "missing field `epoch`");
}

TEST(PlanRecords, WholeBodyFaultsWithTheirPositions) {
    struct Case {
        std::string body;
        std::string text;
    };
    const std::string prepare = object(PREPARE);
    std::string six = "[";
    // Six values end before mode, which has a default, so the first field that cannot be filled is
    // game_profile_id. Its zero-based position 7 is the length in the error, not the 6 values
    // sent.
    for (std::size_t i = 0; i < 6; ++i) six += (i ? "," : "") + PREPARE[i].second;
    // Holds the eleven values of a full array without the closing bracket, so that each row can
    // add its own ending.
    std::string twelve = "[";
    for (const auto& [key, value] : PREPARE) twelve += (twelve.size() > 1 ? "," : "") + value;
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n  ", "EOF while parsing a value at line 2 column 2"},
        {"\"room\"", "invalid type: string \"room\", expected struct PrepareRequest at line 1 column 6"},
        {"null", "invalid type: null, expected struct PrepareRequest at line 1 column 4"},
        {"}", "expected value at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"room_id\"", "EOF while parsing an object at line 1 column 10"},
        {"{\"room_id\":\"x", "EOF while parsing a string at line 1 column 13"},
        {"{\"room_id\":\"x\"", "EOF while parsing an object at line 1 column 14"},
        {"{\"room_id\":\"x\" \"subnet\"", "expected `,` or `}` at line 1 column 16"},
        {"{\"room_id\":\"x\",}", "trailing comma at line 1 column 16"},
        {"{\"room_id\":\"a\",\n\"room_id\":\"a\"}", "duplicate field `room_id` at line 2 column 9"},
        {"{\"x\":[1,2", "EOF while parsing a list at line 1 column 9"},
        {"{}", "missing field `room_id` at line 1 column 2"},
        {six + "]", "invalid length 7, expected struct PrepareRequest with 11 elements at line 1 column " +
                        std::to_string(six.size() + 1)},
        {twelve + ",\"x\"]", "trailing characters at line 1 column " + std::to_string(twelve.size() + 2)},
        {twelve + ",]", "trailing comma at line 1 column " + std::to_string(twelve.size() + 2)},
        {twelve, "EOF while parsing a list at line 1 column " + std::to_string(twelve.size())},
        {prepare + " {}", "trailing characters at line 1 column " + std::to_string(prepare.size() + 2)},
        {prepare + "\n", "read cleanly"},
    };
    for (const Case& c : cases) {
        auto read = PrepareRequest::from_json(c.body);
        EXPECT_EQ(read ? "read cleanly" : read.error().text(), c.text) << c.body;
    }
}

TEST(PlanRecords, ReadsFromBytesAndRefusesADuplicateEvenWhenEqual) {
    const std::string body = object(CONNECT);
    // The view borrows the bytes of body, which has to outlive the call.
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    EXPECT_EQ(ConnectRequest::from_json(bytes), ConnectRequest::from_json(body));

    Members twice = CONNECT;
    // Appended directly, because with() would replace the existing epoch instead of repeating it.
    twice.emplace_back("epoch", "1");
    EXPECT_EQ(connect_error(object(twice)), "duplicate field `epoch`");
    // An unknown key may repeat: only the record's own keys are tracked.
    Members unknown_twice = CONNECT;
    unknown_twice.emplace_back("x", "1");
    unknown_twice.emplace_back("x", "2");
    EXPECT_EQ(connect_error(object(unknown_twice)), "read cleanly");
}

}  // namespace
}  // namespace korvitane::plan
