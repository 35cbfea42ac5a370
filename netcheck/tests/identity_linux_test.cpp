// What only Linux keeps of the identity file's privacy: its mode bits.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "netcheck/src/identity.hpp"
#include "netcheck/tests/support/identity_fixture.hpp"

namespace korvitane::netcheck {
namespace {

using testing::IdentityFile;
using testing::put;
using testing::record;

TEST_F(IdentityFile, AFreshFileIsForItsOwnerAlone) {
    ASSERT_TRUE(load());
    struct stat info {};
    ASSERT_EQ(::stat(default_file().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(IdentityFile, AFileOthersCanReadIsMadePrivateWhenRead) {
    put(default_file(), record("ab01", "cdef", "0a0b", "ff"));
    // Sets the mode outright, so the starting point does not depend on the umask in force when the
    // file was written.
    ASSERT_EQ(::chmod(default_file().c_str(), 0644), 0);
    auto loaded = load();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->notices.size(), 1u);
    EXPECT_EQ(loaded->notices[0],
              "identity file " + default_file().string() + " was readable by others (mode 0644): set to 0600");
    struct stat status{};
    ASSERT_EQ(::stat(default_file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The first load already tightened the mode, so the second has nothing to report: the notice
    // belongs to the load that made the change.
    auto again = load();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->notices.empty());
}

}  // namespace
}  // namespace korvitane::netcheck
