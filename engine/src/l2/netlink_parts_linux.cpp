/*
 * Sends one rtnetlink request over its own socket and hands the answering messages to a callback
 * until the kernel marks the answer finished. exchange() runs the receive loop, and read_answers()
 * walks a single datagram and reports whether to go on (false), stop (true) or fail with an errno
 * value. The sequence number ties them together: messages carrying another one are skipped.
 */
#include "engine/src/l2/netlink_parts.hpp"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <vector>

namespace korvitane::netlink {

namespace {

constexpr std::size_t RECEIVE_BUFFER = 65536;
constexpr int RECEIVE_TIMEOUT_SECONDS = 5;
// Bounds the receive loop even if the kernel never ended the answer.
constexpr int MAX_DATAGRAMS = 100000;

}  // namespace

std::expected<bool, int> read_answers(ByteView datagram, std::uint32_t sequence, const MessageHandler& on_message) {
    while (auto header = read_struct<nlmsghdr>(datagram)) {
        if (header->nlmsg_len < NLMSG_HDRLEN || header->nlmsg_len > datagram.size()) return std::unexpected(EPROTO);
        ByteView payload = datagram.subspan(NLMSG_HDRLEN, header->nlmsg_len - NLMSG_HDRLEN);
        if (header->nlmsg_seq == sequence) {
            // The dumped table changed while the kernel was listing it. Messages already passed to
            // on_message are not taken back, so the caller must discard what it collected.
            if (header->nlmsg_flags & NLM_F_DUMP_INTR) return std::unexpected(EINTR);
            if (header->nlmsg_type == NLMSG_DONE) return true;
            if (header->nlmsg_type == NLMSG_ERROR) {
                auto error = read_struct<nlmsgerr>(payload);
                if (!error) return std::unexpected(EPROTO);
                // The kernel sends errno values negated, so -13 is returned as 13; 0 is a plain
                // acknowledgement.
                if (error->error != 0) return std::unexpected(-error->error);
                return true;
            }
            if (!on_message(header->nlmsg_type, payload)) return std::unexpected(EPROTO);
        }
        // Messages start on 4-byte boundaries, so a length of 18 steps 20 bytes.
        std::size_t step = NLMSG_ALIGN(header->nlmsg_len);
        if (step >= datagram.size()) break;
        datagram = datagram.subspan(step);
    }
    return false;
}

std::expected<void, int> exchange(ByteView request, std::uint32_t sequence, const MessageHandler& on_message) {
    Socket sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.get() < 0) return std::unexpected(errno);
    timeval timeout{RECEIVE_TIMEOUT_SECONDS, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::unexpected(errno);

    std::vector<std::uint8_t> buffer(RECEIVE_BUFFER);
    for (int i = 0; i < MAX_DATAGRAMS; ++i) {
        // MSG_TRUNC returns the datagram's full length even when it did not fit, which is how the
        // check below notices a cut message.
        ssize_t n = ::recv(sock.get(), buffer.data(), buffer.size(), MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (static_cast<std::size_t>(n) > buffer.size()) return std::unexpected(EMSGSIZE);
        auto done = read_answers(ByteView(buffer.data(), static_cast<std::size_t>(n)), sequence, on_message);
        if (!done) return std::unexpected(done.error());
        if (*done) return {};
    }
    return std::unexpected(ETIMEDOUT);
}

}  // namespace korvitane::netlink
