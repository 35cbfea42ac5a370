// Stand-ins for what the room session drives on the machine: a Host whose
// adapters and failures the test scripts and whose calls it records, a
// firewall that keeps rules by name, and a device opener that hands out
// in-memory devices. Each may be shared with the session and read by the test.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/policy.hpp"
#include "engine/tests/support/memory_device.hpp"
#include "networkd/src/host.hpp"
#include "networkd/src/session.hpp"

namespace korvitane::test {

class FakeHost final : public host::Host {
public:
    // What list_adapters answers, call by call; the last answer repeats.
    std::vector<std::expected<std::vector<host::HostAdapter>, host::HostError>> adapter_answers;
    std::optional<host::HostError> set_address_error;
    std::optional<host::HostError> rank_error;
    std::optional<host::HostError> clear_error;
    std::vector<host::OtherNetwork> networks;
    // Every call, in order, as "name arg, arg".
    std::vector<std::string> calls;
    std::vector<std::string> removed_block_rules;
    // Block rules whose removal fails.
    std::vector<std::string> stuck_block_rules;
    // The scope of each block_elsewhere call.
    std::vector<host::BlockScope> block_scopes;

    std::expected<std::vector<host::HostAdapter>, host::HostError> list_adapters() override;
    std::expected<void, host::HostError> set_address(std::string_view guid, asio::ip::address_v4 address,
                                                     std::uint8_t prefix_len) override;
    std::expected<void, host::HostError> clear_address(std::string_view guid, asio::ip::address_v4 address) override;
    std::expected<void, host::HostError> remove_adapter(std::string_view guid) override;
    std::expected<void, host::HostError> rank_first(std::string_view guid) override;
    void unrank(std::string_view guid) override;
    std::vector<host::OtherNetwork> other_networks(std::string_view alias_to_leave_out) override;
    host::BlockRules block_elsewhere(const host::BlockScope& scope, const std::vector<std::string>& subnets) override;
    RuleCheck remove_block_rules(const std::vector<std::string>& names) override;

private:
    std::size_t listed_ = 0;
};

// Rules are installed by name; `missing` names are never installed, and each
// name in `stuck` cannot be removed.
class FakeFirewall final : public FirewallBackend {
public:
    std::vector<std::string> installed;
    std::vector<std::string> missing;
    std::vector<std::string> stuck;
    // What each check reports overrides the rules.
    std::vector<std::string> conflicts;
    std::vector<std::vector<std::string>> removals;
    // The rules of the last install, as the session built them.
    std::vector<FirewallRule> last_install;

    RuleCheck install(const std::vector<FirewallRule>& rules) override;
    RuleCheck check(const std::vector<FirewallRule>& rules) override;
    RuleCheck remove(const std::vector<std::string>& names) override;
};

class FakeDeviceOpener final : public room::DeviceOpener {
public:
    std::optional<host::HostError> error;
    std::vector<std::pair<std::string, MacAddress>> opened;
    // The handle of the last device handed out.
    std::shared_ptr<DeviceControl> last;

    std::expected<std::unique_ptr<Device>, host::HostError> open(std::string_view guid,
                                                                 const MacAddress& mac) override;
};

struct SessionFakes {
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<FakeFirewall> firewall = std::make_shared<FakeFirewall>();
    std::shared_ptr<FakeDeviceOpener> opener = std::make_shared<FakeDeviceOpener>();

    room::SessionSettings settings(std::optional<std::filesystem::path> state_path = std::nullopt) const;
};

// Asks `done` until it answers true or `limit` has passed, pausing between asks.
template <class Done>
bool wait_until(Done done, Duration limit = std::chrono::seconds(15), Duration pause = std::chrono::milliseconds(2)) {
    const Instant until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(pause);
    }
    return done();
}

inline constexpr std::string_view TAP_GUID = "{6A1F3C2B-0D4E-4F5A-9B8C-7D6E5F4A3B2C}";

// An address of another adapter, "192.168.1.23/24".
host::OtherNetwork other_network(std::string adapter, std::string_view cidr);

// A TAP adapter as the host lists it, without an address.
host::HostAdapter tap_adapter(std::string guid, std::string alias, std::optional<MacAddress> mac);

// A plan that passes the checks: warcraft_3, 10.66.0.3/16, 02:4b:00:00:00:03.
plan::PrepareRequest prepare_request(std::string room_id = "room-1");

}  // namespace korvitane::test
