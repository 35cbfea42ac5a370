#include "engine/src/l2/tun_linux.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "engine/src/l2/netlink.hpp"

namespace korvitane::tap {

namespace {

std::uint32_t last_error() { return static_cast<std::uint32_t>(errno); }

}  // namespace

std::expected<std::shared_ptr<TunFile>, std::uint32_t> TunFile::attach(const std::string& interface_name) {
    // The name must leave room for its terminating zero: with an IFNAMSIZ of 16, 15 characters
    // pass and 16 do not.
    if (interface_name.empty() || interface_name.size() >= IFNAMSIZ) return std::unexpected(ENODEV);
    int fd = ::open(TUN_CLONE_DEVICE, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(last_error());
    // The code is read from errno before this runs, so close() cannot overwrite it.
    auto fail = [&](std::uint32_t code) {
        ::close(fd);
        return std::unexpected(code);
    };

    ifreq request{};
    std::memcpy(request.ifr_name, interface_name.data(), interface_name.size());
    // IFF_NO_PI leaves out the packet information header, so a read or write carries just the
    // Ethernet frame.
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &request) != 0) return fail(last_error());
    // A name that vanished since discovery gets a new, non-persistent device
    // from TUNSETIFF; closing the descriptor takes that one away again.
    ifreq attached{};
    if (::ioctl(fd, TUNGETIFF, &attached) != 0) return fail(last_error());
    if (!(attached.ifr_flags & IFF_PERSIST) || !(attached.ifr_flags & IFF_TAP)) return fail(ENODEV);

    int cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancel_fd < 0) return fail(last_error());
    // The file owns both descriptors from here on, and its destructor closes them.
    return std::shared_ptr<TunFile>(new TunFile(fd, cancel_fd));
}

TunFile::~TunFile() {
    ::close(fd_);
    ::close(cancel_fd_);
}

std::expected<void, std::uint32_t> TunFile::set_media_status(bool connected) {
    int carrier = connected ? 1 : 0;
    if (::ioctl(fd_, TUNSETCARRIER, &carrier) != 0) return std::unexpected(last_error());
    return {};
}

// Cancellation wins over a ready device. The flag catches a cancel() made before the poll, the
// eventfd one made during it.
std::expected<short, std::uint32_t> TunFile::wait(short events) {
    while (true) {
        if (cancelled_.load()) return std::unexpected(ECANCELED);
        std::array<pollfd, 2> fds{pollfd{fd_, events, 0}, pollfd{cancel_fd_, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (fds[1].revents != 0) return std::unexpected(ECANCELED);
        if (fds[0].revents & POLLNVAL) return std::unexpected(EBADF);
        if (fds[0].revents != 0) return fds[0].revents;
    }
}

std::expected<std::size_t, std::uint32_t> TunFile::read(std::span<std::uint8_t> buffer) {
    while (true) {
        auto ready = wait(POLLIN);
        if (!ready) return std::unexpected(ready.error());
        // Readiness is only a hint: if the frame is gone by now, EAGAIN leads back to wait()
        // instead of blocking here.
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return std::unexpected(last_error());
        // Woken for an error or a hang-up with nothing to read: the device is
        // gone or broken, and polling again would only spin.
        if (*ready & (POLLERR | POLLHUP)) return std::unexpected(EIO);
    }
}

std::expected<bool, std::uint32_t> TunFile::wait_readable() {
    auto ready = wait(POLLIN);
    if (!ready) return std::unexpected(ready.error());
    return (*ready & (POLLERR | POLLHUP)) != 0;
}

std::expected<std::optional<std::size_t>, std::uint32_t> TunFile::read_now(std::span<std::uint8_t> buffer) {
    while (true) {
        if (cancelled_.load()) return std::unexpected(ECANCELED);
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return std::nullopt;
        return std::unexpected(last_error());
    }
}

// Tries the write first and polls only when the device is full, which saves a system call per
// frame.
std::expected<std::size_t, std::uint32_t> TunFile::write(ByteView frame) {
    while (true) {
        if (cancelled_.load()) return std::unexpected(ECANCELED);
        ssize_t n = ::write(fd_, frame.data(), frame.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return std::unexpected(last_error());
        auto ready = wait(POLLOUT);
        if (!ready) return std::unexpected(ready.error());
        if (*ready & (POLLERR | POLLHUP)) return std::unexpected(EIO);
    }
}

std::expected<bool, std::uint32_t> TunFile::write_now(ByteView frame) {
    while (true) {
        if (cancelled_.load()) return std::unexpected(ECANCELED);
        if (::write(fd_, frame.data(), frame.size()) >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return false;
        return std::unexpected(last_error());
    }
}

void TunFile::cancel() {
    // The flag is set before the eventfd is signalled, so a woken thread that looks again already
    // sees it.
    cancelled_.store(true);
    // The counter stays non-zero, so every later poll() wakes at once too.
    const std::uint64_t one = 1;
    (void)!::write(cancel_fd_, &one, sizeof one);
}

std::expected<std::vector<TapAdapter>, TapError> LinuxTapPlatform::list_adapters() { return tap::list_adapters(); }

std::expected<std::shared_ptr<TapFile>, std::uint32_t> LinuxTapPlatform::open(const TapAdapter& adapter) {
    // The links are read afresh for each open, so the name used is the current one for this GUID.
    auto links = dump_links();
    if (!links) return std::unexpected(static_cast<std::uint32_t>(links.error()));
    auto name = tap_link_name(*links, adapter.guid);
    if (!name) return std::unexpected(ENODEV);
    auto file = TunFile::attach(*name);
    if (!file) return std::unexpected(file.error());
    return std::shared_ptr<TapFile>(std::move(*file));
}

TapPlatform& system_platform() {
    static LinuxTapPlatform platform;
    return platform;
}

}  // namespace korvitane::tap

namespace korvitane {

std::expected<std::unique_ptr<TapDevice>, TapError> TapDevice::open(std::string_view guid,
                                                                    std::optional<MacAddress> mac) {
    return open(tap::system_platform(), guid, mac);
}

}  // namespace korvitane
