// A go-between on loopback for one dialler and one target: what reaches its
// front goes on to the target from a socket of its own, and the target's
// answers go back to whoever last sent to the front. It can drop everything
// for a while, or hold each datagram for a random time up to a bound, which
// reorders them.
#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace korvitane::test {

class GoBetween {
public:
    explicit GoBetween(asio::ip::udp::endpoint target,
                       std::chrono::microseconds longest_hold = std::chrono::microseconds::zero());
    ~GoBetween();
    GoBetween(const GoBetween&) = delete;
    GoBetween& operator=(const GoBetween&) = delete;

    // Where the dialler sends to reach the target.
    asio::ip::udp::endpoint front() const { return front_address_; }
    void set_dropping(bool drop) { dropping_.store(drop); }
    std::uint64_t forwarded() const { return forwarded_.load(); }
    // Of those, the target's answers.
    std::uint64_t answers_forwarded() const { return answers_forwarded_.load(); }
    std::uint64_t dropped() const { return dropped_.load(); }

private:
    void run(std::chrono::microseconds longest_hold);

    asio::io_context io_;
    asio::ip::udp::socket front_;
    asio::ip::udp::socket back_;
    asio::ip::udp::endpoint front_address_;
    asio::ip::udp::endpoint target_;
    std::atomic<bool> dropping_{false};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> answers_forwarded_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::thread worker_;
};

}  // namespace korvitane::test
