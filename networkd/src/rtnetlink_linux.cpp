/*
 * Talks to the kernel over rtnetlink to list IPv4 addresses and main-table routes, to add or
 * remove addresses and to bring a link up. Each operation builds a Request from a fixed header
 * plus any attributes and hands it to the local `exchange`, which numbers it, sends it and repeats
 * it when interrupted. Dumps parse the reply messages in a callback that fills a vector, while
 * changes ask for an acknowledgement and ignore message contents. What the calls share is the
 * atomic counter that numbers the requests.
 */
#include "networkd/src/rtnetlink_linux.hpp"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include "engine/src/l2/netlink_parts.hpp"

namespace korvitane::host::rtnl {

namespace {

using netlink::for_each_attribute;
using netlink::read_struct;

// A dump that the kernel marks as interrupted by a concurrent change is taken again.
constexpr int DUMP_ATTEMPTS = 3;
constexpr std::uint8_t IPV4_BITS = 32;
// A /31 or /32 has no broadcast address of its own.
constexpr std::uint8_t LONGEST_PREFIX_WITH_BROADCAST = 30;

using netlink::MessageHandler;

std::atomic<std::uint32_t> next_sequence{1};

// Grows one netlink message in a byte buffer: the netlink header, the fixed struct of the message
// type, then the attributes. The buffer's length stays a multiple of four, so each part starts
// aligned. Total length and sequence number are known only at the end and are left to `finish`.
class Request {
public:
    template <class Header>
    Request(std::uint16_t type, std::uint16_t flags, const Header& header) {
        // Leaves zeroed room for the netlink header. It is filled in only after the append, since
        // growing the buffer may move it and leave an earlier pointer dangling.
        bytes_.resize(NLMSG_HDRLEN);
        append(&header, sizeof header);
        auto* message = reinterpret_cast<nlmsghdr*>(bytes_.data());
        message->nlmsg_type = type;
        message->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    }

    template <class T>
    void attribute(std::uint16_t type, const T& value) {
        nlattr attr{};
        // The length covers the attribute's header and value but not the padding: a 4-byte metric
        // gives 4 + 4 = 8.
        attr.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + sizeof value);
        attr.nla_type = type;
        append(&attr, sizeof attr);
        append(&value, sizeof value);
    }

    // May be called again for a retry: it overwrites the length and sequence number in place and
    // returns a copy of the bytes.
    Bytes finish(std::uint32_t sequence) {
        auto* message = reinterpret_cast<nlmsghdr*>(bytes_.data());
        message->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
        message->nlmsg_seq = sequence;
        return bytes_;
    }

private:
    void append(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), bytes, bytes + size);
        // Pads with zeros to the next 4-byte boundary, so 6 bytes become 8.
        bytes_.resize(NLMSG_ALIGN(bytes_.size()));
    }

    Bytes bytes_;
};

// A change is acknowledged once; a dump is taken again when it was interrupted,
// with `reset` emptying what the interrupted one had gathered.
std::expected<void, int> exchange(Request request, const MessageHandler& on_message,
                                  const std::function<void()>& reset = {}) {
    // Starts as EINTR so that the loop condition holds for the first attempt. Any other error ends
    // the loop, and a third interruption is returned as EINTR.
    int error = EINTR;
    for (int attempt = 1; attempt <= DUMP_ATTEMPTS && error == EINTR; ++attempt) {
        if (reset) reset();
        // Each attempt gets a number of its own, so replies to an interrupted dump differ from
        // those to the new one. Relaxed order is enough, as only uniqueness matters.
        const std::uint32_t sequence = next_sequence.fetch_add(1, std::memory_order_relaxed);
        auto done = netlink::exchange(request.finish(sequence), sequence, on_message);
        if (done) return {};
        error = done.error();
    }
    return std::unexpected(error);
}

// The outcome of a change is just success or an errno value, so the handler accepts any message
// and keeps nothing.
std::expected<void, int> change(Request request) {
    return exchange(std::move(request), [](std::uint16_t, ByteView) { return true; });
}

std::optional<std::uint32_t> u32_attribute(ByteView value) { return read_struct<std::uint32_t>(value); }

std::optional<asio::ip::address_v4> address_attribute(ByteView value) {
    auto raw = read_struct<asio::ip::address_v4::bytes_type>(value);
    if (!raw) return std::nullopt;
    return asio::ip::address_v4(*raw);
}

std::uint32_t prefix_mask(std::uint8_t prefix_len) {
    // Shifting 32 bits by 32 would be undefined, so prefix 0 is handled apart. For 24 the shift is
    // 8, which gives 0xffffff00.
    return prefix_len == 0 ? 0 : prefix_len >= IPV4_BITS ? 0xffffffffu : ~0u << (IPV4_BITS - prefix_len);
}

ifaddrmsg address_header(std::uint32_t link, std::uint8_t prefix_len) {
    ifaddrmsg header{};
    header.ifa_family = AF_INET;
    header.ifa_prefixlen = prefix_len;
    header.ifa_scope = RT_SCOPE_UNIVERSE;
    header.ifa_index = link;
    return header;
}

}  // namespace

