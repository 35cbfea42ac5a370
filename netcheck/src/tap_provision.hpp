// The first half of the `tap` game test: the frame device chosen and opened,
// the identity loaded, the summary printed, the overlay address and the
// game's firewall rules applied, and the peer's keys read. What the run
// changes on the machine stays after it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/command.hpp"
#include "engine/src/device.hpp"
#include "engine/src/l2/adapters.hpp"
#include "engine/src/path/fingerprint.hpp"
#include "engine/src/policy.hpp"
#include "netcheck/src/commands.hpp"
#include "netcheck/src/identity.hpp"
#include "netcheck/src/tap_options.hpp"

namespace korvitane::netcheck {

inline constexpr std::size_t RULES_LISTED = 4;
inline constexpr std::string_view RELAY_NEEDS_TEXT =
    "--relay needs --relay-cert HEX and --relay-token HEX as well: the relay is pinned by certificate and each "
    "member carries an issued token";


// The netsh line that puts the overlay address on the interface, indented, with its newline.
std::string netsh_address_text(std::string_view interface_name, const Ipv4& address, std::uint8_t prefix);
// Why Windows reports no address for an adapter that is not up.
std::string windows_adapter_down_text(const TapAdapter& adapter);

// What the run needs of the machine, so tests can stand in for it.
class TapMachine {
public:
    virtual ~TapMachine() = default;
    virtual std::expected<std::vector<TapAdapter>, TapError> list_adapters() = 0;
    virtual std::optional<WindowsInterface> windows_interface(std::string_view guid) = 0;
    virtual std::expected<std::unique_ptr<Device>, TapError> open_tap(std::string_view guid, const MacAddress& mac) = 0;
    // The memory segment of a rehearsal.
    virtual std::unique_ptr<Device> open_segment(const MacAddress& mac) = 0;
    virtual CommandRunner& runner() = 0;
    // Puts the overlay address on the adapter; the text says why it could
    // not. By default netsh's set address through the runner.
    virtual std::expected<void, std::string> set_address(std::string_view guid, std::string_view alias,
                                                         const Ipv4& address, std::uint8_t prefix);
    // Where the game's rules go; by default netsh through the runner.
    virtual FirewallBackend& firewall();
    // Advice in the words of the machine's system; by default Windows', whose
    // netsh the defaults above drive.
    virtual std::string address_advice(std::string_view alias, const Ipv4& address, std::uint8_t prefix) {
        return netsh_address_text(alias, address, prefix);
    }
    virtual std::string adapter_down_advice(const TapAdapter& adapter) { return windows_adapter_down_text(adapter); }
    virtual std::string no_adapter_advice(const TapError& error) { return error.text(); }
    // The identity the arguments name; the identity error's text when it cannot be had.
    virtual std::expected<Identity, std::string> load_identity(Args args) = 0;

private:
    std::unique_ptr<FirewallBackend> netsh_;
};

struct Provisioned {
    TapOptions options;
    Identity identity;
    MacAddress mac{};              // this side's virtual MAC
    std::string adapter_text;      // the instance id, or "memory segment"
    std::string interface_name;    // the Windows alias, or "memory"
    std::vector<FirewallRule> rules;
    std::unique_ptr<Device> device;
    Fingerprint peer_fingerprint;
    Bytes peer_noise_key;
};

// Steps up to the peer's keys. An exit status when the run ends here: 0 after
// a dry run, 1 when the machine or the identity fails, 2 for wrong options.
std::expected<Provisioned, int> provision(Args args, Console& console, TapMachine& machine);

// The netsh argument list that puts the overlay address on the interface.
std::vector<std::string> set_address_args(std::string_view interface_name, const Ipv4& address, std::uint8_t prefix);


}  // namespace korvitane::netcheck
