// Connect: the direct path with its members, the STUN question, the relay
// under a selector, the device, the engine and the pump thread, started in
// that order. Whatever was started before a failure is dropped with the
// locals that hold it, and the room stays prepared.
#include <exception>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "engine/src/base/hex.hpp"
#include "engine/src/l2/tap.hpp"
#include "engine/src/net/quic.hpp"
#include "engine/src/os_error.hpp"
#include "engine/src/path/fingerprint.hpp"
#include "engine/src/path/ice.hpp"
#include "networkd/src/session.hpp"
#include "relay/src/client.hpp"

namespace korvitane::room {

namespace {

SocketAddress placeholder_address() {
    return SocketAddress(asio::ip::address_v4::loopback(), PLACEHOLDER_PORT);
}

SocketAddress any_address() { return SocketAddress(asio::ip::address_v4::any(), 0); }

// One member as the direct path and as the engine know it.
struct MemberRecords {
    QuicPeer quic;
    PeerConfig engine;
};

std::expected<MemberRecords, plan::PlanError> member_records(const plan::RoomMember& member) {
    auto fingerprint = Fingerprint::from_hex(member.certificate_fingerprint);
    if (!fingerprint) {
        return std::unexpected(
            plan::PlanError::not_hex(member.certificate_fingerprint, "certificate_fingerprint", FINGERPRINT_LEN));
    }
    auto key = plan::parse_hex_key(member.noise_public_key, plan::NOISE_KEY_LEN);
    if (!key) {
        return std::unexpected(
            plan::PlanError::not_hex(member.noise_public_key, "noise_public_key", plan::NOISE_KEY_LEN));
    }
    auto mac = plan::parse_mac(member.virtual_mac);
    if (!mac) return std::unexpected(plan::PlanError::not_mac("virtual_mac", member.virtual_mac));

    MemberRecords records;
    records.quic = QuicPeer{member.address.value_or(placeholder_address()), member.peer_id, *fingerprint};
    std::copy(key->begin(), key->end(), records.engine.noise_public_key.begin());
    records.engine.peer_id = member.peer_id;
    records.engine.virtual_ip = member.virtual_ip.to_bytes();
    records.engine.virtual_mac = *mac;
    return records;
}

}  // namespace

std::optional<Bytes> decode_hex(std::string_view text) {
    const std::string digits = hex::keep_digits(text);
    if (digits.empty()) return std::nullopt;
    return hex::decode(digits);
}

std::expected<std::unique_ptr<Device>, host::HostError> open_tap_device(std::string_view guid, const MacAddress& mac) {
    auto opened = TapDevice::open(guid, mac);
    if (!opened) return std::unexpected(host::HostError::command(opened.error().text()));
    return std::unique_ptr<Device>(std::move(*opened));
}

std::expected<SocketAddress, std::string> ask_stun(ice::IceAgent& agent, const SocketAddress& server) {
    // The question runs on this thread alone, on a context that lives only for it.
    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("cannot start a runtime for the STUN question: {}", os_error_text(e.code())));
    }
    std::optional<std::expected<ice::Candidate, ice::IceError>> answer;
    auto question = ice::gather_server_reflexive(agent, server);
    auto keep = [&answer](std::exception_ptr failure, std::expected<ice::Candidate, ice::IceError> got) {
        if (!failure) answer = std::move(got);
    };
    asio::co_spawn(*io, std::move(question), keep);
    io->run();
    if (!answer) return std::unexpected(std::string("the STUN question ended without an answer"));
    if (!*answer) return std::unexpected(answer->error().text());
    return (*answer)->address;
}

std::expected<status::StatusReport, SessionError> Session::connect(plan::ConnectRequest plan) {
    std::lock_guard lock(lock_);
    return connect_locked(std::move(plan));
}

