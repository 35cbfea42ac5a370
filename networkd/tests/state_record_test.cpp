// The recorded state on disk: its exact pretty form, the round trip, where it
// lives by default, and how damaged or partial records are read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "networkd/src/state.hpp"
#include "networkd/tests/support/scratch_dir.hpp"

namespace korvitane::state {
namespace {

using namespace host;

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Sets every field, so a field lost on the way to disk shows up in the comparison. The second rule
// name carries quotes, a backslash, a non-ASCII letter and a tab to exercise the escaping.
InstalledState full_record() {
    InstalledState s;
    s.adapter_guid = "{5F3A0C1E-0000-4000-8000-00AA00BB00CC}";
    s.provisioned_adapter = true;
    s.overlay_address = asio::ip::make_address_v4("10.66.0.2");
    s.prefix_len = 24;
    s.rule_names = {"Korvitane Warcraft III war3.exe in tcp", "Korvitane \"Quoted\" \\ ü\t.exe out udp"};
    s.room_id = "room-7";
    return s;
}

// Gives each test a scratch folder, plus helpers that write and read raw bytes without going
// through the code under test.
class StateFiles : public ::testing::Test {
protected:
    // The stream is a temporary and closes at the end of its statement, so the file is complete
    // when the path is returned.
    std::filesystem::path put(const std::string& name, std::string_view bytes) {
        auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // A file that cannot be opened reads as an empty string, so compare against non-empty content
    // where its existence matters.
    static std::string slurp(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Lists whatever lies directly in the folder, which is how a leftover temporary file is
    // noticed. The order is unspecified, so compare without order once there is more than one
    // entry.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        return names;
    }

    // Must stay declared before `dir_`, which is a reference to its path.
    test::ScratchDir scratch_{"state"};
    const std::filesystem::path& dir_ = scratch_.path();
};

// Unset members are written as null instead of being left out, an empty list stays on one line,
// and no newline follows the closing brace.
TEST(StateJson, TheEmptiedRecordIsEightLines) {
    EXPECT_EQ(InstalledState{}.to_json(),
              "{\n"
              "  \"adapter_guid\": null,\n"
              "  \"provisioned_adapter\": false,\n"
              "  \"overlay_address\": null,\n"
              "  \"prefix_len\": null,\n"
              "  \"rule_names\": [],\n"
              "  \"room_id\": null\n"
              "}");
}

// Quotes, backslash and tab are escaped, while the ü stays as raw UTF-8.
TEST(StateJson, AFullRecordListsItsRulesOnePerLineWithEscapes) {
    EXPECT_EQ(full_record().to_json(),
              "{\n"
              "  \"adapter_guid\": \"{5F3A0C1E-0000-4000-8000-00AA00BB00CC}\",\n"
              "  \"provisioned_adapter\": true,\n"
              "  \"overlay_address\": \"10.66.0.2\",\n"
              "  \"prefix_len\": 24,\n"
              "  \"rule_names\": [\n"
              "    \"Korvitane Warcraft III war3.exe in tcp\",\n"
              "    \"Korvitane \\\"Quoted\\\" \\\\ ü\\t.exe out udp\"\n"
              "  ],\n"
              "  \"room_id\": \"room-7\"\n"
              "}");
}

TEST_F(StateFiles, WhatIsWrittenReadsBackTheSame) {
    const auto path = dir_ / "deeper" / "still" / "networkd-state.json";
    // The full record goes first and the shorter empty one replaces it, so any bytes left over
    // from the longer file would show in the comparison.
    for (const InstalledState& record : {full_record(), InstalledState{}}) {
        ASSERT_TRUE(write_state(record, path));
        EXPECT_EQ(slurp(path), record.to_json());
        auto back = read_state(path);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, record);
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path.parent_path())) ++files;
    EXPECT_EQ(files, 1u);  // no temporary file left beside the record
    // The folder the record needed and the record itself are their owner's alone.
    struct stat folder{}, file{};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    // The mask drops the file type and keeps the permission and special bits, so a stray setuid or
    // sticky bit would fail as well.
    EXPECT_EQ(folder.st_mode & 07777, STATE_DIRECTORY_MODE);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
}

// No file is a success that holds nothing, which keeps "never recorded" apart from "recorded but
// unreadable".
TEST_F(StateFiles, AMissingFileIsNoRecord) {
    auto read = read_state(dir_ / "absent.json");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::nullopt);
}

