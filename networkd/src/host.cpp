#include "networkd/src/host.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace korvitane::host {

namespace {

constexpr std::string_view REMOVE_ADAPTER_REFUSAL =
    "removing adapter {} is the signed installer's job in stage 6; Korvitane never removes a TAP adapter by driver id";

// Holds no state and passes both questions on to the tap functions, which is why one shared
// instance is enough.
class SystemAdapters final : public AdapterSource {
public:
    std::expected<std::vector<TapAdapter>, TapError> list_adapters() override { return tap::list_adapters(); }
    std::optional<WindowsInterface> windows_interface(std::string_view guid) override {
        return tap::windows_interface(guid);
    }
};

std::string subnet_text(asio::ip::address_v4 address, std::uint8_t prefix_len) {
    std::uint32_t mask = prefix_len == 0 ? 0 : ~0u << (IPV4_BITS - prefix_len);
    return fmt::format("{}/{}", asio::ip::address_v4(address.to_uint() & mask).to_string(), prefix_len);
}

}  // namespace

std::string HostError::text() const {
    // There is no default case, so a compiler can warn when a new Kind has no text. The empty
    // string after the switch is reached only by a value outside the enumeration.
    switch (kind) {
        case Kind::NoAdapter: return fmt::format("no adapter with GUID {} is on this machine", detail);
        case Kind::Command: return fmt::format("a command failed: {}", detail);
        case Kind::Resources: return fmt::format("the resources of this machine could not be read: {}", detail);
        case Kind::Refused: return fmt::format("refused: {}", detail);
        case Kind::State: return fmt::format("the recorded state could not be used: {}", detail);
        case Kind::UnsupportedPlatform: return "this platform has no Korvitane network service";
    }
    return {};
}

// The parameter does not hide the namespace of the same name, because a lookup before :: passes
// over variables.
HostAdapter HostAdapter::from_tap(const TapAdapter& tap) { return from_tap(tap, tap::windows_interface(tap.guid)); }

// Leaves prefix_len and address unset; LinuxHost::list_adapters fills them in afterwards, while
// the Windows listing returns them empty.
HostAdapter HostAdapter::from_tap(const TapAdapter& tap, const std::optional<WindowsInterface>& found) {
    HostAdapter adapter;
    adapter.guid = tap.guid;
    adapter.description = tap.description;
    if (found) {
        adapter.alias = found->alias;
        adapter.mac = found->mac;
    } else {
        adapter.mac = tap.mac;
    }
    return adapter;
}

std::shared_ptr<AdapterSource> system_adapters() {
    // Built on the first call and shared by later callers; the language makes the initialisation
    // of a local static safe across threads.
    static const auto source = std::make_shared<SystemAdapters>();
    return source;
}

std::string prefix_mask(std::uint8_t prefix_len) {
    // For 24 the shift is by 8 bits, which gives 0xffffff00 or 255.255.255.0. Zero needs its own
    // case, since shifting a 32-bit value by 32 is undefined; longer prefixes are held at 32 to
    // keep the shift from going negative.
    std::uint32_t bits = prefix_len == 0 ? 0 : prefix_len >= IPV4_BITS ? 0xffffffffu : ~0u << (IPV4_BITS - prefix_len);
    return asio::ip::address_v4(bits).to_string();
}

std::string OtherNetwork::subnet() const { return subnet_text(address, prefix_len); }

std::vector<std::string> subnets_of(std::span<const OtherNetwork> networks) {
    std::vector<std::string> subnets;
    for (const OtherNetwork& network : networks) {
        std::string subnet = network.subnet();
        if (std::find(subnets.begin(), subnets.end(), subnet) == subnets.end()) subnets.push_back(std::move(subnet));
    }
    return subnets;
}

// Cuts at either kind of slash: C:\Games\game.exe gives game.exe. Without a slash the whole text
// is returned, and a path that ends in one gives an empty name.
std::string last_path_component(std::string_view path) {
    auto cut = path.find_last_of("\\/");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string block_rule_name(std::string_view subnet, std::string_view program, bool inbound) {
    return fmt::format("{}{} {}{}", BLOCK_RULE_PREFIX, subnet, last_path_component(program), inbound ? " in" : "");
}

std::expected<std::vector<HostAdapter>, HostError> host_adapters(AdapterSource& source) {
    auto taps = source.list_adapters();
    if (!taps) {
        // A machine without a TAP adapter is a normal state and gives an empty list; other errors
        // are passed on as a Resources error.
        if (taps.error().kind == TapError::Kind::NoAdapter) return std::vector<HostAdapter>{};
        return std::unexpected(HostError::resources(taps.error().text()));
    }
    std::vector<HostAdapter> adapters;
    adapters.reserve(taps->size());
    // The interface comes from the same source as the adapter, not from the one-argument from_tap,
    // which would ask this machine even when a different source was handed in.
    for (const TapAdapter& tap : *taps) adapters.push_back(HostAdapter::from_tap(tap, source.windows_interface(tap.guid)));
    return adapters;
}

RuleCheck refuse_foreign_block_rules(const std::vector<std::string>& names) {
    RuleCheck split;
    for (const std::string& name : names) {
        if (name.starts_with(BLOCK_RULE_PREFIX)) split.installed.push_back(name);
        else split.errors.push_back(fmt::format("{}: {}", name, policy::NOT_OWNED));
    }
    return split;
}

HostError remove_adapter_refused(std::string_view guid) {
    // fmt::runtime puts off the check of the format string, so a malformed placeholder in the
    // constant would throw here rather than fail to compile.
    return HostError::refused(fmt::format(fmt::runtime(REMOVE_ADAPTER_REFUSAL), guid));
}

}  // namespace korvitane::host
