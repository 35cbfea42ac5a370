/*
 * Checks atomic_file::write against a real folder by reading the target back and counting the
 * folder's entries. The fixture makes a new folder for each test and removes it afterwards, so the
 * entry count accounts for whatever a write left behind. A write must either put the whole new
 * content in place or report an error and leave the folder as it was.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "engine/src/base/atomic_file.hpp"

namespace korvitane {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir_ = fs::temp_directory_path() / ("atomic-file-" + std::to_string(stamp));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The error_code overload reports a failed removal instead of throwing it out of the
        // clean-up.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::optional<std::string> content(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return std::move(text).str();
    }
    std::size_t files() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

    fs::path dir_;
};

TEST_F(AtomicFile, ReplacesWholeOrRefusesATakenName) {
    using atomic_file::Access;
    using atomic_file::Replace;
    struct Case {
        std::string name;
        std::optional<std::string> before;
        Replace replace;
        bool written;
    } cases[] = {
        {"new name", std::nullopt, Replace::Existing, true},
        {"replaced", "old record", Replace::Existing, true},
        {"new name, must be new", std::nullopt, Replace::Never, true},
        {"taken name, must be new", "old record", Replace::Never, false},
    };
    for (Access access : {Access::Private, Access::OwnerOnly, Access::Readable}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const fs::path path = dir_ / "record.json";
            // The twelve combinations share one path, so the file of the one before has to go, or
            // a row for a new name would find it taken.
            fs::remove(path);
            if (c.before) std::ofstream(path, std::ios::binary) << *c.before;
            const std::string bytes(100'000, 'x');  // more than one write may take
            auto done = atomic_file::write(path, bytes, access, c.replace);
            EXPECT_EQ(done.has_value(), c.written);
            if (!c.written) {
                EXPECT_EQ(done.error(), atomic_file::name_taken());
            }
            // The refused row has a before text, which must survive untouched; that is also what
            // makes the dereference valid.
            EXPECT_EQ(content(path), c.written ? bytes : *c.before);
            EXPECT_EQ(files(), 1u) << "no temporary file is left beside it";
        }
    }
}

TEST_F(AtomicFile, AMissingFolderIsTheSystemsErrorAndLeavesNothing) {
    auto done = atomic_file::write(dir_ / "missing" / "record.json", "text", atomic_file::Access::Private);
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error(), 0);
    EXPECT_EQ(files(), 0u);
}

}  // namespace
}  // namespace korvitane
