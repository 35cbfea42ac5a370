// The service's own entry in the Windows service control manager: what it is
// installed as, whether an entry found under its name is really ours, the
// short plans that install or remove it, and the table of manager operations
// that carries a plan out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvitane {

namespace service {

inline constexpr std::string_view SERVICE_NAME = "KorvitaneNetworkd";
inline constexpr std::string_view DISPLAY_NAME = "Korvitane network service";
inline constexpr std::string_view SERVICE_ARGUMENT = "--service";

// Windows values the manager is opened, and the entry created, with. Named
// without Windows' own prefixes, which windows.h takes as macro names.
inline constexpr std::uint32_t MANAGER_CONNECT = 0x0001;
inline constexpr std::uint32_t MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr std::uint32_t ALL_ACCESS = 0xF01FF;
inline constexpr std::uint32_t OWN_PROCESS = 0x10;
inline constexpr std::uint32_t AUTO_START = 2;
inline constexpr std::uint32_t DEMAND_START = 3;
inline constexpr std::uint32_t ERROR_CONTROL_NORMAL = 1;
inline constexpr std::string_view LOCAL_SYSTEM_ACCOUNT = "LocalSystem";

// Current states as the manager reports them.
inline constexpr std::uint32_t STATE_STOPPED = 1;
inline constexpr std::uint32_t STATE_START_PENDING = 2;
inline constexpr std::uint32_t STATE_STOP_PENDING = 3;
inline constexpr std::uint32_t STATE_RUNNING = 4;
inline constexpr std::uint32_t STATE_PAUSE_PENDING = 6;
inline constexpr std::uint32_t STATE_PAUSED = 7;

// How much of the configured command line a query reads.
inline constexpr std::size_t CONFIG_BUFFER_BYTES = 8192;
inline constexpr std::size_t BINARY_PATH_MAX_UNITS = 1024;

}  // namespace service

struct ServiceError {
    enum class Kind { Manager, NotOwned, Dispatcher, UnsupportedPlatform };
    Kind kind;
    std::string detail;

    static ServiceError manager(std::string detail) { return {Kind::Manager, std::move(detail)}; }
    static ServiceError not_owned(std::string detail) { return {Kind::NotOwned, std::move(detail)}; }
    static ServiceError dispatcher(std::string detail) { return {Kind::Dispatcher, std::move(detail)}; }
    static ServiceError unsupported_platform() { return {Kind::UnsupportedPlatform, {}}; }

    std::string text() const;
    bool operator==(const ServiceError&) const = default;
};

// What the service is installed as.
struct ServiceSpec {
    std::string name{service::SERVICE_NAME};
    std::string display_name{service::DISPLAY_NAME};
    std::string program;  // full path of the program the entry starts
    bool start_on_demand = false;

    // This process as the service to install; fails only when the system
    // cannot say where the running program lives.
    static std::expected<ServiceSpec, ServiceError> current();

    bool operator==(const ServiceSpec&) const = default;
};

// The settings the create and change-config calls hand the manager. Neither
// names a load-order group, tag or dependency; create names no account, so
// the entry runs as the local system account, and change-config leaves the
// account as it is.
struct ServiceConfig {
    std::uint32_t manager_access = service::MANAGER_CONNECT | service::MANAGER_CREATE_SERVICE;
    std::uint32_t service_access = service::ALL_ACCESS;
    std::uint32_t service_type = service::OWN_PROCESS;
    std::uint32_t start_type = service::AUTO_START;
    std::uint32_t error_control = service::ERROR_CONTROL_NORMAL;
    std::string name;
    std::string display_name;
    std::string command_line;

    bool operator==(const ServiceConfig&) const = default;
};

// What a query finds installed.
struct ServiceInfo {
    std::string name;                   // the name it was asked for
    std::optional<std::string> binary;  // absent when the configuration could not be read
    std::uint32_t state = service::STATE_STOPPED;

    bool operator==(const ServiceInfo&) const = default;
};
using InstalledService = ServiceInfo;

enum class ServiceStep : std::uint8_t { Install = 0, Update = 1, Start = 2, Stop = 3, Remove = 4 };

enum class Ownership { Ours, OtherName, ForeignBinary, BinaryUnknown };

struct OwnershipVerdict {
    Ownership kind = Ownership::Ours;
    std::string subject;  // the entry's name (OtherName) or binary (ForeignBinary)

    std::string describe() const;
    bool operator==(const OwnershipVerdict&) const = default;
};

