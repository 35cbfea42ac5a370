#include "engine/src/l2/adapters.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/src/base/hex.hpp"
#include "engine/src/base/text.hpp"
#include "engine/src/base/utf8.hpp"

namespace korvitane::tap {

namespace {

std::string_view strip_braces(std::string_view s) {
    while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
    return s;
}

std::u16string_view up_to_zero(std::u16string_view units) { return units.substr(0, units.find(u'\0')); }

}  // namespace

std::string device_path(std::string_view guid) {
    return fmt::format("{}{}{}", DEVICE_PATH_PREFIX, guid, DEVICE_PATH_SUFFIX);
}

std::optional<std::string> read_registry_string(AdapterStore& class_key, std::string_view subkey,
                                                std::string_view value) {
    auto stored = class_key.value(subkey, value);
    if (!stored || stored->data.empty() || stored->type != REG_SZ_TYPE) return std::nullopt;
    // Room for one unit more than the value holds, all zero, so a value
    // stored without its terminating zero still ends in one.
    std::u16string units(stored->data.size() / 2 + 1, u'\0');
    for (std::size_t i = 0; i < stored->data.size(); ++i)
        units[i / 2] = static_cast<char16_t>(units[i / 2] | (stored->data[i] << (8 * (i % 2))));
    return utf8::decode_utf16_lossy(up_to_zero(units));
}

std::optional<MacAddress> parse_registry_mac(std::string_view text) {
    const std::string digits = hex::keep_digits(text);
    if (digits.size() != MAC_DIGITS) return std::nullopt;
    const auto bytes = hex::decode(digits);
    if (!bytes) return std::nullopt;
    MacAddress mac{};
    std::copy(bytes->begin(), bytes->end(), mac.begin());
    return mac;
}

std::optional<WindowsInterface> windows_interface(InterfaceTable& interfaces, std::string_view guid) {
    auto records = interfaces.read(ADAPTER_LIST_BUFFER);
    if (!records && records.error().code == ERROR_BUFFER_OVERFLOW_CODE)
        records = interfaces.read(records.error().needed);
    if (!records) return std::nullopt;

    const std::string wanted = base::ascii_lowercase(strip_braces(guid));
    std::optional<WindowsInterface> found;
    for (const InterfaceRecord& record : *records) {
        std::string name;
        if (record.adapter_name) {
            std::string_view raw = *record.adapter_name;
            name = base::ascii_lowercase(strip_braces(utf8::lossy(raw.substr(0, raw.find('\0')))));
        }
        const Bytes& physical = record.physical_address;
        if (name != wanted || physical.size() < 6) continue;
        if (std::all_of(physical.begin(), physical.begin() + 6, [](std::uint8_t b) { return b == 0; })) continue;
        WindowsInterface match;
        if (record.friendly_name)
            match.alias = utf8::decode_utf16_lossy(up_to_zero(*record.friendly_name).substr(0, FRIENDLY_NAME_UNITS));
        std::copy_n(physical.begin(), 6, match.mac.begin());
        // A later record for the same adapter replaces an earlier one.
        found = std::move(match);
    }
    return found;
}

std::expected<std::vector<TapAdapter>, TapError> list_adapters(AdapterStore& class_key, InterfaceTable& interfaces) {
    if (auto opened = class_key.open(); !opened) return std::unexpected(TapError::config(opened.error()));
    std::vector<TapAdapter> adapters;
    for (std::uint32_t index = 0; index < UINT32_MAX; ++index) {
        auto units = class_key.subkey_name(index);
        if (!units) break;
        const std::string subkey = utf8::decode_utf16_lossy(*units);

        auto component = read_registry_string(class_key, subkey, COMPONENT_ID);
        if (!component || !base::ascii_lowercase(*component).starts_with(TAP_COMPONENT_PREFIX)) continue;
        auto guid = read_registry_string(class_key, subkey, NET_CFG_INSTANCE_ID);
        if (!guid) continue;

        TapAdapter adapter;
        adapter.description =
            read_registry_string(class_key, subkey, DRIVER_DESC).value_or(std::string(DEFAULT_DESCRIPTION));
        for (std::string_view name : {NETWORK_ADDRESS, PERMANENT_ADDRESS}) {
            if (auto text = read_registry_string(class_key, subkey, name)) adapter.mac = parse_registry_mac(*text);
            if (adapter.mac) break;
        }
        if (!adapter.mac) {
            if (auto interface = windows_interface(interfaces, *guid)) adapter.mac = interface->mac;
        }
        adapter.path = device_path(*guid);
        adapter.guid = std::move(*guid);
        adapters.push_back(std::move(adapter));
    }
    if (adapters.empty()) return std::unexpected(TapError::no_adapter());
    return adapters;
}

}  // namespace korvitane::tap
