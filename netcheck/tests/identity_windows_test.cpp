// The identity file on Windows: for the user who made it alone.
#include <gtest/gtest.h>

#include <vector>

#include "engine/tests/support/access_list_windows.hpp"
#include "netcheck/src/identity.hpp"
#include "netcheck/tests/support/identity_fixture.hpp"

namespace korvitane::netcheck {
namespace {

using testing::IdentityFile;

// Gives the user of the process token as SID text, or an empty string when a step fails, so the
// caller has to check for empty.
std::wstring current_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    // The first query passes no buffer and is expected to fail; it is made for the size it leaves
    // here.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::wstring sid;
    LPWSTR text = nullptr;
    // The SID pointer inside TOKEN_USER points into this same buffer, so the buffer must outlive
    // the conversion.
    if (size >= sizeof(TOKEN_USER) && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        // Copied before the system's own string is freed.
        sid = text;
        ::LocalFree(text);
    }
    ::CloseHandle(token);
    return sid;
}

TEST_F(IdentityFile, TheFileIsForItsOwnerAloneWhereTheSystemKeepsAccessLists) {
    ASSERT_TRUE(load());
    ASSERT_TRUE(std::filesystem::exists(default_file()));
    if (!test::access_lists_are_kept(root_ / "probe")) GTEST_SKIP() << "this system keeps no access lists on files";
    const std::wstring sid = current_user_sid();
    ASSERT_FALSE(sid.empty());
    // In this notation P shuts out inherited entries, A allows, and FA is full access to the file.
    EXPECT_EQ(test::access_list_of(default_file()), L"D:P(A;;FA;;;" + sid + L")")
        << "one entry, for the token's user, nothing inherited";
}

}  // namespace
}  // namespace korvitane::netcheck
