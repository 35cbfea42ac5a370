/*
 * Checks the parts of the ICE code that need no network traffic: how credentials follow from two
 * ids, the error texts, how candidates are ordered and deduplicated, when two endpoints count as
 * the same, and how transaction ids vary. The tests that need an agent each build their own
 * without a socket, so no state passes from one test to another and their order does not matter.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/src/path/ice.hpp"

namespace korvitane::ice {
namespace {

Endpoint at(std::string_view address, std::uint16_t port) {
    return Endpoint(asio::ip::make_address(std::string(address)), port);
}

// The agent's list and ids need no socket; the question has its own tests.
IceAgent bare_agent() { return IceAgent(nullptr, udp::StunReceiver{}, false, IceCredentials(1, 0, 0)); }

TEST(IceCredentials, IdsAreSixteenHexDigitsAndTheLowerIdControls) {
    // The local id 1 is above the remote id 0, so this side does not control. Both ids are padded
    // with zeros to 16 digits.
    const IceCredentials service(1, 0, SERVICE_TIE_BREAKER);
    EXPECT_EQ(service.local, "0000000000000001");
    EXPECT_EQ(service.remote, "0000000000000000");
    EXPECT_EQ(service.tie_breaker, 0x4B4F525649000001u);
    EXPECT_FALSE(service.controlling);

    const IceCredentials big(0xABCDEF0123456789, ~std::uint64_t{0}, 7);
    EXPECT_EQ(big.local, "abcdef0123456789");
    EXPECT_EQ(big.remote, "ffffffffffffffff");
    EXPECT_TRUE(big.controlling);  // unsigned comparison
    // With equal ids neither side is the lower one, so the comparison has to be strict.
    EXPECT_FALSE(IceCredentials(5, 5, 0).controlling);
}

TEST(IceError, Texts) {
    EXPECT_EQ(IceError::relay_only().text(), "this room is relay only, so no direct candidate may be used");
    EXPECT_EQ(IceError::no_candidate(CandidateKind::ServerReflexive).text(),
              "no server reflexive candidate could be gathered");
    EXPECT_EQ(IceError::socket("Connection refused").text(), "ice socket error: Connection refused");
}

TEST(IceAgent, CandidatesStayOrderedByPriorityWithoutRepeatedAddresses) {
    IceAgent agent = bare_agent();
    const Candidate first{at("203.0.113.7", 40000), 100, CandidateKind::ServerReflexive};
    agent.add_candidate(first);
    // Same address and port as the first entry: the call changes nothing, although its priority of
    // 900 is higher, and the entry keeps its 100.
    agent.add_candidate({at("203.0.113.7", 40000), 900, CandidateKind::ServerReflexive});
    ASSERT_EQ(agent.local_candidates(), std::vector<Candidate>{first});

    const Candidate higher{at("203.0.113.8", 40000), 900, CandidateKind::ServerReflexive};
    // Differs from the first entry in the port alone, which makes it a new address. At the same
    // priority of 100 it goes behind the entry that came earlier.
    const Candidate equal_later{at("203.0.113.7", 40001), 100, CandidateKind::ServerReflexive};
    agent.add_candidate(higher);
    agent.add_candidate(equal_later);
    EXPECT_EQ(agent.local_candidates(), (std::vector<Candidate>{higher, first, equal_later}));
}

TEST(IceAgent, SameAddressMeansEveryPart) {
    EXPECT_TRUE(same_socket_address(at("127.0.0.1", 5), at("127.0.0.1", 5)));
    EXPECT_FALSE(same_socket_address(at("127.0.0.1", 5), at("127.0.0.1", 6)));
    EXPECT_FALSE(same_socket_address(at("127.0.0.1", 5), at("127.0.0.2", 5)));
    // An IPv4-mapped IPv6 address is of another family, even though it names the same host and
    // port.
    EXPECT_FALSE(same_socket_address(at("127.0.0.1", 5), at("::ffff:127.0.0.1", 5)));
    EXPECT_TRUE(same_socket_address(at("::1", 5), at("::1", 5)));
    // Link-local addresses are told apart by their scope id, the part after the percent sign.
    EXPECT_FALSE(same_socket_address(at("fe80::1%1", 5), at("fe80::1%2", 5)));
    Endpoint flowing = at("::1", 5);
    // The flow information is written into the raw sockaddr, in network byte order, because the
    // asio endpoint has no setter for it.
    reinterpret_cast<sockaddr_in6*>(flowing.data())->sin6_flowinfo = htonl(0x12345);
    EXPECT_FALSE(same_socket_address(flowing, at("::1", 5)));
}

// The id is all an answer is trusted on besides its source address: it must
// not be guessable from the number of questions asked.
TEST(IceAgent, TransactionIdsAreFreshRandomBytes) {
    IceAgent agent = bare_agent();
    std::set<stun::TransactionId> seen;
    std::set<std::uint8_t> leading, trailing;
    for (int i = 0; i < 64; ++i) {
        const stun::TransactionId id = agent.next_transaction_id();
        seen.insert(id);
        leading.insert(id.front());
        trailing.insert(id.back());
    }
    // The set drops repeats, so a size of 64 means that no id came twice.
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(agent.transactions(), 64u);
    // A counter followed by a fixed tie-breaker would keep both ends constant.
    EXPECT_GT(leading.size(), 1u);
    EXPECT_GT(trailing.size(), 1u);
}

}  // namespace
}  // namespace korvitane::ice
