#include "engine/tests/support/go_between.hpp"

#include <cstdint>
#include <queue>
#include <random>
#include <vector>

namespace korvitane::test {

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    Clock::time_point due;
    std::uint64_t order;  // ties leave in arrival order
    bool towards_target;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Held& other) const { return due != other.due ? due > other.due : order > other.order; }
};

// At most this many datagrams held at once; more are dropped, as a full
// router queue would.
constexpr std::size_t HOLD_LIMIT = 65536;
// The pause of a pass that found nothing to do.
constexpr auto IDLE_PAUSE = std::chrono::microseconds(20);

}  // namespace

GoBetween::GoBetween(asio::ip::udp::endpoint target, std::chrono::microseconds longest_hold)
    : front_(io_, asio::ip::udp::endpoint(target.address(), 0)),
      back_(io_, asio::ip::udp::endpoint(target.address(), 0)),
      front_address_(front_.local_endpoint()),
      target_(target) {
    front_.non_blocking(true);
    back_.non_blocking(true);
    // Room for a flood's bursts.
    front_.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    back_.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    worker_ = std::thread([this, longest_hold] { run(longest_hold); });
}

GoBetween::~GoBetween() {
    stop_.store(true);
    worker_.join();
}

void GoBetween::run(std::chrono::microseconds longest_hold) {
    std::minstd_rand random(7);
    std::uniform_int_distribution<long> hold(0, longest_hold.count());
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
    std::uint64_t order = 0;
    asio::ip::udp::endpoint dialler;
    bool dialler_known = false;
    std::vector<std::uint8_t> buffer(65536);
    while (!stop_.load()) {
        bool busy = false;
        for (bool towards_target : {true, false}) {
            asio::ip::udp::socket& from = towards_target ? front_ : back_;
            for (int i = 0; i < 64; ++i) {
                asio::ip::udp::endpoint sender;
                asio::error_code ec;
                const std::size_t n = from.receive_from(asio::buffer(buffer), sender, 0, ec);
                if (ec) break;
                busy = true;
                if (towards_target) {
                    dialler = sender;
                    dialler_known = true;
                } else if (sender != target_) {
                    continue;
                }
                if (dropping_.load() || held.size() >= HOLD_LIMIT) {
                    ++dropped_;
                    continue;
                }
                held.push(Held{Clock::now() + std::chrono::microseconds(hold(random)), order++, towards_target,
                               std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(n))});
            }
        }
        const auto now = Clock::now();
        while (!held.empty() && held.top().due <= now) {
            const Held& next = held.top();
            asio::error_code ec;
            if (next.towards_target) {
                back_.send_to(asio::buffer(next.bytes), target_, 0, ec);
            } else if (dialler_known) {
                front_.send_to(asio::buffer(next.bytes), dialler, 0, ec);
            }
            if (!ec) {
                ++forwarded_;
                if (!next.towards_target) ++answers_forwarded_;
            }
            held.pop();
            busy = true;
        }
        if (!busy) std::this_thread::sleep_for(IDLE_PAUSE);
    }
}

}  // namespace korvitane::test
