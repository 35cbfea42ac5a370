/*
 * Connects the tap command to the real machine. cmd_tap builds one SystemTapMachine and passes it
 * to run_tap, which reaches adapters, devices, identity and advice through that object. Most
 * methods forward to the engine, the platform host or the advice functions, and some turn a typed
 * error into plain text on the way.
 */
#include "netcheck/src/tap_command.hpp"

#include "engine/src/l2/tap.hpp"
#include "netcheck/src/commands.hpp"
#include "netcheck/src/identity.hpp"
#include "netcheck/src/segment_device.hpp"
#include "netcheck/src/system_advice.hpp"
#include "netcheck/src/tap_run.hpp"
#include "networkd/src/run.hpp"

#include <fmt/format.h>

namespace korvitane::netcheck {

// The service's own host operations and firewall, so the address and the
// rules land where the service would find them.
SystemTapMachine::SystemTapMachine() : runner_(console::system_runner()), parts_(platform::system_host(runner_)) {}

// The host operation finds the interface by guid, so the alias in the second parameter stays
// unnamed and unused.
std::expected<void, std::string> SystemTapMachine::set_address(std::string_view guid, std::string_view,
                                                               const Ipv4& address, std::uint8_t prefix) {
    auto set = parts_.host->set_address(guid, asio::ip::address_v4(address), prefix);
    if (!set) return std::unexpected(fmt::format("could not set the address: {}", set.error().text()));
    return {};
}

std::expected<std::vector<TapAdapter>, TapError> SystemTapMachine::list_adapters() { return tap::list_adapters(); }

std::optional<WindowsInterface> SystemTapMachine::windows_interface(std::string_view guid) {
    return tap::windows_interface(guid);
}

// The concrete TapDevice is returned as a Device, so the caller handles it the same way as the
// in-memory device from open_segment. A failed open passes its TapError on unchanged, which leaves
// the caller free to choose advice by its kind.
std::expected<std::unique_ptr<Device>, TapError> SystemTapMachine::open_tap(std::string_view guid,
                                                                             const MacAddress& mac) {
    auto opened = TapDevice::open(guid, mac);
    if (!opened) return std::unexpected(opened.error());
    return std::unique_ptr<Device>(std::move(*opened));
}

std::unique_ptr<Device> SystemTapMachine::open_segment(const MacAddress& mac) {
    return std::make_unique<SegmentDevice>(mac);
}

std::expected<Identity, std::string> SystemTapMachine::load_identity(Args args) {
    auto loaded = identity::from_args(args);
    if (!loaded) return std::unexpected(loaded.error().text());
    // The identity is moved out of the local result rather than copied.
    return std::move(*loaded);
}

std::string SystemTapMachine::address_advice(std::string_view alias, const Ipv4& address, std::uint8_t prefix) {
    return advice::set_address(alias, address, prefix);
}

std::string SystemTapMachine::adapter_down_advice(const TapAdapter& adapter) { return advice::adapter_down(adapter); }

std::string SystemTapMachine::no_adapter_advice(const TapError& error) { return advice::no_adapter(error); }

int cmd_tap(Args args, Console& console) {
    // The machine lives on this stack frame for the whole run, so references taken from its
    // runner() and firewall() are valid until run_tap returns.
    SystemTapMachine machine;
    return run_tap(args, console, machine);
}

}  // namespace korvitane::netcheck
