#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "networkd/src/ipc/pipe.hpp"
#include "networkd/tests/support/pipe_client.hpp"

namespace korvitane::ipc {
namespace {

namespace fs = std::filesystem;

// The last component, korvitane-test, becomes the name of the socket file in the runtime
// directory.
constexpr std::string_view PIPE = "\\\\.\\pipe\\korvitane-test";

// Returns a blocking descriptor that the caller must close, or -1. The connect succeeds as soon as
// the server listens and has room in its backlog, so a test can connect and send before it calls
// serve_next.
int connect_to(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The struct was zeroed, so the path stays
    // terminated.
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // The service may close while a test is still sending, so a failed send ends the loop
        // quietly and the test looks at the reply instead.
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// One reply frame's payload, or nothing once the service closed the connection.
std::optional<Bytes> receive_frame(int fd) {
    const auto read_exactly = [fd](std::uint8_t* into, std::size_t count) {
        for (std::size_t got = 0; got < count;) {
            const ssize_t n = ::read(fd, into + got, count - got);
            // End of stream and a read error are treated alike, so a frame that breaks off also
            // comes back as nothing.
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::uint8_t prefix[4];
    if (!read_exactly(prefix, 4)) return std::nullopt;
    // The prefix is big-endian, so the bytes 0, 0, 1, 2 give a payload of 258 bytes.
    Bytes payload(std::size_t{prefix[0]} << 24 | std::size_t{prefix[1]} << 16 | std::size_t{prefix[2]} << 8 | prefix[3]);
    if (!read_exactly(payload.data(), payload.size())) return std::nullopt;
    return payload;
}

class PipeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "korvitane-pipe-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real directory name
        // afterwards. The directory is created with mode 0700.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // Only named here, not created. Starting the server makes it, and one test checks the mode
        // it gets.
        settings_.runtime_dir = root_ / "run";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Echoes each request with a leading 0 byte.
    static Bytes echo(ByteView payload) {
        // The extra byte sets a served reply apart from its request: a payload of 3 comes back as
        // 0, 3.
        Bytes reply(payload.size() + 1, 0);
        std::copy(payload.begin(), payload.end(), reply.begin() + 1);
        return reply;
    }

    // Passes settings_ as they are at this moment, so a test that changes them has to do so before
    // starting.
    std::expected<PipeServer, ProtocolError> start(ServiceIdentity identity) {
        return PipeServer::create(echo, std::move(identity), std::string(PIPE), settings_);
    }
    // The account the test runs under, which is why the test's own connections are admitted.
    static ServiceIdentity own_identity() { return *ServiceIdentity::current(IdentityMapping{}); }

    fs::path root_;
    PipeSettings settings_;
    // Atomic because client threads set it while serve_next polls it on the test thread.
    std::atomic<bool> stop_ = false;
    StopCheck stop_check_ = [this] { return stop_.load(); };
};

TEST_F(PipeServerTest, AnAdmittedCallerIsServedUntilItCloses) {
    auto server = start(own_identity());
    ASSERT_TRUE(server.has_value()) << server.error().text();
    EXPECT_EQ(server->path(), settings_.runtime_dir / "korvitane-test");

    const int client = connect_to(server->path());
    ASSERT_GE(client, 0);
    std::optional<Bytes> first, oversized, after;
    // serve_next returns only when this connection is over, so the client runs beside it and ends
    // it by closing.
    std::thread caller([&] {
        send_all(client, encode_frame(Bytes{3}));
        first = receive_frame(client);
        Bytes big(REQUEST_LIMIT + 1, 0);
        send_all(client, encode_frame(big));
        oversized = receive_frame(client);
        send_all(client, encode_frame(Bytes{5}));
        after = receive_frame(client);
        ::close(client);
    });
    auto served = server->serve_next(stop_check_);
    caller.join();
    ASSERT_TRUE(served.has_value()) << served.error().text();
    EXPECT_EQ(*served, Served::Handled);
    EXPECT_EQ(first, (Bytes{0, 3}));
    // The refusal comes back as an ordinary reply, and the request after it is still answered on
    // the same connection.
    EXPECT_EQ(oversized, error_response(NO_COMMAND, ProtocolError::frame_too_large(REQUEST_LIMIT + 1, REQUEST_LIMIT)));
    EXPECT_EQ(after, (Bytes{0, 5}));
    EXPECT_EQ(server->last_caller(), own_identity().user + ": allowed as the user");
    EXPECT_EQ(server->refused(), 0u);
}

// As root the kernel's checks let every caller through, so the refused caller
// is a child running as the overflow uid, let past the socket file's mode so
// that our own check is what stops it; otherwise this process is the caller
// and the service runs for another account.
TEST_F(PipeServerTest, ARefusedCallerIsClosedWithoutAReply) {
    const bool root = ::geteuid() == 0;
    auto server = start(root ? own_identity() : ServiceIdentity::of_user("S-1-22-1-4000000000"));
    ASSERT_TRUE(server.has_value()) << server.error().text();

    pid_t child = -1;
    int client = -1;
    if (root) {
        // The directory was made with mode 0700. The child needs search permission on it to reach
        // the socket file, and write permission on the file itself to connect.
        ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
        ASSERT_EQ(::chmod(server->path().c_str(), 0666), 0);
        const std::string path = server->path().string();
        child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves only through _exit, which skips destructors and exit handlers.
        // Otherwise it could run the fixture's cleanup on the directory and server its parent is
        // still using. Codes 2, 3 and 4 tell the parent which step went wrong.
        if (child == 0) {
            // Groups and group id go first, because after setuid the process no longer has the
            // privilege to change them.
            if (::setgroups(0, nullptr) != 0 || ::setgid(OVERFLOW_UID) != 0 || ::setuid(OVERFLOW_UID) != 0) _exit(2);
            const int fd = connect_to(path);
            if (fd < 0) _exit(3);
            std::uint8_t frame[] = {0, 0, 0, 1, 3};
            (void)::send(fd, frame, sizeof frame, MSG_NOSIGNAL);  // the service may have closed already
            std::uint8_t got;
            // End of stream or an error means the connection was closed without a reply. Receiving
            // even one byte is the failure.
            _exit(::read(fd, &got, 1) <= 0 ? 0 : 4);
        }
    } else {
        client = connect_to(server->path());
        ASSERT_GE(client, 0);
        send_all(client, encode_frame(Bytes{3}));
    }
    // (a child that cannot connect must not hold the test forever)
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    auto served = server->serve_next([&] { return Clock::now() > deadline; });
    ASSERT_TRUE(served.has_value()) << served.error().text();
    // A refused caller still counts as handled, so a serving loop would simply go on to the next
    // one. Only the refused counter shows the difference.
    EXPECT_EQ(*served, Served::Handled);
    EXPECT_EQ(server->refused(), 1u);
    if (root) {
        int status = 0;
        // Reaps the child and reads the exit code that carries its verdict.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(server->last_caller(), "S-1-5-7: refused: the caller is anonymous");
    } else {
        EXPECT_EQ(receive_frame(client), std::nullopt);
        ::close(client);
        EXPECT_NE(server->last_caller().find(": refused: the caller is not the user"), std::string::npos);
    }
}

TEST_F(PipeServerTest, ASilentCallerDoesNotDelayAnotherCallersAnswer) {
    auto server = start(own_identity());
    ASSERT_TRUE(server.has_value()) << server.error().text();
    const int silent = connect_to(server->path());
    ASSERT_GE(silent, 0);
    send_all(silent, Bytes{0, 0});  // half a length prefix, then nothing
    std::optional<Bytes> reply;
    std::thread caller([&] {
        const int other = connect_to(server->path());
        // Well within the idle limit that would free the silent caller's hold.
        reply = test::exchange(other, Bytes{4});
        ::close(other);
        stop_ = true;
    });
    // How many rounds return Handled before the stop is seen is not fixed, so the loop runs until
    // Stopped. The limit of ten keeps a faulty server from looping forever.
    for (int round = 0; round < 10; ++round) {
        auto served = server->serve_next(stop_check_);
        ASSERT_TRUE(served.has_value()) << served.error().text();
        if (*served == Served::Stopped) break;
    }
    caller.join();
    ::close(silent);
    EXPECT_EQ(reply, (Bytes{0, 4}));
    // Gives the result its meaning: if the answer had to wait until the silent caller was dropped
    // for idling, the other caller would have given up reading first.
    EXPECT_LT(test::PIPE_READ_LIMIT, IDLE_LIMIT);
}

// One caller (a child of an administrators' account) opens every slot the
// server has; the connections beyond its share are refused, and another
// caller is answered without waiting for any of them to end.
TEST_F(PipeServerTest, OneCallerCannotTakeEverySlot) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second caller of another account needs root";
    constexpr gid_t ADMINISTRATORS = 4200;
    constexpr uid_t HOLDER = 4201;
    settings_.identities.administrators_group = ADMINISTRATORS;
    auto server = start(own_identity());
    ASSERT_TRUE(server.has_value()) << server.error().text();
    ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);

    int ready[2], finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const std::string path = server->path().string();
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Exits with the number of its connections that were answered.
        if (::setgroups(0, nullptr) != 0 || ::setgid(ADMINISTRATORS) != 0 || ::setuid(HOLDER) != 0) _exit(100);
        std::vector<int> held;
        for (std::size_t i = 0; i < CLIENT_LIMIT; ++i) {
            const int fd = test::connect_pipe(path);
            if (fd < 0) _exit(101);
            held.push_back(fd);
        }
        (void)::write(ready[1], "r", 1);
        char done;
        pollfd told{finish[0], POLLIN, 0};
        if (::poll(&told, 1, 20'000) != 1 || ::read(finish[0], &done, 1) != 1) _exit(102);
        int answered = 0;
        for (int fd : held) answered += test::exchange(fd, Bytes{3}).has_value() ? 1 : 0;
        _exit(answered);
    }
    std::thread serving([&] {
        for (int round = 0; round < 100 && !stop_; ++round) {
            auto served = server->serve_next(stop_check_);
            if (!served || *served == Served::Stopped) break;
        }
    });
    char got = 0;
    pollfd connected{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&connected, 1, 10'000), 1);
    ASSERT_EQ(::read(ready[0], &got, 1), 1);

    const int other = test::connect_pipe(server->path());
    const auto reply = test::exchange(other, Bytes{4});
    ::close(other);
    (void)::write(finish[1], "f", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    stop_ = true;
    serving.join();
    for (int fd : {ready[0], ready[1], finish[0], finish[1]}) ::close(fd);

    EXPECT_EQ(reply, (Bytes{0, 4}));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(static_cast<std::size_t>(WEXITSTATUS(status)), CALLER_CONNECTION_LIMIT);
    EXPECT_EQ(server->refused(), CLIENT_LIMIT - CALLER_CONNECTION_LIMIT);
    EXPECT_LT(CALLER_CONNECTION_LIMIT, CLIENT_LIMIT / 2);
}

TEST_F(PipeServerTest, ACallerIdleBetweenFramesOrWithinOneIsClosedAtTheLimit) {
    // Must be set before start, which hands the settings to the server.
    settings_.idle_limit = std::chrono::milliseconds(100);
    auto server = start(own_identity());
    ASSERT_TRUE(server.has_value()) << server.error().text();
    // The first caller sends nothing at all. The second announces five bytes and sends one, so it
    // goes idle inside a frame.
    for (const Bytes& sent : {Bytes{}, Bytes{0, 0, 0, 5, 3}}) {
        const int idle = connect_to(server->path());
        ASSERT_GE(idle, 0);
        send_all(idle, sent);
        auto served = server->serve_next(stop_check_);
        ASSERT_TRUE(served.has_value()) << served.error().text();
        EXPECT_EQ(*served, Served::Handled);
        EXPECT_EQ(test::receive_frame(idle), std::nullopt);  // closed, not answered
        ::close(idle);
    }
    // Both idle callers were reported as Handled, yet each also adds to the failure count.
    EXPECT_EQ(server->failed(), 2u);
    EXPECT_EQ(server->last_failure(), "pipe i/o failed: the caller stayed idle for 100 ms");
}

TEST_F(PipeServerTest, AStopBeforeServingReturnsStoppedAndServingResumesLater) {
    auto server = start(own_identity());
    ASSERT_TRUE(server.has_value()) << server.error().text();
    stop_ = true;
    // No client has connected, so with the stop already set the call has to return without waiting
    // for one.
    EXPECT_EQ(server->serve_next(stop_check_), Served::Stopped);

    stop_ = false;
    const int client = connect_to(server->path());
    ASSERT_GE(client, 0);
    ::close(client);
    // A client that connects and leaves without sending a byte still counts as a handled caller.
    EXPECT_EQ(server->serve_next(stop_check_), Served::Handled);
}

TEST_F(PipeServerTest, AStopWhileWaitingForAClientIsSeenWithinOnePoll) {
    auto server = start(own_identity());
    ASSERT_TRUE(server.has_value()) << server.error().text();
    std::atomic<Instant> stopped_at{};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        // Stored before the flag is raised, so the delay measured below covers the whole time the
        // stop was pending.
        stopped_at = Clock::now();
        stop_ = true;
    });
    auto served = server->serve_next(stop_check_);
    const auto seen = Clock::now();
    stopper.join();
    EXPECT_EQ(served, Served::Stopped);
    // One poll interval is the longest a stop may go unseen; 75 ms are added for scheduling.
    EXPECT_LE(seen - stopped_at.load(), STOP_POLL_INTERVAL + std::chrono::milliseconds(75));
}

TEST_F(PipeServerTest, AFailedConnectionIsCountedAndTheNextCallerIsServed) {
    auto server = start(own_identity());
    ASSERT_TRUE(server.has_value()) << server.error().text();
    // The first prefix reads 0x00800001, or 8'388'609, one byte over the drain ceiling, and is
    // refused on the length alone. The second announces ten bytes and delivers one.
    const struct {
        Bytes bytes;
        ProtocolError error;
    } cases[] = {
        {Bytes{0x00, 0x80, 0x00, 0x01}, ProtocolError::frame_beyond_drain(8'388'609, DRAIN_CEILING)},
        {Bytes{0, 0, 0, 10, 3}, ProtocolError::io("the frame was cut short: early eof")},
    };
    std::uint64_t failed = 0;
    for (const auto& c : cases) {
        const int client = connect_to(server->path());
        ASSERT_GE(client, 0);
        send_all(client, c.bytes);
        ::shutdown(client, SHUT_WR);
        // The client has shut down its write side, so the server meets the end of the stream
        // instead of waiting out the idle limit. A failed connection is still reported as Handled
        // and shows up only in the failure count and text.
        EXPECT_EQ(server->serve_next(stop_check_), Served::Handled);
        ::close(client);
        EXPECT_EQ(server->failed(), ++failed);
        EXPECT_EQ(server->last_failure(), c.error.text());

        // A new caller gets a normal answer, so the failure before it did not leave the server
        // unable to serve.
        const int next = connect_to(server->path());
        ASSERT_GE(next, 0);
        std::optional<Bytes> reply;
        std::thread caller([&] {
            reply = test::exchange(next, Bytes{4});
            ::close(next);
        });
        EXPECT_EQ(server->serve_next(stop_check_), Served::Handled);
        caller.join();
        EXPECT_EQ(reply, (Bytes{0, 4}));
    }
}

TEST_F(PipeServerTest, ASecondStartOnAPipeWhoseBacklogIsFullFailsAtOnce) {
    auto server = start(own_identity());
    ASSERT_TRUE(server.has_value()) << server.error().text();
    // Nobody accepts: connect without waiting until the backlog refuses more.
    std::vector<int> waiting;
    bool full = false;
    // 64 attempts bound the loop; if the backlog has not filled by then, the test fails at the
    // assertion on full.
    for (int i = 0; i < 64 && !full; ++i) {
        // Non-blocking, because connecting to a Unix socket with a full backlog would otherwise
        // wait for an accept that never comes. It fails with EAGAIN instead, which is the sign the
        // loop looks for.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        server->path().native().copy(address.sun_path, sizeof address.sun_path - 1);
        full = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EAGAIN;
        waiting.push_back(fd);
    }
    ASSERT_TRUE(full);
    // A full backlog has to be read as a live server, not as a stale socket to take over, and it
    // must not make the second start wait.
    auto second = start(own_identity());
    // Closed before the assertions, since a failing ASSERT returns from the test and would leave
    // the descriptors open.
    for (int fd : waiting) ::close(fd);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(), fmt::format("pipe i/o failed: the pipe {} could not be created: {}: Address already "
                                                 "in use (os error 98)",
                                                 PIPE, server->path().string()));
}

TEST_F(PipeServerTest, OneServerPerNameAndStaleSocketsAreTakenOver) {
    {
        auto first = start(own_identity());
        ASSERT_TRUE(first.has_value()) << first.error().text();
        // The first server is still alive in this scope, so its socket file must not be taken for
        // a stale one.
        auto second = start(own_identity());
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().text(), fmt::format("pipe i/o failed: the pipe {} could not be created: {}: "
                                                     "Address already in use (os error 98)",
                                                     PIPE, first->path().string()));
    }
    // A socket file whose server is gone, as after a crash.
    const fs::path path = settings_.runtime_dir / "korvitane-test";
    // The first server went out of scope and removed its socket file, which frees the path for the
    // bind below.
    EXPECT_FALSE(fs::exists(path));
    // bind creates the socket file and close leaves it behind with nobody listening, which is the
    // state a crash leaves.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    {
        auto again = start(own_identity());
        ASSERT_TRUE(again.has_value()) << again.error().text();
    }
    // The server that took over the stale file removes it again when it is destroyed.
    EXPECT_FALSE(fs::exists(path));

