// Request bodies as the window writes them, matching the fake machine of
// session_fakes.hpp: the prepare plan of test::prepare_request in JSON, and
// the one TAP adapter that plan finds.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "engine/src/common.hpp"
#include "networkd/tests/support/session_fakes.hpp"

namespace korvitane::test {

inline const std::string PREPARE_BODY =
    R"({"room_id":"room-1","overlay_address":"10.66.0.3","virtual_mac":"02:4b:00:00:00:03","subnet":"10.66.0.0",)"
    R"("prefix_len":16,"mtu":1400,"mode":"auto","game_profile_id":"warcraft_3",)"
    R"("game_install_dir":"C:\\Games\\Warcraft III","helper_dirs":[],)"
    R"("adapter":{"guid":null,"alias":null,"provisioned_by_us":false}})";

// The command byte followed by the body.
// Sized once: g++ 12's optimiser misreads an insert behind a one-byte vector
// as a write out of bounds.
inline Bytes request_payload(std::uint8_t command, std::string_view body = {}) {
    Bytes bytes(1 + body.size());
    bytes[0] = command;
    std::copy(body.begin(), body.end(), bytes.begin() + 1);
    return bytes;
}

// The host lists the one adapter the prepare plan's MAC belongs to.
inline void list_member_adapter(FakeHost& host) {
    std::vector<host::HostAdapter> adapters{
        tap_adapter(std::string(TAP_GUID), "Korvitane", MacAddress{0x02, 0x4b, 0, 0, 0, 0x03})};
    host.adapter_answers = {adapters};
}

}  // namespace korvitane::test
