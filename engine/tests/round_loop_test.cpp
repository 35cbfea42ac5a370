// The member's loop on the real clock: two engines, each on a thread of its
// own, over a stand-in path that hands datagrams across and wakes the other
// loop, as a path whose sockets and timers the loop's wait serves would.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/src/round_loop.hpp"
#include "engine/tests/support/engine_room.hpp"

namespace korvitane::test {
namespace {

using namespace std::chrono_literals;

// Both directions of a two-member link, safe to use from both loops.
struct Wire {
    struct Sent {
        Instant at;
        wire::MessageType type;
    };
    std::mutex mutex;
    std::deque<Bytes> inbox[2];
    std::vector<Sent> sent[2];
    WakeupSlot wake[2];
};

// Member `side` of the wire. Its upkeep has nothing timed: only the engine
// and the datagrams that arrive wake its loop.
class WirePath final : public Path {
public:
    WirePath(Wire& wire, int side, std::uint64_t peer) : wire_(wire), side_(side), peer_(peer) {}

    std::expected<void, PathError> send(std::uint64_t, ByteView frame) override {
        {
            std::lock_guard lock(wire_.mutex);
            wire_.sent[side_].push_back({Clock::now(), wire::decode_frame(frame)->message_type});
            wire_.inbox[1 - side_].emplace_back(frame.begin(), frame.end());
        }
        wire_.wake[1 - side_].notify();
        return {};
    }
    std::optional<std::pair<std::uint64_t, Bytes>> recv() override {
        std::lock_guard lock(wire_.mutex);
        if (wire_.inbox[side_].empty()) return std::nullopt;
        Bytes got = std::move(wire_.inbox[side_].front());
        wire_.inbox[side_].pop_front();
        return std::pair{peer_, std::move(got)};
    }
    bool can_send(std::uint64_t) override { return true; }
    std::optional<std::uint64_t> connection_generation(std::uint64_t) override { return std::nullopt; }
    std::uint64_t take_undelivered() override { return 0; }
    void tick(Instant) override {}
    std::optional<Instant> next_deadline(Instant) override { return std::nullopt; }
    std::optional<double> rtt_ms() override { return std::nullopt; }
    void close() override {}
    bool carries_probes() override { return false; }
    void set_wakeup(std::shared_ptr<Wakeup> wake) override { wire_.wake[side_].set(std::move(wake)); }

private:
    Wire& wire_;
    int side_;
    std::uint64_t peer_;
};

// One member's engine and loop on a thread, counting its rounds once its
// member is established.
struct LoopMember {
    LoopMember(const MemberIdentity& self, const MemberIdentity& other, Wire& wire, int side)
        : path(wire, side, other.id) {
        auto device = std::make_unique<MemoryDevice>(self.mac);
        control = device->control();
        const std::vector<PeerConfig> peers{peer_config(other)};
        engine.emplace(std::move(*Engine::create(engine_config(self, {}), std::move(device), peers)));
        peer = other.id;
    }

    void start() {
        loop.emplace(*engine, path, 2ms);
        wake = loop->shared_wakeup();
        thread = std::thread([this] {
            RoundHooks hooks;
            hooks.begin = [this](Instant) { return !stop.load(); };
            hooks.end = [this](const Round&) {
                if (engine->is_peer_established(peer)) {
                    if (!established_at) established_at = Clock::now();
                    ++idle_rounds;
                }
                return true;
            };
            loop->run(hooks);
        });
    }
    void finish() {
        stop.store(true);
        wake->notify();
        thread.join();
    }

    WirePath path;
    std::shared_ptr<DeviceControl> control;
    std::optional<Engine> engine;
    std::uint64_t peer = 0;
    std::optional<RoundLoop> loop;
    std::shared_ptr<Wakeup> wake;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> idle_rounds{0};
    std::optional<Instant> established_at;  // the loop's thread's until the join
};

// An idle pair once woke every 2 ms interval: 1,250 rounds in these 2.5 s.
TEST(RoundLoop, AnIdleMemberSleepsUntilItsKeepaliveAndAFrameStillWakesItAtOnce) {
    const MemberIdentity a = make_identity(1), b = make_identity(2);
    Wire wire;
    LoopMember first(a, b, wire, 0), second(b, a, wire, 1);
    first.start();
    second.start();

    std::this_thread::sleep_for(1s);
    // Half way to the keepalive: the loops are asleep, and a frame at the
    // device (whose reader notifies) crosses long before either wakes.
    const Instant fed = Clock::now();
    first.control->feed(tagged_frame(b.mac, a.mac, 64, 7));
    first.wake->notify();
    const Instant give_up = fed + 2s;
    while (second.control->injected_count() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    const Duration crossed = Clock::now() - fed;
    std::this_thread::sleep_for(1500ms);
    first.finish();
    second.finish();

    ASSERT_TRUE(first.established_at && second.established_at);
    EXPECT_EQ(second.control->injected_count(), 1u);
    EXPECT_LT(crossed, 500ms);
    for (LoopMember* m : {&first, &second}) EXPECT_LT(m->idle_rounds.load(), 40u);
    // Each side's keepalive left about 2 s after its session came up, not
    // a round late and not early.
    std::lock_guard lock(wire.mutex);
    for (int side : {0, 1}) {
        const Instant up = *(side == 0 ? first : second).established_at;
        std::optional<Instant> keepalive;
        for (const Wire::Sent& s : wire.sent[side])
            if (s.type == wire::MessageType::Keepalive && !keepalive) keepalive = s.at;
        ASSERT_TRUE(keepalive) << "side " << side;
        EXPECT_GE(*keepalive - up, KEEPALIVE_INTERVAL - 50ms) << "side " << side;
        EXPECT_LT(*keepalive - up, KEEPALIVE_INTERVAL + 300ms) << "side " << side;
    }
}

}  // namespace
}  // namespace korvitane::test