    // Anything else at that path is left alone.
    { std::ofstream(path.string()) << "x"; }
    auto refused = start(own_identity());
    ASSERT_FALSE(refused.has_value());
    // The path now holds a regular file, so the start fails with a different text than for a live
    // server.
    EXPECT_NE(refused.error().text().find("File exists"), std::string::npos) << refused.error().text();
}

TEST_F(PipeServerTest, TheSocketFileFollowsTheAccessList) {
    {
        auto server = start(own_identity());
        ASSERT_TRUE(server.has_value()) << server.error().text();
        struct stat info{};
        ASSERT_EQ(::stat(server->path().c_str(), &info), 0);
        // Without an administrators group in the mapping only the owner may connect.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(settings_.runtime_dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0755u);
    }
    // The checks above hold for every account. Giving a file to a group the process is not in
    // takes root, so the rest is skipped for others.
    if (::geteuid() != 0) GTEST_SKIP() << "handing the socket to another group needs root";
    // With a group mapped, the file is handed to that group and gains its read and write bits,
    // turning 0600 into 0660.
    settings_.identities.administrators_group = OVERFLOW_UID;
    auto server = start(own_identity());
    ASSERT_TRUE(server.has_value()) << server.error().text();
    struct stat info{};
    ASSERT_EQ(::stat(server->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(info.st_gid, OVERFLOW_UID);
}

TEST_F(PipeServerTest, ARuntimeDirectoryOthersMayWriteIsRefused) {
    fs::create_directories(settings_.runtime_dir);
    // Set with chmod because the umask would take bits away from a mode given at creation. The
    // sticky bit does not help: a directory that others may write to is refused all the same.
    ASSERT_EQ(::chmod(settings_.runtime_dir.c_str(), 01777), 0);
    auto server = start(own_identity());
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error().text(), fmt::format("pipe i/o failed: the pipe {} could not be created: {} may be "
                                                 "written by other users",
                                                 PIPE, settings_.runtime_dir.string()));
}

TEST_F(PipeServerTest, AnAccessListWindowsWouldRefuseStopsTheStart) {
    // NOPE is neither a SID nor a known alias, so the descriptor cannot be parsed and the start
    // fails with that reason.
    auto server = PipeServer::with_sddl(echo, own_identity(), "D:(A;;GA;;;NOPE)", std::string(PIPE), settings_);
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error().text(),
              "pipe i/o failed: the pipe ACL could not be built: the security descriptor was refused with Windows "
              "error 1336");
}

