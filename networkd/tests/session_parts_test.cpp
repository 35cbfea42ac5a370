/*
 * Checks the parts of a session that need no connected room: error texts, notes, adapter lookup
 * and report, hex decoding, opening a device, and the program paths used for block rules. The
 * cases are mostly direct calls compared with literal results. The notes case builds a session on
 * fakes but never prepares it, and the device case calls the real opening function. The program
 * path cases depend on the file system and on the SystemRoot variable, so their fixture sets up a
 * folder and puts the variable back afterwards.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "networkd/src/session.hpp"
#include "engine/src/utf8_path.hpp"
#include "engine/tests/support/environment.hpp"
#include "networkd/tests/support/session_fakes.hpp"

namespace korvitane::room {
namespace {

TEST(SessionErrorText, EveryKindHasItsCodeAndText) {
    struct Row {
        SessionError error;
        std::string_view code;
        std::string text;
    };
    // Kinds with a detail put it behind a fixed prefix unchanged. The unknown game keeps its
    // leading blank, which is why its text shows two blanks in a row.
    const Row rows[] = {
        {SessionError::not_prepared(), "not_prepared", "the service has not been prepared for a room yet"},
        {SessionError::already_connected(), "already_connected",
         "a session is already connected; disconnect before connecting again"},
        {SessionError::no_adapter("no adapter named x"), "no_adapter", "no adapter matches the plan: no adapter named x"},
        {SessionError::unknown_game(" warcraft_3"), "unknown_game",
         "the game profile  warcraft_3 is not one this release knows"},
        {SessionError::plan_error(plan::PlanError::empty("room_id")), "plan",
         "the plan is not usable: " + plan::PlanError::empty("room_id").text()},
        {SessionError::resources("r"), "resources", "the adapter could not be set up: r"},
        {SessionError::device("d"), "device", "the device could not be opened: d"},
        {SessionError::engine("e"), "engine", "the engine could not be built: e"},
        {SessionError::path("p"), "path", "the path could not be started: p"},
        {SessionError::thread("t"), "thread", "the pump thread could not be started: t"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.code(), row.code);
        EXPECT_EQ(row.error.text(), row.text);
    }
}

// Repeats are dropped both within one call and against earlier calls: "a" and "b" come from the
// first, then "c" and the empty text are new. An empty text counts as a note like any other, and
// an empty list adds nothing.
TEST(SessionNotes, NotesAreKeptOnceInTheOrderTheyFirstCame) {
    test::SessionFakes fakes;
    auto session = Session::create(fakes.settings());
    session->add_notes({"a", "b", "a"});
    session->add_notes({"c", "b", ""});
    session->add_notes({});
    EXPECT_EQ(session->notes(), (std::vector<std::string>{"a", "b", "c", ""}));
}

TEST(SessionAdapters, LookupsFoldOnlyAsciiCaseAndTakeTheFirstMatch) {
    const std::vector<host::HostAdapter> adapters{
        test::tap_adapter("{ab-01}", "Korvitane", std::nullopt),
        test::tap_adapter("{AB-02}", "ethernet 2", std::nullopt),
        test::tap_adapter("{ab-02}", "Ärger", std::nullopt),
    };
    // Two entries match this GUID once case is folded; the earlier one in the list wins.
    EXPECT_EQ(find_adapter_by_guid(adapters, "{Ab-02}")->alias, "ethernet 2");
    EXPECT_EQ(find_adapter_by_alias(adapters, "KORVITANE")->guid, "{ab-01}");
    EXPECT_EQ(find_adapter_by_alias(adapters, "Ärger")->guid, "{ab-02}");
    // Folding leaves "Ä" and "ä" different because they are not ASCII, although the remaining
    // letters would match.
    EXPECT_FALSE(find_adapter_by_alias(adapters, "äRGER").has_value());
    EXPECT_FALSE(find_adapter_by_guid(adapters, "{ab-0}").has_value());
    EXPECT_FALSE(find_adapter_by_guid({}, "{ab-01}").has_value());
}

TEST(SessionAdapters, TheReportShowsAnAbsentMacAsAnEmptyText) {
    auto adapter = test::tap_adapter("{g}", "alias", std::nullopt);
    // Only the MAC turns into an empty text. Address and prefix length stay optional, so a reader
    // can tell that they are absent.
    const auto bare = adapter_report(adapter);
    EXPECT_EQ(bare.mac, "");
    EXPECT_FALSE(bare.address.has_value());
    EXPECT_FALSE(bare.prefix_len.has_value());

    // Bytes are written as two lowercase digits each, so 0x0A becomes "0a" and 0x00 keeps both
    // zeros.
    adapter.mac = MacAddress{0x02, 0x0A, 0x00, 0xFF, 0x10, 0x01};
    adapter.address = asio::ip::make_address_v4("10.66.0.3");
    adapter.prefix_len = 16;
    EXPECT_EQ(adapter_report(adapter), (status::AdapterReport{"{g}", adapter.description, "alias",
                                                              "02:0a:00:ff:10:01", adapter.address, 16}));
}

TEST(SessionHex, DecodingKeepsOnlyDigitsAndNeedsAnEvenCount) {
    EXPECT_EQ(decode_hex("0aFf"), (Bytes{0x0a, 0xff}));
    // Blanks, colons and dashes are skipped, leaving 0a ff 10: six digits, three bytes.
    EXPECT_EQ(decode_hex(" 0a:ff-10 "), (Bytes{0x0a, 0xff, 0x10}));
    // Text without any digit gives no value, not an empty byte list; "abc" fails for its odd count
    // of three.
    EXPECT_EQ(decode_hex("xyz"), std::nullopt);
    EXPECT_EQ(decode_hex(""), std::nullopt);
    EXPECT_EQ(decode_hex("abc"), std::nullopt);
}

TEST(SessionDevice, AnAdapterThatIsNotThereIsACommandErrorCarryingTheTapText) {
    const MacAddress mac{0x02, 0x4b, 0, 0, 0, 3};
    // No fake stands in here. The GUID is expected to match no adapter, and only the start of the
    // text is checked because the rest comes from the layer below.
    auto opened = open_tap_device("{00000000-0000-0000-0000-00000000dead}", mac);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, host::HostError::Kind::Command);
    EXPECT_TRUE(opened.error().text().starts_with("a command failed: ")) << opened.error().text();
}

// The environment belongs to the whole process, so each test must leave SystemRoot as it found it.
// An empty saved_root_ records that it was not set at all, which TearDown restores by unsetting
// it.
class ProgramPaths : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* root = std::getenv("SystemRoot")) saved_root_ = root;
        // The seed and the process id keep test processes running side by side out of each other's
        // folder.
        dir_ = std::filesystem::temp_directory_path() /
               ("session-programs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "dpnsvr.exe");  // a directory, not a file
        std::ofstream(dir_ / "dplaysvr.exe") << "helper";
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        if (saved_root_) {
            test::set_variable("SystemRoot", *saved_root_);
        } else {
            test::unset_variable("SystemRoot");
        }
    }

    std::filesystem::path dir_;
    std::optional<std::string> saved_root_;
};

TEST_F(ProgramPaths, HelpersFoundBesideTheGameStayThereOthersGoToTheSystemDirectory) {
    const auto profile = *GameProfile::lookup("stronghold_crusader");
    test::unset_variable("SystemRoot");
    const auto programs = program_paths(profile, dir_);
    // The two helper programs follow the game's own executables, in the order dplaysvr.exe,
    // dpnsvr.exe.
    ASSERT_EQ(programs.size(), profile.executables.size() + 2);
    EXPECT_EQ(programs.front(), dir_.string() + "\\stronghold crusader.exe");
    // dplaysvr.exe exists as a file beside the game and stays there. dpnsvr.exe is only a
    // directory, so it counts as not found and goes to the system directory, under C:\Windows
    // while SystemRoot is unset.
    EXPECT_EQ(programs[programs.size() - 2], dir_.string() + "\\dplaysvr.exe");
    EXPECT_EQ(programs.back(), "C:\\Windows\\System32\\dpnsvr.exe");

    test::set_variable("SystemRoot", "D:\\WinNT");
    EXPECT_EQ(program_paths(profile, dir_).back(), "D:\\WinNT\\System32\\dpnsvr.exe");
    // A name outside the ANSI code page stays itself.
    EXPECT_EQ(program_paths(profile, path_from_utf8("C:\\G\xC3\xB6\xCE\xA9")).front(),
              "C:\\G\xC3\xB6\xCE\xA9\\stronghold crusader.exe");
    // Where a path is bytes, bytes that are not text show as U+FFFD.
    if (std::filesystem::path::preferred_separator == '/') {
        EXPECT_EQ(program_paths(profile, "C:\\G\xff").front(), "C:\\G\xEF\xBF\xBD\\stronghold crusader.exe");
    }
    // Such a system root is not used.
    test::set_variable("SystemRoot", "D:\\\xff");
    EXPECT_EQ(program_paths(profile, dir_).back(), "C:\\Windows\\System32\\dpnsvr.exe");
}

// Overlong forms and encoded surrogates are not text either: a block rule
// never names a program by them.
TEST_F(ProgramPaths, OverlongFormsAndSurrogatesAreNotText) {
    const auto profile = *GameProfile::lookup("stronghold_crusader");
    // U+FFFD encoded in UTF-8. Each offending byte is replaced by one of these, so the two byte
    // case shows two and the four byte case four.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes, shown;
    } cases[] = {
        {"\xC0\xAF", R + R},           // an overlong '/'
        {"\xE0\x80\xAF", R + R + R},    // the same in three bytes
        {"\xED\xA0\x80", R + R + R},    // a leading surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        if (std::filesystem::path::preferred_separator == '/') {
            EXPECT_EQ(program_paths(profile, "C:\\G" + c.bytes).front(),
                      "C:\\G" + c.shown + "\\stronghold crusader.exe");
        }
        // A bad system root is treated differently from a bad game folder: it is dropped for the
        // default, not shown with replacement characters.
        test::set_variable("SystemRoot", "D:\\" + c.bytes);
        EXPECT_EQ(program_paths(profile, dir_).back(), "C:\\Windows\\System32\\dpnsvr.exe");
    }
}

}  // namespace
}  // namespace korvitane::room
