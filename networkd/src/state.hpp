// The record of what a prepared room installed on the machine, and the
// clean-up a later start runs over it: what a crashed or killed run left
// behind is taken off again, and nothing the service does not own is touched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "engine/src/policy.hpp"
#include "networkd/src/host.hpp"

namespace korvitane::state {

inline constexpr std::string_view STATE_DIRECTORY = "Korvitane";
inline constexpr std::string_view STATE_FILE = "networkd-state.json";
inline constexpr std::string_view STATE_BASE_VARIABLE = "PROGRAMDATA";
// Where the record lives without PROGRAMDATA: a directory only root can
// enter, never one that anyone may write to.
inline constexpr std::string_view LINUX_STATE_DIRECTORY = "/var/lib/korvitane/state";
inline constexpr mode_t STATE_DIRECTORY_MODE = 0700;
// Deeper nesting in a record's unknown members is refused rather than followed.
inline constexpr std::size_t STATE_NESTING_LIMIT = 128;

// Default-constructed, it is the emptied record.
struct InstalledState {
    std::optional<std::string> adapter_guid;
    bool provisioned_adapter = false;
    std::optional<asio::ip::address_v4> overlay_address;
    std::optional<std::uint8_t> prefix_len;
    std::vector<std::string> rule_names;
    std::optional<std::string> room_id;

    // Pretty JSON, members in this order, no line end after the closing brace.
    std::string to_json() const;
    // One JSON object (or the array of the six values in order) and nothing
    // after it but white space; the reader's text names the line and column.
    static std::expected<InstalledState, std::string> from_json(std::string_view bytes);

    bool operator==(const InstalledState&) const = default;
};

// %PROGRAMDATA%\Korvitane\networkd-state.json; when PROGRAMDATA is not set,
// does not read as text or is not an absolute path, networkd-state.json in
// the system's own folder for services' data: on Linux
// /var/lib/korvitane/state, on Windows Korvitane in the machine's
// ProgramData folder (the temporary folder only when the system names none).
std::filesystem::path state_path();

// Nothing when the file does not exist.
std::expected<std::optional<InstalledState>, host::HostError> read_state(const std::filesystem::path& path);
// A record read, or the empty one in place of a file that could not be
// parsed; such a file is renamed aside (never deleted) and the note says so.
struct LoadedRecord {
    InstalledState state;
    std::optional<std::string> note;
};
inline constexpr std::string_view DAMAGED_SUFFIX = ".damaged";
inline constexpr std::size_t DAMAGED_NAME_TRIES = 100;
// Fails only when the file cannot be read at all, or cannot be set aside.
std::expected<LoadedRecord, host::HostError> load_state(const std::filesystem::path& path);

// Replaces the file whole: a write that fails part way leaves the previous
// record as it was. A missing folder is made for its owner alone; the new
// record is written to a file of its own made there exclusively.
std::expected<void, host::HostError> write_state(const InstalledState& state, const std::filesystem::path& path);

struct RecoveryAction {
    enum class Kind { RemoveAdapter, TakeAddressOff, RemoveRules, LeaveAlone };
    Kind kind;
    std::string guid;
    asio::ip::address_v4 address;
    std::vector<std::string> rule_names;
    std::string reason;

    static RecoveryAction remove_adapter(std::string guid) { return {Kind::RemoveAdapter, std::move(guid), {}, {}, {}}; }
    static RecoveryAction take_address_off(std::string guid, asio::ip::address_v4 address) {
        return {Kind::TakeAddressOff, std::move(guid), address, {}, {}};
    }
    static RecoveryAction remove_rules(std::vector<std::string> names) {
        return {Kind::RemoveRules, {}, {}, std::move(names), {}};
    }
    static RecoveryAction leave_alone(std::string guid, std::string reason) {
        return {Kind::LeaveAlone, std::move(guid), {}, {}, std::move(reason)};
    }

    std::string text() const;
    bool operator==(const RecoveryAction&) const = default;
};

struct RecoveryReport {
    std::vector<RecoveryAction> actions;  // carried out, in the order planned
    std::vector<std::string> failures;
    std::vector<std::string> notes;

    bool is_clean() const { return failures.empty(); }
};

// The actions for this record on a machine with these adapters.
std::vector<RecoveryAction> plan_recovery(const InstalledState& state, const std::vector<host::HostAdapter>& adapters);

// Never fails: every problem ends up in the report. Block rules go to the
// host's PowerShell removal, the other rules to the firewall backend.
RecoveryReport recover_leftovers(host::Host& host, FirewallBackend& firewall, const InstalledState& state);

// The one-line summary; the notes are not part of it.
std::string print_recovery(const RecoveryReport& report);

}  // namespace korvitane::state
