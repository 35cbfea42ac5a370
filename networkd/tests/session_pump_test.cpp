/*
 * Checks the pump thread and the status block it publishes, first with a real thread and then on a
 * manual clock. In the threaded tests the engine and path are moved into the thread, so the test
 * reaches them afterwards only through device controls, the memory network and snapshots of the
 * shared block. The test's own thread must keep driving member 2, or the handshake never finishes.
 * The silence test starts no thread: it steps both engines itself and calls update after each
 * round, which makes elapsed times repeatable. Two tests in between also call update directly, to
 * pin single fields.
 */
#include "networkd/src/session_pump.hpp"

#include <gtest/gtest.h>


#include "engine/tests/support/borrowed_path.hpp"
#include "engine/tests/support/engine_room.hpp"
#include "engine/tests/support/memory_device.hpp"
#include "engine/tests/support/memory_network.hpp"
#include "engine/tests/support/test_frames.hpp"
#include "engine/tests/support/threads.hpp"
#include "networkd/tests/support/session_fakes.hpp"
#include "networkd/tests/support/session_paths.hpp"

namespace korvitane::room {
namespace {

using namespace std::chrono_literals;

// These ids also select the paths and links of the memory network, so path(LOCAL) is the end the
// pump thread uses.
constexpr std::uint64_t LOCAL = 1;
constexpr std::uint64_t REMOTE = 2;
using test::wait_until;

// The engine of member 1 runs in the pump thread over a selector; member 2's
// engine is driven from the test's thread. Both reach one MemoryNetwork under
// one lock.
class PumpFixture : public ::testing::Test {
protected:
    // Only member 2's engine is built here. Member 1's is built by each test through
    // local_engine(), because it has to be moved into the pump thread.
    PumpFixture()
        : local_(test::make_identity(LOCAL)),
          remote_(test::make_identity(REMOTE)),
          remote_path_(network_lock_, network_.path(REMOTE)) {
        auto device = std::make_unique<test::MemoryDevice>(remote_.mac);
        // The control handle is taken before the device is moved into the engine; afterwards it is
        // the test's only way to feed and inspect that device.
        remote_device_ = device->control();
        const std::vector<PeerConfig> peers{test::peer_config(local_)};
        remote_engine_.emplace(std::move(
            *Engine::create(test::engine_config(remote_, settings_), std::move(device), peers)));
    }

    // A failed ASSERT can leave a test with the thread still running. Destroying a joinable
    // std::thread terminates the process, and the thread must be gone before the network and lock
    // it uses are destroyed.
    ~PumpFixture() override { stop(); }

    // Sets local_device_ as a side effect, so that handle is null until this has run.
    Engine local_engine() {
        auto device = std::make_unique<test::MemoryDevice>(local_.mac);
        local_device_ = device->control();
        const std::vector<PeerConfig> peers{test::peer_config(remote_)};
        return std::move(*Engine::create(test::engine_config(local_, settings_), std::move(device), peers));
    }

    SessionPath selected(std::vector<select::PathEntry> entries) {
        return SessionPath::selected(std::make_unique<select::PathSelector>(std::move(entries)));
    }

    // The entry name "direct" is what later shows up in the block's path.kind. With a single entry
    // there is nothing else the selector could switch to.
    SessionPath memory_selector() {
        std::vector<select::PathEntry> entries;
        entries.push_back({"direct", std::make_unique<test::LockedPath>(network_lock_, network_.path(LOCAL)), false});
        return selected(std::move(entries));
    }

    // A failed ASSERT leaves only this helper, not the calling test. thread_ then stays
    // unjoinable, a case stop() checks for.
    void start(Engine engine, SessionPath path, PumpMembers members) {
        auto started = start_pump_thread(std::move(engine), std::move(path), stop_, shared_, PUMP_INTERVAL,
                                         std::move(members));
        ASSERT_TRUE(started.has_value()) << started.error();
        thread_ = std::move(*started);
    }

    // The flag is raised before the join, since a thread still doing rounds would never be joined
    // otherwise. A second call, such as the one from the destructor, finds nothing to join.
    void stop() {
        stop_->store(true);
        if (thread_.joinable()) thread_.join();
    }

