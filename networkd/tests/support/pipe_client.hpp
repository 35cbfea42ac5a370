// The client's side of the service's pipe for tests: frames written and read
// on a plain socket descriptor, with every read bounded in time.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/src/common.hpp"
#include "networkd/src/ipc/frame.hpp"

namespace korvitane::test {

// Covers a whole frame, not each read, so a service that trickles bytes cannot stretch the wait.
inline constexpr std::chrono::milliseconds PIPE_READ_LIMIT{10'000};

// A connected descriptor, or -1.
inline int connect_pipe(const std::filesystem::path& path) {
    // If this fails, the -1 makes connect fail as well, and the same branch handles both.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminator; the zeroed struct and the byte held back provide it.
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed connection into
// false, where SIGPIPE would end the test process.
inline bool send_bytes(int fd, ByteView bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

inline bool send_frame(int fd, ByteView payload) { return send_bytes(fd, ipc::encode_frame(payload)); }

// One reply's payload; nothing once the service closed the connection or
// nothing came within the limit.
inline std::optional<Bytes> receive_frame(int fd) {
    const auto deadline = Clock::now() + PIPE_READ_LIMIT;
    const auto read_exactly = [&](std::uint8_t* into, std::size_t count) {
        for (std::size_t got = 0; got < count;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
            const ssize_t n = ::read(fd, into + got, count - got);
            // Zero means the other side closed, even in the middle of a frame.
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::uint8_t prefix[ipc::LENGTH_PREFIX_LEN];
    if (!read_exactly(prefix, sizeof prefix)) return std::nullopt;
    // The length is big-endian: 0, 0, 1, 2 gives 258. A length of 0 returns an empty payload,
    // which is not the same as nothing.
    Bytes payload(std::size_t{prefix[0]} << 24 | std::size_t{prefix[1]} << 16 | std::size_t{prefix[2]} << 8 |
                  prefix[3]);
    if (!read_exactly(payload.data(), payload.size())) return std::nullopt;
    return payload;
}

// Takes the next frame that arrives as the reply, so earlier replies must have been read first.
inline std::optional<Bytes> exchange(int fd, ByteView payload) {
    if (!send_frame(fd, payload)) return std::nullopt;
    return receive_frame(fd);
}

}  // namespace korvitane::test
