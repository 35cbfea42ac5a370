// The service's main job end to end: two korvitane-networkd console runs, one
// per network namespace, each on a persistent TAP device of its own, driven
// only through `korvitane-netcheck ipc` with plan files. The kernels of the
// two namespaces ping each other across the room.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tests/support/netns.hpp"
#include "networkd/src/ipc/pipe.hpp"
#include "networkd/src/service_local.hpp"
#include "networkd/src/state.hpp"
#include "networkd/tests/support/scratch_dir.hpp"
#include "relay/src/token.hpp"
#include "relay/tests/support/test_relay.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so the services get
// the test's own environment.
extern char** environ;

namespace korvitane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Full paths, so that SetUp can check with access() exactly the programs that are run later.
constexpr const char* PING = "/usr/bin/ping";
constexpr const char* NFT = "/usr/sbin/nft";
// Both members' devices carry this name; interface names need to be unique only within one network
// namespace.
constexpr const char* TAP = "kvroom";
// Both members bind this same port without a clash, each in its own namespace and on its own
// address.
constexpr std::uint16_t QUIC_PORT = 40015;
// Goes into both members' connect plans and, with a relay, into the token claims as well, so all
// of them name one session.
constexpr std::uint64_t SESSION_ID = 0x1515;
constexpr std::uint32_t EPOCH = 1;
// Used in the relay token's claims alone; the prepare plans name the room by a string.
constexpr std::uint64_t ROOM_NUMBER = 15;
// Ten minutes, far longer than the bounded waits below, so a token does not run out during a test.
constexpr std::uint64_t TOKEN_LIFETIME_MS = 600'000;
// Every wait is bounded; together they keep a run near a minute at worst.
constexpr Duration SERVE_LIMIT = 15s;
constexpr Duration READY_LIMIT = 15s;
constexpr Duration EXIT_LIMIT = 10s;

