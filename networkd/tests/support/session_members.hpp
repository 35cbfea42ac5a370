// One member of a room for tests that run several sessions in one process:
// its session over fakes, prepared for the room, and the records the other
// members' plans carry of it.
#pragma once

#include <fmt/format.h>

#include "networkd/src/session.hpp"
#include "networkd/tests/support/session_fakes.hpp"

namespace korvitane::test {

inline constexpr std::uint64_t TEST_SESSION_ID = 0x5e55;
inline constexpr std::uint32_t TEST_EPOCH = 4;

inline room::SocketAddress loopback(std::uint16_t port = 0) {
    return room::SocketAddress(asio::ip::address_v4::loopback(), port);
}

// One member: its session over fakes, prepared for the room.
struct Member {
    std::uint64_t id;
    std::string user;
    test::SessionFakes fakes;
    std::shared_ptr<room::Session> session;
    status::PrepareReport prepared;

    // With a record path, the session keeps its record there.
    Member(std::uint64_t member_id, std::string user_id, std::optional<std::filesystem::path> record = std::nullopt)
        : id(member_id), user(std::move(user_id)) {
        fakes.host->adapter_answers = {std::vector<host::HostAdapter>{
            test::tap_adapter(fmt::format("{{tap-{}}}", id), "Korvitane", std::nullopt)}};
        session = room::Session::create(fakes.settings(std::move(record)));
        auto report = session->prepare(plan());
        expect_invariant(report.has_value(), "the member can be prepared");
        prepared = *report;
    }

    std::string guid() const { return fmt::format("{{tap-{}}}", id); }
    std::string mac() const { return fmt::format("02:4b:00:00:00:{:02x}", id); }
    asio::ip::address_v4 ip() const { return asio::ip::make_address_v4(fmt::format("10.66.0.{}", id)); }
    MacAddress mac_bytes() const { return *plan::parse_mac(mac()); }

    plan::PrepareRequest plan() const {
        auto out = test::prepare_request();
        out.overlay_address = ip();
        out.virtual_mac = mac();
        return out;
    }

    plan::RoomMember as_member(std::optional<room::SocketAddress> address) const {
        return plan::RoomMember{.user_id = user,
                                .device_id = "device-" + user,
                                .peer_id = id,
                                .virtual_ip = ip(),
                                .virtual_mac = mac(),
                                .noise_public_key = prepared.noise_public_key,
                                .certificate_fingerprint = prepared.certificate_fingerprint,
                                .address = address};
    }

    plan::ConnectRequest connect_plan(const Member& other, std::optional<room::SocketAddress> other_address) const {
        plan::ConnectRequest out;
        out.session_id = TEST_SESSION_ID;
        out.epoch = TEST_EPOCH;
        out.local_peer_id = id;
        out.bind = loopback();
        out.peers = {other.as_member(other_address)};
        return out;
    }
};

}  // namespace korvitane::test