TEST(SocketPath, LastComponentUnderTheRuntimeDirectory) {
    // The Windows pipe prefix is dropped and only the name after it is placed under the runtime
    // directory. A name without the prefix is used as it is.
    EXPECT_EQ(socket_path("\\\\.\\pipe\\korvitane-networkd", "/run/korvitane"),
              fs::path("/run/korvitane/korvitane-networkd"));
    EXPECT_EQ(socket_path("plain", "/run/korvitane"), fs::path("/run/korvitane/plain"));
    // Names that are empty, contain a slash or are made of dots would not name a file directly in
    // the runtime directory. a..b is refused as well, although it is a single component.
    for (std::string_view bad : {"", "\\\\.\\pipe\\", "\\\\.\\pipe\\..", "\\\\.\\pipe\\.", "\\\\.\\pipe\\a/b",
                                 "../etc", "a..b"}) {
        EXPECT_FALSE(socket_path(bad, "/run/korvitane").has_value()) << bad;
    }
    // 15 characters of directory and slash plus 100 make 115, more than the 108 bytes Linux has
    // for a socket path.
    EXPECT_FALSE(socket_path(std::string(100, 'p'), "/run/korvitane").has_value());
    // The length is given explicitly, because a view built from the literal alone would end at the
    // zero byte and test just "a".
    EXPECT_FALSE(socket_path(std::string_view("a\0b", 3), "/run/korvitane").has_value());
}

TEST(SocketMode, OwnerAndGroupBitsFromTheEntries) {
    const auto identity = ServiceIdentity::of_user("S-1-22-1-1000");
    const auto access = *parse_sddl(identity.sddl());
    // The same access list gives two modes: its administrators entry yields group bits only when
    // the mapping names a group to stand for them.
    EXPECT_EQ(socket_mode(access, identity, IdentityMapping{}), 0600u);
    EXPECT_EQ(socket_mode(access, identity, IdentityMapping{.administrators_group = 27}), 0660u);
    // The deny entry for administrators comes before the allow entry and wins, so the mapped group
    // gets nothing and only the user's 0600 remains.
    const auto denied = *parse_sddl("D:(D;;GA;;;BA)(A;;GA;;;BA)(A;;GA;;;S-1-22-1-1000)");
    EXPECT_EQ(socket_mode(denied, identity, IdentityMapping{.administrators_group = 27}), 0600u);
    // The list allows only the system account, which is neither the service's user nor the
    // administrators, so no bits are set.
    EXPECT_EQ(socket_mode(*parse_sddl("D:(A;;GA;;;SY)"), identity, IdentityMapping{}), 0u);
}

}  // namespace
}  // namespace korvitane::ipc
