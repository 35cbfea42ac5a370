// What a pipe server keeps, shared by the serving code of both systems and
// the listening side of each (pipe_linux.cpp, pipe_windows.cpp). Included
// by those files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "networkd/src/ipc/pipe.hpp"

namespace korvitane::ipc {

inline constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);

struct PipeServer::State {
    // The system's listening side: the socket file and its acceptor, or the
    // named pipe's access list and its listening instance.
    struct Listener;
    using Outcome = std::expected<void, ProtocolError>;

    // Declared first, so it goes last: everything below is bound to it.
    asio::io_context runtime{1};
    FrameHandler handler;
    ServiceIdentity identity;
    PipeSettings settings;
    std::string pipe_name;
    std::filesystem::path path;
    std::unique_ptr<Listener> listener;
    bool accepting = false;
    std::size_t clients = 0;  // connections being served now
    // The connections being served now, by the caller's user SID.
    std::map<std::string, std::size_t> held;
    std::uint64_t ended = 0;  // connections ended that serve_next has not reported yet
    std::optional<ProtocolError> listener_failure;
    std::uint64_t refused = 0;
    std::uint64_t failed = 0;
    std::string last_caller;
    std::string last_failure;

    State();
    ~State();

    ProtocolError not_created(const std::string& detail) const;
    // The caller is judged before a byte is read from it; an admitted one is
    // served on the runtime beside the others.
    void admit(Connection instance);
    asio::awaitable<Outcome> serve_client(Connection connection);
    // Takes callers until the listener is closed or fails (listener_failure).
    asio::awaitable<void> accept_clients();
};

void close_instance(Connection& instance);

}  // namespace korvitane::ipc
