// The service's side of its pipe. On Linux the named pipe is a Unix-domain
// stream socket: the pipe name's last component names a socket file in the
// service's runtime directory. Two layers guard it, as the access list and the
// token check do on Windows: the socket file's owner, group and mode follow the
// access list (the service's account and the administrators group, nobody
// else), and every connected client is judged again by its peer credentials
// before a byte is read from it. A refused client sees its connection closed
// without a reply.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/common.hpp"
#include "networkd/src/ipc/caller.hpp"
#include "networkd/src/ipc/frame.hpp"
#include "networkd/src/ipc/protocol.hpp"

namespace korvitane::ipc {

// Connections served at the same time; further callers are accepted as
// served ones end.
inline constexpr std::size_t CLIENT_LIMIT = 16;
// Connections one caller (one user account) may hold at the same time; one
// more from it is refused. Well under the slots, so that one caller's
// connections never take them all.
inline constexpr std::size_t CALLER_CONNECTION_LIMIT = 4;
// Callers that come while every slot is taken wait in their connect until a
// slot frees instead of being turned away.
inline constexpr int LISTEN_BACKLOG = static_cast<int>(CLIENT_LIMIT);
// Read and write for the socket file's owner and, when admitted, its group.
inline constexpr mode_t SOCKET_OWNER_MODE = 0600;
inline constexpr mode_t SOCKET_GROUP_MODE = 0060;
// The directory only has to be reachable: the socket file's mode decides who
// may connect.
inline constexpr mode_t RUNTIME_DIR_MODE = 0755;

// Turns one request payload into its reply payload; the room session plugs in here.
using FrameHandler = std::function<Bytes(ByteView payload)>;

struct PipeSettings {
    // The service's own directory: created when missing; refused when it is
    // not a directory, belongs to another user or others may write to it.
    std::filesystem::path runtime_dir{DEFAULT_RUNTIME_DIR};
    IdentityMapping identities;
    std::chrono::milliseconds idle_limit = IDLE_LIMIT;
};

// The socket file's mode under an access list: owner bits when the service's
// own account is allowed, group bits when Administrators are allowed and a
// group stands for them.
mode_t socket_mode(const std::vector<AccessEntry>& access, const ServiceIdentity& identity,
                   const IdentityMapping& mapping);

// Answers an admitted caller's requests one after the other until the caller
// goes, the run stops or the connection fails; returns the number of requests
// answered. An oversized request that could be read off is refused and the
// connection goes on; a request beyond the drain ceiling, one cut short, a
// caller idle for `idle_limit` or a failed write ends it with that error.
std::expected<std::uint64_t, ProtocolError> serve_connection(Connection& connection, const FrameHandler& handler,
                                                             const StopCheck& stop,
                                                             std::chrono::milliseconds idle_limit = IDLE_LIMIT);

enum class Served { Stopped, Handled };

class PipeServer {
public:
    static std::expected<PipeServer, ProtocolError> create(FrameHandler handler, ServiceIdentity identity,
                                                           std::string pipe_name, PipeSettings settings = {});
    static std::expected<PipeServer, ProtocolError> with_sddl(FrameHandler handler, ServiceIdentity identity,
                                                              std::string_view sddl, std::string pipe_name,
                                                              PipeSettings settings);

    PipeServer(PipeServer&&) noexcept;
    PipeServer& operator=(PipeServer&&) noexcept;
    ~PipeServer();

    // Serves every connected caller side by side until one connection has
    // ended (Handled: served, refused or failed) or the stop check answers
    // true. Only a failure of the listener itself is an error; a failure on
    // one connection closes that connection and is counted.
    std::expected<Served, ProtocolError> serve_next(const StopCheck& stop);

    std::uint64_t refused() const;
    // Connections that ended in a failure (cut short, too large, idle, gone
    // before the reply), and the last such failure's text.
    std::uint64_t failed() const;
    const std::string& last_failure() const;
    // "<caller>: allowed as <kind>" or "<caller>: refused: <why>" for the last client.
    const std::string& last_caller() const;
    const std::filesystem::path& path() const;
    const std::string& pipe_name() const;

private:
    struct State;
    explicit PipeServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace korvitane::ipc
