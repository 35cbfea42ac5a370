// What goes wrong in finding TAP adapters and in opening the device of one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace korvitane {

// Failures of discovery and of opening a TAP device. The codes are the
// platform's error numbers (on Linux, errno values).
struct TapError {
    enum class Kind { NoAdapter, Open, Control, Config, NoMac };
    Kind kind;
    std::string subject;  // the device path (Open), the call (Control), the GUID as given (NoMac)
    std::uint32_t code = 0;

    static TapError no_adapter() { return {Kind::NoAdapter, {}, 0}; }
    static TapError open(std::string path, std::uint32_t code) { return {Kind::Open, std::move(path), code}; }
    static TapError control(std::string call, std::uint32_t code) { return {Kind::Control, std::move(call), code}; }
    static TapError config(std::uint32_t code) { return {Kind::Config, {}, code}; }
    static TapError no_mac(std::string guid) { return {Kind::NoMac, std::move(guid), 0}; }

    std::string text() const;
    bool operator==(const TapError&) const = default;
};

}  // namespace korvitane
