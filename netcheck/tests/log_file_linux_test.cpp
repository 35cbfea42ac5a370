// The session log in a folder anyone may write to, as /tmp is: a name
// planted there beforehand never redirects or truncates another file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/src/os_error.hpp"
#include "netcheck/src/log_file.hpp"

namespace korvitane::netcheck {
namespace {

namespace fs = std::filesystem;

constexpr uid_t OTHER_USER = 65534;

std::string slurp(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class StickyFolder : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("netcheck-log-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "shared");
        ASSERT_EQ(::chmod((root_ / "shared").c_str(), 01777), 0);
        put(root_ / "root-only", "keep me");
        ASSERT_EQ(::chmod((root_ / "root-only").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path shared(const std::string& name) const { return root_ / "shared" / name; }
    fs::path root_;
};

TEST_F(StickyFolder, WhatIsPlantedUnderTheNameIsRefusedAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string why;
    };
    const fs::path target = root_ / "root-only";
    const Case cases[] = {
        {"a link to another file", [&](const fs::path& at) { fs::create_symlink(target, at); },
         std::string(LOG_IS_LINK)},
        {"a dangling link", [&](const fs::path& at) { fs::create_symlink(root_ / "not-yet", at); },
         std::string(LOG_IS_LINK)},
        {"a FIFO nobody reads", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); },
         std::string(LOG_NOT_REGULAR)},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }, os_error_text(EISDIR)},
        {"another user's file",
         [](const fs::path& at) {
             put(at, "theirs");
             ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
             ASSERT_EQ(::chown(at.c_str(), ::geteuid() == OTHER_USER ? 0 : OTHER_USER, static_cast<gid_t>(-1)), 0);
         },
         std::string(LOG_NOT_OWNED)},
    };
    for (const Case& c : cases) {
        const fs::path at = shared(c.name);
        c.plant(at);
        const auto opened = LogFile::open(at.string());
        ASSERT_FALSE(opened.has_value()) << c.name;
        EXPECT_EQ(opened.error(), c.why) << c.name;
    }
    EXPECT_EQ(slurp(target), "keep me");
    EXPECT_FALSE(fs::exists(root_ / "not-yet"));
    EXPECT_EQ(slurp(shared("another user's file")), "theirs");
}

TEST_F(StickyFolder, TheCallersOwnFileIsEmptiedAndANewOneIsForThemAlone) {
    const fs::path old = shared("old.log");
    put(old, "yesterday's run, much longer than today's\n");
    {
        auto opened = LogFile::open(old.string());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        opened->write("today\n");
    }
    EXPECT_EQ(slurp(old), "today\n");

    const fs::path fresh = shared("new.log");
    {
        auto opened = LogFile::open(fresh.string());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        opened->write("first\n");
        opened->write("second\n");
    }
    EXPECT_EQ(slurp(fresh), "first\nsecond\n");
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());

    const auto missing = LogFile::open((root_ / "no-such-folder" / "x.log").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace korvitane::netcheck
