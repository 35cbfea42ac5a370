#include "netcheck/src/blocking_udp.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "relay/src/transport.hpp"

namespace korvitane::netcheck {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    std::error_code ec;
    if (bracketed) {
        const auto v6 = asio::ip::make_address_v6(std::string(host), ec);
        if (ec || v6.scope_id() != 0) return std::nullopt;
        return SocketAddress(v6, static_cast<std::uint16_t>(port));
    }
    const auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return SocketAddress(v4, static_cast<std::uint16_t>(port));
}

std::expected<BlockingUdp, std::error_code> BlockingUdp::bind(const SocketAddress& at) {
    const int fd = ::socket(at.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(last_error());
    BlockingUdp socket(fd);
    if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) return std::unexpected(last_error());
    return socket;
}

BlockingUdp& BlockingUdp::operator=(BlockingUdp&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

BlockingUdp::~BlockingUdp() {
    if (fd_ >= 0) ::close(fd_);
}

std::error_code BlockingUdp::set_receive_timeout(std::chrono::milliseconds timeout) {
    if (timeout <= std::chrono::milliseconds::zero()) return std::make_error_code(std::errc::invalid_argument);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return last_error();
    return {};
}

std::expected<Received, std::error_code> BlockingUdp::receive(std::span<std::uint8_t> buffer) {
    Received got;
    socklen_t len = static_cast<socklen_t>(got.from.capacity());
    for (;;) {
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, got.from.data(), &len);
        if (n >= 0) {
            got.from.resize(len);
            got.size = static_cast<std::size_t>(n);
            return got;
        }
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::error_code BlockingUdp::send_to(const SocketAddress& to, ByteView bytes) {
    for (;;) {
        if (::sendto(fd_, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size())) >= 0) return {};
        if (errno != EINTR) return last_error();
    }
}

std::expected<SocketAddress, std::error_code> BlockingUdp::local_address() const {
    SocketAddress local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd_, local.data(), &len) != 0) return std::unexpected(last_error());
    local.resize(len);
    return local;
}

std::string BlockingUdp::local_text(std::string_view fallback) const {
    auto local = local_address();
    return local ? transport::address_text(*local) : std::string(fallback);
}

std::optional<BlockingUdp> BlockingUdp::duplicate() const {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    return BlockingUdp(fd);
}

}  // namespace korvitane::netcheck
