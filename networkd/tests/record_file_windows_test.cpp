// The recorded state's files on Windows: the folder the service makes for
// itself, a record replaced whole, and a damaged one kept aside.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/tests/support/access_list_windows.hpp"
#include "networkd/src/state.hpp"

namespace korvitane::state {
namespace {

using test::access_list_of;
using test::access_lists_are_kept;

// Binary mode keeps Windows from turning CRLF into LF, so comparisons see the exact bytes. A file
// that can't be opened reads as an empty string, which fails a comparison with expected text.
std::string bytes_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecordFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // folders. Ids are reused, so leftovers under the same name are removed before the folder
        // is made.
        root_ = std::filesystem::temp_directory_path() / ("kv-record-" + std::to_string(::GetCurrentProcessId()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::filesystem::path root_;
};

InstalledState a_room() {
    InstalledState state;
    state.adapter_guid = "{5C3E4B1A-0000-4000-8000-000000000001}";
    state.overlay_address = asio::ip::make_address_v4("10.66.0.2");
    state.prefix_len = 16;
    state.rule_names = {"Korvitane Game A", "Korvitane Block 10.0.0.0/8 game.exe"};
    state.room_id = "room-1";
    return state;
}

// Without a usable PROGRAMDATA the record goes to the machine's ProgramData
// folder, which ALLUSERSPROFILE names as well.
TEST(StatePath, WithoutProgramDataTheMachinesFolderForServicesData) {
    const char* saved = std::getenv("PROGRAMDATA");
    // Copied because _putenv_s may invalidate the pointer getenv returned. An unset variable is
    // kept as "", which the last _putenv_s takes as removal, so it ends up unset again.
    const std::string kept = saved ? saved : "";
    const char* machine = std::getenv("ALLUSERSPROFILE");
    ASSERT_NE(machine, nullptr);
    const auto expected = std::filesystem::path(machine) / "Korvitane" / "networkd-state.json";
    ASSERT_TRUE(expected.is_absolute()) << expected.string();
    for (const char* unusable : {"", "relative\\folder"}) {
        ASSERT_EQ(::_putenv_s("PROGRAMDATA", unusable), 0);  // "" removes it
        EXPECT_EQ(state_path(), expected) << '"' << unusable << '"';
    }
    ASSERT_EQ(::_putenv_s("PROGRAMDATA", "D:\\Data"), 0);
    EXPECT_EQ(state_path(), std::filesystem::path("D:\\Data\\Korvitane\\networkd-state.json"));
    ::_putenv_s("PROGRAMDATA", kept.c_str());
}

TEST_F(RecordFiles, TheFolderIsMadeForSystemAndAdministratorsAndTheRecordIsReplacedWhole) {
    const auto folder = root_ / "Korvitane";
    const auto path = folder / "networkd-state.json";
    // Two layers: the read itself must succeed, and the optional inside it must be empty. SetUp
    // makes only root_, so the folder doesn't exist until the first write_state.
    ASSERT_FALSE(read_state(path).value().has_value()) << "a record in a missing folder is no record";

    ASSERT_TRUE(write_state(a_room(), path).has_value());
    EXPECT_EQ(read_state(path).value(), a_room());
    if (access_lists_are_kept(root_ / "probe")) {
        const std::wstring acl = access_list_of(folder);
        // P blocks inheritance from the parent; OICI passes each entry on to files and subfolders;
        // FA is full access, for SY (SYSTEM) and BA (administrators).
        EXPECT_EQ(acl, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << "SYSTEM and administrators only, nothing inherited";
    }

    // A default state still counts as a record: reading it back gives a filled optional, unlike
    // the missing file above.
    InstalledState emptied;
    ASSERT_TRUE(write_state(emptied, path).has_value());
    EXPECT_EQ(read_state(path).value(), emptied);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++files;
    EXPECT_EQ(files, 1u) << "no temporary file is left beside the record";
}

TEST_F(RecordFiles, ADamagedRecordIsKeptAsideUnderANameNotTaken) {
    const auto path = root_ / "networkd-state.json";
    // Takes the first name for a damaged record, so the new one must go to ".damaged.1". Each
    // temporary stream closes at the end of its statement, so load_state finds the bytes on disk.
    std::ofstream(root_ / "networkd-state.json.damaged") << "an older one";
    std::ofstream(path, std::ios::binary) << "{\"adapter_guid\": ";
    // Truncated JSON is no error here: the load succeeds with an empty state and a note.
    auto loaded = load_state(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(loaded->state, InstalledState{});
    ASSERT_TRUE(loaded->note.has_value());
    EXPECT_EQ(bytes_of(root_ / "networkd-state.json.damaged.1"), "{\"adapter_guid\": ");
    EXPECT_EQ(bytes_of(root_ / "networkd-state.json.damaged"), "an older one");
    // The damaged file is moved, not copied, so its old path is free.
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace korvitane::state
