#include "netcheck/src/nat.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/src/ipv4_text.hpp"
#include "engine/src/os_error.hpp"
#include "netcheck/src/blocking_udp.hpp"
#include "netcheck/src/cli.hpp"
#include "netcheck/src/stop.hpp"
#include "relay/src/transport.hpp"

namespace korvitane::netcheck {

namespace {

using transport::address_text;

constexpr std::string_view SYMMETRIC_WORD = "symmetric";
constexpr std::string_view CONE_TEXT = "cone (one public port per inside address)";
constexpr std::string_view SYMMETRIC_TEXT = "symmetric (a public port per far side)";
constexpr std::string_view PUBLIC_HOST = "0.0.0.0";
constexpr std::string_view INSIDE_HOST = "127.0.0.1";

// One inside source and the two sockets that stand for it. The public socket faces the far side
// and strangers; the inside socket hands strangers' datagrams to the inside program and takes its
// replies to them.
struct NatMapping {
    std::string key;
    std::vector<SocketAddress> contacted;  // in order, without repeats
    SocketAddress inside_source;
    BlockingUdp public_socket;
    BlockingUdp inside_socket;
};

enum class Direction { Inbound, Reply };

// Owns its bytes, target and socket handle, because the receive buffer is overwritten and the
// mappings may move in memory before it is due.
struct DelayedDatagram {
    Bytes bytes;
    Instant due;
    SocketAddress target;
    std::optional<BlockingUdp> socket;  // a duplicate of the one it leaves from
    // Released datagrams count under the total they would have entered at once.
    Direction direction;
};

struct Totals {
    std::uint64_t out = 0;
    std::uint64_t in = 0;
    std::uint64_t refused = 0;
};

// Keeps first-contact order, which reply() relies on when it picks its target.
void remember(std::vector<SocketAddress>& contacted, const SocketAddress& address) {
    if (std::find(contacted.begin(), contacted.end(), address) == contacted.end()) contacted.push_back(address);
}

bool contains(const std::vector<SocketAddress>& contacted, const SocketAddress& address) {
    return std::find(contacted.begin(), contacted.end(), address) != contacted.end();
}

// value() throws on text that is no IPv4 address, so pass it constants like the two above, not
// user input.
SocketAddress host_port(std::string_view host, std::uint16_t port) {
    return SocketAddress(parse_ipv4_text(host).value(), port);
}

// Keeps a reference to the console, which must outlive it.
class Nat {
public:
    // The two counters start at fixed distances from the base port: from 5000 the first mapping
    // gets public port 5001 and inside port 5030.
    Nat(Console& console, BlockingUdp inside, SocketAddress far_side, bool symmetric, Duration delay,
        std::uint16_t base_port)
        : console_(console),
          inside_(std::move(inside)),
          far_(far_side),
          symmetric_(symmetric),
          delay_(delay),
          next_public_port_(std::uint32_t{base_port} + NAT_PUBLIC_PORT_OFFSET),
          next_inside_port_(std::uint32_t{base_port} + NAT_INSIDE_PORT_OFFSET),
          buffer_(std::make_unique<std::array<std::uint8_t, NAT_DATAGRAM_BUFFER>>()) {}

    // Only outbound() adds mappings, and it runs before the loop, so the references taken there
    // stay valid. Each quiet socket can hold the round for its receive timeout: with three
    // mappings that is seven sockets of 200 ms, 1.4 seconds. A delayed datagram leaves at the end
    // of a round, so it can be late by that much.
    void round() {
        outbound();
        for (auto& mapping : mappings_) {
            inbound(mapping);
            reply(mapping);
        }
        release_due();
    }

    void print_totals() const {
        console_.out << fmt::format("nat            : out {}, in {}, refused {}, mappings {}\n", totals_.out,
                                    totals_.in, totals_.refused, mappings_.size());
    }

private:
    // The far side is the same for the whole run, so the longer symmetric key still yields one
    // mapping per inside source. What separates the modes in traffic is the source check in
    // inbound().
    std::string key_for(const SocketAddress& source) const {
        if (symmetric_) return fmt::format("{}|{}", address_text(source), address_text(far_));
        return address_text(source);
    }

    // A view into the shared buffer, good until the next receive.
    ByteView received(std::size_t size) const { return ByteView(buffer_->data(), size); }

