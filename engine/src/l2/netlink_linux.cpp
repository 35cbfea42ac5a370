#include "engine/src/l2/netlink.hpp"

#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/src/base/text.hpp"
#include "engine/src/base/utf8.hpp"
#include "engine/src/l2/netlink_parts.hpp"

namespace korvitane::tap {

namespace {

using netlink::attribute_text;
using netlink::for_each_attribute;
using netlink::read_struct;

// A dump that the kernel marks as interrupted by a concurrent change is taken again.
constexpr int DUMP_ATTEMPTS = 3;

// An empty payload gives nullopt, which the flag readers turn into false and tun_type keeps as
// unknown.
std::optional<std::uint8_t> attribute_u8(ByteView payload) {
    if (payload.empty()) return std::nullopt;
    return payload[0];
}

void read_link_info(ByteView payload, LinkRecord& link) {
    for_each_attribute(payload, [&](unsigned type, ByteView value) {
        if (type == IFLA_INFO_KIND) {
            link.kind = attribute_text(value);
        } else if (type == IFLA_INFO_DATA) {
            // The numbering inside IFLA_INFO_DATA depends on the link's kind, and the kind is not
            // checked here. tun_type and tun_persist therefore mean something only when kind is
            // "tun", which is_tap tests.
            for_each_attribute(value, [&](unsigned data_type, ByteView data) {
                if (data_type == IFLA_TUN_TYPE) link.tun_type = attribute_u8(data);
                if (data_type == IFLA_TUN_PERSIST) link.tun_persist = attribute_u8(data).value_or(0) != 0;
            });
        }
    });
}

LinkRecord read_link(const ifinfomsg& info, ByteView attributes);

bool take_link(std::uint16_t type, ByteView payload, std::vector<LinkRecord>& links) {
    // Other message types count as handled; false is kept for a link message too short for its
    // fixed header.
    if (type != RTM_NEWLINK) return true;
    auto info = read_struct<ifinfomsg>(payload);
    if (!info) return false;
    // Attributes start at the next aligned offset after the fixed header. A message that ends
    // there still yields a link, with nothing but its index filled in.
    std::size_t skip = NLMSG_ALIGN(sizeof(ifinfomsg));
    links.push_back(read_link(*info, skip < payload.size() ? payload.subspan(skip) : ByteView{}));
    return true;
}

LinkRecord read_link(const ifinfomsg& info, ByteView attributes) {
    LinkRecord link;
    link.index = static_cast<std::uint32_t>(info.ifi_index);
    for_each_attribute(attributes, [&](unsigned type, ByteView value) {
        switch (type) {
            case IFLA_IFNAME: link.name = attribute_text(value); break;
            case IFLA_IFALIAS: link.alias = attribute_text(value); break;
            case IFLA_ADDRESS: link.address.assign(value.begin(), value.end()); break;
            case IFLA_PERM_ADDRESS: link.permanent_address.assign(value.begin(), value.end()); break;
            // Carrier stays nullopt when the kernel sends no such attribute, which keeps "not
            // told" apart from "down".
            case IFLA_CARRIER: link.carrier = attribute_u8(value).value_or(0) != 0; break;
            case IFLA_LINKINFO: read_link_info(value, link); break;
            default: break;
        }
    });
    return link;
}

std::expected<std::vector<LinkRecord>, int> dump_once(std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    // The rest of the request is zero from its initialiser, so no interface index is set and
    // NLM_F_DUMP asks for all links.
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.info.ifi_family = AF_UNSPEC;
    // The list belongs to this attempt: links read before a failure go with it, so a repeated dump
    // cannot list them twice.
    std::vector<LinkRecord> links;
    auto done = netlink::exchange(ByteView(reinterpret_cast<const std::uint8_t*>(&request), sizeof request), sequence,
                                  [&](std::uint16_t type, ByteView payload) { return take_link(type, payload, links); });
    if (!done) return std::unexpected(done.error());
    return links;
}

Bytes utf16_value(std::string_view text) {
    std::u16string units = utf8::encode_utf16(text);
    units.push_back(u'\0');
    Bytes data;
    for (char16_t u : units) {
        data.push_back(static_cast<std::uint8_t>(u & 0xFF));
        data.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return data;
}

std::optional<RegistryValue> mac_value(const Bytes& address) {
    // Links without a six-byte address, such as those that have none, show no value at all. The
    // bytes 02 00 5E 10 00 01 become the text "02005E100001".
    if (address.size() != 6) return std::nullopt;
    return RegistryValue{REG_SZ_TYPE, utf16_value(fmt::format("{:02X}", fmt::join(address, "")))};
}

}  // namespace

// A missing tun_type compares unequal to IFF_TAP, so a tun link of unknown type is not taken for a
// TAP adapter.
bool LinkRecord::is_tap() const { return kind == TUN_KIND && tun_type == IFF_TAP; }

std::expected<bool, int> parse_link_datagram(ByteView datagram, std::uint32_t sequence, std::vector<LinkRecord>& links) {
    return netlink::read_answers(datagram, sequence,
                                 [&](std::uint16_t type, ByteView payload) { return take_link(type, payload, links); });
}

std::expected<std::vector<LinkRecord>, int> dump_links() {
    int error = EINTR;
    // Attempts use sequence numbers 1 to 3. An error other than EINTR ends the loop at once, while
    // a third interruption returns EINTR to the caller.
    for (int attempt = 1; attempt <= DUMP_ATTEMPTS; ++attempt) {
        auto links = dump_once(static_cast<std::uint32_t>(attempt));
        if (links) return links;
        error = links.error();
        if (error != EINTR) break;
    }
    return std::unexpected(error);
}

std::optional<std::u16string> LinkAdapterStore::subkey_name(std::uint32_t index) {
    if (index >= links_.size()) return std::nullopt;
    return utf8::encode_utf16(fmt::format("{:04}", index));
}

std::string link_description(const LinkRecord& link) {
    if (link.is_tap()) return fmt::format("tap link {}", link.name);
    if (link.kind.empty()) return fmt::format("link {}", link.name);
    return fmt::format("{} link {}", link.kind, link.name);
}

std::optional<RegistryValue> LinkAdapterStore::value(std::string_view subkey, std::string_view name) {
    std::uint32_t index = 0;
    // Accepting exactly four digits keeps index at 9999 or below, so the conversion cannot
    // overflow; "0012" leads back to position 12.
    if (subkey.size() != 4 || subkey.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    for (char c : subkey) index = index * 10 + static_cast<std::uint32_t>(c - '0');
    if (index >= links_.size()) return std::nullopt;
    const LinkRecord& link = links_[index];

    if (name == COMPONENT_ID) {
        std::string id = link.is_tap() ? std::string(TAP_COMPONENT_ID)
                                       : fmt::format("linux-{}", link.kind.empty() ? "device" : link.kind);
        return RegistryValue{REG_SZ_TYPE, utf16_value(id)};
    }
    if (name == NET_CFG_INSTANCE_ID) {
        // An empty alias is treated like a missing one, so a link without a GUID has no instance
        // id rather than a blank one.
        if (!link.alias || link.alias->empty()) return std::nullopt;
        return RegistryValue{REG_SZ_TYPE, utf16_value(*link.alias)};
    }
    if (name == DRIVER_DESC) return RegistryValue{REG_SZ_TYPE, utf16_value(link_description(link))};
    if (name == NETWORK_ADDRESS) return mac_value(link.address);
    if (name == PERMANENT_ADDRESS) return mac_value(link.permanent_address);
    return std::nullopt;
}

LinkInterfaceTable::LinkInterfaceTable(const std::vector<LinkRecord>& links) {
    for (const LinkRecord& link : links) {
        InterfaceRecord record;
        if (link.alias && !link.alias->empty()) record.adapter_name = *link.alias;
        record.friendly_name = utf8::encode_utf16(link.name);
        record.physical_address = link.address;
        records_.push_back(std::move(record));
    }
}

std::optional<std::string> tap_link_name(const std::vector<LinkRecord>& links, std::string_view guid) {
    for (const LinkRecord& link : links)
        if (link.is_tap() && link.alias && base::equal_ignoring_ascii_case(*link.alias, guid)) return link.name;
    return std::nullopt;
}

}  // namespace korvitane::tap
