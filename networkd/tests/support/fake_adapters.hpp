// TAP adapters and Windows interfaces as a test sets them up, in place of
// this machine's.
#pragma once

#include <map>
#include <string>

#include "networkd/src/host.hpp"

namespace korvitane::test {

class FakeAdapters final : public host::AdapterSource {
public:
    std::expected<std::vector<TapAdapter>, TapError> list_adapters() override { return taps; }
    std::optional<WindowsInterface> windows_interface(std::string_view guid) override {
        auto it = interfaces.find(std::string(guid));
        if (it == interfaces.end()) return std::nullopt;
        return it->second;
    }

    std::expected<std::vector<TapAdapter>, TapError> taps = std::vector<TapAdapter>{};
    std::map<std::string, WindowsInterface> interfaces;  // by GUID exactly as given
};

}  // namespace korvitane::test