std::expected<status::StatusReport, SessionError> Session::connect_locked(plan::ConnectRequest plan) {
    if (std::holds_alternative<IdleRoom>(phase_)) return std::unexpected(SessionError::not_prepared());
    if (std::holds_alternative<ConnectedRoom>(phase_)) return std::unexpected(SessionError::already_connected());
    PreparedRoom room = std::get<PreparedRoom>(phase_);

    const auto member_mac = plan::parse_mac(room.plan.virtual_mac);
    if (!member_mac)
        return std::unexpected(SessionError::plan_error(plan::PlanError::not_mac("virtual_mac", room.plan.virtual_mac)));
    if (auto checked = plan::connect_plan(plan, *member_mac, room.plan.overlay_address); !checked)
        return std::unexpected(SessionError::plan_error(checked.error()));
    const SocketAddress bind = plan.bind.value_or(settings_.default_bind.value_or(any_address()));
    spare_own_port_locked(std::get<PreparedRoom>(phase_), bind.port());
    room = std::get<PreparedRoom>(phase_);

    std::vector<QuicPeer> quic_peers;
    std::vector<PeerConfig> engine_peers;
    PumpMembers members;
    for (const auto& member : plan.peers) {
        auto records = member_records(member);
        if (!records) return std::unexpected(SessionError::plan_error(records.error()));
        quic_peers.push_back(records->quic);
        engine_peers.push_back(records->engine);
        members.push_back({member.peer_id, member.user_id});
    }

    QuicPathConfig quic_config;
    quic_config.certificate = room.credentials.certificate;
    quic_config.private_key = room.credentials.private_key;
    quic_config.idle_timeout = QUIC_IDLE_TIMEOUT;
    quic_config.keep_alive = QUIC_KEEP_ALIVE;
    quic_config.bind = bind;
    quic_config.local_peer_id = plan.local_peer_id;

    std::unique_ptr<QuicPath> quic;
    std::optional<SocketAddress> candidate;
    std::optional<std::string> candidate_error;
    if (room.plan.mode == plan::RoomMode::RelayOnly || plan.stun_servers.empty()) {
        auto started = QuicPath::start(std::move(quic_config));
        if (!started) return std::unexpected(SessionError::path(started.error().text()));
        quic = std::move(*started);
    } else {
        auto started = QuicPath::start_shared(std::move(quic_config));
        if (!started) return std::unexpected(SessionError::path(started.error().text()));
        quic = std::move(started->path);
        ice::IceAgent agent(started->socket, std::move(started->stun), false,
                            ice::IceCredentials(plan.local_peer_id, 0, ice::SERVICE_TIE_BREAKER));
        const SocketAddress& server = plan.stun_servers.front();
        auto asked = ask_stun(agent, server);
        if (asked) {
            candidate = *asked;
        } else {
            candidate_error = fmt::format("no reflexive candidate from {}: {}", status::socket_address_text(server),
                                          asked.error());
        }
    }

    for (std::size_t i = 0; i < quic_peers.size(); ++i) {
        if (plan.peers[i].address) {
            quic->connect_peer(quic_peers[i]);
        } else {
            quic->admit_peer(quic_peers[i]);
        }
    }

    std::optional<SessionPath> path;
    if (plan.relay) {
        const plan::RelayGrant& grant = *plan.relay;
        auto relay_fingerprint = Fingerprint::from_hex(grant.certificate);
        if (!relay_fingerprint) {
            return std::unexpected(
                SessionError::path("the relay grant's certificate is not a 32 byte fingerprint in hex"));
        }
        auto token = decode_hex(grant.token);
        if (!token) return std::unexpected(SessionError::path("the relay grant's token is not hexadecimal"));

        relay::RelayConfig relay_config;
        relay_config.certificate = room.credentials.certificate;
        relay_config.private_key = room.credentials.private_key;
        relay_config.token = std::move(*token);
        for (const auto& member : plan.peers) relay_config.members.push_back(member.peer_id);
        relay_config.timeout = RELAY_TIMEOUT;
        relay_config.retry_delay = RELAY_RETRY_DELAY;
        relay_config.transport = transport::RelayTransportConfig{
            .datagram_send_buffer = RELAY_DATAGRAM_SEND_BUFFER,
            .datagram_receive_buffer = RELAY_DATAGRAM_RECEIVE_BUFFER,
            .idle_timeout = RELAY_IDLE_TIMEOUT,
            .keep_alive = RELAY_KEEP_ALIVE,
        };
        relay_config.relay = grant.endpoint;
        relay_config.relay_fingerprint = *relay_fingerprint;
        relay_config.session_id = plan.session_id;
        relay_config.peer_id = plan.local_peer_id;

        auto client = relay::RelayClient::spawn(std::move(relay_config));
        if (!client) {
            return std::unexpected(SessionError::path(fmt::format(
                "the relay at {} refused the session: {}", status::socket_address_text(grant.endpoint),
                client.error().text())));
        }
        std::vector<select::PathEntry> entries;
        entries.push_back({std::string(DIRECT_ENTRY_NAME), std::move(quic), false});
        entries.push_back({fmt::format("{}{}", RELAY_ENTRY_PREFIX, status::socket_address_text(grant.endpoint)),
                           std::move(*client), true});
        path = SessionPath::selected(std::make_unique<select::PathSelector>(std::move(entries)));
    } else {
        path = SessionPath::direct(std::move(quic));
    }

    auto device = settings_.device_opener->open(room.adapter.guid, *member_mac);
    if (!device) return std::unexpected(SessionError::device(device.error().text()));

    EngineConfig engine_config{
        .noise_private_key = room.noise_private_key,
        .pending_max_age = PENDING_MAX_AGE,
        .session_id = plan.session_id,
        .local_peer_id = plan.local_peer_id,
        .pending_budget = PENDING_BUDGET,
        .virtual_ip = room.plan.overlay_address.to_bytes(),
        .epoch = plan.epoch,
        .virtual_mac = *member_mac,
    };
    auto engine = Engine::create(std::move(engine_config), std::move(*device), engine_peers);
    if (!engine) return std::unexpected(SessionError::engine(engine.error().text()));
    engine->set_policy(room.rule_check);

    auto shared = std::make_shared<PumpShared>();
    auto stop = std::make_shared<StopFlag>(false);
    const Instant start = Clock::now();
    shared->update(*engine, *path, start, start, Duration::zero(), members, 0);

    auto thread = start_pump_thread(std::move(*engine), std::move(*path), stop, shared, settings_.pump_interval,
                                    std::move(members));
    if (!thread) return std::unexpected(SessionError::thread(thread.error()));

    phase_ = ConnectedRoom{
        .room = std::move(room),
        .pump = std::move(*thread),
        .stop = std::move(stop),
        .shared = std::move(shared),
        .candidate = candidate,
        .candidate_error = std::move(candidate_error),
        .session_id = plan.session_id,
        .epoch = plan.epoch,
    };
    return status_report(settings_.pump_interval, phase_);
}

}  // namespace korvitane::room