// Asks every 50 ms until done() holds. The last call after the deadline catches a condition that
// came true during the final sleep, and means done() is asked at least once. A slow done(), such
// as one that runs the check tool, can carry the wait past the limit.
template <class Done>
bool wait_until(Done done, Duration limit) {
    const Instant until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// A console service inside a namespace, its standard input a pipe the test
// holds: closing it is the console run's stop. Killed if a test leaves it.
class Service {
public:
    // On a failed pipe or spawn pid_ stays or becomes -1, so running() answers false and the
    // caller's wait for the service reports the failure.
    Service(const testing::Netns& ns, const std::string& pipe, const fs::path& state, const fs::path& log) {
        int fds[2];
        // Close-on-exec keeps the write end out of every program the test starts. A child still
        // holding a copy would keep the pipe open, and closing stdin_ would no longer reach the
        // service as end of input.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        stdin_ = fds[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy made on descriptor 0 does not carry close-on-exec, so it is the one end of the
        // pipe that the service keeps.
        posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
        // Appending lets a service started again under the same log path add to the earlier run's
        // text; standard error goes to the same file.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // `ip netns exec` enters the namespace and then becomes the given program, so pid_ is the
        // service's own process and signals reach it directly.
        std::vector<std::string> args{testing::ip_program(), "netns", "exec", ns.name(), KORVITANE_NETWORKD_PROGRAM,
                                      "--console", "--pipe", pipe, "--state", state.string()};
        // These pointers lead into the strings of args, which must stay unchanged until the spawn
        // has returned. The list ends in a null pointer, as exec requires.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns its error instead of setting errno, and after a failure pid_ holds
        // no usable value, hence the reset to -1.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
    }
    // A copy would close the same descriptor and kill the same process a second time.
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service() {
        // pid_ is positive only until running() has collected the child, so a number the system
        // may have handed to another process is not signalled.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
    }

    // Also collects the child: on the first call after it ended, the exit status is kept in
    // status_ and pid_ becomes -1, so later calls return false without waiting on that id again.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        // With WNOHANG the call returns 0 at once while the child is alive, and the child's id
        // once it has ended.
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        status_ = status;
        pid_ = -1;
        return false;
    }
    void kill_hard() {
        // SIGKILL cannot be caught, so the service gets no chance to undo its work. The wait lets
        // the process be gone before a test looks at what it left or starts another.
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        (void)wait_until([&] { return !running(); }, EXIT_LIMIT);
    }
    // Ends the console run as a user would and waits for its exit code.
    std::optional<int> stop() {
        // This was the last write end, so the service now reads end of input. Setting stdin_ to -1
        // stops the destructor from closing a number that may be in use again.
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        // On a timeout the process is left running and the destructor kills it.
        if (!wait_until([&] { return !running(); }, EXIT_LIMIT)) return std::nullopt;
        // Death by a signal, or a service that was not started, gives no code. A test comparing
        // the result with 0 therefore fails for those as it does for a non-zero exit.
        if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    // Empty until running() has collected the ended child.
    std::optional<int> status_;
};

// One side of the room: a namespace, the names and files derived from id, and the service running
// there. id is declared first because the namespace and pipe names are built from it, and service
// comes after ns so that the process is gone before its namespace is.
struct Member {
    std::uint64_t id;
    testing::Netns ns;
    std::string pipe;
    fs::path dir;
    std::unique_ptr<Service> service;
    // The reply to prepare, stored by start_and_prepare. as_peer takes the key and the fingerprint
    // from it and throws if they are absent, so it must be filled before a connect plan is built.
    Json prepared;

    // The process id separates test processes; the counter separates the members of successive
    // tests in one process, which reuse the same ids.
    Member(std::uint64_t member_id, const fs::path& scratch)
        : id(member_id), ns(fmt::format("room{}", member_id)),
          pipe(fmt::format("korvitane-room-{}-{}-{}", ::getpid(), member_id, counter()++)), dir(scratch) {}

    // Two hex digits, so ids up to 255 keep the GUID's length: member 1 gets
    // {15150000-0000-4000-8000-000000000001}.
    std::string guid() const { return fmt::format("{{15150000-0000-4000-8000-0000000000{:02x}}}", id); }
    // The leading 02 marks a locally administered unicast address, so it cannot match a
    // manufacturer's. Member 2 gets 02:4b:00:00:15:02.
    std::string mac() const { return fmt::format("02:4b:00:00:15:{:02x}", id); }
    std::string ip() const { return fmt::format("10.66.0.{}", id); }
    // Depends on the id alone, so a service started again for the same member finds the record of
    // the run before it.
    fs::path state() const { return dir / fmt::format("state-{}.json", id); }

    // The new service is started before the old Service object is destroyed, so an earlier run
    // must have ended first: both would use the same pipe and record.
    void start() { service = std::make_unique<Service>(ns, pipe, state(), dir / fmt::format("service-{}.log", id)); }
    std::string log() const { return test::read_file(dir / fmt::format("service-{}.log", id)); }

    // The adapter is the TAP that the fixture made, named by GUID and marked as not provisioned by
    // the service. Room, subnet and prefix are the same for each member, which puts them on one
    // overlay network.
    Json prepare_plan() const {
        return {{"room_id", "room-15"},
                {"overlay_address", ip()},
                {"virtual_mac", mac()},
                {"subnet", "10.66.0.0"},
                {"prefix_len", 16},
                {"mtu", 1400},
                {"mode", "auto"},
                {"game_profile_id", "warcraft_3"},
                {"game_install_dir", "C:\\Games\\Warcraft III"},
                {"helper_dirs", Json::array()},
                {"adapter", {{"guid", guid()}, {"alias", nullptr}, {"provisioned_by_us", false}}}};
    }

    // This member as the other one's plan describes it. A null address gives the other side
    // nothing to dial.
    Json as_peer(std::optional<std::string> address) const {
        return {{"user_id", fmt::format("user-{}", id)},
                {"device_id", "device"},
                {"peer_id", id},
                {"virtual_ip", ip()},
                {"virtual_mac", mac()},
                {"noise_public_key", prepared.at("noise_public_key")},
                {"certificate_fingerprint", prepared.at("certificate_fingerprint")},
                {"address", address ? Json(*address) : Json(nullptr)}};
    }

    // Uses the other member's prepare reply, so both must be prepared first. The relay is null
    // here; the relay test fills it in afterwards.
    Json connect_plan(const Member& other, const std::string& bind, std::optional<std::string> other_address) const {
        return {{"session_id", SESSION_ID},
                {"epoch", EPOCH},
                {"local_peer_id", id},
                {"bind", bind},
                {"stun_servers", Json::array()},
                {"peers", Json::array({other.as_peer(std::move(other_address))})},
                {"relay", nullptr}};
    }

    // The service's answer through the check tool, or why there is none.
    std::expected<Json, std::string> ipc(const std::string& action, std::optional<Json> plan = std::nullopt) {
        // The check tool runs in the test's own namespace and still reaches the service: the pipe
        // is a socket in the file system, which network namespaces do not divide.
        std::vector<std::string> args{"ipc", "--pipe", pipe, "--action", action};
        if (plan) {
            // Named after action and member, for example connect-1.json, so the two members' plans
            // stay apart in the shared scratch folder; a repeated action overwrites its file.
            const fs::path file = dir / fmt::format("{}-{}.json", action, id);
            // The unnamed stream closes at the end of this statement, so the plan is fully on disk
            // before the tool reads it.
            std::ofstream(file) << plan->dump();
            args.insert(args.end(), {"--plan", file.string()});
        }
        SystemRunner runner(std::map<std::string, std::string>{{"netcheck", KORVITANE_NETCHECK_PROGRAM}});
        auto out = runner.run("netcheck", args);
        // Three failures become error text: the tool could not be run, it reported failure, or it
        // printed something other than JSON.
        if (!out) return std::unexpected(out.error().text());
        if (!out->success) return std::unexpected(out->stdout_text + out->stderr_text);
        // With exceptions switched off, a parse error yields a discarded value.
        const Json reply = Json::parse(out->stdout_text, nullptr, false);
        if (reply.is_discarded()) return std::unexpected("not JSON: " + out->stdout_text);
        return reply;
    }

    bool serving() {
        // A live process is not enough, since its pipe may not be up yet: the service must also
        // answer a status request.
        return wait_until([&] { return service->running() && ipc("status").has_value(); }, SERVE_LIMIT);
    }

    // The TAP's IPv4 addresses as "a.b.c.d/n".
    std::vector<std::string> addresses() {
        auto out = ns.ip({"-j", "addr", "show", "dev", TAP});
        // Returned as the single element, so a failing ElementsAre shows the command's error
        // instead of an address.
        if (!out) return {out.error()};
        const Json links = Json::parse(*out);
        std::vector<std::string> shown;
        // One device was asked for, so the first entry is that TAP. IPv6 entries, such as the
        // link-local address a kernel adds by itself, are left out.
        for (const auto& entry : links.at(0).at("addr_info"))
            if (entry.at("family") == "inet")
                shown.push_back(fmt::format("{}/{}", entry.at("local").get<std::string>(), entry.at("prefixlen").get<int>()));
        return shown;
    }

    // Run inside the namespace because each one has its own nftables rules; nft exits with an
    // error when the table does not exist.
    bool has_table() {
        auto out = ns.exec({NFT, "list", "table", "inet", "korvitane"});
        return out && out->success;
    }

    bool pings(const Member& other, std::vector<std::string> extra = {}) {
        // Three requests 0.2 seconds apart, with up to 3 seconds for a reply. ping exits with 0
        // when at least one reply came, so a single lost packet does not fail the test.
        std::vector<std::string> args{PING, "-c", "3", "-i", "0.2", "-W", "3"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(other.ip());
        auto out = ns.exec(args);
        return out && out->success;
    }

    // The MAC this member's kernel learned for the other's overlay address.
    std::string neighbour(const Member& other) {
        // An empty string means the kernel has no entry for that address, or one without a MAC so
        // far.
        auto out = ns.ip({"-j", "neigh", "show", "dev", TAP, other.ip()});
        if (!out) return out.error();
        const Json entries = Json::parse(*out, nullptr, false);
        if (!entries.is_array() || entries.empty()) return "";
        return entries.at(0).value("lladdr", "");
    }

private:
    // A static function's local, so the members of every fixture count on from the same number.
    static std::atomic<int>& counter() {
        static std::atomic<int> n{0};
        return n;
    }
};

class TwoServices : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::netns_unavailable()) GTEST_SKIP() << *why;
        for (const char* program : {PING, NFT})
            if (::access(program, X_OK) != 0) GTEST_SKIP() << "needs " << program;
        for (Member* m : {&a_, &b_}) {
            ASSERT_TRUE(m->ns.error().empty()) << m->ns.error();
            // The device gets the MAC and GUID that prepare_plan quotes. It is persistent, so it
            // outlives a killed service and can be inspected afterwards.
            ASSERT_DONE(m->ns.add_tap(TAP, m->mac(), m->guid()));
            ASSERT_DONE(m->ns.ip({"link", "set", "lo", "up"}));
        }
    }

    // A veth pair between the two members' namespaces: the direct path.
    void link_directly() {
        ASSERT_DONE(a_.ns.ip({"link", "add", "kvwire", "type", "veth", "peer", "name", "kvwire", "netns", b_.ns.name()}));
        ASSERT_DONE(a_.ns.ip({"addr", "add", "192.168.77.1/24", "dev", "kvwire"}));
        ASSERT_DONE(b_.ns.ip({"addr", "add", "192.168.77.2/24", "dev", "kvwire"}));
        ASSERT_DONE(a_.ns.ip({"link", "set", "kvwire", "up"}));
        ASSERT_DONE(b_.ns.ip({"link", "set", "kvwire", "up"}));
    }

    // Prepares both members before either connects, since each connect plan carries the other's
    // key and fingerprint.
    void start_and_prepare() {
        for (Member* m : {&a_, &b_}) {
            m->start();
            ASSERT_TRUE(m->serving()) << m->log();
            auto prepared = m->ipc("prepare", m->prepare_plan());
            ASSERT_TRUE(prepared.has_value()) << prepared.error();
            m->prepared = *prepared;
            EXPECT_TRUE(prepared->at("ready_to_connect").get<bool>()) << prepared->dump();
            EXPECT_EQ(prepared->at("adapter").at("address"), m->ip());
            EXPECT_EQ(prepared->at("policy").at("summary"), "12 firewall rules installed");
            // The address from the plan with its prefix_len of 16, as the kernel itself reports
            // it.
            EXPECT_THAT(m->addresses(), ElementsAre(m->ip() + "/16"));
            EXPECT_TRUE(m->has_table());
        }
    }

    // b's plan goes in first so that b is already listening when a starts to dial.
    void connect(const Json& plan_a, const Json& plan_b) {
        // b listens (it is given no address for a); a dials b's address.
        auto b = b_.ipc("connect", plan_b);
        ASSERT_TRUE(b.has_value()) << b.error();
        auto a = a_.ipc("connect", plan_a);
        ASSERT_TRUE(a.has_value()) << a.error();
        for (Member* m : {&a_, &b_}) {
            // An answer to connect does not yet mean a link, so each side is polled until it
            // reports ready.
            ASSERT_TRUE(wait_until([&] {
                auto status = m->ipc("status");
                return status && status->at("ready").get<bool>();
            }, READY_LIMIT)) << m->ipc("status").value_or(Json()).dump();
        }
    }

    void connect_directly() {
        // Only a's plan carries an address for the other side, which makes a the one that dials.
        connect(a_.connect_plan(b_, fmt::format("192.168.77.1:{}", QUIC_PORT), fmt::format("192.168.77.2:{}", QUIC_PORT)),
                b_.connect_plan(a_, fmt::format("192.168.77.2:{}", QUIC_PORT), std::nullopt));
    }

    // Pings both ways, the first one's ARP broadcast arriving at the other side,
    // and a ping too large for one overlay datagram.
    void room_carries_pings() {
        // Shows that b starts without an entry for a, so the MAC found after the ping must have
        // come across the room.
        EXPECT_EQ(b_.neighbour(a_), "");
        EXPECT_TRUE(a_.pings(b_)) << a_.ipc("diagnostics").value_or(Json()).dump();
        // b learned a's MAC from a's ARP question, a broadcast.
        EXPECT_EQ(b_.neighbour(a_), a_.mac());
        EXPECT_TRUE(b_.pings(a_));
        // 1400 data bytes, 8 of ICMP header and 20 of IPv4 header make 1428, more than the plan's
        // mtu of 1400. "-M dont" leaves Don't Fragment unset, so the packet may be split on its
        // way.
        EXPECT_TRUE(a_.pings(b_, {"-s", "1400", "-M", "dont"}));

        for (Member* m : {&a_, &b_}) {
            auto status = m->ipc("status");
            ASSERT_TRUE(status.has_value()) << status.error();
            EXPECT_TRUE(status->at("ready").get<bool>());
            EXPECT_EQ(status->at("phase"), "connected");
            // Exactly the other member's id: a must report [2] and b must report [1].
            EXPECT_EQ(status->at("path").at("connected"), Json::array({m == &a_ ? b_.id : a_.id}));
            const Json& counters = status->at("counters");
            EXPECT_GT(counters.at("sent").get<std::uint64_t>(), 0u);
            EXPECT_GT(counters.at("injected").get<std::uint64_t>(), 0u);
            EXPECT_EQ(counters.at("dropped_policy").get<std::uint64_t>(), 0u);
            auto diagnostics = m->ipc("diagnostics");
            ASSERT_TRUE(diagnostics.has_value()) << diagnostics.error();
            EXPECT_EQ(diagnostics->at("phase"), "connected");
        }
        // The large ping went out from a, so a must have counted fragments sent and b fragments
        // received.
        EXPECT_GT(a_.ipc("status")->at("counters").at("fragments_sent").get<std::uint64_t>(), 0u);
        EXPECT_GT(b_.ipc("status")->at("counters").at("fragments_received").get<std::uint64_t>(), 0u);
    }

    // Disconnect, then the console run's end: nothing of the room is left.
    void disconnect_and_shut_down() {
        for (Member* m : {&a_, &b_}) {
            auto left = m->ipc("disconnect");
            ASSERT_TRUE(left.has_value()) << left.error();
            EXPECT_EQ(left->at("phase"), "prepared");
        }
        for (Member* m : {&a_, &b_}) {
            EXPECT_EQ(m->service->stop(), 0) << m->log();
            EXPECT_THAT(m->addresses(), ElementsAre());
            EXPECT_FALSE(m->has_table());
            auto record = state::read_state(m->state());
            ASSERT_TRUE(record.has_value() && record->has_value()) << m->log();
            EXPECT_EQ(**record, state::InstalledState{});
        }
    }

    // Comes before the members because their initialisers use its path.
    test::ScratchDir scratch_{"room"};
    // Declared before anything that runs in them, so they go last.
    Member a_{1, scratch_.path()};
    Member b_{2, scratch_.path()};
};

