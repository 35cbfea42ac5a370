// The `tap` command's view of this machine: its TAP adapters, the service's
// netsh, the identity the arguments name.
#pragma once

#include <memory>

#include "engine/src/command.hpp"
#include "netcheck/src/tap_provision.hpp"

namespace korvitane::netcheck {

class SystemTapMachine : public TapMachine {
public:
    SystemTapMachine();

    std::expected<std::vector<TapAdapter>, TapError> list_adapters() override;
    std::optional<WindowsInterface> windows_interface(std::string_view guid) override;
    std::expected<std::unique_ptr<Device>, TapError> open_tap(std::string_view guid, const MacAddress& mac) override;
    std::unique_ptr<Device> open_segment(const MacAddress& mac) override;
    CommandRunner& runner() override { return *runner_; }
    std::expected<Identity, std::string> load_identity(Args args) override;

private:
    std::shared_ptr<CommandRunner> runner_;
};

}  // namespace korvitane::netcheck
