/*
 * Parses numeric socket addresses and holds the parts of the UDP socket wrapper that make no
 * direct system calls. A moved-from or released wrapper holds no handle, and closing it does
 * nothing, but asking it for its address requires a handle.
 */
#include "netcheck/src/blocking_udp.hpp"

#include "engine/src/ipv4_text.hpp"
#include "relay/src/transport.hpp"

namespace korvitane::netcheck {

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    // The last colon splits off the port, so "[::1]:51820" gives "[::1]" and "51820".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    // Five digits at most keep the sum within 99999, so it cannot overflow; "70000" passes here
    // and is refused by the range test.
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    if (bracketed) {
        std::error_code ec;
        const auto v6 = asio::ip::make_address_v6(std::string(host), ec);
        // An address with a nonzero zone, such as "fe80::1%1", is refused.
        if (ec || v6.scope_id() != 0) return std::nullopt;
        return SocketAddress(v6, static_cast<std::uint16_t>(port));
    }
    const auto v4 = parse_ipv4_text(host);
    if (!v4) return std::nullopt;
    return SocketAddress(*v4, static_cast<std::uint16_t>(port));
}

BlockingUdp& BlockingUdp::operator=(BlockingUdp&& other) noexcept {
    if (this != &other) {
        // The socket held so far is closed first, or its handle would leak.
        close();
        handle_ = std::exchange(other.handle_, std::nullopt);
    }
    return *this;
}

BlockingUdp::~BlockingUdp() { close(); }

void BlockingUdp::close() {
    if (handle_) net::datagram::close(*std::exchange(handle_, std::nullopt));
}

std::expected<SocketAddress, std::error_code> BlockingUdp::local_address() const {
    return net::datagram::bound_address(native());
}

std::string BlockingUdp::local_text(std::string_view fallback) const {
    auto local = local_address();
    return local ? transport::address_text(*local) : std::string(fallback);
}

}  // namespace korvitane::netcheck