TEST_F(TwoServices, ARoomOnTheDirectPathCarriesPingsBothWaysAndLeavesNothingBehind) {
    link_directly();
    start_and_prepare();
    connect_directly();
    room_carries_pings();
    disconnect_and_shut_down();
}

// The members' LAN is a subnet the block rules keep the game off; a direct
// path bound to one of the game's ports there must still carry the room.
TEST_F(TwoServices, ADirectPathOnOneOfTheGamesPortsIsNotCaughtByTheBlockRules) {
    link_directly();
    start_and_prepare();
    constexpr std::uint16_t GAME_PORT = 6112;  // warcraft_3's first
    connect(a_.connect_plan(b_, fmt::format("192.168.77.1:{}", GAME_PORT), fmt::format("192.168.77.2:{}", GAME_PORT)),
            b_.connect_plan(a_, fmt::format("192.168.77.2:{}", GAME_PORT), std::nullopt));
    EXPECT_TRUE(a_.pings(b_)) << a_.ipc("diagnostics").value_or(Json()).dump();
    for (Member* m : {&a_, &b_}) {
        auto status = m->ipc("status");
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_THAT(status->at("policy").at("summary").get<std::string>(),
                    HasSubstr("the block rules leave the game's port 6112 open: the service's own socket is bound to it"));
    }
    disconnect_and_shut_down();
}