    // One round of member 2, with a single instant for all three steps. Nothing else advances this
    // engine, so a wait that depends on member 2 has to call this inside its predicate.
    void remote_round() {
        const Instant now = Clock::now();
        remote_engine_->capture_local(now);
        (void)remote_engine_->pump(now, remote_path_);
        remote_engine_->expire(now);
    }

    test::RoomSettings settings_;
    test::MemberIdentity local_;
    test::MemberIdentity remote_;
    // network_ and network_lock_ must stay above remote_path_: members are initialized in
    // declaration order, and its initializer uses both.
    test::MemoryNetwork network_;
    std::shared_ptr<std::mutex> network_lock_ = std::make_shared<std::mutex>();
    test::LockedPath remote_path_;
    std::optional<Engine> remote_engine_;
    std::shared_ptr<test::DeviceControl> local_device_;
    std::shared_ptr<test::DeviceControl> remote_device_;
    // stop_ carries the test's request to the thread, and shared_ carries the blocks back. Both
    // are shared pointers, so the test can read them after the thread has ended.
    std::shared_ptr<StopFlag> stop_ = std::make_shared<StopFlag>(false);
    std::shared_ptr<PumpShared> shared_ = std::make_shared<PumpShared>();
    std::thread thread_;
};

// Compares whole names and returns nullopt when none matches. Linux keeps at most 15 characters of
// a thread name; "networkd-pump" has 13 and so is not cut.
std::optional<std::string> os_name_of_thread_named(std::string_view wanted) {
    for (const std::string& name : test::thread_names())
        if (name == wanted) return name;
    return std::nullopt;
}

TEST_F(PumpFixture, RoundsCarryFramesPublishTheBlockAndAStopClosesAndDropsEverything) {
    start(local_engine(), memory_selector(), {{REMOTE, "bob"}, {99, "nobody"}});
    EXPECT_TRUE(wait_until([] { return os_name_of_thread_named("networkd-pump").has_value(); }));

    // Readiness is needed at both ends before the frame is fed: the pump thread brings member 1
    // there, remote_round() brings member 2.
    ASSERT_TRUE(wait_until([&] {
        remote_round();
        return shared_->snapshot().ready && remote_engine_->is_ready();
    }));
    local_device_->feed(test::tagged_frame(remote_.mac, local_.mac, 64, 7));
    ASSERT_TRUE(wait_until([&] {
        remote_round();
        return remote_device_->injected_count() == 1;
    }));

    const PumpStatus block = shared_->snapshot();
    EXPECT_GT(block.pumps, 0u);
    ASSERT_EQ(block.peers.size(), 2u);
    EXPECT_EQ(block.peers[0], (status::PeerReport{REMOTE, "bob", true, 0}));
    // A member the engine does not know is listed, never established, nothing queued.
    EXPECT_EQ(block.peers[1], (status::PeerReport{99, "nobody", false, 0}));
    // Exactly one frame was fed, so captured is exact, while sent is only bounded from below.
    EXPECT_EQ(block.counters.captured, 1u);
    EXPECT_GE(block.counters.sent, 1u);
    EXPECT_EQ(block.path.kind, "quic_datagram+relay (active direct)");
    EXPECT_EQ(block.path.connected, (std::vector<std::uint64_t>{REMOTE}));
    EXPECT_FALSE(block.path.last_error.has_value());
    EXPECT_FALSE(block.path.local_addr.has_value());
    EXPECT_TRUE(block.uptime_ms.has_value());
    EXPECT_TRUE(block.last_pump_ago_ms.has_value());
    EXPECT_FALSE(block.engine_error.has_value());
    EXPECT_FALSE(shared_->stopped());

    stop();
    EXPECT_TRUE(shared_->stopped());
    // Reading the network without network_lock_ is possible here because stop() has joined the
    // only other thread that used it.
    EXPECT_TRUE(network_.path(LOCAL).closed());
    EXPECT_TRUE(local_device_->device_dropped());
    // The last block stays readable after the thread is gone.
    EXPECT_GE(shared_->snapshot().pumps, block.pumps);
}

TEST_F(PumpFixture, AStopBeforeTheFirstRoundRunsNoRoundButStillClosesThePath) {
    // Raised before the thread exists, so the outcome does not depend on how quickly the thread
    // starts. The untouched initial block then proves that no round was published.
    stop_->store(true);
    start(local_engine(), memory_selector(), {{REMOTE, "bob"}});
    stop();
    EXPECT_EQ(shared_->snapshot(), PumpStatus::initial());
    EXPECT_TRUE(shared_->stopped());
    EXPECT_TRUE(network_.path(LOCAL).closed());
    EXPECT_TRUE(local_device_->device_dropped());
}

TEST_F(PumpFixture, AFailedPumpIsKeptAndTheRoundsGoOn) {
    {
        // The inner scope gives the lock back before the pump thread starts, because that thread's
        // path needs the same lock in its rounds.
        std::lock_guard hold(*network_lock_);
        network_.link(LOCAL, REMOTE).refuse_all = PathError::failed("the wire is cut");
    }
    start(local_engine(), memory_selector(), {{REMOTE, "bob"}});
    ASSERT_TRUE(wait_until([&] { return shared_->snapshot().engine_error.has_value(); }));
    // The count is taken after the first error was seen. With seen at 2 the wait ends at 6, so at
    // least four more rounds ran despite the refusing link.
    const std::uint64_t seen = shared_->snapshot().pumps;
    ASSERT_TRUE(wait_until([&] { return shared_->snapshot().pumps > seen + 3; }));
    EXPECT_EQ(shared_->snapshot().engine_error,
              "the engine could not pump: path error: path failed: the wire is cut");
    stop();
    EXPECT_TRUE(shared_->stopped());
}

// An exception once ended the thread with a line on stderr only, and status
// went on showing the last round as if the room still ran.
TEST_F(PumpFixture, AnExceptionInARoundEndsTheThreadAndTheBlockSaysSoNotReady) {
    std::vector<select::PathEntry> entries;
    entries.push_back({"broken", std::make_unique<test::ThrowingPath>(), false});
    // Seeds a ready block, so the false expected at the end must have been written after this
    // point and cannot be a leftover starting value.
    PumpStatus last = PumpStatus::initial();
    last.ready = true;
    shared_->publish(last);
    start(local_engine(), selected(std::move(entries)), {{REMOTE, "bob"}});
    // Joins without raising stop_: the thread has to end by itself. That is also why stopped()
    // stays false below, and pump_ended and engine_error tell the story instead.
    thread_.join();
    EXPECT_FALSE(shared_->stopped());
    EXPECT_TRUE(local_device_->device_dropped());
    const PumpStatus block = shared_->snapshot();
    ASSERT_TRUE(block.engine_error.has_value());
    EXPECT_TRUE(block.engine_error->starts_with("the pump thread ended: ")) << *block.engine_error;
    EXPECT_TRUE(block.pump_ended);
    EXPECT_FALSE(block.ready);
}

TEST_F(PumpFixture, TheFirstUpdateBeforeAnyRoundAndASelectorWithoutAnActiveEntry) {
    Engine engine = local_engine();
    SessionPath path = selected({});
    const Instant now = Clock::now();
    // The last argument is the instant the ages are measured at, 1500 microseconds after both the
    // start and the round. Uptime and age are therefore each 1: part milliseconds are cut off, not
    // rounded.
    shared_->update(engine, path, now, now, Duration::zero(), {{REMOTE, "bob"}}, 0, now + 1500us);
    const PumpStatus block = shared_->snapshot();
    EXPECT_EQ(block.pumps, 0u);
    EXPECT_EQ(block.last_pump_ms, 0u);
    EXPECT_EQ(block.uptime_ms, 1u);
    EXPECT_EQ(block.last_pump_ago_ms, 1u);
    EXPECT_EQ(block.path.kind, "quic_datagram+relay (active nothing yet)");
    EXPECT_TRUE(block.path.connected.empty());
    EXPECT_EQ(block.peers, (std::vector<status::PeerReport>{{REMOTE, "bob", false, 0}}));
    EXPECT_FALSE(block.ready);

    // An active entry that has carried no frame yet names nobody either; a
    // selected path has no round trip and no connection generations to show.
    SessionPath fresh = memory_selector();
    // The path underneath is given a round trip time, so the empty answer below comes from the
    // selected path and not from a lack of data.
    network_.path(LOCAL).set_rtt_ms(4.0);
    EXPECT_FALSE(fresh.rtt_ms().has_value());
    EXPECT_FALSE(fresh.connection_generation(REMOTE).has_value());
    shared_->update(engine, fresh, now, now, Duration::zero(), {}, 0, now);
    EXPECT_EQ(shared_->snapshot().path.kind, "quic_datagram+relay (active direct)");
    EXPECT_TRUE(shared_->snapshot().path.connected.empty());
}

TEST_F(PumpFixture, AnUpdateCarriesTheLastPumpErrorOver) {
    Engine engine = local_engine();
    SessionPath path = memory_selector();
    // update() takes no error argument, so the text expected below can only come from what was
    // recorded here. An update that rebuilt the block from nothing would lose it.
    shared_->record_pump_error(EngineError::unknown_peer(7));
    const Instant now = Clock::now();
    shared_->update(engine, path, now, now, 3ms, {}, 5, now);
    EXPECT_EQ(shared_->snapshot().engine_error, "the engine could not pump: unknown peer 7");
    EXPECT_EQ(shared_->snapshot().last_pump_ms, 3u);
    EXPECT_EQ(shared_->snapshot().pumps, 5u);
}

}  // namespace
}  // namespace korvitane::room

