/*
 * Carries out service operations through the Windows service control manager. Each operation opens
 * the manager, then opens or creates the service by name, makes its call and turns a failure into
 * a ServiceError holding the system error code. ScHandle closes the handles on each return path. A
 * service that is not installed is an empty result for query, success for delete_service, and an
 * error for change_config, start and stop.
 */
#include "networkd/src/service_windows.hpp"

#include <vector>

#include "engine/src/win32.hpp"

#include <winsvc.h>

namespace korvitane {

namespace {

// A service control manager handle, closed by its owner.
class ScHandle {
public:
    ScHandle() = default;
    explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
    // The source is left null, so just one of the two objects closes the handle.
    ScHandle(ScHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    ScHandle& operator=(ScHandle&& other) noexcept {
        // Without this check a self-move would close the handle and then keep null.
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    ~ScHandle() { reset(); }

    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() {
        if (handle_ != nullptr) ::CloseServiceHandle(handle_);
        handle_ = nullptr;
    }

private:
    SC_HANDLE handle_ = nullptr;
};

// Asks for the right to create services even when the caller only queries, so an account without
// that right is refused here for every operation.
std::expected<ScHandle, ServiceError> open_manager() {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) return std::unexpected(scm::manager_open_failed(win32::last_error()));
    return manager;
}

// Nothing when no service of that name is installed.
std::expected<std::optional<ScHandle>, ServiceError> open_service(const ScHandle& manager, std::string_view name) {
    ScHandle svc(::OpenServiceW(manager.get(), win32::wide(name).c_str(), service::ALL_ACCESS));
    if (svc) return std::optional<ScHandle>(std::move(svc));
    const std::uint32_t code = win32::last_error();
    // Error 1060 is an answer and not a failure: it becomes an empty optional, while other codes,
    // such as 5 for access denied, are returned as errors.
    if (code == service::ERROR_SERVICE_DOES_NOT_EXIST_CODE) return std::optional<ScHandle>();
    return std::unexpected(scm::call_failed(scm::OPEN_SERVICE, name, code));
}

// The manager and an installed service, for the operations that need one.
std::expected<ScHandle, ServiceError> open_installed(std::string_view name) {
    auto manager = open_manager();
    if (!manager) return std::unexpected(manager.error());
    auto svc = open_service(*manager, name);
    if (!svc) return std::unexpected(svc.error());
    if (!*svc) return std::unexpected(scm::not_installed(name));
    // The first dereference opens the expected, the second the optional, both checked above. The
    // handle is moved out because it cannot be copied, and it stays valid after the manager handle
    // closes on return.
    return std::move(**svc);
}

// Reads the command line from the service's configuration and has binary_from_config take the
// program from it. A refused query, or a configuration larger than the fixed buffer, gives
// nullopt, so query can still report the service without its binary.
std::optional<std::string> configured_binary(const ScHandle& svc) {
    // Zero-filled and 8-byte aligned, as the record is read in place.
    std::vector<std::uint64_t> buffer(service::CONFIG_BUFFER_BYTES / sizeof(std::uint64_t), 0);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    DWORD needed = 0;
    if (!::QueryServiceConfigW(svc.get(), config, static_cast<DWORD>(service::CONFIG_BUFFER_BYTES), &needed)) {
        return std::nullopt;
    }
    if (config->lpBinaryPathName == nullptr) return std::nullopt;
    // The path pointer leads into this same buffer, whose end bounds the walk below.
    const auto* end = reinterpret_cast<const wchar_t*>(reinterpret_cast<const std::uint8_t*>(buffer.data()) +
                                                       service::CONFIG_BUFFER_BYTES);
    std::u16string units;
    // Stops at the terminator, the end of the buffer or the unit limit, whichever comes first. A
    // wchar_t is 16 bits on Windows, so the cast to char16_t loses nothing.
    for (const wchar_t* at = config->lpBinaryPathName;
         at < end && *at != L'\0' && units.size() < service::BINARY_PATH_MAX_UNITS; ++at) {
        units.push_back(static_cast<char16_t>(*at));
    }
    return service::binary_from_config(units);
}

DWORD start_type(const ServiceSpec& svc) { return service::config(svc).start_type; }

}  // namespace

std::expected<std::optional<ServiceInfo>, ServiceError> WindowsServiceManager::query(std::string_view name) {
    auto manager = open_manager();
    if (!manager) return std::unexpected(manager.error());
    auto found = open_service(*manager, name);
    // The service handle does not depend on the manager's, which can close early.
    manager->reset();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<ServiceInfo>();
    const ScHandle& svc = **found;

    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    const BOOL queried = ::QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                                sizeof status, &needed);
    // Saved at once, because configured_binary makes another system call that could replace the
    // last error. With a refused status call the error below would otherwise carry the wrong code.
    const std::uint32_t status_error = queried ? 0 : win32::last_error();
    ServiceInfo info{std::string(name), configured_binary(svc), status.dwCurrentState};
    if (!queried) return std::unexpected(scm::call_failed(scm::QUERY_STATUS, name, status_error));
    return std::optional<ServiceInfo>(std::move(info));
}

std::expected<void, ServiceError> WindowsServiceManager::create(const ServiceSpec& svc) {
    auto manager = open_manager();
    if (!manager) return std::unexpected(manager.error());
    const ServiceConfig config = service::config(svc);
    // The null arguments leave out load group, tag, dependencies, account and password; without an
    // account the service runs as LocalSystem. The returned handle is only tested and then closed,
    // which does not remove the service.
    ScHandle created(::CreateServiceW(manager->get(), win32::wide(config.name).c_str(),
                                      win32::wide(config.display_name).c_str(), config.service_access,
                                      config.service_type, start_type(svc), config.error_control,
                                      win32::wide(config.command_line).c_str(), nullptr, nullptr, nullptr, nullptr,
                                      nullptr));
    if (!created) return std::unexpected(scm::call_failed(scm::CREATE_SERVICE, svc.name, win32::last_error()));
    return {};
}

std::expected<void, ServiceError> WindowsServiceManager::change_config(const ServiceSpec& svc) {
    auto opened = open_installed(svc.name);
    if (!opened) return std::unexpected(opened.error());
    const ServiceConfig config = service::config(svc);
    // Here null means no change, so load group, dependencies, account and password stay as
    // installed. Type, start type, error control, command line and display name are written anew
    // from the spec.
    if (!::ChangeServiceConfigW(opened->get(), config.service_type, start_type(svc), config.error_control,
                                win32::wide(config.command_line).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                win32::wide(config.display_name).c_str())) {
        return std::unexpected(scm::call_failed(scm::CHANGE_CONFIG, svc.name, win32::last_error()));
    }
    return {};
}

std::expected<void, ServiceError> WindowsServiceManager::start(std::string_view name) {
    auto opened = open_installed(name);
    if (!opened) return std::unexpected(opened.error());
    // Success means the manager accepted the start, not that the service is running; a caller who
    // needs that must query the state.
    if (!::StartServiceW(opened->get(), 0, nullptr)) {
        return std::unexpected(scm::call_failed(scm::START_SERVICE, name, win32::last_error()));
    }
    return {};
}

std::expected<void, ServiceError> WindowsServiceManager::stop(std::string_view name) {
    auto opened = open_installed(name);
    if (!opened) return std::unexpected(opened.error());
    SERVICE_STATUS status{};
    // Only delivers the stop control. The service may still be in stop-pending when this returns,
    // and the status filled in here is not passed on.
    if (!::ControlService(opened->get(), SERVICE_CONTROL_STOP, &status)) {
        return std::unexpected(scm::stop_failed(name, win32::last_error()));
    }
    return {};
}

std::expected<void, ServiceError> WindowsServiceManager::delete_service(std::string_view name) {
    auto manager = open_manager();
    if (!manager) return std::unexpected(manager.error());
    auto found = open_service(*manager, name);
    if (!found) return std::unexpected(found.error());
    if (!*found) return {};
    // Marks the service for deletion. The manager removes it once it has stopped and its open
    // handles are closed, so a query soon afterwards may still find it.
    if (!::DeleteService((*found)->get())) {
        return std::unexpected(scm::call_failed(scm::DELETE_SERVICE, name, win32::last_error()));
    }
    return {};
}

}  // namespace korvitane
