// The Linux stand-in for the registry's adapter class key and the IP helper's
// adapter list: one rtnetlink RTM_GETLINK dump of the calling thread's network
// namespace. (Not /sys/class/net: that shows the namespace of the mount.)
//
// A link of kind "tun" whose tun type is TAP is a TAP adapter; its alias holds
// the adapter's "{GUID}" as the installer provisions it, and its interface
// name is what Windows calls the friendly name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/common.hpp"
#include "engine/src/l2/adapters.hpp"

namespace korvitane::tap {

// The component id a TAP-Windows6 adapter carries; the store gives it to
// every TAP link.
inline constexpr std::string_view TAP_COMPONENT_ID = "tap0901";
inline constexpr std::string_view TUN_KIND = "tun";

struct LinkRecord {
    std::uint32_t index = 0;
    std::string name;
    std::string kind;                    // IFLA_INFO_KIND, empty when none
    std::optional<std::uint8_t> tun_type;  // IFLA_TUN_TYPE: IFF_TUN or IFF_TAP
    bool tun_persist = false;
    std::optional<std::string> alias;  // IFLA_IFALIAS
    Bytes address;                     // IFLA_ADDRESS
    Bytes permanent_address;           // IFLA_PERM_ADDRESS
    std::optional<bool> carrier;       // IFLA_CARRIER

    bool is_tap() const;
};

// One dump of every link; the error is an errno value.
std::expected<std::vector<LinkRecord>, int> dump_links();

// Reads the link messages of one netlink datagram into `links`. Returns true
// once the dump's end has been seen, an errno value for an error answer, an
// interrupted dump (EINTR) or a malformed datagram.
std::expected<bool, int> parse_link_datagram(ByteView datagram, std::uint32_t sequence, std::vector<LinkRecord>& links);

// The class key as the links would show it: one subkey per link ("0000",
// "0001", ...), ComponentId "tap0901" for a TAP link and "linux-<kind>" for
// any other, NetCfgInstanceId from a non-empty alias, NetworkAddress and
// PermanentAddress from the link's addresses, DriverDesc from the link's kind
// and name (link_description).
// What a person knows the link by: "tap link kvtap0", "veth link veth0",
// "link eth0" for a link of no kind.
std::string link_description(const LinkRecord& link);

class LinkAdapterStore final : public AdapterStore {
public:
    explicit LinkAdapterStore(std::vector<LinkRecord> links) : links_(std::move(links)) {}
    std::expected<void, std::uint32_t> open() override { return {}; }
    std::optional<std::u16string> subkey_name(std::uint32_t index) override;
    std::optional<RegistryValue> value(std::string_view subkey, std::string_view name) override;

private:
    std::vector<LinkRecord> links_;
};

// The adapter list as the links would show it: adapter name from the alias,
// friendly name from the interface name, physical address from IFLA_ADDRESS.
class LinkInterfaceTable final : public InterfaceTable {
public:
    explicit LinkInterfaceTable(const std::vector<LinkRecord>& links);
    std::expected<std::vector<InterfaceRecord>, InterfaceTableShortfall> read(std::size_t) override {
        return records_;
    }

private:
    std::vector<InterfaceRecord> records_;
};

// The interface name of the TAP link whose alias is this GUID (ASCII case
// ignored), for opening its device.
std::optional<std::string> tap_link_name(const std::vector<LinkRecord>& links, std::string_view guid);

}  // namespace korvitane::tap
