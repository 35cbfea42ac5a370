// The service control manager of Windows behind the ServiceManager table.
// Every operation opens its own handles and closes them before it returns.
#pragma once

#include <cstdint>

#include "networkd/src/service.hpp"

namespace korvitane {

namespace service {

inline constexpr std::uint32_t ERROR_SERVICE_DOES_NOT_EXIST_CODE = 1060;
inline constexpr std::string_view QUERY_STATUS_EX = "QueryServiceStatusEx";

}  // namespace service

class WindowsServiceManager final : public ServiceManager {
public:
    std::expected<std::optional<ServiceInfo>, ServiceError> query(std::string_view name) override;
    std::expected<void, ServiceError> create(const ServiceSpec& svc) override;
    std::expected<void, ServiceError> change_config(const ServiceSpec& svc) override;
    std::expected<void, ServiceError> start(std::string_view name) override;
    std::expected<void, ServiceError> stop(std::string_view name) override;
    std::expected<void, ServiceError> delete_service(std::string_view name) override;
};

}  // namespace korvitane
