/*
 * Tests the registry that maps a member id to its current connection, with plain fakes in place of
 * QUIC connections. Registering returns a generation number, and removal must present that number,
 * which keeps the late end of an old connection from removing its successor. The remaining tests
 * cover a lock broken by an exception and the report written to stderr when a caller waits long
 * for the lock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/path/quic.hpp"

namespace korvitane::quic {
namespace {

struct FakeConnection {
    int id;
};
using Handle = std::shared_ptr<FakeConnection>;

struct Closed {
    int id;
    std::uint64_t code;
    std::string reason;
    bool operator==(const Closed&) const = default;
};

// Records what the registry closes. `closed` is declared before `registry` because the close
// callback writes to it, so it is built first and destroyed last.
struct RegistryFixture : ::testing::Test {
    std::vector<Closed> closed;
    ConnectionRegistry<Handle> registry{[this](const Handle& c, std::uint64_t code, std::string_view reason) {
        closed.push_back({c->id, code, std::string(reason)});
    }};
    static Handle conn(int id) { return std::make_shared<FakeConnection>(FakeConnection{id}); }
};

TEST_F(RegistryFixture, OneCounterForAllMembersAndReplacementClosesTheOlder) {
    constexpr std::uint64_t a = 7, b = 9;
    EXPECT_EQ(registry.register_connection(a, conn(1)), 0u);
    EXPECT_EQ(registry.register_connection(b, conn(2)), 1u);
    EXPECT_TRUE(closed.empty());
    // The counter is shared by the members: `a` got 0 and `b` got 1, so the second connection of
    // `a` gets 2, not 1.
    EXPECT_EQ(registry.register_connection(a, conn(3)), 2u);

    EXPECT_EQ(closed, (std::vector<Closed>{{1, 0, "replaced by a newer connection"}}));
    // The text passed along names the calling operation and does not affect the lookup; it appears
    // in the report of a long lock wait.
    EXPECT_EQ(registry.generation_of(a, "connection_generation"), 2u);
    EXPECT_EQ(registry.generation_of(b, "connection_generation"), 1u);
    EXPECT_EQ(registry.connection_of(a, "Command::Send").value()->id, 3);
    auto members = registry.members("connected_peers");
    // Sorted first, so the test does not depend on the order in which the registry lists members.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::uint64_t>{a, b}));
}

TEST_F(RegistryFixture, TheEndOfAReplacedConnectionLeavesItsSuccessor) {
    const auto first = registry.register_connection(5, conn(1));
    const auto second = registry.register_connection(5, conn(2));

    // The generation presented is 0 while the entry holds 1, so nothing is removed and the caller
    // learns that it was not current.
    EXPECT_FALSE(registry.remove_if_current(5, first, "read_datagrams"));
    EXPECT_TRUE(registry.contains(5, "is_peer_connected"));
    EXPECT_EQ(registry.generation_of(5, "connection_generation"), second);

    EXPECT_TRUE(registry.remove_if_current(5, second, "read_datagrams"));
    EXPECT_FALSE(registry.contains(5, "is_peer_connected"));
    EXPECT_FALSE(registry.remove_if_current(5, second, "read_datagrams"));
    EXPECT_FALSE(registry.generation_of(5, "connection_generation").has_value());
}

TEST_F(RegistryFixture, ABrokenLockMakesTheRegistryActEmpty) {
    registry.register_connection(1, conn(1));
    // An exception thrown under the lock does not reach the caller. It comes back as an empty
    // result, and the registry counts as broken from then on.
    auto broken = registry.with_lock("register", [](auto&) -> int { throw std::runtime_error("mid-change"); });
    EXPECT_FALSE(broken.has_value());

    // The 0 here does not mean a first registration, as peer 2 is absent right after. Nor is the
    // refused connection closed through the callback, which `closed` shows at the end.
    EXPECT_EQ(registry.register_connection(2, conn(2)), 0u);
    EXPECT_FALSE(registry.contains(1, "is_peer_connected"));
    EXPECT_FALSE(registry.contains(2, "is_peer_connected"));
    EXPECT_FALSE(registry.connection_of(1, "Command::Send").has_value());
    EXPECT_FALSE(registry.generation_of(1, "connection_generation").has_value());
    EXPECT_FALSE(registry.remove_if_current(1, 0, "read_datagrams"));
    EXPECT_TRUE(registry.members("connected_peers").empty());
    EXPECT_TRUE(registry.connections("close").empty());
    EXPECT_TRUE(closed.empty());
}

TEST(RegistryWait, WaitsAreWrittenInMillisecondsOrSeconds) {
    using namespace std::chrono;
    const struct {
        Duration waited;
        const char* text;
    } cases[] = {
        {milliseconds(250), "250ms"},
        {microseconds(312'500), "312.5ms"},
        {nanoseconds(999'999'999), "999.999999ms"},
        {seconds(1), "1s"},
        {milliseconds(1'250), "1.25s"},
        {nanoseconds(2'000'000'001), "2.000000001s"},
    };
    // The unit changes at exactly one second: 999,999,999 ns is still written in milliseconds.
    // Trailing zeros are dropped, so 1,250 ms reads 1.25s.
    for (const auto& c : cases) EXPECT_EQ(format_wait(c.waited), c.text);
}

TEST(RegistryWait, OnlyWaitsOfAQuarterSecondOrMoreAreReported) {
    using namespace std::chrono;
    ::testing::internal::CaptureStderr();
    // One millisecond under the limit must leave stderr untouched.
    report_registry_wait(milliseconds(249), "register");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::testing::internal::CaptureStderr();
    report_registry_wait(milliseconds(1'500), "Command::Send");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "... the registry lock waited 1.5s in Command::Send\n");
}

TEST(RegistryWait, AContendedLockIsReportedWithItsContext) {
    ConnectionRegistry<int> registry([](const int&, std::uint64_t, std::string_view) {});
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        registry.with_lock(std::nullopt, [&](auto&) {
            holding = true;
            // Has to stay above the 250 ms reporting limit with some room, as the other thread
            // starts waiting slightly after the lock was taken.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return 0;
        });
    });
    // Waits for the holder to have the lock, otherwise the call below could get it first and
    // report nothing.
    for (int i = 0; i < 1000 && !holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::testing::internal::CaptureStderr();
    // Called only for its wait, so the answer is ignored. It blocks for what is left of the 300
    // ms, and the line is on stderr when it returns.
    registry.contains(1, "dial_forever");
    const std::string line = ::testing::internal::GetCapturedStderr();
    holder.join();
    EXPECT_TRUE(line.starts_with("... the registry lock waited ")) << line;
    EXPECT_TRUE(line.ends_with("ms in dial_forever\n")) << line;
}

}  // namespace
}  // namespace korvitane::quic
