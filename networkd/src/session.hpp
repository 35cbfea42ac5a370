// The service's one room session. The pipe's five commands are its handlers:
// prepare readies the machine for a room (adapter, overlay address, ranking,
// firewall rules, keys, the record of what was installed); connect starts the
// paths, the engine and its pump thread; status and diagnostics report; and
// disconnect stops the pump while the room stays prepared. shutdown undoes
// what the room installed when the service stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "engine/src/command.hpp"
#include "engine/src/device.hpp"
#include "engine/src/net/quic.hpp"
#include "engine/src/path/ice.hpp"
#include "engine/src/policy.hpp"
#include "engine/src/rule_check.hpp"
#include "networkd/src/host.hpp"
#include "networkd/src/plan.hpp"
#include "networkd/src/session_pump.hpp"
#include "networkd/src/state.hpp"
#include "networkd/src/status.hpp"

namespace korvitane::room {

// Prepare.
inline constexpr std::string_view DEFAULT_ADAPTER_ALIAS = "aaa";
inline constexpr std::string_view CERTIFICATE_NAME_PREFIX = "korvitane-";
inline constexpr std::string_view SYSTEM_ROOT_VARIABLE = "SystemRoot";
inline constexpr std::string_view DEFAULT_SYSTEM_ROOT = "C:\\Windows";
inline constexpr std::string_view SYSTEM_DIRECTORY = "System32";

// Connect: the direct path.
inline constexpr Duration QUIC_IDLE_TIMEOUT = std::chrono::seconds(15);
inline constexpr Duration QUIC_KEEP_ALIVE = std::chrono::seconds(3);
// Where the direct path keeps a member that gave no address (it is never dialled).
inline constexpr std::uint16_t PLACEHOLDER_PORT = 1;
inline constexpr std::string_view DIRECT_ENTRY_NAME = "direct";
inline constexpr std::string_view RELAY_ENTRY_PREFIX = "relay:";
// Connect: the relay.
inline constexpr Duration RELAY_TIMEOUT = std::chrono::seconds(5);
inline constexpr Duration RELAY_RETRY_DELAY = std::chrono::milliseconds(500);
inline constexpr std::size_t RELAY_DATAGRAM_SEND_BUFFER = 262'144;
inline constexpr std::size_t RELAY_DATAGRAM_RECEIVE_BUFFER = 1'048'576;
inline constexpr Duration RELAY_IDLE_TIMEOUT = std::chrono::seconds(20);
inline constexpr Duration RELAY_KEEP_ALIVE = std::chrono::seconds(5);
// Connect: the engine.
inline constexpr Duration PENDING_MAX_AGE = std::chrono::milliseconds(30);
inline constexpr std::uint64_t PENDING_BUDGET = 262'144;

// Reports.
inline constexpr std::string_view PREPARED_NOT_CONNECTED = "prepared but not connected";
inline constexpr std::string_view NO_TRANSPORT_YET = "no transport to any member yet";
inline constexpr std::string_view READY = "ready";
inline constexpr std::string_view NOTE_SEPARATOR = "; ";

using SocketAddress = asio::ip::udp::endpoint;

struct SessionError {
    enum class Kind {
        NotPrepared,
        AlreadyConnected,
        NoAdapter,
        UnknownGame,
        Plan,
        Resources,
        Device,
        Engine,
        Path,
        Thread,
    };
    Kind kind;
    std::string detail;       // every kind with a text; UnknownGame: the profile id
    plan::PlanError plan{};   // Plan

    static SessionError not_prepared() { return {Kind::NotPrepared, {}, {}}; }
    static SessionError already_connected() { return {Kind::AlreadyConnected, {}, {}}; }
    static SessionError no_adapter(std::string why) { return {Kind::NoAdapter, std::move(why), {}}; }
    static SessionError unknown_game(std::string id) { return {Kind::UnknownGame, std::move(id), {}}; }
    static SessionError plan_error(plan::PlanError error) { return {Kind::Plan, {}, std::move(error)}; }
    static SessionError resources(std::string why) { return {Kind::Resources, std::move(why), {}}; }
    static SessionError device(std::string why) { return {Kind::Device, std::move(why), {}}; }
    static SessionError engine(std::string why) { return {Kind::Engine, std::move(why), {}}; }
    static SessionError path(std::string why) { return {Kind::Path, std::move(why), {}}; }
    static SessionError thread(std::string why) { return {Kind::Thread, std::move(why), {}}; }

    // "not_prepared", ..., "thread": what the pipe sends.
    std::string_view code() const;
    std::string text() const;
    bool operator==(const SessionError&) const = default;
};

// Opens the room's frame device on the chosen adapter with the member's MAC.
class DeviceOpener {
public:
    virtual ~DeviceOpener() = default;
    virtual std::expected<std::unique_ptr<Device>, host::HostError> open(std::string_view guid,
                                                                         const MacAddress& mac) = 0;
};

// The TAP device of the adapter; a TAP failure comes back as the host's
// command error, "a command failed: " and the TAP error's text.
std::expected<std::unique_ptr<Device>, host::HostError> open_tap_device(std::string_view guid, const MacAddress& mac);

// The service's opener: open_tap_device.
class TapDeviceOpener final : public DeviceOpener {
public:
    std::expected<std::unique_ptr<Device>, host::HostError> open(std::string_view guid,
                                                                 const MacAddress& mac) override {
        return open_tap_device(guid, mac);
    }
};

// What prepare leaves for connect, status and shutdown.
struct PreparedRoom {
    plan::PrepareRequest plan;
    host::HostAdapter adapter;
    RuleCheck rule_check;
    std::vector<FirewallRule> rules;
    // Rules of an earlier room whose removal failed: still ours, still on record.
    std::vector<std::string> earlier_rules;
    // This room's block rules, then an earlier room's whose removal failed.
    std::vector<std::string> block_rules;
    // What the block rules were made for, to make them again.
    host::BlockScope block_scope;
    std::vector<std::string> block_subnets;
    noise::SecretKey noise_private_key;
    noise::PublicKey noise_public_key{};
    // The session certificate (DER) and its PKCS#8 DER key, wiped when dropped.
    net::Credentials credentials;
    std::vector<std::string> notes;

