// A plain blocking UDP socket with a receive timeout, for the small network
// tools that run on one thread without a runtime: the STUN responder and
// probe and the NAT emulator.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/ip/udp.hpp>

#include "engine/src/common.hpp"
#include "engine/src/net/datagram.hpp"

namespace korvitane::netcheck {

using SocketAddress = asio::ip::udp::endpoint;

// Numeric "a.b.c.d:port" or "[v6]:port"; no name is resolved.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The first IPv4 or IPv6 address the system's resolver gives for a name (or
// numeric address) and a port; nothing when it gives none of those; the
// resolver's own words when it fails.
std::expected<std::optional<SocketAddress>, std::string> resolve_udp(const std::string& host, const std::string& port);

struct Received {
    std::size_t size = 0;
    SocketAddress from;
};

class BlockingUdp {
public:
    using Handle = net::datagram::Handle;

    static std::expected<BlockingUdp, std::error_code> bind(const SocketAddress& at);
    BlockingUdp(BlockingUdp&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}
    BlockingUdp& operator=(BlockingUdp&& other) noexcept;
    BlockingUdp(const BlockingUdp&) = delete;
    BlockingUdp& operator=(const BlockingUdp&) = delete;
    ~BlockingUdp();

    // A zero timeout cannot be set (it would mean "wait for ever").
    std::error_code set_receive_timeout(std::chrono::milliseconds timeout);
    // Waits at most the receive timeout; a timeout is an error like any other.
    std::expected<Received, std::error_code> receive(std::span<std::uint8_t> buffer);
    std::error_code send_to(const SocketAddress& to, ByteView bytes);
    std::expected<SocketAddress, std::error_code> local_address() const;
    // The local address as text, or `fallback` when it cannot be read.
    std::string local_text(std::string_view fallback = {}) const;
    // A second handle on the same socket.
    std::optional<BlockingUdp> duplicate() const;
    // Hands the socket over (to a QUIC endpoint, say); this one then holds none.
    Handle release() { return *std::exchange(handle_, std::nullopt); }

private:
    explicit BlockingUdp(Handle handle) : handle_(handle) {}
    Handle native() const { return *handle_; }
    void close();

    // Empty once moved from or released.
    std::optional<Handle> handle_;
};

}  // namespace korvitane::netcheck