TEST_F(TwoServices, AServiceKilledWhileConnectedRecoversWhatItRecordedWhenStartedAgain) {
    link_directly();
    start_and_prepare();
    connect_directly();
    EXPECT_TRUE(a_.pings(b_));

    a_.service->kill_hard();
    // The address and the table outlive the killed process. Without this check the ones after the
    // restart would prove nothing.
    EXPECT_THAT(a_.addresses(), ElementsAre(a_.ip() + "/16"));
    EXPECT_TRUE(a_.has_table());
    // The same state file as before, which is how the new run learns what the killed one had set
    // up.
    a_.start();
    ASSERT_TRUE(a_.serving()) << a_.log();
    // Looked at without a further wait: the test expects recovery to be finished by the time
    // status is answered.
    EXPECT_THAT(a_.addresses(), ElementsAre());
    EXPECT_FALSE(a_.has_table()) << a_.log();
    EXPECT_THAT(a_.log(), HasSubstr("start:"));
    EXPECT_EQ(a_.ipc("status")->at("phase"), "idle");
    EXPECT_EQ(a_.service->stop(), 0);
    // b must still end cleanly although its peer was killed in mid-connection.
    EXPECT_EQ(b_.service->stop(), 0);
}

// The relay part of `self`'s connect plan: the test relay as member `n`'s
// network reaches it, and an admission token for `self`.
Json relay_grant(const Member& self, relay::testing::TestRelay& relay, int n) {
    token::TokenClaims claims;
    claims.certificate = *Fingerprint::from_hex(self.prepared.at("certificate_fingerprint").get<std::string>());
    claims.room_id = ROOM_NUMBER;
    claims.session_id = SESSION_ID;
    claims.peer_id = self.id;
    claims.epoch = EPOCH;
    claims.expiry_unix_ms = relay.now_ms() + TOKEN_LIFETIME_MS;
    auto token = token::mint(claims, relay.secret());
    expect_invariant(token.has_value(), "test claims mint");
    return {{"endpoint", fmt::format("10.201.{}.1:{}", n, relay.address().port())},
            {"certificate", relay.fingerprint().to_hex()},
            {"token", fmt::format("{:02x}", fmt::join(*token, ""))},
            {"session_id", SESSION_ID}};
}