TEST_F(StateFiles, UnwritablePlacesNameTheDirectoryOrThePath) {
    // A plain file stands where a folder is needed, so creating `sub` fails. The error names that
    // folder and not the record inside it.
    const auto blocker = put("file", "x");
    auto under_file = write_state(InstalledState{}, blocker / "sub" / "state.json");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind, HostError::Kind::State);
    EXPECT_EQ(under_file.error().text(), fmt::format("the recorded state could not be used: {}: Not a directory (os error 20)",
                                                     (blocker / "sub").string()));

    // The inner folder keeps `taken` from being empty, so it cannot simply be replaced by a file.
    // Only the start of the message is compared; the system's reason after the path is left open.
    std::filesystem::create_directories(dir_ / "taken" / "inside");
    auto onto_directory = write_state(InstalledState{}, dir_ / "taken");
    ASSERT_FALSE(onto_directory);
    EXPECT_THAT(onto_directory.error().text(),
                StartsWith(fmt::format("the recorded state could not be used: {}: ", (dir_ / "taken").string())));
    EXPECT_THAT(entries(), ::testing::UnorderedElementsAre("file", "taken"));  // no half-written file left over

    // Unlike a missing file, a directory at the path is an error.
    auto read_directory = read_state(dir_ / "taken");
    ASSERT_FALSE(read_directory);
    EXPECT_EQ(read_directory.error().text(), fmt::format("the recorded state could not be used: {}: Is a directory (os error 21)",
                                                         (dir_ / "taken").string()));
}

// A record cut short by a full disk must not cost the one before it: the
// file-size limit makes the write fail part way through.
TEST_F(StateFiles, AWriteThatFailsPartWayKeepsThePreviousRecord) {
    const auto path = dir_ / "networkd-state.json";
    ASSERT_TRUE(write_state(InstalledState{}, path));
    const std::string before = slurp(path);

    // 200 names of 100 characters make more than 20,000 bytes, well past the 4096-byte limit set
    // below, so the write breaks off after it has begun.
    InstalledState large = full_record();
    large.rule_names.assign(200, std::string(100, 'K'));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process. While it is ignored, the write fails with "File too
    // large" instead, and that is the error under test.
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, so an ordinary user may
    // raise the soft one again afterwards.
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is held and checked only after the limit and handler are restored, since a
    // failing ASSERT returns at once and would leave both in force for later tests.
    auto written = write_state(large, path);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().text(), HasSubstr("File too large"));
    // The old record is intact byte for byte, and the partial file is gone.
    EXPECT_EQ(slurp(path), before);
    EXPECT_THAT(entries(), ::testing::ElementsAre("networkd-state.json"));
}

// Never the temporary directory, where anyone may plant the folder first.
TEST(StatePath, ProgramDataOrElseTheServicesOwnDirectory) {
    // The value is copied because setenv may invalidate the pointer from getenv. After this,
    // `saved` only tells whether the variable was set.
    const char* saved = std::getenv("PROGRAMDATA");
    const std::string kept = saved ? saved : "";
    ::setenv("PROGRAMDATA", "/srv/programdata", 1);
    EXPECT_EQ(state_path(), std::filesystem::path("/srv/programdata/Korvitane/networkd-state.json"));
    // Not valid UTF-8, empty, and relative: each is treated as if the variable were not set.
    for (const char* unusable : {"/srv/\xff", "", "srv/programdata"}) {
        ::setenv("PROGRAMDATA", unusable, 1);
        EXPECT_EQ(state_path(), std::filesystem::path("/var/lib/korvitane/state/networkd-state.json")) << unusable;
    }
    ::unsetenv("PROGRAMDATA");
    EXPECT_EQ(state_path(), std::filesystem::path("/var/lib/korvitane/state/networkd-state.json"));
    // If it was not set at the start, the unsetenv above has already restored that.
    if (saved) ::setenv("PROGRAMDATA", kept.c_str(), 1);
}

// --- reading ----------------------------------------------------------------