namespace korvitane::room {
namespace {

// Both members over selectors of a direct and a relay path in memory, on a
// hand-moved clock, with the block built after each of member 1's rounds:
// status owns up to a silent path within the selector's second, to a silent
// member after twice the keepalive period, and counts what went into the
// silence.
class SilenceFixture : public ::testing::Test {
protected:
    SilenceFixture() {
        const test::MemberIdentity ids[2] = {test::make_identity(LOCAL), test::make_identity(REMOTE)};
        for (int i = 0; i < 2; ++i) {
            auto device = std::make_unique<test::MemoryDevice>(ids[i].mac);
            devices_[i] = device->control();
            // Each member's single peer is the other one: index 0 gets ids[1] and index 1 gets
            // ids[0].
            const PeerConfig peers[1] = {test::peer_config(ids[1 - i])};
            engines_[i].emplace(std::move(*Engine::create(test::engine_config(ids[i], {}), std::move(device), peers)));
            std::vector<select::PathEntry> entries;
            entries.push_back({"direct", std::make_unique<test::BorrowedPath>(direct_.path(ids[i].id), true), false});
            entries.push_back({"relay:192.0.2.1:443",
                               std::make_unique<test::BorrowedPath>(relay_.path(ids[i].id), true), true});
            // The selector is given the manual clock's time, so that its silence limits are
            // measured on the same clock as the rounds.
            paths_[i].emplace(SessionPath::selected(
                std::make_unique<select::PathSelector>(std::move(entries), clock_.now())));
        }
        macs_[0] = ids[0].mac;
        macs_[1] = ids[1].mac;
    }

