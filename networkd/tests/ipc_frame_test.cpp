/*
 * Exercises reading and writing of length-prefixed frames over a Unix socket pair, with the
 * service's end on asio and the client's end driven by plain system calls. It covers the two size
 * limits, one above which a frame is drained and refused and a higher one above which reading
 * stops, and a client that leaves at different points of a frame. The last tests measure how
 * promptly a blocked read notices its stop check.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "networkd/src/ipc/frame.hpp"

namespace korvitane::ipc {
namespace {

using namespace std::chrono_literals;

// Writes the length in big-endian order: 65'537 becomes 0, 1, 0, 1.
Bytes prefix(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// A length prefix followed by `sent` bytes of the payload it announces.
Bytes frame_start(std::uint32_t length, std::size_t sent, std::uint8_t fill = 0) {
    // The fill covers the whole buffer first and the prefix is then copied over its start. Passing
    // fewer bytes than the announced length gives a frame that is cut short.
    Bytes frame(LENGTH_PREFIX_LEN + sent, fill);
    const Bytes head = prefix(length);
    std::copy(head.begin(), head.end(), frame.begin());
    return frame;
}

// The service's end on its runtime, the client's end as a plain blocking socket.
struct Pipe {
    // Declared before the socket that uses it, so it is built first and destroyed last.
    asio::io_context runtime{1};
    Connection service{runtime};
    int client = -1;

    Pipe() {
        int ends[2];
        expect_invariant(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
        service.assign(asio::local::stream_protocol(), ends[0]);
        client = ends[1];
    }
    ~Pipe() { close_client(); }

    void send(const Bytes& bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would kill the test process. The loop then gives up quietly, and the test judges by
            // what the reader saw.
            const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    void send_zeros(std::size_t count) const {
        const Bytes zeros(64 * 1024);
        while (count > 0) {
            // Sends at most 64 KiB at a time: 65'537 bytes go out as one full block and one single
            // byte, 8'388'608 as 128 blocks.
            const std::size_t now = std::min(count, zeros.size());
            send(Bytes(zeros.begin(), zeros.begin() + static_cast<std::ptrdiff_t>(now)));
            count -= now;
        }
    }
    void close_client() {
        if (client >= 0) ::close(client);
        client = -1;
    }
    // The stop check never fires, so a read returns only with a frame, a closed connection or an
    // error.
    ReadOutcome read() { return block_on_read(service, [] { return false; }); }
};

TEST(ReadFrame, LengthsUpToTheLimitAreRead) {
    for (std::uint32_t length : {0u, 1u, 65'536u}) {
        Pipe pipe;
        const Bytes frame = frame_start(length, length, 0x5A);
        // The writer gets its own thread because a large frame may not fit in the socket buffer,
        // and send would then block with nobody reading.
        std::thread writer([&] { pipe.send(frame); });
        ReadOutcome outcome = pipe.read();
        writer.join();
        ASSERT_EQ(outcome.kind, ReadOutcome::Kind::Frame) << length;
        EXPECT_EQ(outcome.payload, Bytes(length, 0x5A));
    }
}

TEST(ReadFrame, OversizedFramesAreDrainedAndTheConnectionStaysInStep) {
    // The first length over the request limit and the last one that is still drained.
    for (std::uint32_t length : {65'537u, 8'388'608u}) {
        Pipe pipe;
        std::thread writer([&] {
            pipe.send(prefix(length));
            pipe.send_zeros(length);
            pipe.send(encode_frame(Bytes{3}));
        });
        ReadOutcome drained = pipe.read();
        // Proves that the drain took exactly the announced bytes. One byte too few or too many
        // would shift the next prefix and this frame would not come out as 3.
        ReadOutcome next = pipe.read();
        writer.join();
        ASSERT_EQ(drained.kind, ReadOutcome::Kind::Error);
        EXPECT_EQ(*drained.error, ProtocolError::frame_too_large(length, REQUEST_LIMIT));
        ASSERT_EQ(next.kind, ReadOutcome::Kind::Frame);
        EXPECT_EQ(next.payload, Bytes{3});
    }
}

TEST(ReadFrame, BeyondTheDrainCeilingNothingMoreIsRead) {
    Pipe pipe;
    pipe.send(prefix(8'388'609));
    pipe.send(Bytes(10, 1));
    ReadOutcome outcome = pipe.read();
    ASSERT_EQ(outcome.kind, ReadOutcome::Kind::Error);
    EXPECT_EQ(*outcome.error, ProtocolError::frame_beyond_drain(8'388'609, DRAIN_CEILING));
    // The ten bytes sent after the prefix are still waiting, so only the prefix was consumed.
    EXPECT_EQ(pipe.service.available(), 10u);
}

TEST(ReadFrame, CallerGoingAwayAtEachPoint) {
    struct Case {
        const char* name;
        Bytes sent;
        ReadOutcome::Kind kind;
        std::string detail;
    };
    const Bytes half = frame_start(100, 50);
    const Bytes drained = frame_start(70'000, 10'000);
    // Leaving before the prefix is complete counts as a plain close, even after two of its bytes;
    // once the length is known it is an error. In the drain case 10'000 bytes arrive but the text
    // says 8192: one full block is counted and the 1'808 bytes after it are not.
    const std::vector<Case> cases = {
        {"nothing", {}, ReadOutcome::Kind::Closed, ""},
        {"half a prefix", {0, 0}, ReadOutcome::Kind::Closed, ""},
        {"half a payload", half, ReadOutcome::Kind::Error, "the frame was cut short: early eof"},
        {"part of a drain", drained, ReadOutcome::Kind::Error,
         "the oversized frame could not be drained after 8192 bytes: early eof"},
    };
    for (const auto& c : cases) {
        Pipe pipe;
        pipe.send(c.sent);
        pipe.close_client();
        ReadOutcome outcome = pipe.read();
        ASSERT_EQ(outcome.kind, c.kind) << c.name;
        if (c.kind == ReadOutcome::Kind::Error) {
            EXPECT_EQ(*outcome.error, ProtocolError::io(c.detail)) << c.name;
        }
    }
}

TEST(WriteFrame, OneFrameOrCallerGone) {
    Pipe pipe;
    // The four payload bytes must arrive behind the prefix 0, 0, 0, 4, which makes eight bytes in
    // all.
    ASSERT_TRUE(block_on_write(pipe.service, Bytes{0, 3, '{', '}'}).has_value());
    Bytes got(8);
    ASSERT_EQ(::read(pipe.client, got.data(), got.size()), 8);
    EXPECT_EQ(got, (Bytes{0, 0, 0, 4, 0, 3, '{', '}'}));

    pipe.close_client();
    auto gone = block_on_write(pipe.service, Bytes{1, 0});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, ProtocolError::Kind::CallerGone);
    EXPECT_EQ(gone.error().text(), "the caller closed the connection: Broken pipe (os error 32)");
}

TEST(CallerGone, KindsOfError) {
    EXPECT_TRUE(is_caller_gone(asio::error::eof));
    EXPECT_TRUE(is_caller_gone(std::make_error_code(std::errc::connection_reset)));
    EXPECT_TRUE(is_caller_gone(std::make_error_code(std::errc::connection_aborted)));
    EXPECT_TRUE(is_caller_gone(std::make_error_code(std::errc::broken_pipe)));
    EXPECT_FALSE(is_caller_gone(std::make_error_code(std::errc::bad_file_descriptor)));
    EXPECT_FALSE(is_caller_gone(std::make_error_code(std::errc::timed_out)));
    // A default error_code means success and must not be taken for a caller that left.
    EXPECT_FALSE(is_caller_gone(std::error_code{}));
}

TEST(ReadOrStop, AStopAlreadySetAnswersAtOnce) {
    Pipe pipe;
    int asked = 0;
    const auto started = Clock::now();
    // The check says stop on its very first call. One call, answered in less than a poll interval,
    // shows that it is asked before any waiting.
    ReadOutcome outcome = block_on_read(pipe.service, [&] { return ++asked > 0; });
    EXPECT_EQ(outcome.kind, ReadOutcome::Kind::Stopped);
    EXPECT_EQ(asked, 1);
    EXPECT_LT(Clock::now() - started, STOP_POLL_INTERVAL);
}

TEST(ReadOrStop, AStopDuringTheWaitIsSeenWithinOnePoll) {
    Pipe pipe;
    std::atomic<bool> stop = false;
    std::atomic<Instant> stopped_at{};
    std::thread stopper([&] {
        std::this_thread::sleep_for(120ms);
        // The time is stored before the flag, so the measured delay cannot leave out part of the
        // wait.
        stopped_at = Clock::now();
        stop = true;
    });
    // Half a frame is under way when the stop comes; it is given up.
    pipe.send({0, 0, 0, 9, 1});
    ReadOutcome outcome = block_on_read(pipe.service, [&] { return stop.load(); });
    const auto seen = Clock::now();
    stopper.join();
    EXPECT_EQ(outcome.kind, ReadOutcome::Kind::Stopped);
    // A stop can fall just after a check, which costs up to one full interval. The extra 75 ms
    // allow for thread scheduling.
    EXPECT_LE(seen - stopped_at.load(), STOP_POLL_INTERVAL + 75ms);
}

TEST(ReadOrStop, AFrameWinsOverAStopCheckThatSaysGoOn) {
    Pipe pipe;
    int asked = 0;
    std::thread writer([&] {
        // With checks at 0, 50 and 100 ms, a frame at 130 ms gives about three calls. The bounds
        // of 2 and 5 leave room for a slow machine.
        std::this_thread::sleep_for(130ms);
        pipe.send(encode_frame(Bytes{5}));
    });
    ReadOutcome outcome = block_on_read(pipe.service, [&] {
        ++asked;
        return false;
    });
    writer.join();
    ASSERT_EQ(outcome.kind, ReadOutcome::Kind::Frame);
    EXPECT_EQ(outcome.payload, Bytes{5});
    // asked at once and then once per 50 ms, not on every wake-up
    EXPECT_GE(asked, 2);
    EXPECT_LE(asked, 5);
}

}  // namespace
}  // namespace korvitane::ipc
