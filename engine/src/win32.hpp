// Small pieces every Windows facility file of the tree shares: owned handles
// and the conversions between the tree's UTF-8 texts and the wide texts of
// the W calls. Included by *_windows.cpp files only.
#pragma once

// The tree's headers come before windows.h, which defines the names of some
// of their constants as macros.
#include "engine/src/base/utf8.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korvitane::win32 {

// A kernel handle closed by its owner; empty is INVALID_HANDLE_VALUE or null.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset() {
        if (*this) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// Memory the system allocated with LocalAlloc (SIDs as text, descriptors).
template <class T>
class LocalMemory {
public:
    LocalMemory() = default;
    explicit LocalMemory(T* memory) : memory_(memory) {}
    LocalMemory(LocalMemory&& other) noexcept : memory_(std::exchange(other.memory_, nullptr)) {}
    LocalMemory& operator=(LocalMemory&& other) noexcept {
        if (this != &other) {
            reset();
            memory_ = std::exchange(other.memory_, nullptr);
        }
        return *this;
    }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() { reset(); }

    T* get() const { return memory_; }
    T** out() {
        reset();
        return &memory_;
    }
    void reset() {
        if (memory_ != nullptr) ::LocalFree(memory_);
        memory_ = nullptr;
    }

private:
    T* memory_ = nullptr;
};

inline std::uint32_t last_error() { return static_cast<std::uint32_t>(::GetLastError()); }

// UTF-8 to the units of a W call, invalid input as U+FFFD.
inline std::wstring wide(std::string_view utf8) {
    const std::u16string units = utf8::encode_utf16(utf8);
    return std::wstring(units.begin(), units.end());
}

// The units of a W call to UTF-8, unpaired surrogates as U+FFFD.
inline std::string narrow(std::wstring_view units) {
    return utf8::decode_utf16_lossy(std::u16string(units.begin(), units.end()));
}

}  // namespace korvitane::win32