TEST(StateReading, LenientAboutMembersStrictAboutValues) {
    // Pairs a text with the record it must give. Only provisioned_adapter and rule_names have to
    // be present; the others may be missing or null, and unknown members are skipped at any depth.
    struct Case {
        std::string_view json;
        InstalledState expected;
    };
    InstalledState emptied;
    InstalledState with_prefix;
    with_prefix.prefix_len = 24;
    InstalledState with_address;
    with_address.overlay_address = asio::ip::make_address_v4("10.0.0.255");
    InstalledState full = full_record();
    // Matches the last row, which gives the members as an array in the order they are written:
    // adapter, provisioned, address, prefix, rules, room.
    full.rule_names = {"a", "b"};
    const Case cases[] = {
        {R"({"provisioned_adapter": false, "rule_names": []})", emptied},
        {R"({"rule_names":[],"provisioned_adapter":false,"prefix_len":24})", with_prefix},
        {R"({"prefix_len": null, "provisioned_adapter": false, "rule_names": [], "room_id": null})", emptied},
        {R"({"provisioned_adapter": false, "rule_names": [], "overlay_address": "10.0.0.255"})", with_address},
        {R"({"extra": {"deep": [1, {"x": null}], "s": "\u00fc"}, "provisioned_adapter": false, "rule_names": []})",
         emptied},
        {"{\"provisioned_adapter\": false, \"rule_names\": []}\n", emptied},
        {" \t\r\n{\"provisioned_adapter\":false,\"rule_names\":[]} \r\n", emptied},
        {R"(["{5F3A0C1E-0000-4000-8000-00AA00BB00CC}", true, "10.66.0.2", 24, ["a", "b"], "room-7"])", full},
    };
    for (const Case& c : cases) {
        auto read = InstalledState::from_json(c.json);
        ASSERT_TRUE(read) << c.json << ": " << read.error();
        EXPECT_EQ(*read, c.expected) << c.json;
    }
    // The last two escapes are a surrogate pair for one character: 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600.
    auto escaped = InstalledState::from_json(R"({"provisioned_adapter": true, "rule_names": ["a\"\\\/\n\u00fc\ud83d\ude00"]})");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->rule_names.at(0), "a\"\\/\n\u00fc\U0001F600");
}

