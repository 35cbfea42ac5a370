/*
 * Builds a member's ICE identity and asks a STUN server which public address it sees for the
 * shared socket. gather_server_reflexive drives the exchange: it takes an id from the agent, sends
 * one request through the agent's socket and reads the agent's STUN queue until a matching answer
 * or the deadline. The address found goes into the agent's sorted candidate list and back to the
 * caller. A relay-only agent is refused before a transaction id is drawn or anything is sent.
 */
#include "engine/src/path/ice.hpp"

#include <algorithm>
#include <cstring>
#include <variant>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "engine/src/os_error.hpp"

namespace korvitane::ice {
namespace {

// Pads with zeros to a fixed width, so 255 becomes 00000000000000ff.
std::string member_text(std::uint64_t member) { return fmt::format("{:016x}", member); }

}  // namespace

// Two members that swap the ids get opposite roles: with 3 and 7, member 3 controls and member 7
// does not. Equal ids would leave both sides not controlling.
IceCredentials::IceCredentials(std::uint64_t local_member, std::uint64_t remote_member, std::uint64_t tie)
    : local(member_text(local_member)),
      remote(member_text(remote_member)),
      tie_breaker(tie),
      controlling(local_member < remote_member) {}

std::string_view kind_text(CandidateKind kind) {
    switch (kind) {
        case CandidateKind::ServerReflexive: return "server reflexive";
    }
    return "server reflexive";
}

std::string IceError::text() const {
    switch (kind) {
        case Kind::RelayOnly: return "this room is relay only, so no direct candidate may be used";
        case Kind::NoCandidate: return fmt::format("no {} candidate could be gathered", detail);
        case Kind::Socket: return fmt::format("ice socket error: {}", detail);
    }
    return {};
}

bool same_socket_address(const Endpoint& a, const Endpoint& b) {
    if (a.protocol() != b.protocol() || a.address() != b.address() || a.port() != b.port()) return false;
    if (a.address().is_v4()) return true;
    // The endpoint's own comparison leaves out the flow information.
    asio::detail::sockaddr_in6_type sa{}, sb{};
    // Copied out rather than read through a cast pointer, because data() gives a generic sockaddr
    // pointer.
    std::memcpy(&sa, a.data(), sizeof sa);
    std::memcpy(&sb, b.data(), sizeof sb);
    return sa.sin6_flowinfo == sb.sin6_flowinfo && sa.sin6_scope_id == sb.sin6_scope_id;
}

IceAgent::IceAgent(std::shared_ptr<udp::SharedUdpSocket> socket, udp::StunReceiver stun_rx, bool relay_only,
                   IceCredentials credentials)
    : credentials_(std::move(credentials)),
      socket_(std::move(socket)),
      stun_rx_(std::move(stun_rx)),
      relay_only_(relay_only) {}

stun::TransactionId IceAgent::next_transaction_id() {
    // Counts ids handed out, so a question whose send fails later is counted too.
    ++transactions_;
    stun::TransactionId id{};
    // RAND_bytes returns 1 only on success. Going on after a failure would send the zeroed id.
    expect_invariant(RAND_bytes(id.data(), static_cast<int>(id.size())) == 1,
                     "the system's random source gives a transaction id");
    return id;
}

void IceAgent::add_candidate(Candidate candidate) {
    const bool known = std::any_of(local_candidates_.begin(), local_candidates_.end(), [&](const Candidate& c) {
        return same_socket_address(c.address, candidate.address);
    });
    if (known) return;
    local_candidates_.push_back(std::move(candidate));
    // A stable sort keeps candidates of equal priority in the order they were added.
    std::stable_sort(local_candidates_.begin(), local_candidates_.end(),
                     [](const Candidate& x, const Candidate& y) { return x.priority > y.priority; });
}

asio::awaitable<std::expected<Candidate, IceError>> gather_server_reflexive(IceAgent& agent, Endpoint server) {
    if (agent.relay_only()) co_return std::unexpected(IceError::relay_only());

    stun::StunMessage request;
    request.kind = stun::StunClass::Request;
    request.transaction_id = agent.next_transaction_id();
    const Bytes datagram = stun::encode_message(request);

    auto sent = co_await agent.socket().send_to(datagram, server);
    if (!sent) co_return std::unexpected(IceError::socket(os_error_text(sent.error())));

    // Only tested between waits, so a silent server ends the question between
    // ANSWER_DEADLINE and ANSWER_DEADLINE + ANSWER_POLL after the send.
    const Instant deadline = Clock::now() + ANSWER_DEADLINE;
    while (Clock::now() < deadline) {
        udp::RecvStunResult got = co_await udp::SharedUdpSocket::recv_stun(agent.stun_rx(), ANSWER_POLL);
        // A closed queue (which the agent's own socket prevents) can bring no
        // answer any more; waiting the deadline out would only spin.
        if (std::holds_alternative<udp::RecvStunClosed>(got)) break;
        const auto* item = std::get_if<udp::StunDatagram>(&got);
        // A wait that brought no datagram lands here, and the loop looks at the deadline again.
        if (item == nullptr) continue;
        if (!same_socket_address(item->from, server)) continue;
        auto answer = stun::parse_message(item->bytes);
        // A late answer to an earlier question, a request, or a reply without a mapped address is
        // passed over without ending the wait.
        if (!answer || answer->transaction_id != request.transaction_id ||
            answer->kind == stun::StunClass::Request || !answer->mapped_address) {
            continue;
        }
        Candidate candidate{*answer->mapped_address, SERVER_REFLEXIVE_PRIORITY, CandidateKind::ServerReflexive};
        agent.add_candidate(candidate);
        co_return candidate;
    }
    co_return std::unexpected(IceError::no_candidate(CandidateKind::ServerReflexive));
}

}  // namespace korvitane::ice
