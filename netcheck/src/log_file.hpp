// The file a `tap` run writes its session log to. The path may lie in a
// folder others can write to, so the file is opened without following a
// final symbolic link and is taken only when it is a regular file of the
// user who runs the tool; a new file is made for that user alone.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvitane::netcheck {

class LogFile {
public:
    // The file emptied, ready for writing; why it cannot be had otherwise
    // (the system's error text, or what is wrong with the file).
    static std::expected<LogFile, std::string> open(std::string_view path);

    LogFile(LogFile&& other) noexcept : handle_(other.handle_) { other.handle_ = CLOSED; }
    LogFile& operator=(LogFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = CLOSED;
        }
        return *this;
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { close(); }

    // Every byte, or as many as the system took before it failed; errors
    // are not reported: a log never ends the run.
    void write(std::string_view text);

private:
    static constexpr std::intptr_t CLOSED = -1;
    explicit LogFile(std::intptr_t handle) : handle_(handle) {}
    void close();

    std::intptr_t handle_ = CLOSED;  // a descriptor, or a Windows handle
};

// The refusal texts, the same on both systems.
inline constexpr std::string_view LOG_IS_LINK = "it is a symbolic link, which is not followed";
inline constexpr std::string_view LOG_NOT_REGULAR = "it is not a regular file";
inline constexpr std::string_view LOG_NOT_OWNED = "it belongs to another user";

}  // namespace korvitane::netcheck
