// Members with identities and tokens for a test relay, and frames to send.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/src/net/quic.hpp"
#include "engine/src/wire.hpp"
#include "relay/src/client.hpp"
#include "relay/tests/support/test_relay.hpp"

namespace korvitane::relay {
// Readable failures for state comparisons.
void PrintTo(const RelayState& state, std::ostream* out);
}  // namespace korvitane::relay

namespace korvitane::relay::testing {

inline constexpr std::uint64_t ROOM = 1;
inline constexpr std::uint64_t SESSION = 26;
inline constexpr std::uint64_t PEER_A = 3;
inline constexpr std::uint64_t PEER_B = 5;
inline constexpr std::uint64_t PEER_C = 9;

// Short limits keep the tests quick; the programs use 5 s and 0.5 s.
inline constexpr Duration TEST_TIMEOUT = 1s;
inline constexpr Duration TEST_RETRY_DELAY = 100ms;

// A keepalive: the smallest frame every check accepts.
Bytes keepalive(std::uint64_t session, std::uint64_t sender, std::uint64_t receiver, std::uint64_t nonce = 0);

class RelayFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const net::Credentials& identity(std::uint64_t peer) const;
    // A configuration for `peer` in SESSION with a token the relay accepts.
    RelayConfig config_for(std::uint64_t peer, std::vector<std::uint64_t> members = {PEER_A, PEER_B, PEER_C});
    token::TokenClaims claims_for(std::uint64_t peer) const;
    std::unique_ptr<RelayClient> spawn(std::uint64_t peer);

    std::unique_ptr<TestRelay> relay_;

private:
    static std::vector<std::pair<std::uint64_t, net::Credentials>>& identities();
};

}  // namespace korvitane::relay::testing
