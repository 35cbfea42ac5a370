/*
 * Checks the decisions behind the shared socket without sending anything over a network: which
 * datagrams are STUN, which socket errors are passing, and when a failed send is tried again. The
 * first two are tables of inputs with expected answers. The third runs send_with_retries on a
 * local io_context with a scripted attempt and an instant pause, so the full run of retries takes
 * no real waiting.
 */
#include <gtest/gtest.h>

#include <deque>
#include <system_error>

#include "engine/src/path/udp.hpp"

namespace korvitane::udp {
namespace {

// The size guards allow empty and very short datagrams. Below 8 bytes the cookie does not fit and
// the `cookie` flag has no effect.
Bytes datagram(std::size_t size, std::uint8_t first, bool cookie) {
    Bytes bytes(size, 0x55);
    if (size > 0) bytes[0] = first;
    if (size > 1) bytes[1] = 0x01;
    if (cookie && size >= 8) std::copy(kStunMagicCookie.begin(), kStunMagicCookie.end(), bytes.begin() + 4);
    return bytes;
}

TEST(SharedSocketSorting, TheHeaderTestDecidesBetweenStunAndQuic) {
    // STUN needs all three: at least 20 bytes, a first byte below 0x40 and the cookie at bytes 4
    // to 7. Each failing row but the empty one and the long QUIC packet misses just one of them.
    const struct {
        const char* name;
        Bytes bytes;
        bool stun;
    } cases[] = {
        {"binding request header", datagram(20, 0x00, true), true},
        {"longer message", datagram(120, 0x01, true), true},
        {"first byte just below the limit", datagram(20, 0x3F, true), true},
        {"one byte short of a header", datagram(19, 0x00, true), false},
        {"first byte 0x40", datagram(20, 0x40, true), false},
        {"long-header QUIC", datagram(1200, 0xC3, true), false},
        {"no cookie", datagram(20, 0x00, false), false},
        {"empty", Bytes{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_stun(c.bytes), c.stun) << c.name;

    Bytes off_by_one = datagram(20, 0x00, true);
    // Byte 7 is the last of the cookie, so a comparison that stopped early would miss this flipped
    // bit.
    off_by_one[7] ^= 0x01;
    EXPECT_FALSE(is_stun(off_by_one)) << "cookie off by one bit";
}

TEST(SharedSocketSorting, OnlyPassingSocketErrorsAreTransient) {
    namespace e = asio::error;
    // Each kind as the portable code and as the system's own number (Winsock's on Windows).
    const struct {
        std::errc code;
        int system;
        bool transient;
    } cases[] = {
        {std::errc::connection_reset, e::connection_reset, true},
        {std::errc::connection_aborted, e::connection_aborted, true},
        {std::errc::operation_would_block, e::would_block, true},
        {std::errc::interrupted, e::interrupted, true},
        {std::errc::permission_denied, e::access_denied, false},
        {std::errc::network_unreachable, e::network_unreachable, false},
        {std::errc::address_in_use, e::address_in_use, false},
        {std::errc::message_size, e::message_size, false},
        {std::errc::connection_refused, e::connection_refused, false},
        {std::errc::invalid_argument, e::invalid_argument, false},
    };
    for (const auto& c : cases) {
        // The same failure can arrive in the generic or the system category, and the numbers may
        // differ between them, so both forms must give the same answer.
        EXPECT_EQ(is_transient_error(std::make_error_code(c.code)), c.transient) << static_cast<int>(c.code);
        EXPECT_EQ(is_transient_error(std::error_code(c.system, std::system_category())), c.transient) << c.system;
    }
    EXPECT_TRUE(is_transient_error(asio::error::connection_reset));
    EXPECT_TRUE(is_transient_error(asio::error::would_block));
}

// Drives send_with_retries over a script of attempt outcomes.
struct RetryRun {
    std::size_t attempts = 0;
    std::size_t pauses = 0;
    std::expected<std::size_t, std::error_code> result;
};

// The script needs at least one entry, since front() on an empty deque is undefined. The coroutine
// holds references to `run` and `script`, which stay valid because io.run() finishes before the
// return.
RetryRun run_retries(std::deque<std::expected<std::size_t, std::error_code>> script) {
    RetryRun run;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            run.result = co_await send_with_retries(
                [&]() -> asio::awaitable<std::expected<std::size_t, std::error_code>> {
                    ++run.attempts;
                    auto next = script.front();
                    // The last entry is never removed and repeats for good, so {reset} stands for
                    // a send that fails every time.
                    if (script.size() > 1) script.pop_front();
                    co_return next;
                },
                [&]() -> asio::awaitable<void> {
                    ++run.pauses;
                    co_return;
                });
        },
        asio::detached);
    io.run();
    return run;
}

TEST(SharedSocketSend, TransientErrorsAreRetriedAndOthersReturnedAtOnce) {
    const auto reset = std::unexpected(std::make_error_code(std::errc::connection_reset));
    const auto refused = std::unexpected(std::make_error_code(std::errc::permission_denied));

    // Two resets cost one pause each, then the third attempt succeeds with 48 bytes: 3 attempts, 2
    // pauses.
    auto recovered = run_retries({reset, reset, 48});
    EXPECT_EQ(recovered.result, 48u);
    EXPECT_EQ(recovered.attempts, 3u);
    EXPECT_EQ(recovered.pauses, 2u);

    auto denied = run_retries({refused});
    EXPECT_EQ(denied.result, refused);
    EXPECT_EQ(denied.attempts, 1u);
    EXPECT_EQ(denied.pauses, 0u);

    // The limit is 50 attempts. Pauses fall between attempts, so there are 49 and none after the
    // last failure.
    auto worn_out = run_retries({reset});
    EXPECT_EQ(worn_out.result, reset);
    EXPECT_EQ(worn_out.attempts, 50u);
    EXPECT_EQ(worn_out.pauses, 49u);

    // The error that ends the run is the last one met, not the first.
    auto mixed = run_retries({std::unexpected(std::make_error_code(std::errc::interrupted)), reset});
    EXPECT_EQ(mixed.result, reset);
}

}  // namespace
}  // namespace korvitane::udp
