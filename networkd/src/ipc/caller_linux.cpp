// Linux callers: the peer credentials of a Unix-domain socket and this
// process's own ids, turned into SID texts by the identity mapping.
#include "networkd/src/ipc/caller.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace korvitane::ipc {

namespace {

#ifndef SO_PEERGROUPS
// Lets the file build against headers that lack the name. Whether the option works is settled at
// run time: a kernel without it fails the call, and peer_groups returns an empty list.
constexpr int SO_PEERGROUPS = 59;
#endif

// The supplementary groups of a socket's peer; empty when the kernel cannot
// tell them.
std::vector<AccountId> peer_groups(int fd) {
    // Sixteen is a first guess. For a peer with 17 groups the kernel answers ERANGE and writes the
    // needed 68 bytes into length, so the second attempt has room for 18. Any other error, or a
    // second ERANGE, ends with no groups.
    std::vector<gid_t> groups(16);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return {groups.begin(), groups.end()};
        }
        if (errno != ERANGE) break;
        groups.resize(length / sizeof(gid_t) + 1);
    }
    return {};
}

}  // namespace

std::expected<CallerIdentity, CallerIdentityError> CallerIdentity::of_pipe_client(Connection& connection,
                                                                                  const IdentityMapping& mapping) {
    const int fd = connection.native_handle();
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::unexpected(CallerIdentityError::peer_credentials("SO_PEERCRED", errno));
    }
    // credentials starts zeroed, so a short answer could leave uid 0 standing, which user_sid maps
    // to SYSTEM. The call itself succeeded and set no errno, hence the explicit EINVAL.
    if (length != sizeof credentials) {
        return std::unexpected(CallerIdentityError::peer_credentials("SO_PEERCRED", EINVAL));
    }
    return of_ids(credentials.uid, credentials.gid, peer_groups(fd), mapping);
}

std::expected<CallerIdentity, CallerIdentityError> CallerIdentity::of_process(const IdentityMapping& mapping) {
    // A size of 0 asks only for the count; the second call fetches the ids, and if it fails the
    // list is emptied rather than left full of zero gids.
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0) {
        const int read = ::getgroups(count, groups.data());
        groups.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    }
    return of_ids(::geteuid(), ::getegid(), {groups.begin(), groups.end()}, mapping);
}

}  // namespace korvitane::ipc