    // Returns null when no mapping can be opened, and the caller then drops the datagram. The
    // pointer holds until another mapping is added, since the vector may then move its elements.
    NatMapping* find_or_make(const SocketAddress& source) {
        const std::string key = key_for(source);
        for (auto& mapping : mappings_)
            if (mapping.key == key) return &mapping;

        // Checked before the narrowing casts below. From base port 65510 the inside counter starts
        // at 65540, so even the first mapping is turned down here instead of wrapping to a low
        // port.
        if (next_public_port_ > NAT_LAST_PORT || next_inside_port_ > NAT_LAST_PORT) {
            console_.err << fmt::format("cannot open a mapping for {}: its ports would pass {}\n",
                                        address_text(source), NAT_LAST_PORT);
            return nullptr;
        }
        const auto public_port = static_cast<std::uint16_t>(next_public_port_);
        auto public_socket = BlockingUdp::bind(host_port(PUBLIC_HOST, public_port));
        if (!public_socket) {
            console_.err << fmt::format("cannot open public port {}: {}\n", public_port,
                                        os_error_text(public_socket.error()));
            return nullptr;
        }
        (void)public_socket->set_receive_timeout(NAT_RECEIVE_WAIT);
        const auto public_local = public_socket->local_address();
        const std::uint16_t shown_port = public_local ? public_local->port() : public_port;
        ++next_public_port_;

        const auto inside_port = static_cast<std::uint16_t>(next_inside_port_);
        auto inside_socket = BlockingUdp::bind(host_port(INSIDE_HOST, inside_port));
        if (!inside_socket) {
            console_.err << fmt::format("cannot open inside port {}: {}\n", inside_port,
                                        os_error_text(inside_socket.error()));
            return nullptr;
        }
        (void)inside_socket->set_receive_timeout(NAT_RECEIVE_WAIT);
        ++next_inside_port_;

        console_.out << fmt::format("mapping        : inside {} -> public port {}, inside socket {}\n",
                                    address_text(source), shown_port, inside_socket->local_text());
        // Both sockets move into the mapping here, so the line above has to read the inside
        // socket's address first.
        mappings_.push_back(NatMapping{key, {}, source, std::move(*public_socket), std::move(*inside_socket)});
        return &mappings_.back();
    }

    // The far side is recorded before the send, which is what lets its answers pass the symmetric
    // check in inbound(). send_to gives a value on failure and nothing on success, here and below,
    // so a datagram that did not leave is not counted.
    void outbound() {
        auto got = inside_.receive(*buffer_);
        if (!got) return;
        NatMapping* mapping = find_or_make(got->from);
        if (!mapping) return;
        remember(mapping->contacted, far_);
        // Outbound traffic is never delayed.
        if (!mapping->public_socket.send_to(far_, received(got->size))) ++totals_.out;
    }

    void inbound(NatMapping& mapping) {
        auto got = mapping.public_socket.receive(*buffer_);
        if (!got) return;
        const SocketAddress& source = got->from;
        // A source enters the list here only after passing this check, so in symmetric mode the
        // list holds the far side and nobody else. In cone mode each new sender is added and
        // becomes a possible target for reply().
        if (symmetric_ && !contains(mapping.contacted, source)) {
            ++totals_.refused;
            console_.out << fmt::format("nat            : refused inbound from {} (never spoken to)\n",
                                        address_text(source));
            return;
        }
        remember(mapping.contacted, source);
        // The far side's datagrams come back from the NAT's own address, the
        // way the inside program sent them; anybody else's from the mapping's
        // inside socket, so that a reply there can find its way back.
        BlockingUdp& sender = source == far_ ? inside_ : mapping.inside_socket;
        if (delay_ > Duration::zero()) {
            queue(received(got->size), mapping.inside_source, sender, Direction::Inbound);
            return;
        }
        if (sender.send_to(mapping.inside_source, received(got->size))) return;
        ++totals_.in;
        if (totals_.in <= NAT_INBOUND_LINES)
            console_.out << fmt::format("nat            : in {} from {} to {} via {}\n", totals_.in,
                                        address_text(source), address_text(mapping.inside_source),
                                        sender.local_text());
    }

    // Sends what the inside program answered on the mapping's inside socket out through the public
    // one. The datagram does not say which stranger it is meant for, so it goes to the first
    // contacted address that is not the far side: with far, A, B on the list it is A, even when B
    // wrote last. With no stranger on the list it is dropped.
    void reply(NatMapping& mapping) {
        auto got = mapping.inside_socket.receive(*buffer_);
        if (!got) return;
        const auto target = std::find_if(mapping.contacted.begin(), mapping.contacted.end(),
                                         [&](const SocketAddress& a) { return a != far_; });
        if (target == mapping.contacted.end()) return;
        if (delay_ > Duration::zero()) {
            queue(received(got->size), *target, mapping.public_socket, Direction::Reply);
            return;
        }
        if (mapping.public_socket.send_to(*target, received(got->size))) return;
        // The total is shared with outbound(), so the line depends on the value a reply finds: 20
        // before the increment prints "replied out 21", while 21 prints nothing.
        const std::uint64_t before = totals_.out++;
        if (before % NAT_REPLY_LINE_EVERY == 0)
            console_.out << fmt::format("nat            : replied out {} to {}\n", totals_.out,
                                        address_text(*target));
    }