    // Rounds 10 ms apart for `total`, a frame from member 1 to 2 in each.
    void run_for(Duration total) {
        // The clock moves before each round, so 500 ms gives 50 rounds, the first at 10 ms. A
        // total between steps rounds up: 25 ms gives three rounds.
        for (Duration passed{}; passed < total; passed += 10ms) {
            const Instant now = clock_.advance(10ms);
            devices_[0]->feed(test::tagged_frame(macs_[1], macs_[0], 100, ++tag_));
            for (int i = 0; i < 2; ++i) {
                engines_[i]->capture_local(now);
                (void)engines_[i]->pump(now, *paths_[i]);
                engines_[i]->expire(now);
            }
            shared_.update(*engines_[0], *paths_[0], now, start_, 1ms, {{REMOTE, "bob"}}, ++rounds_, now);
        }
    }
    // A loss of 1.0 drops everything and 0.0 undoes the cut. The engines are not told; they can
    // only notice that nothing arrives.
    void cut(test::MemoryNetwork& n, double loss) {
        n.for_each_link([loss](test::Link& l) { l.loss = loss; });
    }

    // clock_ comes first because start_ reads it and both networks keep its address. Destruction
    // runs in reverse, so paths_ goes before the networks its entries borrow from.
    test::ManualClock clock_;
    Instant start_ = clock_.now();
    test::MemoryNetwork direct_{&clock_, 3};
    test::MemoryNetwork relay_{&clock_, 4};
    std::shared_ptr<test::DeviceControl> devices_[2];
    std::optional<Engine> engines_[2];
    std::optional<SessionPath> paths_[2];
    MacAddress macs_[2];
    PumpShared shared_;
    std::uint64_t tag_ = 0;
    std::uint64_t rounds_ = 0;
};

TEST_F(SilenceFixture, ASilentPathThenASilentMemberAreNotReadyAndSaySoAndWhatWentInIsCounted) {
    run_for(500ms);
    ASSERT_TRUE(shared_.snapshot().ready);
    EXPECT_EQ(shared_.snapshot().path.connected, (std::vector<std::uint64_t>{REMOTE}));
    EXPECT_FALSE(shared_.snapshot().silence.has_value());

    // Everything member 1 sends from now on is lost, on both paths.
    cut(direct_, 1.0);
    cut(relay_, 1.0);
    // The silence adds up over the calls: 0.9 s here, 1.1 s after the next, then 4.1 s and 9.1 s.
    // The digits expected in the messages follow from these sums, so changing one duration shifts
    // the later ones.
    run_for(900ms);
    EXPECT_TRUE(shared_.snapshot().ready);  // within the selector's second
    run_for(200ms);
    PumpStatus block = shared_.snapshot();
    EXPECT_FALSE(block.ready);
    ASSERT_TRUE(block.silence.has_value());
    // The selector may have tried the relay, heard a moment later, on the way.
    EXPECT_NE(block.silence->find(" path to member bob has been silent for 1."), std::string::npos) << *block.silence;
    EXPECT_NE(block.silence->find(" s, since "), std::string::npos) << *block.silence;
    EXPECT_TRUE(block.silence->ends_with(" UTC")) << *block.silence;
    EXPECT_GE(block.counters.sent_to_silent_path, 90u);  // a frame a round, and the keepalives
    // At 1.1 s the path already counts as silent but the member does not, so it is still listed as
    // connected while ready is false.
    EXPECT_EQ(block.path.connected, (std::vector<std::uint64_t>{REMOTE}));

    // Member 2 no longer reaches member 1 either: past twice the keepalive
    // period it is silent and not counted as connected.
    run_for(3s);
    block = shared_.snapshot();
    ASSERT_TRUE(block.silence.has_value());
    EXPECT_TRUE(block.silence->starts_with("member bob has not been heard for 4.")) << *block.silence;
    EXPECT_TRUE(block.path.connected.empty());
    EXPECT_FALSE(block.ready);
    // Past the engine's own silence restart the member is still named.
    run_for(5s);
    ASSERT_TRUE(shared_.snapshot().silence.has_value());
    EXPECT_TRUE(shared_.snapshot().silence->starts_with("member bob has not been heard for 9.")) << *shared_.snapshot().silence;

    cut(direct_, 0.0);
    cut(relay_, 0.0);
    // Only the loss is reset. The same engines and selectors have to find each other again within
    // these 400 rounds.
    run_for(4s);
    block = shared_.snapshot();
    EXPECT_TRUE(block.ready) << block.silence.value_or("");
    EXPECT_FALSE(block.silence.has_value());
    EXPECT_EQ(block.path.connected, (std::vector<std::uint64_t>{REMOTE}));
}

}  // namespace
}  // namespace korvitane::room
