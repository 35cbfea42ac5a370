// The client's few calls on the open pipe, one file per system
// (pipe_io_linux.cpp, pipe_io_windows.cpp): open, write, read, duplicate,
// close. Texts are the system's wording of the failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "ipc/src/client.hpp"

namespace korvitane::ipc_client::pipe_io {

struct OpenFailure {
    std::string text;
    // The pipe does not exist yet, or every instance is taken: worth
    // trying again until the caller's wait is over.
    bool worth_waiting = false;
};

std::expected<PipeHandle, OpenFailure> open(std::string_view pipe_name, const ClientSettings& settings);
std::expected<void, std::string> write_all(PipeHandle pipe, ByteView bytes);
// Fills `into` completely; an end of data before that is an error of its own.
std::expected<void, std::string> read_exactly(PipeHandle pipe, std::uint8_t* into, std::size_t count);
// A second handle on the same pipe, for the reader thread.
std::expected<PipeHandle, std::string> duplicate(PipeHandle pipe);
void close(PipeHandle pipe);
void name_this_thread(std::string_view os_name);

// Closes on every path out.
class OwnedPipe {
public:
    explicit OwnedPipe(PipeHandle pipe) : pipe_(pipe) {}
    OwnedPipe(OwnedPipe&& other) noexcept : pipe_(std::exchange(other.pipe_, NO_PIPE)) {}
    OwnedPipe& operator=(OwnedPipe&&) = delete;
    ~OwnedPipe() { close(pipe_); }
    PipeHandle release() { return std::exchange(pipe_, NO_PIPE); }

private:
    PipeHandle pipe_;
};

}  // namespace korvitane::ipc_client::pipe_io