TEST_F(TwoServices, ARoomWithNoDirectPathCarriesPingsThroughTheRelay) {
    // The relay's own namespace, wired to each member; it forwards nothing
    // between them, so the members' sockets cannot reach each other.
    testing::Netns relay_ns("relay");
    ASSERT_TRUE(relay_ns.error().empty()) << relay_ns.error();
    const std::pair<Member*, int> sides[] = {{&a_, 1}, {&b_, 2}};
    for (auto [m, n] : sides) {
        const std::string link = fmt::format("kvrelay{}", n);
        ASSERT_DONE(relay_ns.ip({"link", "add", link, "type", "veth", "peer", "name", "kvwire", "netns", m->ns.name()}));
        ASSERT_DONE(relay_ns.ip({"addr", "add", fmt::format("10.201.{}.1/24", n), "dev", link}));
        ASSERT_DONE(relay_ns.ip({"link", "set", link, "up"}));
        ASSERT_DONE(m->ns.ip({"addr", "add", fmt::format("10.201.{}.2/24", n), "dev", "kvwire"}));
        ASSERT_DONE(m->ns.ip({"link", "set", "kvwire", "up"}));
    }
    std::unique_ptr<relay::testing::TestRelay> relay;
    {
        auto inside = relay_ns.enter();
        ASSERT_TRUE(inside.has_value()) << inside.error();
        relay::testing::TestRelayOptions options;
        options.bind_address = asio::ip::make_address("0.0.0.0");
        relay = relay::testing::TestRelay::start(std::move(options));
    }
    ASSERT_NE(relay, nullptr);

    start_and_prepare();
    auto relayed = [&](const Member& self, const Member& other, int n) {
        Json plan = self.connect_plan(other, fmt::format("10.201.{}.2:{}", n, QUIC_PORT), std::nullopt);
        plan["relay"] = relay_grant(self, *relay, n);
        return plan;
    };
    connect(relayed(a_, b_, 1), relayed(b_, a_, 2));
    EXPECT_TRUE(a_.pings(b_)) << a_.ipc("diagnostics").value_or(Json()).dump();
    EXPECT_TRUE(b_.pings(a_));
    EXPECT_GT(relay->forwarded(), 0u);
    disconnect_and_shut_down();
}

// Drops UDP on a link in the member's namespace: every datagram, or those
// that numgen picks, `percent` in a hundred, each way.
void spoil_link(Member& m, const std::string& link, std::optional<int> percent, const fs::path& scratch) {
    const std::string pick = percent ? fmt::format("numgen random mod 100 < {} ", *percent) : "";
    const fs::path script = scratch / "spoil.nft";
    std::ofstream(script) << fmt::format(
        "table inet kvtest {{\n"
        "  chain in {{ type filter hook input priority -300; policy accept; iifname \"{0}\" meta l4proto udp {1}drop; }}\n"
        "  chain out {{ type filter hook output priority -300; policy accept; oifname \"{0}\" meta l4proto udp {1}drop; }}\n"
        "}}\n",
        link, pick);
    auto out = m.ns.exec({NFT, "-f", script.string()});
    ASSERT_TRUE(out && out->success) << (out ? out->stderr_text : out.error());
}

void mend_link(Member& m) {
    auto out = m.ns.exec({NFT, "delete", "table", "inet", "kvtest"});
    ASSERT_TRUE(out && out->success) << (out ? out->stderr_text : out.error());
}

// Two services with a direct link between them and a relay reached over links
// of its own, each member's plan carrying both. What happens to the direct
// link is the test's: nftables in member a's namespace drops it, all of it or
// a share, both ways.
class RoomWithRelay : public TwoServices {
protected:
    static constexpr const char* DIRECT_LINK = "kvdirect";
    static constexpr const char* RELAY_LINK = "kvrelay";
    static constexpr Duration FAILOVER_LIMIT = 2s;
    // The selector's second of silence, and the time a status question takes.
    static constexpr Duration SILENCE_SEEN_LIMIT = 1500ms;
    // Three scoring windows of 5 s after the one under way, whose losses may
    // not all have timed out by its end, and a margin.
    static constexpr Duration LOSSY_LEAVE_LIMIT = 22s;
    static constexpr Duration RETURN_LIMIT = 12s;

    void SetUp() override {
        TwoServices::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(relay_ns_.error().empty()) << relay_ns_.error();
        ASSERT_DONE(a_.ns.ip({"link", "add", DIRECT_LINK, "type", "veth", "peer", "name", DIRECT_LINK, "netns", b_.ns.name()}));
        ASSERT_DONE(a_.ns.ip({"addr", "add", "192.168.77.1/24", "dev", DIRECT_LINK}));
        ASSERT_DONE(b_.ns.ip({"addr", "add", "192.168.77.2/24", "dev", DIRECT_LINK}));
        ASSERT_DONE(a_.ns.ip({"link", "set", DIRECT_LINK, "up"}));
        ASSERT_DONE(b_.ns.ip({"link", "set", DIRECT_LINK, "up"}));
        const std::pair<Member*, int> sides[] = {{&a_, 1}, {&b_, 2}};
        for (auto [m, n] : sides) {
            const std::string link = fmt::format("kvrelay{}", n);
            ASSERT_DONE(relay_ns_.ip({"link", "add", link, "type", "veth", "peer", "name", RELAY_LINK, "netns", m->ns.name()}));
            ASSERT_DONE(relay_ns_.ip({"addr", "add", fmt::format("10.201.{}.1/24", n), "dev", link}));
            ASSERT_DONE(relay_ns_.ip({"link", "set", link, "up"}));
            ASSERT_DONE(m->ns.ip({"addr", "add", fmt::format("10.201.{}.2/24", n), "dev", RELAY_LINK}));
            ASSERT_DONE(m->ns.ip({"link", "set", RELAY_LINK, "up"}));
        }
        auto inside = relay_ns_.enter();
        ASSERT_TRUE(inside.has_value()) << inside.error();
        relay::testing::TestRelayOptions options;
        options.bind_address = asio::ip::make_address("0.0.0.0");
        relay_ = relay::testing::TestRelay::start(std::move(options));
        ASSERT_NE(relay_, nullptr);
    }

