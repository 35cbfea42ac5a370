// A time limit over a step of a relay connection that the connection itself
// cannot bound (a handshake, a stream exchange).
#pragma once

#include <atomic>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "engine/src/common.hpp"
#include "engine/src/net/quic.hpp"
#include "relay/src/client.hpp"

namespace korvitane::relay {

// Closes the connection when the time runs out, which ends whatever waits on
// it; the waiting step then asks whether that is why it ended. Whichever of
// the two comes first decides, so a step that finishes as the time runs out
// is either complete or timed out, never both.
class Deadline {
public:
    Deadline(const asio::any_io_executor& executor, Duration limit, net::Connection connection)
        : state_(std::make_shared<State>(executor)) {
        state_->timer.expires_after(limit);
        state_->timer.async_wait(asio::bind_executor(
            state_->strand, [state = state_, connection = std::move(connection)](std::error_code ec) mutable {
                if (ec) return;
                int armed = ARMED;
                if (state->phase.compare_exchange_strong(armed, FIRED)) connection.close(CLOSE_CODE, {});
            }));
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { finish(); }

    // True when the step finished in time; false when the deadline fired.
    bool finish() {
        int armed = ARMED;
        const bool in_time = state_->phase.compare_exchange_strong(armed, DONE) || armed == DONE;
        asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
        return in_time;
    }

    bool fired() const { return state_->phase.load() == FIRED; }

private:
    static constexpr int ARMED = 0;
    static constexpr int DONE = 1;
    static constexpr int FIRED = 2;

    struct State {
        explicit State(const asio::any_io_executor& executor)
            : strand(asio::make_strand(executor)), timer(strand) {}
        asio::strand<asio::any_io_executor> strand;
        asio::steady_timer timer;
        std::atomic<int> phase{ARMED};
    };
    std::shared_ptr<State> state_;
};

}  // namespace korvitane::relay