std::expected<std::vector<Ipv4Address>, int> ipv4_addresses() {
    std::vector<Ipv4Address> found;
    Request request(RTM_GETADDR, NLM_F_DUMP, address_header(0, 0));
    auto done = exchange(
        std::move(request),
        [&](std::uint16_t type, ByteView payload) {
            if (type != RTM_NEWADDR) return true;
            auto header = read_struct<ifaddrmsg>(payload);
            // A payload too short for its header is refused with false, while messages of no
            // interest are passed over with true.
            if (!header) return false;
            if (header->ifa_family != AF_INET) return true;
            Ipv4Address entry;
            entry.link = header->ifa_index;
            entry.prefix_len = header->ifa_prefixlen;
            std::optional<asio::ip::address_v4> local, peer;
            const std::size_t skip = NLMSG_ALIGN(sizeof(ifaddrmsg));
            for_each_attribute(skip < payload.size() ? payload.subspan(skip) : ByteView{},
                               [&](unsigned attribute, ByteView value) {
                                   if (attribute == IFA_LOCAL) local = address_attribute(value);
                                   if (attribute == IFA_ADDRESS) peer = address_attribute(value);
                                   if (attribute == IFA_RT_PRIORITY) entry.metric = u32_attribute(value).value_or(0);
                               });
            // On a point-to-point link IFA_ADDRESS is the far end, so IFA_LOCAL is preferred and
            // IFA_ADDRESS stands in only when the other is absent.
            if (!local) local = peer;
            if (!local) return true;
            entry.address = *local;
            found.push_back(entry);
            return true;
        },
        [&] { found.clear(); });
    if (!done) return std::unexpected(done.error());
    return found;
}

std::expected<std::vector<Ipv4Route>, int> main_routes() {
    std::vector<Ipv4Route> found;
    rtmsg query{};
    query.rtm_family = AF_INET;
    Request request(RTM_GETROUTE, NLM_F_DUMP, query);
    auto done = exchange(
        std::move(request),
        [&](std::uint16_t type, ByteView payload) {
            if (type != RTM_NEWROUTE) return true;
            auto header = read_struct<rtmsg>(payload);
            if (!header) return false;
            if (header->rtm_family != AF_INET || header->rtm_type != RTN_UNICAST) return true;
            // The header's table field has just eight bits, so a table such as 1000 comes through
            // RTA_TABLE. The header's value counts only when that attribute is missing or
            // unreadable.
            std::uint32_t table = header->rtm_table;
            Ipv4Route route;
            route.prefix_len = header->rtm_dst_len;
            const std::size_t skip = NLMSG_ALIGN(sizeof(rtmsg));
            for_each_attribute(skip < payload.size() ? payload.subspan(skip) : ByteView{},
                               [&](unsigned attribute, ByteView value) {
                                   if (attribute == RTA_DST)
                                       route.destination = address_attribute(value).value_or(route.destination);
                                   if (attribute == RTA_OIF) route.link = u32_attribute(value);
                                   if (attribute == RTA_PRIORITY) route.metric = u32_attribute(value).value_or(0);
                                   if (attribute == RTA_TABLE) table = u32_attribute(value).value_or(table);
                               });
            if (table == RT_TABLE_MAIN) found.push_back(route);
            return true;
        },
        [&] { found.clear(); });
    if (!done) return std::unexpected(done.error());
    return found;
}

std::expected<void, int> put_address(std::uint32_t link, asio::ip::address_v4 address, std::uint8_t prefix_len,
                                     std::uint32_t metric) {
    // Create and replace together let one request add a missing address or update a present one,
    // so repeating it does not fail with EEXIST.
    Request request(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, address_header(link, prefix_len));
    const auto bytes = address.to_bytes();
    request.attribute(IFA_LOCAL, bytes);
    request.attribute(IFA_ADDRESS, bytes);
    if (prefix_len <= LONGEST_PREFIX_WITH_BROADCAST) {
        const asio::ip::address_v4 broadcast(address.to_uint() | ~prefix_mask(prefix_len));
        request.attribute(IFA_BROADCAST, broadcast.to_bytes());
    }
    request.attribute(IFA_RT_PRIORITY, metric);
    return change(std::move(request));
}

// The kernel finds the address by its local address alone when no prefix is given.
std::expected<void, int> delete_address(std::uint32_t link, asio::ip::address_v4 address) {
    Request request(RTM_DELADDR, NLM_F_ACK, address_header(link, 0));
    request.attribute(IFA_LOCAL, address.to_bytes());
    return change(std::move(request));
}

std::expected<void, int> bring_up(std::uint32_t link) {
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = static_cast<int>(link);
    header.ifi_flags = IFF_UP;
    // The change mask names only the up flag, so the link's other flags keep their values.
    header.ifi_change = IFF_UP;
    return change(Request(RTM_NEWLINK, NLM_F_ACK, header));
}

}  // namespace korvitane::host::rtnl