    Json plan(const Member& self, const Member& other, int n, std::optional<std::string> other_address) {
        Json out = self.connect_plan(other, fmt::format("192.168.77.{}:{}", n, QUIC_PORT), std::move(other_address));
        out["relay"] = relay_grant(self, *relay_, n);
        return out;
    }

    // Connected and on the direct path on both sides.
    void connect_with_relay() {
        connect(plan(a_, b_, 1, fmt::format("192.168.77.2:{}", QUIC_PORT)), plan(b_, a_, 2, std::nullopt));
        for (Member* m : {&a_, &b_})
            ASSERT_TRUE(wait_until([&] { return on(*m, "direct"); }, RETURN_LIMIT)) << status_of(*m).dump();
    }

    Json status_of(Member& m) { return m.ipc("status").value_or(Json()); }
    // Whether the member's selector has that path active ("direct", "relay").
    bool on(Member& m, std::string_view path) {
        const Json status = status_of(m);
        if (!status.is_object()) return false;
        const std::string kind = status.at("path").at("kind").get<std::string>();
        return kind.find(fmt::format("(active {}", path)) != std::string::npos;
    }

    void spoil_direct_link(std::optional<int> percent) { spoil_link(a_, DIRECT_LINK, percent, scratch_.path()); }
    void mend_direct_link() { mend_link(a_); }

    // Pings from a to b every 50 ms for `count` rounds, on a thread of its own.
    std::thread pinging(int count) {
        return std::thread([this, count] {
            (void)a_.ns.exec({PING, "-q", "-i", "0.05", "-W", "1", "-c", std::to_string(count), b_.ip()});
        });
    }

    // How long until `done` holds, polled as fast as status answers; none
    // when `limit` passes first.
    template <class Done>
    std::optional<Duration> time_until(Done done, Duration limit) {
        const Instant from = Clock::now();
        if (!wait_until(done, limit)) return std::nullopt;
        return Clock::now() - from;
    }

    testing::Netns relay_ns_{"relay"};
    std::unique_ptr<relay::testing::TestRelay> relay_;
};

std::string seconds(std::optional<Duration> d) {
    return d ? fmt::format("{:.2f} s", std::chrono::duration<double>(*d).count()) : std::string("never");
}

TEST_F(RoomWithRelay, ABlackHoledDirectPathMovesTheRoomToTheRelayAndTheMendedOneBringsItBack) {
    start_and_prepare();
    connect_with_relay();
    EXPECT_TRUE(a_.pings(b_));
    const std::uint64_t relayed = relay_->forwarded();

    std::thread ping = pinging(60);
    spoil_direct_link(std::nullopt);
    const auto moved = time_until([&] { return on(a_, "relay") && relay_->forwarded() > relayed + 10; }, 5s);
    ping.join();
    RecordProperty("failover", seconds(moved));
    ASSERT_TRUE(moved.has_value()) << status_of(a_).dump();
    EXPECT_LE(*moved, FAILOVER_LIMIT) << seconds(moved);
    EXPECT_TRUE(on(b_, "relay")) << status_of(b_).dump();
    EXPECT_TRUE(a_.pings(b_)) << a_.ipc("diagnostics").value_or(Json()).dump();
    const Json status = status_of(a_);
    EXPECT_TRUE(status.at("ready").get<bool>()) << status.dump();
    EXPECT_GT(status.at("counters").at("sent_to_silent_path").get<std::uint64_t>(), 0u) << status.dump();

    mend_direct_link();
    const auto back = time_until([&] { return on(a_, "direct") && on(b_, "direct"); }, RETURN_LIMIT);
    RecordProperty("back to direct", seconds(back));
    ASSERT_TRUE(back.has_value()) << status_of(a_).dump();
    // 200 frames of pings in a second; the relay carries only its probes,
    // ten a second each way for each member.
    const std::uint64_t after = relay_->forwarded();
    EXPECT_TRUE(a_.pings(b_, {"-q", "-i", "0.01", "-c", "100"}));
    EXPECT_LE(relay_->forwarded(), after + 80) << "frames still go through the relay";
    disconnect_and_shut_down();
}

