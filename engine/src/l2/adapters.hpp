// TAP adapters: finding the ones installed on this machine.
//
// Discovery is written against the two Windows sources it reads, the network
// adapter class key of the registry and the IP helper's adapter list, as
// abstract tables, so the Windows-facing rules are plain functions. On Linux
// both tables are filled from one rtnetlink link dump (l2/netlink.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/common.hpp"
#include "engine/src/device.hpp"
#include "engine/src/l2/tap_error.hpp"

namespace korvitane {

namespace tap {

// The network adapter class key under HKEY_LOCAL_MACHINE, opened with KEY_READ.
inline constexpr std::string_view ADAPTER_CLASS_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";
inline constexpr std::uint32_t KEY_READ_ACCESS = 0x20019;
inline constexpr std::string_view COMPONENT_ID = "ComponentId";
inline constexpr std::string_view NET_CFG_INSTANCE_ID = "NetCfgInstanceId";
inline constexpr std::string_view DRIVER_DESC = "DriverDesc";
inline constexpr std::string_view NETWORK_ADDRESS = "NetworkAddress";
inline constexpr std::string_view PERMANENT_ADDRESS = "PermanentAddress";
inline constexpr std::uint32_t REG_SZ_TYPE = 1;
inline constexpr std::string_view TAP_COMPONENT_PREFIX = "tap";
inline constexpr std::string_view DEFAULT_DESCRIPTION = "TAP adapter";
inline constexpr std::string_view DEVICE_PATH_PREFIX = "\\\\.\\Global\\";
inline constexpr std::string_view DEVICE_PATH_SUFFIX = ".tap";

// The IP helper's adapter list (GetAdaptersAddresses).
inline constexpr std::uint32_t GAA_FLAG_SKIP_ANYCAST_AND_MULTICAST = 6;
inline constexpr std::size_t ADAPTER_LIST_BUFFER = 16384;
inline constexpr std::uint32_t ERROR_BUFFER_OVERFLOW_CODE = 111;
inline constexpr std::size_t FRIENDLY_NAME_UNITS = 256;
inline constexpr std::size_t MAC_DIGITS = 12;

}  // namespace tap

struct TapAdapter {
    std::string guid;         // NetCfgInstanceId exactly as stored, braces included
    std::string description;  // DriverDesc, or "TAP adapter"
    std::string path;         // "\\.\Global\<guid>.tap"
    std::optional<MacAddress> mac;

    bool operator==(const TapAdapter&) const = default;
};

struct WindowsInterface {
    std::string alias;  // the friendly name netsh and PowerShell address it by
    MacAddress mac;     // never all zero

    bool operator==(const WindowsInterface&) const = default;
};

namespace tap {

struct RegistryValue {
    std::uint32_t type = REG_SZ_TYPE;
    Bytes data;  // as stored: REG_SZ is UTF-16LE, usually with its terminating zero
};

// The adapter class key of the registry.
class AdapterStore {
public:
    virtual ~AdapterStore() = default;
    // Opens the class key for reading; the platform's error code when it cannot.
    virtual std::expected<void, std::uint32_t> open() = 0;
    // The name of the subkey at this enumeration index; nothing once the
    // enumeration call fails, whether at the end of the list or by an error.
    virtual std::optional<std::u16string> subkey_name(std::uint32_t index) = 0;
    // One value of one subkey, type and bytes; nothing when the subkey or the
    // value cannot be opened or read.
    virtual std::optional<RegistryValue> value(std::string_view subkey, std::string_view name) = 0;
};

// One record of the IP helper's adapter list.
struct InterfaceRecord {
    std::optional<std::string> adapter_name;     // bytes; the GUID text, braces included
    std::optional<std::u16string> friendly_name;  // UTF-16 units
    Bytes physical_address;                      // PhysicalAddressLength bytes
};

struct InterfaceTableShortfall {
    std::uint32_t code = 0;
    std::size_t needed = 0;  // the size reported with ERROR_BUFFER_OVERFLOW
};

// The IP helper's adapter list.
class InterfaceTable {
public:
    virtual ~InterfaceTable() = default;
    // The records as they fit into a buffer of `capacity` bytes, or the error
    // (with the size needed when the buffer was too small).
    virtual std::expected<std::vector<InterfaceRecord>, InterfaceTableShortfall> read(std::size_t capacity) = 0;
};

// The TAP adapters of the class key in enumeration order.
std::expected<std::vector<TapAdapter>, TapError> list_adapters(AdapterStore& class_key, InterfaceTable& interfaces);
// The same, on this machine (on Linux: the calling thread's network namespace).
std::expected<std::vector<TapAdapter>, TapError> list_adapters();

std::optional<WindowsInterface> windows_interface(InterfaceTable& interfaces, std::string_view guid);
std::optional<WindowsInterface> windows_interface(std::string_view guid);

// One REG_SZ value of one adapter subkey, up to its first zero unit.
std::optional<std::string> read_registry_string(AdapterStore& class_key, std::string_view subkey,
                                                std::string_view value);

// Exactly 12 hexadecimal digits once everything else is dropped.
std::optional<MacAddress> parse_registry_mac(std::string_view text);

std::string device_path(std::string_view guid);

}  // namespace tap

}  // namespace korvitane
