// The member's ICE identity and the one question it asks: which public
// address a STUN server sees for the socket that carries the direct path's
// QUIC traffic (the server-reflexive candidate). There are no connectivity
// checks and no candidate exchange; the candidate is gathered and reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/src/common.hpp"
#include "engine/src/path/stun.hpp"
#include "engine/src/path/udp.hpp"

namespace korvitane::ice {

// Type preference 100, local preference 65,535, component 1.
inline constexpr std::uint32_t SERVER_REFLEXIVE_PRIORITY = 0x64FFFFFF;
// The request goes out once; answers are awaited this long after the send,
// in waits of at most ANSWER_POLL so the deadline is looked at in between.
inline constexpr std::chrono::seconds ANSWER_DEADLINE{2};
inline constexpr std::chrono::milliseconds ANSWER_POLL{500};
// The tie-breaker the network service gives: "KORVI" 0x00 0x00 0x01.
inline constexpr std::uint64_t SERVICE_TIE_BREAKER = 0x4B4F525649000001;

using Endpoint = stun::Endpoint;

struct IceCredentials {
    std::string local;   // member id as 16 lower-case hexadecimal digits
    std::string remote;
    std::uint64_t tie_breaker = 0;
    bool controlling = false;  // the local id is the lower one

    IceCredentials(std::uint64_t local_member, std::uint64_t remote_member, std::uint64_t tie_breaker);
};

enum class CandidateKind { ServerReflexive };

std::string_view kind_text(CandidateKind kind);

struct Candidate {
    Endpoint address;
    std::uint32_t priority = 0;
    CandidateKind kind = CandidateKind::ServerReflexive;

    bool operator==(const Candidate&) const = default;
};

struct IceError {
    enum class Kind { RelayOnly, NoCandidate, Socket };
    Kind kind;
    std::string detail;  // NoCandidate: the candidate kind's text; Socket: the I/O error's text

    static IceError relay_only() { return {Kind::RelayOnly, {}}; }
    static IceError no_candidate(CandidateKind kind) { return {Kind::NoCandidate, std::string(kind_text(kind))}; }
    static IceError socket(std::string why) { return {Kind::Socket, std::move(why)}; }

    bool operator==(const IceError&) const = default;
    std::string text() const;
};

// Whether two socket addresses are the same in every part: family, address,
// port and, for IPv6, flow information and scope id.
bool same_socket_address(const Endpoint& a, const Endpoint& b);

// Owns the STUN side of one shared socket; used by one question at a time.
class IceAgent {
public:
    IceAgent(std::shared_ptr<udp::SharedUdpSocket> socket, udp::StunReceiver stun_rx, bool relay_only,
             IceCredentials credentials);

    // A fresh transaction id for each question. An answer is trusted on its
    // id and source address alone, so the id comes from the system's random
    // source: anyone who can guess it can plant an address.
    stun::TransactionId next_transaction_id();
    // Keeps the list highest priority first and free of repeated addresses;
    // a repeated address keeps the candidate already there.
    void add_candidate(Candidate candidate);

    const IceCredentials& credentials() const { return credentials_; }
    const std::vector<Candidate>& local_candidates() const { return local_candidates_; }
    std::uint64_t transactions() const { return transactions_; }
    bool relay_only() const { return relay_only_; }
    udp::SharedUdpSocket& socket() { return *socket_; }
    udp::StunReceiver& stun_rx() { return stun_rx_; }

private:
    IceCredentials credentials_;
    std::shared_ptr<udp::SharedUdpSocket> socket_;
    udp::StunReceiver stun_rx_;
    bool relay_only_;
    std::vector<Candidate> local_candidates_;
    std::uint64_t transactions_ = 0;  // questions asked
};

// One Binding request to `server` over the agent's shared socket, and the
// first answer from exactly that address with the same transaction id that
// maps an address. Runs on the caller's runtime; the socket's receive side
// stays with the QUIC path's runtime, which feeds the STUN queue.
asio::awaitable<std::expected<Candidate, IceError>> gather_server_reflexive(IceAgent& agent, Endpoint server);

}  // namespace korvitane::ice