TEST_F(RoomWithRelay, ALossyDirectPathIsLeftForACleanRelayAndTheRoomStaysThere) {
    start_and_prepare();
    connect_with_relay();
    spoil_direct_link(5);
    const auto left = time_until([&] { return on(a_, "relay") && on(b_, "relay"); }, LOSSY_LEAVE_LIMIT);
    RecordProperty("left the lossy path", seconds(left));
    ASSERT_TRUE(left.has_value()) << status_of(a_).dump() << "\n" << b_.ipc("diagnostics").value_or(Json()).dump();
    // One more scoring window: no way back to the lossy path.
    const Instant until = Clock::now() + 5200ms;
    while (Clock::now() < until) {
        ASSERT_TRUE(on(a_, "relay")) << status_of(a_).dump();
        std::this_thread::sleep_for(200ms);
    }
    const std::uint64_t relayed = relay_->forwarded();
    EXPECT_TRUE(a_.pings(b_));
    EXPECT_GE(relay_->forwarded(), relayed + 6);
    disconnect_and_shut_down();
}

// Status is ready only while the room can carry frames: through a relay
// outage with the direct path dark, and after the other member's service is
// killed, it says which member is silent and since when.
TEST_F(RoomWithRelay, StatusIsNotReadyWhileNothingCanArriveAndNamesTheSilentMember) {
    start_and_prepare();
    connect_with_relay();
    spoil_direct_link(std::nullopt);
    ASSERT_TRUE(wait_until([&] { return on(a_, "relay") && status_of(a_).at("ready").get<bool>(); }, 5s))
        << status_of(a_).dump();

    const auto not_ready = [&] {
        const Json status = status_of(a_);
        return status.is_object() && !status.at("ready").get<bool>();
    };
    relay_->stop();
    const auto outage_seen = time_until(not_ready, 5s);
    RecordProperty("relay outage seen", seconds(outage_seen));
    ASSERT_TRUE(outage_seen.has_value());
    EXPECT_LE(*outage_seen, SILENCE_SEEN_LIMIT) << seconds(outage_seen);
    const std::string reason = status_of(a_).at("reason").get<std::string>();
    EXPECT_THAT(reason, HasSubstr("to member user-2 has been silent for "));
    EXPECT_THAT(reason, HasSubstr(" UTC"));
    // The direct path back: the room is on it at once, the relay being dead.
    mend_direct_link();
    ASSERT_TRUE(wait_until([&] { return on(a_, "direct") && status_of(a_).at("ready").get<bool>(); }, 5s))
        << status_of(a_).dump();

    b_.service->kill_hard();
    const auto killed_seen = time_until(not_ready, 5s);
    RecordProperty("killed member seen", seconds(killed_seen));
    ASSERT_TRUE(killed_seen.has_value());
    EXPECT_LE(*killed_seen, SILENCE_SEEN_LIMIT) << seconds(killed_seen);
    // Past twice the keepalive period the member is no longer connected.
    ASSERT_TRUE(wait_until([&] { return status_of(a_).at("path").at("connected").empty(); }, 5s))
        << status_of(a_).dump();
    const Json status = status_of(a_);
    EXPECT_FALSE(status.at("ready").get<bool>());
    EXPECT_THAT(status.at("reason").get<std::string>(), HasSubstr("member user-2 has not been heard for "));
    EXPECT_EQ(a_.service->stop(), 0);
}

// The longest time without a ping reply, from `ping -D` output (a reply line
// begins with "[seconds.fraction]"), counting from the first reply.
double longest_reply_gap(const std::string& output) {
    std::optional<double> last;
    double longest = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '[' || line.find("bytes from") == std::string::npos) continue;
        const double at = std::strtod(line.c_str() + 1, nullptr);
        if (last) longest = std::max(longest, at - *last);
        last = at;
    }
    return longest;
}

