#include "networkd/src/service.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine/src/base/text.hpp"
#include "engine/src/base/utf8.hpp"
#include "engine/src/os_error.hpp"
#include "engine/src/own_program.hpp"

namespace korvitane {

namespace {

// Must stay equal to SERVICE_NAME apart from ASCII case; if only one of them changes,
// check_ownership answers OtherName for our own entry and both plans refuse it.
constexpr std::string_view OUR_NAME_LOWER = "korvitanenetworkd";

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// End of the component that starts at `from` (the next separator or the end).
std::size_t component_end(std::string_view path, std::size_t from) {
    while (from < path.size() && !is_separator(path[from])) ++from;
    return from;
}

// Returns `from` unchanged when no separator stands there, so callers may use it whether or not a
// separator follows.
std::size_t skip_separators(std::string_view path, std::size_t from) {
    while (from < path.size() && is_separator(path[from])) ++from;
    return from;
}

// Length of the drive, share or device prefix at the front of a Windows path.
std::size_t prefix_length(std::string_view path) {
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_separator(path[3])) {
            // \\?\C:, \\.\device, \\?\UNC\server\share
            std::size_t first = component_end(path, 4);
            if (base::equal_ignoring_ascii_case(path.substr(4, first - 4), "UNC")) {
                std::size_t server = component_end(path, skip_separators(path, first));
                return component_end(path, skip_separators(path, server));
            }
            return first;
        }
        // \\server\share
        std::size_t server = component_end(path, 2);
        if (server == 2) return 0;  // only separators: a root, not a share
        return component_end(path, skip_separators(path, server));
    }
    if (path.size() >= 2 && ascii_alpha(path[0]) && path[1] == ':') return 2;
    return 0;
}

// Gives prefixes one spelling so that they can be compared as plain strings. Looking at the last
// two characters rather than the first two also covers `\\?\c:`, which becomes `\\?\C:`; server
// and share names keep their case.
std::string normalised_prefix(std::string_view prefix) {
    std::string out(prefix);
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    // The drive letter is the one part of a path whose case never matters.
    if (out.size() >= 2 && out[out.size() - 1] == ':' && ascii_alpha(out[out.size() - 2])) {
        char& letter = out[out.size() - 2];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    }
    return out;
}

}  // namespace

std::string ServiceError::text() const {
    switch (kind) {
        case Kind::Manager: return fmt::format("the service control manager refused: {}", detail);
        case Kind::NotOwned: return fmt::format("refusing to touch a service Korvitane does not own: {}", detail);
        case Kind::Dispatcher: return fmt::format("the service dispatcher refused: {}", detail);
        case Kind::UnsupportedPlatform: return "this platform has no Windows service control manager";
    }
    return {};
}

// Only the program path is filled in; the names and the automatic start come from ServiceSpec's
// defaults. A failed lookup is reported under the Dispatcher kind with the system error's text.
std::expected<ServiceSpec, ServiceError> ServiceSpec::current() {
    auto program = own_program();
    if (!program) return std::unexpected(ServiceError::dispatcher(os_error_text(program.error())));
    ServiceSpec svc;
    svc.program = program->string();
    return svc;
}

// The sentences are phrased to follow the colon in the NotOwned text, where refuse_unless_ours
// puts them.
std::string OwnershipVerdict::describe() const {
    switch (kind) {
        case Ownership::Ours: return "the service is Korvitane's";
        case Ownership::OtherName: return fmt::format("{} is installed under another name", subject);
        case Ownership::ForeignBinary: return fmt::format("it starts {}, which is not Korvitane's binary", subject);
        case Ownership::BinaryUnknown: return "the binary it starts could not be read";
    }
    return {};
}