// Errors carry the line and column where reading stopped, and the rows that spell out a position
// pin how it is counted. Columns start at 1, so the x after the 48 characters of a complete record
// is at column 49, while empty input gives column 0. Some limits need a look: 300 is refused
// because the prefix must fit in a u8, a repeated member is an error and not "last one wins", and
// an array that is too short is reported by its length while one that is too long counts as
// trailing characters.
TEST(StateReading, DamagedAndPartialRecordsFailWithTheReadersText) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{}", "missing field `provisioned_adapter` at line 1 column 2"},
        {R"({"provisioned_adapter": false})", "missing field `rule_names` at line 1 column 30"},
        {R"({"rule_names": []})", "missing field `provisioned_adapter`"},
        {R"({"provisioned_adapter": null, "rule_names": []})", "invalid type: null, expected a boolean"},
        {R"({"provisioned_adapter": "yes", "rule_names": []})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"provisioned_adapter": false, "rule_names": null})", "invalid type: null, expected a sequence"},
        {R"({"provisioned_adapter": false, "rule_names": ["a", 5]})", "invalid type: integer `5`, expected a string"},
        {R"({"provisioned_adapter": false, "rule_names": [], "prefix_len": 300})",
         "invalid value: integer `300`, expected u8"},
        {R"({"provisioned_adapter": false, "rule_names": [], "prefix_len": -1})",
         "invalid value: integer `-1`, expected u8"},
        {R"({"provisioned_adapter": false, "rule_names": [], "prefix_len": 24.5})",
         "invalid type: floating point `24.5`, expected u8"},
        {R"({"provisioned_adapter": false, "rule_names": [], "prefix_len": "24"})",
         "invalid type: string \"24\", expected u8"},
        {R"({"provisioned_adapter": false, "rule_names": [], "overlay_address": "10.0.0.300"})",
         "invalid value: string \"10.0.0.300\", expected IPv4 address"},
        {R"({"provisioned_adapter": false, "rule_names": [], "overlay_address": "10.0.0"})",
         "invalid value: string \"10.0.0\", expected IPv4 address"},
        {R"({"provisioned_adapter": false, "rule_names": [], "adapter_guid": 7})",
         "invalid type: integer `7`, expected a string"},
        {R"({"room_id": "a", "provisioned_adapter": false, "rule_names": [], "room_id": "b"})",
         "duplicate field `room_id`"},
        {"{\"provisioned_adapter\": false, \"rule_names\": []}x", "trailing characters at line 1 column 49"},
        {"{\"provisioned_adapter\": false, \"rule_names\": []}{}", "trailing characters"},
        {R"({"provisioned_adapter": false, "rule_names": [],})", "trailing comma"},
        {R"({"provisioned_adapter": false "rule_names": []})", "expected `,` or `}`"},
        {R"({"provisioned_adapter" false})", "expected `:`"},
        {R"({provisioned_adapter: false})", "key must be a string"},
        {R"({"provisioned_adapter": fals})", "expected ident"},
        {"{\"provisioned_adapter\": false, \"rule_names\": [\"a\nb\"]}", "control character"},
        {"{\"provisioned_adapter\": false, \"rule_names\": [\"\xff\"]}", "invalid unicode code point"},
        {R"({"provisioned_adapter": false, "rule_names": ["\ud800"]})", "lone leading surrogate in hex escape"},
        {R"({"provisioned_adapter": false, "rule_names": ["\q"]})", "invalid escape"},
        {R"({"provisioned_adapter": false, "rule_names": [], "x": 01})", "invalid number"},
        {R"({"provisioned_adapter": false, "rule_names": [)", "EOF while parsing a list"},
        {R"({"provisioned_adapter": false, "rule_na)", "EOF while parsing a string"},
        {"{\"provisioned_adapter\": false,\n  \"rule_names\": [],\n  \"room_id\": 5\n}",
         "invalid type: integer `5`, expected a string at line 3 column 14"},
        {"null", "invalid type: null, expected struct InstalledState"},
        {"\"record\"", "invalid type: string \"record\", expected struct InstalledState"},
        {R"([null, false, null])", "invalid length 3, expected struct InstalledState with 6 elements"},
        {R"([null, false, null, null, [], null, 1])", "trailing characters"},
        {R"([null, null, null, null, [], null])", "invalid type: null, expected a boolean"},
    };
    // The table gives only a part of most messages. The second check below makes sure that each
    // one still ends with a position.
    for (auto [json, text] : cases) {
        auto read = InstalledState::from_json(json);
        ASSERT_FALSE(read) << json;
        EXPECT_THAT(read.error(), HasSubstr(std::string(text))) << json;
        EXPECT_THAT(read.error(), ::testing::MatchesRegex(".* at line [0-9]+ column [0-9]+")) << json;
    }
}

// An unknown member is skipped but must still be parsed, so its depth could use up the stack.
// 100,000 nested arrays must give an error instead of a crash.
TEST(StateReading, DeepNestingInAnUnknownMemberIsRefusedNotFollowed) {
    std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') +
                       ", \"provisioned_adapter\": false, \"rule_names\": []}";
    auto read = InstalledState::from_json(deep);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error(), StartsWith("recursion limit exceeded"));

    // The limit must not hit ordinary nesting: 100 arrays inside the object still read.
    std::string fine = "{\"x\": " + std::string(100, '[') + std::string(100, ']') +
                       ", \"provisioned_adapter\": false, \"rule_names\": []}";
    EXPECT_TRUE(InstalledState::from_json(fine));
}

// Half a record is reported as damage, with the file's path in front of the reader's text. The
// comparison after it shows that a failed read leaves the file exactly as it was, so it can still
// be inspected.
TEST_F(StateFiles, AFileCutShortFailsWithItsPathAndNothingIsRewritten) {
    const std::string whole = full_record().to_json();
    const auto path = put("networkd-state.json", whole.substr(0, whole.size() / 2));
    auto read = read_state(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, HostError::Kind::State);
    EXPECT_THAT(read.error().text(), StartsWith(fmt::format("the recorded state could not be used: {}: EOF while parsing",
                                                            path.string())));
    EXPECT_EQ(slurp(path), whole.substr(0, whole.size() / 2));

    // An empty file is a damaged record and not a missing one, so it gives an error where an
    // absent file gives no record.
    const auto empty = put("empty.json", "");
    EXPECT_EQ(read_state(empty).error().text(),
              fmt::format("the recorded state could not be used: {}: EOF while parsing a value at line 1 column 0",
                          empty.string()));
}

}  // namespace
}  // namespace korvitane::state
