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

// Checks the fingerprint, the key and the MAC in that order and returns the error of the first
// that does not parse, so a caller gets both records or neither. The same peer_id goes into both,
// which lets the path and the engine refer to one member by one number.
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
    // Relies on the key having been parsed with NOISE_KEY_LEN as the wanted length; std::copy
    // itself does not look at the size of the destination.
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
    // Stays empty when the coroutine ends with an exception, because keep drops the exception and
    // stores nothing. That separates the two failures below: no answer at all, and an answer that
    // holds an IceError with its own text.
    std::optional<std::expected<ice::Candidate, ice::IceError>> answer;
    auto question = ice::gather_server_reflexive(agent, server);
    auto keep = [&answer](std::exception_ptr failure, std::expected<ice::Candidate, ice::IceError> got) {
        if (!failure) answer = std::move(got);
    };
    // co_spawn only queues the coroutine. run does the work on this thread and returns once
    // nothing is left to do, so answer, which keep holds by reference, is settled before it is
    // read.
    asio::co_spawn(*io, std::move(question), keep);
    io->run();
    if (!answer) return std::unexpected(std::string("the STUN question ended without an answer"));
    if (!*answer) return std::unexpected(answer->error().text());
    return (*answer)->address;
}

namespace {

// Every other member as the direct path, the engine and the pump know it.
struct MemberPlan {
    std::vector<QuicPeer> quic;
    std::vector<PeerConfig> engine;
    PumpMembers pump;
};

std::expected<MemberPlan, SessionError> member_plan(const plan::ConnectRequest& plan) {
    MemberPlan members;
    for (const auto& member : plan.peers) {
        auto records = member_records(member);
        if (!records) return std::unexpected(SessionError::plan_error(records.error()));
        members.quic.push_back(records->quic);
        members.engine.push_back(records->engine);
        members.pump.push_back({member.peer_id, member.user_id});
    }
    return members;
}

// The direct path and, when a STUN server is named, what it said of this
// member's address.
struct DirectPath {
    std::unique_ptr<QuicPath> quic;
    std::optional<SocketAddress> candidate;
    std::optional<std::string> candidate_error;
};

std::expected<DirectPath, SessionError> start_direct_path(const PreparedRoom& room, const plan::ConnectRequest& plan,
                                                          const SocketAddress& bind) {
    QuicPathConfig quic_config;
    quic_config.certificate = room.credentials.certificate;
    quic_config.private_key = room.credentials.private_key;
    quic_config.idle_timeout = QUIC_IDLE_TIMEOUT;
    quic_config.keep_alive = QUIC_KEEP_ALIVE;
    quic_config.bind = bind;
    quic_config.local_peer_id = plan.local_peer_id;

    DirectPath direct;
    if (room.plan.mode == plan::RoomMode::RelayOnly || plan.stun_servers.empty()) {
        auto started = QuicPath::start(std::move(quic_config));
        if (!started) return std::unexpected(SessionError::path(started.error().text()));
        direct.quic = std::move(*started);
        return direct;
    }
    auto started = QuicPath::start_shared(std::move(quic_config));
    if (!started) return std::unexpected(SessionError::path(started.error().text()));
    direct.quic = std::move(started->path);
    ice::IceAgent agent(started->socket, std::move(started->stun), false,
                        ice::IceCredentials(plan.local_peer_id, 0, ice::SERVICE_TIE_BREAKER));
    const SocketAddress& server = plan.stun_servers.front();
    auto asked = ask_stun(agent, server);
    if (asked) {
        direct.candidate = *asked;
    } else {
        direct.candidate_error =
            fmt::format("no reflexive candidate from {}: {}", status::socket_address_text(server), asked.error());
    }
    return direct;
}

// A member with a known address is dialled; the others may dial in.
void admit_members(QuicPath& quic, const plan::ConnectRequest& plan, const std::vector<QuicPeer>& quic_peers) {
    for (std::size_t i = 0; i < quic_peers.size(); ++i) {
        if (plan.peers[i].address) {
            quic.connect_peer(quic_peers[i]);
        } else {
            quic.admit_peer(quic_peers[i]);
        }
    }
}

std::expected<relay::RelayConfig, SessionError> relay_config(const PreparedRoom& room,
                                                             const plan::ConnectRequest& plan,
                                                             const plan::RelayGrant& grant) {
    auto relay_fingerprint = Fingerprint::from_hex(grant.certificate);
    if (!relay_fingerprint) {
        return std::unexpected(SessionError::path("the relay grant's certificate is not a 32 byte fingerprint in hex"));
    }
    auto token = decode_hex(grant.token);
    if (!token) return std::unexpected(SessionError::path("the relay grant's token is not hexadecimal"));

    relay::RelayConfig config;
    config.certificate = room.credentials.certificate;
    config.private_key = room.credentials.private_key;
    config.token = std::move(*token);
    for (const auto& member : plan.peers) config.members.push_back(member.peer_id);
    config.timeout = RELAY_TIMEOUT;
    config.retry_delay = RELAY_RETRY_DELAY;
    config.transport = transport::RelayTransportConfig{
        .datagram_send_buffer = RELAY_DATAGRAM_SEND_BUFFER,
        .datagram_receive_buffer = RELAY_DATAGRAM_RECEIVE_BUFFER,
        .idle_timeout = RELAY_IDLE_TIMEOUT,
        .keep_alive = RELAY_KEEP_ALIVE,
    };
    config.relay = grant.endpoint;
    config.relay_fingerprint = *relay_fingerprint;
    config.session_id = plan.session_id;
    config.peer_id = plan.local_peer_id;
    return config;
}

// The direct path alone, or with a relay grant the direct path and the relay
// under a selector.
std::expected<SessionPath, SessionError> session_path(const PreparedRoom& room, const plan::ConnectRequest& plan,
                                                      std::unique_ptr<QuicPath> quic) {
    if (!plan.relay) return SessionPath::direct(std::move(quic));
    const plan::RelayGrant& grant = *plan.relay;
    auto config = relay_config(room, plan, grant);
    if (!config) return std::unexpected(config.error());
    // On the direct path's runtime: the pump's loop then drives both paths.
    auto client = relay::RelayClient::spawn_beside(std::move(*config), quic->runtime());
    if (!client) {
        return std::unexpected(SessionError::path(fmt::format("the relay at {} refused the session: {}",
                                                              status::socket_address_text(grant.endpoint),
                                                              client.error().text())));
    }
    std::vector<select::PathEntry> entries;
    entries.push_back({std::string(DIRECT_ENTRY_NAME), std::move(quic), false});
    entries.push_back({fmt::format("{}{}", RELAY_ENTRY_PREFIX, status::socket_address_text(grant.endpoint)),
                       std::move(*client), true});
    return SessionPath::selected(std::make_unique<select::PathSelector>(std::move(entries)));
}

// The engine over the room's device, with the room's rules.
std::expected<Engine, SessionError> room_engine(const PreparedRoom& room, const plan::ConnectRequest& plan,
                                                const MacAddress& member_mac, DeviceOpener& opener,
                                                const std::vector<PeerConfig>& peers) {
    auto device = opener.open(room.adapter.guid, member_mac);
    if (!device) return std::unexpected(SessionError::device(device.error().text()));

    EngineConfig engine_config{
        .noise_private_key = room.noise_private_key,
        .pending_max_age = PENDING_MAX_AGE,
        .session_id = plan.session_id,
        .local_peer_id = plan.local_peer_id,
        .pending_budget = PENDING_BUDGET,
        .virtual_ip = room.plan.overlay_address.to_bytes(),
        .epoch = plan.epoch,
        .virtual_mac = member_mac,
    };
    auto engine = Engine::create(std::move(engine_config), std::move(*device), peers);
    if (!engine) return std::unexpected(SessionError::engine(engine.error().text()));
    engine->set_policy(room.rule_check);
    return std::move(*engine);
}

struct RunningPump {
    std::thread thread;
    std::shared_ptr<StopFlag> stop;
    std::shared_ptr<PumpShared> shared;
};

// The status block holds a first reading before the thread takes the engine.
std::expected<RunningPump, SessionError> start_pump(Engine engine, SessionPath path, PumpMembers members,
                                                    Duration interval) {
    auto shared = std::make_shared<PumpShared>();
    auto stop = std::make_shared<StopFlag>(false);
    const Instant start = Clock::now();
    shared->update(engine, path, start, start, Duration::zero(), members, 0);

    auto thread = start_pump_thread(std::move(engine), std::move(path), stop, shared, interval, std::move(members));
    if (!thread) return std::unexpected(SessionError::thread(thread.error()));
    return RunningPump{.thread = std::move(*thread), .stop = std::move(stop), .shared = std::move(shared)};
}

}  // namespace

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

    auto members = member_plan(plan);
    if (!members) return std::unexpected(members.error());
    auto direct = start_direct_path(room, plan, bind);
    if (!direct) return std::unexpected(direct.error());
    admit_members(*direct->quic, plan, members->quic);
    auto path = session_path(room, plan, std::move(direct->quic));
    if (!path) return std::unexpected(path.error());
    auto engine = room_engine(room, plan, *member_mac, *settings_.device_opener, members->engine);
    if (!engine) return std::unexpected(engine.error());
    auto pump = start_pump(std::move(*engine), std::move(*path), std::move(members->pump), settings_.pump_interval);
    if (!pump) return std::unexpected(pump.error());

    phase_ = ConnectedRoom{
        .room = std::move(room),
        .pump = std::move(pump->thread),
        .stop = std::move(pump->stop),
        .shared = std::move(pump->shared),
        .candidate = direct->candidate,
        .candidate_error = std::move(direct->candidate_error),
        .session_id = plan.session_id,
        .epoch = plan.epoch,
    };
    return status_report(settings_.pump_interval, phase_);
}

}  // namespace korvitane::room
