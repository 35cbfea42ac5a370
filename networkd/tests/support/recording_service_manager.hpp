// A service manager that answers a query from a scripted entry, records every
// call, and fails the calls it is told to.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "networkd/src/service.hpp"

namespace korvitane {

class RecordingServiceManager final : public ServiceManager {
public:
    std::optional<ServiceInfo> installed;
    std::optional<ServiceError> query_error;
    std::map<std::string, ServiceError> failures;  // by call: create, change_config, start, stop, delete
    std::vector<std::string> calls;                // "create KorvitaneNetworkd", ...

    std::expected<std::optional<ServiceInfo>, ServiceError> query(std::string_view name) override {
        calls.push_back("query " + std::string(name));
        if (query_error) return std::unexpected(*query_error);
        return installed;
    }
    std::expected<void, ServiceError> create(const ServiceSpec& svc) override { return call("create", svc.name); }
    std::expected<void, ServiceError> change_config(const ServiceSpec& svc) override {
        return call("change_config", svc.name);
    }
    std::expected<void, ServiceError> start(std::string_view name) override { return call("start", name); }
    std::expected<void, ServiceError> stop(std::string_view name) override { return call("stop", name); }
    std::expected<void, ServiceError> delete_service(std::string_view name) override { return call("delete", name); }

private:
    std::expected<void, ServiceError> call(const std::string& what, std::string_view name) {
        calls.push_back(what + " " + std::string(name));
        if (auto it = failures.find(what); it != failures.end()) return std::unexpected(it->second);
        return {};
    }
};

}  // namespace korvitane