    // Copies the bytes and duplicates the socket, so the entry depends on neither the buffer nor
    // the mapping. The range test subtracts instead of adding, because now plus a very long delay
    // would overflow.
    void queue(ByteView bytes, const SocketAddress& target, const BlockingUdp& from, Direction direction) {
        const Instant now = Clock::now();
        // A delay past the clock's range holds the datagram until the run ends.
        const Instant due = delay_ < Instant::max() - now ? now + delay_ : Instant::max();
        delayed_.push_back(DelayedDatagram{Bytes(bytes.begin(), bytes.end()), due, target, from.duplicate(), direction});
    }

    // Tries each due datagram once, in arrival order, and keeps the rest in that order. One whose
    // socket could not be duplicated, or whose send fails, is dropped without being counted.
    void release_due() {
        const Instant now = Clock::now();
        std::vector<DelayedDatagram> waiting;
        for (auto& datagram : delayed_) {
            if (datagram.due > now) {
                waiting.push_back(std::move(datagram));
                continue;
            }
            if (!datagram.socket || datagram.socket->send_to(datagram.target, datagram.bytes)) continue;
            ++(datagram.direction == Direction::Inbound ? totals_.in : totals_.out);
        }
        delayed_ = std::move(waiting);
    }

    Console& console_;
    BlockingUdp inside_;
    SocketAddress far_;
    bool symmetric_;
    Duration delay_;
    // Wider than a port, so that running past the last one is seen, not wrapped.
    std::uint32_t next_public_port_;
    std::uint32_t next_inside_port_;
    std::unique_ptr<std::array<std::uint8_t, NAT_DATAGRAM_BUFFER>> buffer_;
    std::vector<NatMapping> mappings_;
    std::vector<DelayedDatagram> delayed_;
    Totals totals_;
};

// Milliseconds as a duration, held at the longest one the clock can add.
Duration delay_from_ms(std::uint64_t ms) {
    // The cast cuts down to whole milliseconds, so a count below it converts without overflow.
    // With a 64-bit nanosecond duration the limit is 9,223,372,036,854 ms. The comparison is done
    // unsigned, before a huge value could turn negative.
    constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count();
    if (ms >= static_cast<std::uint64_t>(longest)) return Duration::max();
    return std::chrono::milliseconds(ms);
}

}  // namespace

int cmd_nat(Args args, Console& console) {
    const std::string bind_text = option_value(args, "--bind").value_or(std::string(NAT_BIND));
    const auto bind = parse_socket_address(bind_text);
    if (!bind) {
        console.err << "--bind must be an address\n";
        return EXIT_USAGE;
    }
    const auto far_text = option_value(args, "--far");
    const auto far_side = far_text ? parse_socket_address(*far_text) : std::nullopt;
    if (!far_side) {
        console.err << "nat needs --far ADDR:PORT, where the inside's traffic should go\n";
        return EXIT_USAGE;
    }
    const bool symmetric = option_value(args, "--mode") == SYMMETRIC_WORD;
    const std::uint64_t run_seconds = option_u64(args, "--seconds", NAT_SECONDS);
    const Duration delay = delay_from_ms(option_u64(args, "--delay-ms", 0));

    auto inside = BlockingUdp::bind(*bind);
    if (!inside) {
        console.err << fmt::format("cannot bind {} as the inside of the NAT: {}\n", address_text(*bind),
                                   os_error_text(inside.error()));
        return EXIT_FAILED;
    }
    console.out << fmt::format("nat            : inside on {}, far side {}, mode {}\n",
                               inside->local_text(address_text(*bind)), address_text(*far_side),
                               symmetric ? SYMMETRIC_TEXT : CONE_TEXT);
    (void)inside->set_receive_timeout(NAT_RECEIVE_WAIT);

    // With port 0 the system chose the inside's port: the counters start there.
    std::uint16_t base_port = bind->port();
    if (base_port == 0)
        if (const auto local = inside->local_address()) base_port = local->port();
    Nat nat(console, std::move(*inside), *far_side, symmetric, delay, base_port);
    const auto start = Clock::now();
    const auto run = std::chrono::seconds(std::min<std::uint64_t>(run_seconds, INT32_MAX));
    const StopSignals stop_on_ctrl_c;
    while (saturating_since(Clock::now(), start) < run && !stop_requested()) nat.round();
    nat.print_totals();
    return EXIT_OK;
}

}  // namespace korvitane::netcheck
