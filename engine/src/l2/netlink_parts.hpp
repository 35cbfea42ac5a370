// The pieces every rtnetlink exchange of ours shares: reading a fixed header
// out of a datagram without trusting its alignment, walking attributes, and
// the socket itself.
#pragma once

#include <linux/netlink.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "engine/src/common.hpp"

namespace korvitane::netlink {

template <class T>
std::optional<T> read_struct(ByteView bytes) {
    if (bytes.size() < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

// Calls f(type, payload) for each attribute; stops at the first malformed one.
template <class F>
void for_each_attribute(ByteView bytes, F&& f) {
    while (auto attr = read_struct<nlattr>(bytes)) {
        if (attr->nla_len < NLA_HDRLEN || attr->nla_len > bytes.size()) return;
        f(static_cast<unsigned>(attr->nla_type & NLA_TYPE_MASK), bytes.subspan(NLA_HDRLEN, attr->nla_len - NLA_HDRLEN));
        std::size_t step = NLA_ALIGN(attr->nla_len);
        if (step >= bytes.size()) return;
        bytes = bytes.subspan(step);
    }
}

inline std::string attribute_text(ByteView payload) {
    std::string text(payload.begin(), payload.end());
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Takes one answer message of the request's sequence; false when it is malformed.
using MessageHandler = std::function<bool(std::uint16_t type, ByteView payload)>;

// Reads the answers to one request in one datagram: true once it is complete
// (the dump's end or the acknowledgement), an errno value for a refusal or a
// malformed datagram, EINTR for a dump that a concurrent change interrupted.
std::expected<bool, int> read_answers(ByteView datagram, std::uint32_t sequence, const MessageHandler& on_message);

// Sends one request on a fresh rtnetlink socket of the calling thread's
// namespace and reads its answers until complete; the error is an errno value.
std::expected<void, int> exchange(ByteView request, std::uint32_t sequence, const MessageHandler& on_message);

}  // namespace korvitane::netlink