    std::vector<std::string> rule_names() const;
    // This room's game rules, then the earlier ones.
    std::vector<std::string> game_rule_names() const;
    // The game rules, then the block rules: every rule a crash would leave.
    std::vector<std::string> recorded_rule_names() const;
    // The record of what this room installed, with these rule names.
    state::InstalledState installed_state(std::vector<std::string> rule_names) const;
};

// The room while its pump thread runs. The engine and the path belong to the
// thread; the session keeps the handle, the stop flag and the status block.
struct ConnectedRoom {
    PreparedRoom room;
    std::thread pump;
    std::shared_ptr<StopFlag> stop;
    std::shared_ptr<PumpShared> shared;
    std::optional<SocketAddress> candidate;
    std::optional<std::string> candidate_error;
    std::uint64_t session_id = 0;
    std::uint32_t epoch = 0;
};

struct IdleRoom {};
using PhaseData = std::variant<IdleRoom, PreparedRoom, ConnectedRoom>;

struct SessionSettings {
    // Where the record of what is installed goes; none: nothing is recorded.
    std::optional<std::filesystem::path> state_path;
    Duration pump_interval = PUMP_INTERVAL;
    // What the direct path binds when the connect plan names nothing.
    std::optional<SocketAddress> default_bind;
    std::shared_ptr<DeviceOpener> device_opener;
    std::shared_ptr<host::Host> host;
    std::shared_ptr<FirewallBackend> firewall;
};

class Session {
public:
    static std::shared_ptr<Session> create(SessionSettings settings);
    // The service's own: the TAP opener, this system's host operations and
    // firewall (the runner starts the Windows programs), nothing prepared.
    static std::shared_ptr<Session> create(std::optional<std::filesystem::path> state_path,
                                           std::shared_ptr<CommandRunner> runner);

    explicit Session(SessionSettings settings);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Stops a pump thread that still runs.
    ~Session();

    // The five handlers; each holds the session lock for its whole run.
    std::expected<status::PrepareReport, SessionError> prepare(plan::PrepareRequest plan);
    std::expected<status::StatusReport, SessionError> connect(plan::ConnectRequest plan);
    status::StatusReport status();
    // Never refuses: an idle or prepared session answers its unchanged status.
    status::StatusReport disconnect();
    status::DiagnosticsReport diagnostics();
    // Disconnects, then restores the ranking and removes the block rules, the
    // game rules and the overlay address; every rule whose removal failed, and
    // the address when it could not be taken off, stay on record. The room
    // stays prepared.
    void shutdown();

    // Appends each note not already present.
    void add_notes(const std::vector<std::string>& notes);
    std::vector<std::string> notes() const;
    // A write failure becomes a note.
    void record_installed(const PreparedRoom& room);

    status::Phase phase() const;

    // The report of one phase and its room, as status, disconnect,
    // diagnostics and connect give it.
    static status::StatusReport status_report(Duration interval, const PhaseData& phase);
    // The status report with the drop reasons and the notes: the room's, then
    // the session's not already listed, then the pump's last engine error.
    static status::DiagnosticsReport diagnostics_report(Duration interval, const PhaseData& phase,
                                                        const std::vector<std::string>& session_notes);

private:
    status::StatusReport disconnect_locked();
    std::expected<status::PrepareReport, SessionError> prepare_locked(plan::PrepareRequest plan,
                                                                      const GameProfile& profile,
                                                                      const MacAddress& member_mac);
    std::expected<status::StatusReport, SessionError> connect_locked(plan::ConnectRequest plan);
    // Leaves the port of the service's own socket out of the room's block rules.
    void spare_own_port_locked(PreparedRoom& room, std::uint16_t port);

    SessionSettings settings_;
    mutable std::mutex lock_;  // the session lock: the phase and its room
    PhaseData phase_;
    mutable std::mutex notes_lock_;
    std::vector<std::string> notes_;
};

// The names a removal did not report gone.
std::vector<std::string> still_present(const std::vector<std::string>& names, const RuleCheck& removal);

// The programs the block rules name: the executables in the install dir,
// then each helper there when it is a file, else under the system directory.
std::vector<std::string> program_paths(const GameProfile& profile, const std::filesystem::path& install_dir);

// The first entry whose guid (alias) equals the text, ASCII case ignored.
std::optional<host::HostAdapter> find_adapter_by_guid(const std::vector<host::HostAdapter>& adapters,
                                                      std::string_view guid);
std::optional<host::HostAdapter> find_adapter_by_alias(const std::vector<host::HostAdapter>& adapters,
                                                       std::string_view alias);

// The adapter as reports show it: MAC as "02:0a:...", or "" without one.
status::AdapterReport adapter_report(const host::HostAdapter& adapter);

// Every hexadecimal digit of the text, two by two; none for no digit or an
// odd count.
std::optional<Bytes> decode_hex(std::string_view text);

// The member's public address as the STUN server sees the agent's socket,
// asked on a runtime of the question's own.
std::expected<SocketAddress, std::string> ask_stun(ice::IceAgent& agent, const SocketAddress& server);

}  // namespace korvitane::room