namespace service {

std::expected<ServiceSpec, ServiceError> definition() { return ServiceSpec::current(); }

// The quotes keep a path with blanks together as one word, and binary_from_config relies on them
// to read the same path back out of the entry.
std::string command_line(const ServiceSpec& svc) { return fmt::format("\"{}\" {}", svc.program, SERVICE_ARGUMENT); }

ServiceConfig config(const ServiceSpec& svc) {
    ServiceConfig c;
    c.start_type = svc.start_on_demand ? DEMAND_START : AUTO_START;
    c.name = svc.name;
    c.display_name = svc.display_name;
    c.command_line = command_line(svc);
    return c;
}

std::string_view step_word(ServiceStep step) {
    switch (step) {
        case ServiceStep::Install: return "install";
        case ServiceStep::Update: return "update";
        case ServiceStep::Start: return "start";
        case ServiceStep::Stop: return "stop";
        case ServiceStep::Remove: return "remove";
    }
    return {};
}

// Takes the manager's raw number rather than an enum, so a value without a constant here, such as
// 5, still gets a printable phrase.
std::string_view state_word(std::uint32_t state) {
    switch (state) {
        case STATE_STOPPED: return "stopped";
        case STATE_START_PENDING: return "starting";
        case STATE_STOP_PENDING: return "stopping";
        case STATE_RUNNING: return "running";
        case STATE_PAUSE_PENDING: return "pausing";
        case STATE_PAUSED: return "paused";
        default: return "in another state";
    }
}

// `c:/Apps//Korvitane/./d.exe` becomes `C:`, `\`, `Apps`, `Korvitane`, `d.exe`. Components of ".."
// are kept rather than resolved, because path_starts_with has to see them.
std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t at = prefix_length(path);
    if (at > 0) parts.push_back(normalised_prefix(path.substr(0, at)));
    if (at < path.size() && is_separator(path[at])) parts.emplace_back("\\");
    while (at < path.size()) {
        at = skip_separators(path, at);
        std::size_t end = component_end(path, at);
        std::string_view name = path.substr(at, end - at);
        // The name is empty when the path ends in separators, so a trailing slash adds no
        // component.
        if (!name.empty() && name != ".") parts.emplace_back(name);
        at = end;
    }
    return parts;
}

// For `C:\Apps\Korvitane\d.exe` the root ends at 3, the last name starts at 18 and dropping the
// separator before it cuts at 17, leaving `C:\Apps\Korvitane`.
std::string install_directory(std::string_view program) {
    std::size_t prefix = prefix_length(program);
    // Counting the root separator as part of what may not be cut makes `C:\d.exe` yield `C:\`, not
    // `C:`, which would name a different place.
    std::size_t root_end = prefix < program.size() && is_separator(program[prefix]) ? prefix + 1 : prefix;
    std::size_t end = program.size();
    while (end > root_end && is_separator(program[end - 1])) --end;
    if (end <= root_end) return std::string(program);  // a bare prefix or root has no parent
    std::size_t last = end;
    while (last > root_end && !is_separator(program[last - 1])) --last;
    std::size_t cut = last;
    while (cut > root_end && is_separator(program[cut - 1])) --cut;
    return std::string(program.substr(0, cut));
}

// Comparing whole components keeps `C:\Apps\KorvitaneOld\d.exe` from passing as lying under
// `C:\Apps\Korvitane`, which a plain text prefix would allow.
bool path_starts_with(std::string_view path, std::string_view prefix) {
    auto have = path_components(path);
    auto want = path_components(prefix);
    // The comparison is textual, so `C:\Apps\Korvitane\..\Other\d.exe` would otherwise match
    // `C:\Apps\Korvitane` although it leads outside.
    for (const auto& part : have) {
        if (part == "..") return false;
    }
    // Also keeps have[i] in range in the loop below.
    if (want.size() > have.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (have[i] != want[i]) return false;
    }
    return true;
}

// Slash style, repeated or trailing separators, "." and drive letter case make no difference; the
// case of names does.
bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

std::string binary_from_config(std::u16string_view units) {
    units = units.substr(0, std::min(units.size(), BINARY_PATH_MAX_UNITS));
    units = units.substr(0, units.find(u'\0'));
    // Every white-space character and the quote is a single unit outside the
    // surrogate range, so cutting on units never splits a character.
    while (!units.empty() && base::is_white_space(units.front())) units.remove_prefix(1);
    while (!units.empty() && base::is_white_space(units.back())) units.remove_suffix(1);
    if (!units.empty() && units.front() == u'"') {
        units.remove_prefix(1);
        return utf8::decode_utf16_lossy(units.substr(0, units.find(u'"')));
    }
    std::size_t end = 0;
    while (end < units.size() && !base::is_white_space(units[end])) ++end;
    return utf8::decode_utf16_lossy(units.substr(0, end));
}

OwnershipVerdict check_ownership(const ServiceInfo& entry, std::string_view owner_path) {
    if (!base::equal_ignoring_ascii_case(entry.name, OUR_NAME_LOWER)) return {Ownership::OtherName, entry.name};
    if (!entry.binary) return {Ownership::BinaryUnknown, {}};
    if (path_starts_with(*entry.binary, owner_path)) return {Ownership::Ours, {}};
    return {Ownership::ForeignBinary, *entry.binary};
}

