#include "netcheck/src/tap_transport.hpp"

#include <fmt/format.h>

#include <cstring>
#include <system_error>


#include "engine/src/base/text.hpp"
#include "engine/src/os_error.hpp"
#include "engine/src/path/ice.hpp"
#include "networkd/src/session.hpp"
#include "engine/src/path/select.hpp"
#include "netcheck/src/blocking_udp.hpp"
#include "netcheck/src/check_side.hpp"
#include "netcheck/src/cli.hpp"
#include "relay/src/client.hpp"
#include "relay/src/transport.hpp"

namespace korvitane::netcheck {

namespace {

using transport::address_text;

// Compared as a prefix with the error text from ask_stun, so the two must agree word for word. If
// they drift apart, that error is reported as a missing reflexive candidate instead.
constexpr std::string_view NO_RUNTIME_TEXT = "cannot start a runtime for the STUN question";


QuicPathConfig quic_settings(const Provisioned& p, const net::UdpAddress& bind, std::vector<QuicPeer> peers) {
    QuicPathConfig c;
    c.certificate = p.identity.certificate;
    c.private_key = p.identity.private_key;
    c.peers = std::move(peers);
    c.idle_timeout = TAP_IDLE_TIMEOUT;
    c.keep_alive = TAP_KEEP_ALIVE;
    c.bind = bind;
    c.local_peer_id = p.options.local_id;
    return c;
}

// The socket that spoke to the forwarder must be the one QUIC goes on using, since the forwarder
// knows this side by that socket's address. So the order is register, start an endpoint, move it
// onto the socket, then admit the peer.
std::expected<std::unique_ptr<WatchedPath>, int> registering_transport(const Provisioned& p, const net::UdpAddress& bind,
                                                                        const net::UdpAddress& forwarder,
                                                                        Console& console) {
    auto socket = register_with_forwarder(bind, forwarder);
    if (!socket) {
        console.err << socket.error() << '\n';
        return std::unexpected(EXIT_FAILED);
    }
    // Has to be read before release() gives the socket away. If it cannot be read, an empty
    // address is printed and the run goes on.
    const net::UdpAddress local = socket->local_address().value_or(net::UdpAddress{});
    // Starts on the default address, not on bind, because the registering socket already holds
    // bind. This first socket is replaced by the rebind below.
    auto started = QuicPath::start(quic_settings(p, *parse_socket_address(TAP_DEFAULT_BIND), {}));
    if (!started) {
        console.err << fmt::format("cannot bind the QUIC endpoint: {}\n", started.error().text());
        return std::unexpected(EXIT_FAILED);
    }
    auto path = std::move(*started);
    if (auto moved = path->rebind(socket->release()); !moved) {
        console.err << fmt::format("cannot move the endpoint onto the registering socket: {}\n", moved.error().text());
        path->close();
        return std::unexpected(EXIT_FAILED);
    }
    console.out << fmt::format("registered with the pairing forwarder at {} from {}\n", address_text(forwarder),
                               address_text(local));
    // Packets for the peer go to the forwarder, so its address is used, but the id and the
    // certificate fingerprint are the peer's own.
    path->admit_peer(QuicPeer{forwarder, p.options.peer_id, p.peer_fingerprint});
    return std::make_unique<WatchedPath>(std::move(path));
}

std::expected<std::unique_ptr<WatchedPath>, int> selector_transport(const Provisioned& p, const net::UdpAddress& bind,
                                                                     std::vector<QuicPeer> peers, Console& console) {
    const TapOptions& o = p.options;
    const auto relay_fingerprint = Fingerprint::from_hex(*o.relay_cert);
    if (!relay_fingerprint) {
        console.err << "--relay-cert must be the relay's certificate fingerprint in hex\n";
        return std::unexpected(EXIT_USAGE);
    }
    const auto token = decode_hex(trim_space(*o.relay_token));
    if (!token) {
        console.err << "--relay-token must be the hex the relay's --issue-token printed\n";
        return std::unexpected(EXIT_USAGE);
    }
    auto started = QuicPath::start(quic_settings(p, bind, std::move(peers)));
    if (!started) {
        console.err << fmt::format("cannot bind the direct QUIC endpoint: {}\n", started.error().text());
        return std::unexpected(EXIT_FAILED);
    }
    auto quic = std::move(*started);
    if (!o.peer) quic->admit_peer(QuicPeer{quic->local_addr(), o.peer_id, p.peer_fingerprint});

    relay::RelayConfig config;
    config.certificate = p.identity.certificate;
    config.private_key = p.identity.private_key;
    config.token = *token;
    config.members = {o.peer_id};
    config.timeout = TAP_RELAY_TIMEOUT;
    config.retry_delay = TAP_RELAY_RETRY;
    config.transport = transport::RelayTransportConfig{};
    config.relay = *o.relay;
    config.relay_fingerprint = *relay_fingerprint;
    config.session_id = o.relay_session;
    config.peer_id = o.local_id;
    // On the direct path's runtime: the tap's loop then drives both paths.
    auto client = relay::RelayClient::spawn_beside(std::move(config), quic->runtime());
    if (!client) {
        console.err << fmt::format("cannot join the relay at {}: {}\n", address_text(*o.relay), client.error().text());
        quic->close();
        return std::unexpected(EXIT_FAILED);
    }

    std::vector<select::PathEntry> entries;
    entries.push_back({std::string(DIRECT_ENTRY), std::move(quic), false});
    entries.push_back({fmt::format("{}{}", RELAY_ENTRY_PREFIX, address_text(*o.relay)), std::move(*client), true});
    auto selector = std::make_unique<select::PathSelector>(std::move(entries));

    std::optional<std::string> forced;
    if (o.force) {
        const auto names = selector->path_names();
        forced = find_forced_entry(names, *o.force);
        if (!forced) {
            console.err << fmt::format("--force {} names no path; this run has {}\n", *o.force, bracketed_names(names));
            return std::unexpected(EXIT_USAGE);
        }
        selector->pin_path(*forced);
        console.out << fmt::format("forcing        : {}\n", *forced);
    }
    console.out << fmt::format("relay          : {} (session {:#x}), token carried, certificate pinned\n",
                               address_text(*o.relay), o.relay_session);
    return std::make_unique<WatchedPath>(WatchedPath::Selector{std::move(selector), forced, o.peer_id});
}

}  // namespace

std::expected<StartedQuic, QuicStartError> start_quic_path(QuicPathConfig settings,
                                                        const std::optional<net::UdpAddress>& stun_server,
                                                        std::uint64_t peer_id, std::ostream& out) {
    const std::uint64_t own_id = settings.local_peer_id;
    if (!stun_server) {
        auto path = QuicPath::start(std::move(settings));
        if (!path) return std::unexpected(QuicStartError{false, path.error().text()});
        return StartedQuic{std::move(*path), std::nullopt};
    }
    auto shared = QuicPath::start_shared(std::move(settings));
    if (!shared) return std::unexpected(QuicStartError{false, shared.error().text()});
    std::optional<net::UdpAddress> reflexive;
    {
        ice::IceAgent agent(shared->socket, std::move(shared->stun), false,
                            ice::IceCredentials(own_id, peer_id, TAP_TIE_BREAKER));
        auto answer = room::ask_stun(agent, *stun_server);
        if (!answer) {
            shared->path->close();
            // A runtime that cannot start is reported as it is; anything else is the question's failure.
            if (answer.error().starts_with(NO_RUNTIME_TEXT)) return std::unexpected(QuicStartError{true, answer.error()});
            return std::unexpected(QuicStartError{
                true, fmt::format("no reflexive candidate from {}: {}", address_text(*stun_server), answer.error())});
        }
        reflexive = *answer;
    }
    out << fmt::format("stun server    : {}\n", address_text(*stun_server))
        << fmt::format("reflexive      : {}\n", address_text(*reflexive));
    return StartedQuic{std::move(shared->path), reflexive};
}

std::optional<std::string> find_forced_entry(const std::vector<std::string>& names, std::string_view wanted) {
    for (const auto& name : names) {
        if (base::equal_ignoring_ascii_case(name, wanted) || std::string_view(name).starts_with(wanted)) return name;
    }
    return std::nullopt;
}

std::expected<std::unique_ptr<WatchedPath>, int> choose_transport(const Provisioned& p, Console& console) {
    const TapOptions& o = p.options;
    const auto bind = parse_socket_address(o.bind.value_or(std::string(TAP_DEFAULT_BIND)));
    if (!bind) {
        console.err << fmt::format("--bind must be a socket address such as 0.0.0.0:0, not '{}'\n", *o.bind);
        return std::unexpected(EXIT_USAGE);
    }
    std::vector<QuicPeer> peers;
    if (o.peer) peers.push_back(QuicPeer{*o.peer, o.peer_id, p.peer_fingerprint});

    std::unique_ptr<WatchedPath> path;
    if (o.relay && o.relay_cert && o.relay_token) {
        auto chosen = selector_transport(p, *bind, std::move(peers), console);
        if (!chosen) return chosen;
        path = std::move(*chosen);
    } else if (o.relay) {
        console.err << RELAY_NEEDS_TEXT << '\n';
        return std::unexpected(EXIT_USAGE);
    } else if (!o.peer && o.register_at) {
        auto chosen = registering_transport(p, *bind, *o.register_at, console);
        if (!chosen) return chosen;
        path = std::move(*chosen);
    } else {
        auto started = start_quic_path(quic_settings(p, *bind, std::move(peers)), o.ice_stun, o.peer_id, console.out);
        if (!started) {
            if (started.error().stun)
                console.err << fmt::format("the STUN question failed: {}\n", started.error().text);
            else
                console.err << fmt::format("cannot bind the QUIC endpoint: {}\n", started.error().text);
            return std::unexpected(EXIT_FAILED);
        }
        if (started->reflexive) {
            console.out << fmt::format("candidate      : {} (server reflexive, dial this)\n",
                                       address_text(*started->reflexive));
        }
        if (!o.peer) started->path->admit_peer(QuicPeer{started->path->local_addr(), o.peer_id, p.peer_fingerprint});
        path = std::make_unique<WatchedPath>(std::move(started->path));
    }
    console.out << fmt::format("transport      : {}\n", path->describe());
    if (const auto endpoint = path->quic_endpoint())
        console.out << fmt::format("quic endpoint  : {}\n", address_text(*endpoint));
    return path;
}

}  // namespace korvitane::netcheck
