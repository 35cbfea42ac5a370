// A service control manager of our own for machines that have none: each
// entry is a small JSON file in a directory the owner chooses, a start runs
// the entry's command line as a detached process, and a stop sends it
// SIGTERM, which the service run takes as the manager's STOP. Failures carry
// the Windows error numbers the real manager gives in the same situations, so
// the modes above read the same on either side.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "networkd/src/service.hpp"

namespace korvitane {

namespace service {

inline constexpr std::string_view LOCAL_DIRECTORY = "/var/lib/korvitane/services";
inline constexpr std::chrono::milliseconds LOCAL_STOP_WAIT{5000};
inline constexpr std::size_t SERVICE_NAME_MAX = 256;

// The Windows error numbers the stand-in answers with, each where the real
// manager gives it.
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;
inline constexpr std::uint32_t ERROR_INVALID_NAME = 123;
inline constexpr std::uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr std::uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr std::uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr std::uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr std::uint32_t ERROR_DATABASE_DOES_NOT_EXIST = 1065;
inline constexpr std::uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr std::uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr std::uint32_t ERROR_INTERNAL_ERROR = 1359;

// A command line split the way Windows starts a program from it: the first
// word (quoted, or up to white space) unchanged, the rest by the usual rules
// for quotes and the backslashes before them.
std::vector<std::string> split_command_line(std::string_view line);

}  // namespace service

class LocalServiceManager final : public ServiceManager {
public:
    // `stop_wait` bounds how long a stop waits for the process to end; one
    // that takes longer is left stopping.
    explicit LocalServiceManager(std::filesystem::path directory = std::filesystem::path(service::LOCAL_DIRECTORY),
                                 std::chrono::milliseconds stop_wait = service::LOCAL_STOP_WAIT);

    std::expected<std::optional<ServiceInfo>, ServiceError> query(std::string_view name) override;
    std::expected<void, ServiceError> create(const ServiceSpec& svc) override;
    std::expected<void, ServiceError> change_config(const ServiceSpec& svc) override;
    std::expected<void, ServiceError> start(std::string_view name) override;
    std::expected<void, ServiceError> stop(std::string_view name) override;
    std::expected<void, ServiceError> delete_service(std::string_view name) override;

private:
    std::filesystem::path directory_;
    std::chrono::milliseconds stop_wait_;
};

}  // namespace korvitane