// A TCP stream of `length` through the room, a to b, on two threads that
// enter the members' namespaces; every step bounded by socket timeouts.
void transfer(Member& from, Member& to, Duration length) {
    constexpr std::uint16_t PORT = 5201;
    std::atomic<bool> listening{false};
    std::thread sink([&] {
        auto inside = to.ns.enter();
        if (!inside) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(PORT);
        ::inet_pton(AF_INET, to.ip().c_str(), &at.sin_addr);
        const int on = 1;
        ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(server, 1) != 0) {
            ::close(server);
            return;
        }
        listening = true;
        const timeval limit{5, 0};
        ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const int peer = ::accept(server, nullptr, nullptr);
        if (peer >= 0) {
            ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char buffer[65536];
            while (::recv(peer, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(peer);
        }
        ::close(server);
    });
    std::thread source([&] {
        auto inside = from.ns.enter();
        if (!inside || !wait_until([&] { return listening.load(); }, 5s)) return;
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval limit{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(PORT);
        ::inet_pton(AF_INET, to.ip().c_str(), &at.sin_addr);
        if (::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
            const std::vector<char> chunk(65536, 'k');
            const Instant until = Clock::now() + length;
            while (Clock::now() < until && ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
        }
        ::close(client);
    });
    source.join();
    sink.join();
}

// Random loss is the inner traffic's to react to: 5% of the datagrams lost
// each way under a transfer must not silence the room.
TEST_F(TwoServices, FivePercentLossUnderATransferLeavesNoPingSilenceOverASecond) {
    link_directly();
    start_and_prepare();
    connect_directly();
    spoil_link(a_, "kvwire", 5, scratch_.path());
    std::string pinged;
    std::thread pings([&] {
        auto out = a_.ns.exec({PING, "-D", "-i", "0.1", "-W", "1", "-c", "100", b_.ip()});
        if (out) pinged = out->stdout_text;
    });
    transfer(a_, b_, 10s);
    pings.join();
    const double gap = longest_reply_gap(pinged);
    RecordProperty("longest ping silence", fmt::format("{:.2f} s", gap));
    EXPECT_LE(gap, 1.0) << pinged;
    mend_link(a_);
    disconnect_and_shut_down();
}

// The service as the service manager stand-in installs and starts it, its
// entries in a scratch folder, inside the member's namespace. The entry's
// command line names a pipe and a record of the test's own, so nothing of
// the machine's own service is touched.
class InstalledService : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::netns_unavailable()) GTEST_SKIP() << *why;
        if (::access(NFT, X_OK) != 0) GTEST_SKIP() << "needs " << NFT;
        ASSERT_TRUE(m_.ns.error().empty()) << m_.ns.error();
        ASSERT_DONE(m_.ns.add_tap(TAP, m_.mac(), m_.guid()));
        // The process id keeps the entries of test processes running at the same time apart.
        spec_.name = fmt::format("KorvitaneTest{}", ::getpid());
        spec_.program = KORVITANE_NETWORKD_PROGRAM;
        ASSERT_TRUE(manager_.create(spec_).has_value());
        // The manager writes the entry itself; only its command line is then extended with this
        // test's pipe and record. The state path is quoted so that a space in it does not split
        // the argument.
        Json entry = Json::parse(test::read_file(entry_path()));
        entry["command_line"] = fmt::format("{} --pipe {} --state \"{}\"", service::command_line(spec_), m_.pipe,
                                            m_.state().string());
        std::ofstream(entry_path()) << entry.dump();
    }

    void TearDown() override {
        // Only the process this test's entry started, by its own id.
        if (pid_t pid = service_pid(); pid > 0 && manager_.query(spec_.name).value_or(std::nullopt)) {
            if ((*manager_.query(spec_.name))->state != service::STATE_STOPPED) ::kill(pid, SIGKILL);
            (void)::waitpid(pid, nullptr, 0);
        }
        // A killed service cannot remove its socket or the status file beside it. Errors are
        // ignored because either may already be gone.
        const fs::path socket = fs::path(ipc::DEFAULT_RUNTIME_DIR) / m_.pipe;
        std::error_code ignored;
        fs::remove(socket, ignored);
        fs::remove(fs::path(socket) += ".status", ignored);
    }

    // The entry's file name is the service's name in lower case, so KorvitaneTest42 is found in
    // korvitanetest42.json. The cast to unsigned char is needed because tolower is undefined for
    // negative values.
    fs::path entry_path() const {
        std::string file = spec_.name;
        for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return scratch_.path() / "services" / (file + ".json");
    }
    pid_t service_pid() const {
        const Json entry = Json::parse(test::read_file(entry_path()), nullptr, false);
        if (entry.is_discarded() || !entry.contains("process") || entry["process"].is_null()) return -1;
        return entry["process"]["pid"].get<pid_t>();
    }
    // A failed query and an unknown service both count as stopped.
    std::uint32_t state() {
        auto info = manager_.query(spec_.name);
        return info && *info ? (*info)->state : service::STATE_STOPPED;
    }

    // Started from this thread inside the namespace, so the service runs there.
    void start() {
        {
            auto inside = m_.ns.enter();
            ASSERT_TRUE(inside.has_value()) << inside.error();
            auto started = manager_.start(spec_.name);
            ASSERT_TRUE(started.has_value()) << started.error().text();
        }
        // The manager's start may return before the pipe answers, so readiness is judged by a
        // status request. On a timeout the service's status file becomes the failure text.
        ASSERT_TRUE(wait_until([&] { return m_.ipc("status").has_value(); }, SERVE_LIMIT))
            << test::read_file(fs::path(ipc::DEFAULT_RUNTIME_DIR) / (m_.pipe + ".status"));
    }

    std::optional<state::InstalledState> record() {
        auto read = state::read_state(m_.state());
        return read ? read->value_or(state::InstalledState{}) : std::optional<state::InstalledState>();
    }

    test::ScratchDir scratch_{"installed"};
    Member m_{3, scratch_.path()};
    // The same "services" folder that entry_path looks in.
    LocalServiceManager manager_{scratch_.path() / "services"};
    ServiceSpec spec_;
};

TEST_F(InstalledService, KilledAfterAPrepareItsNextStartRemovesTheRulesAndTheAddressItRecorded) {
    start();
    auto prepared = m_.ipc("prepare", m_.prepare_plan());
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(prepared->at("policy").at("summary"), "12 firewall rules installed");
    ASSERT_THAT(m_.addresses(), ElementsAre(m_.ip() + "/16"));
    ASSERT_TRUE(m_.has_table());
    auto recorded = record();
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->adapter_guid, m_.guid());
    EXPECT_EQ(recorded->overlay_address, asio::ip::make_address_v4(m_.ip()));
    EXPECT_EQ(recorded->rule_names.size(), 12u);

    ASSERT_EQ(::kill(service_pid(), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return state() == service::STATE_STOPPED; }, EXIT_LIMIT));
    // What the killed run set up is all still there, and on record.
    EXPECT_THAT(m_.addresses(), ElementsAre(m_.ip() + "/16"));
    EXPECT_TRUE(m_.has_table());
    EXPECT_EQ(record(), recorded);

    start();
    EXPECT_THAT(m_.addresses(), ElementsAre());
    EXPECT_FALSE(m_.has_table());
    EXPECT_EQ(record(), state::InstalledState{});
    auto diagnostics = m_.ipc("diagnostics");
    ASSERT_TRUE(diagnostics.has_value()) << diagnostics.error();
    EXPECT_EQ(diagnostics->at("phase"), "idle");

    ASSERT_TRUE(manager_.stop(spec_.name).has_value());
    EXPECT_TRUE(wait_until([&] { return state() == service::STATE_STOPPED; }, EXIT_LIMIT));
    EXPECT_TRUE(manager_.delete_service(spec_.name).has_value());
}

}  // namespace
}  // namespace korvitane