// The six operations over the service control manager, so that a recording
// or stand-in manager can take the real one's place. Every failure is of the
// Manager kind and names the call that failed.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // Nothing when no entry of that name is installed.
    virtual std::expected<std::optional<ServiceInfo>, ServiceError> query(std::string_view name) = 0;
    virtual std::expected<void, ServiceError> create(const ServiceSpec& svc) = 0;
    virtual std::expected<void, ServiceError> change_config(const ServiceSpec& svc) = 0;
    virtual std::expected<void, ServiceError> start(std::string_view name) = 0;
    virtual std::expected<void, ServiceError> stop(std::string_view name) = 0;
    // An entry that is not installed counts as deleted.
    virtual std::expected<void, ServiceError> delete_service(std::string_view name) = 0;
};

namespace service {

std::expected<ServiceSpec, ServiceError> definition();

// The program path in double quotes, a blank, "--service".
std::string command_line(const ServiceSpec& svc);

// Automatic start unless the service asks for a start on demand.
ServiceConfig config(const ServiceSpec& svc);

std::string_view step_word(ServiceStep step);   // "install", "update", ...
std::string_view state_word(std::uint32_t state);  // "stopped", "running", ...

// The folder that holds the program: the path without its last component, or
// the path itself when it has none to drop.
std::string install_directory(std::string_view program);

// Path components of a Windows path (drive or other prefix, root, names);
// either slash separates and repeated separators count as one.
std::vector<std::string> path_components(std::string_view path);

// True when every component of `prefix` matches `path`'s in order; names
// compare byte for byte, a drive letter without regard to case. A path that
// climbs with ".." is never taken to lie under the prefix.
bool path_starts_with(std::string_view path, std::string_view prefix);
bool same_path(std::string_view a, std::string_view b);

// The program an entry's configured command line starts: at most 1,024 UTF-16
// units up to the terminating zero, decoded with U+FFFD for unpaired
// surrogates, trimmed; then the quoted first word, or the text up to the
// first white space.
std::string binary_from_config(std::u16string_view units);

// The entry is ours when its name is ours in any ASCII case and its binary
// lies under `owner_path` (the install directory, or the binary itself).
OwnershipVerdict check_ownership(const ServiceInfo& entry, std::string_view owner_path);

std::expected<std::vector<ServiceStep>, ServiceError> install_plan(const std::optional<ServiceInfo>& entry,
                                                                   const ServiceSpec& svc,
                                                                   std::string_view owner_path);
std::expected<std::vector<ServiceStep>, ServiceError> uninstall_plan(const std::optional<ServiceInfo>& entry,
                                                                     std::string_view owner_path);

// Queries and plans; carries nothing out.
std::expected<std::vector<ServiceStep>, ServiceError> plan_steps(ServiceManager& manager, const ServiceSpec& svc,
                                                                 std::string_view owner_path, bool uninstall);
inline std::expected<std::vector<ServiceStep>, ServiceError> print_plan(ServiceManager& manager,
                                                                        const ServiceSpec& svc,
                                                                        std::string_view owner_path,
                                                                        bool uninstall) {
    return plan_steps(manager, svc, owner_path, uninstall);
}

// Queries, plans and carries the steps out in order; the first failing step
// ends the work with its error, and the steps before it stay done.
std::expected<std::vector<ServiceStep>, ServiceError> apply_plan(ServiceManager& manager, const ServiceSpec& svc,
                                                                 std::string_view owner_path, bool uninstall);

}  // namespace service

// The texts of the manager's failures, each naming the Windows call.
namespace scm {

ServiceError manager_open_failed(std::uint32_t code);              // OpenSCManagerW
ServiceError call_failed(std::string_view call, std::string_view name, std::uint32_t code);
ServiceError stop_failed(std::string_view name, std::uint32_t code);  // ControlService(.., STOP)
ServiceError not_installed(std::string_view name);

inline constexpr std::string_view OPEN_SERVICE = "OpenServiceW";
inline constexpr std::string_view QUERY_STATUS = "QueryServiceStatus";
inline constexpr std::string_view CREATE_SERVICE = "CreateServiceW";
inline constexpr std::string_view CHANGE_CONFIG = "ChangeServiceConfigW";
inline constexpr std::string_view START_SERVICE = "StartServiceW";
inline constexpr std::string_view DELETE_SERVICE = "DeleteService";

}  // namespace scm

}  // namespace korvitane