namespace {

// Both plans call this before choosing a step, so a foreign entry ends in a NotOwned error and
// nothing is carried out on it.
std::expected<void, ServiceError> refuse_unless_ours(const ServiceInfo& entry, std::string_view owner_path) {
    OwnershipVerdict verdict = check_ownership(entry, owner_path);
    if (verdict.kind != Ownership::Ours) return std::unexpected(ServiceError::not_owned(verdict.describe()));
    return {};
}

std::expected<void, ServiceError> carry_out(ServiceManager& manager, const ServiceSpec& svc, ServiceStep step) {
    switch (step) {
        case ServiceStep::Install: return manager.create(svc);
        case ServiceStep::Update: return manager.change_config(svc);
        case ServiceStep::Start: return manager.start(svc.name);
        case ServiceStep::Stop: return manager.stop(svc.name);
        case ServiceStep::Remove: return manager.delete_service(svc.name);
    }
    return {};
}

}  // namespace

// An entry of ours that already runs the right program gives an empty plan, so installing twice
// changes nothing. One running from another path under `owner_path` gets Update alone, without a
// restart.
std::expected<std::vector<ServiceStep>, ServiceError> install_plan(const std::optional<ServiceInfo>& entry,
                                                                   const ServiceSpec& svc,
                                                                   std::string_view owner_path) {
    if (!entry) return std::vector{ServiceStep::Install, ServiceStep::Start};
    if (auto ours = refuse_unless_ours(*entry, owner_path); !ours) return std::unexpected(ours.error());
    std::vector<ServiceStep> plan;
    // The ownership check has made sure a binary is there.
    if (!same_path(*entry->binary, svc.program)) plan.push_back(ServiceStep::Update);
    if (entry->state != STATE_RUNNING) plan.push_back(ServiceStep::Start);
    return plan;
}

// A missing entry gives an empty plan rather than an error, so uninstalling can be repeated. Stop
// comes before Remove because the steps are carried out in list order.
std::expected<std::vector<ServiceStep>, ServiceError> uninstall_plan(const std::optional<ServiceInfo>& entry,
                                                                     std::string_view owner_path) {
    if (!entry) return std::vector<ServiceStep>{};
    if (auto ours = refuse_unless_ours(*entry, owner_path); !ours) return std::unexpected(ours.error());
    if (entry->state == STATE_RUNNING) return std::vector{ServiceStep::Stop, ServiceStep::Remove};
    return std::vector{ServiceStep::Remove};
}

std::expected<std::vector<ServiceStep>, ServiceError> plan_steps(ServiceManager& manager, const ServiceSpec& svc,
                                                                 std::string_view owner_path, bool uninstall) {
    auto entry = manager.query(svc.name);
    // Only a failed query is an error here; an entry that is not installed arrives as an empty
    // optional and is left to the plans.
    if (!entry) return std::unexpected(entry.error());
    return uninstall ? uninstall_plan(*entry, owner_path) : install_plan(*entry, svc, owner_path);
}

std::expected<std::vector<ServiceStep>, ServiceError> apply_plan(ServiceManager& manager, const ServiceSpec& svc,
                                                                 std::string_view owner_path, bool uninstall) {
    auto plan = plan_steps(manager, svc, owner_path, uninstall);
    if (!plan) return plan;
    // On success the caller gets the full list of steps; on failure it gets only the error,
    // without a record of the steps already done.
    for (ServiceStep step : *plan) {
        if (auto done = carry_out(manager, svc, step); !done) return std::unexpected(done.error());
    }
    return plan;
}

}  // namespace service

namespace scm {

ServiceError manager_open_failed(std::uint32_t code) {
    return ServiceError::manager(fmt::format("OpenSCManagerW failed with Windows error {}", code));
}

// With START_SERVICE and code 5 the text reads `StartServiceW(KorvitaneNetworkd) failed with
// Windows error 5`.
ServiceError call_failed(std::string_view call, std::string_view name, std::uint32_t code) {
    return ServiceError::manager(fmt::format("{}({}) failed with Windows error {}", call, name, code));
}

// Separate from call_failed because ControlService carries more than a stop, so the text also
// names the control sent.
ServiceError stop_failed(std::string_view name, std::uint32_t code) {
    return ServiceError::manager(fmt::format("ControlService({}, STOP) failed with Windows error {}", name, code));
}

ServiceError not_installed(std::string_view name) {
    return ServiceError::manager(fmt::format("{} is not installed", name));
}

}  // namespace scm

}  // namespace korvitane
