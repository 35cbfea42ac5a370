// The `tap` command on this machine: its TAP adapters, its netsh, the
// identity the arguments name.
#include <memory>

#include "engine/src/command.hpp"
#include "engine/src/l2/tap.hpp"
#include "netcheck/src/commands.hpp"
#include "netcheck/src/extras.hpp"
#include "netcheck/src/identity.hpp"
#include "netcheck/src/tap_run.hpp"
#include "networkd/src/run.hpp"

namespace korvitane::netcheck {

namespace {

class SystemTapMachine final : public TapMachine {
public:
    std::expected<std::vector<TapAdapter>, TapError> list_adapters() override { return tap::list_adapters(); }
    std::optional<WindowsInterface> windows_interface(std::string_view guid) override {
        return tap::windows_interface(guid);
    }
    std::expected<std::unique_ptr<Device>, TapError> open_tap(std::string_view guid, const MacAddress& mac) override {
        auto opened = TapDevice::open(guid, mac);
        if (!opened) return std::unexpected(opened.error());
        return std::unique_ptr<Device>(std::move(*opened));
    }
    std::unique_ptr<Device> open_segment(const MacAddress& mac) override { return std::make_unique<SegmentDevice>(mac); }
    CommandRunner& runner() override { return *runner_; }
    std::expected<Identity, std::string> load_identity(Args args) override {
        auto loaded = identity::from_args(args);
        if (!loaded) return std::unexpected(loaded.error().text());
        return std::move(*loaded);
    }

private:
    // The same netsh the service runs, so the rules land where the service would find them.
    std::shared_ptr<CommandRunner> runner_ = console::system_runner();
};

}  // namespace

int cmd_tap(Args args, Console& console) {
    SystemTapMachine machine;
    return run_tap(args, console, machine);
}

}  // namespace korvitane::netcheck
