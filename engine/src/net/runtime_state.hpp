// What every object built on a runtime shares with it: the io_context lives
// until the last of them lets go, so a handle dropped after the runtime's
// shutdown still destroys its timers and sockets against a live context.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "engine/src/net/os_thread.hpp"
#include "engine/src/net/quic.hpp"

namespace korvitane::net {

// Exposes the context's service shutdown, which destroys every pending
// operation once no worker runs.
class IoContext : public asio::io_context {
public:
    // A hint of one thread, though two workers run it: a worker then keeps
    // the work its own handlers post (the endpoint's strand re-posting
    // itself, completions its reactor run found) instead of waking the other
    // worker for each, which under a flood cost a wake-up and a context switch
    // every few datagrams. The other worker still takes what plain threads
    // post (the engine's sends) while one waits on the sockets. Locking stays
    // on; no handler here waits for another handler of its runtime.
    IoContext() : asio::io_context(1) {}
    void shut_down_services() { shutdown(); }
};

// Answers an endpoint on a loop's runtime holds back for the loop: the
// acknowledgements of packets whose datagrams the loop has yet to hand on.
// The round that hands them on may send a reply, and they leave with it
// instead of in packets of their own.
class HeldAnswers {
public:
    virtual ~HeldAnswers() = default;
    // On the loop's thread, outside any handler: settles what was held during
    // a wait before wait number `before` (all of it: the highest number);
    // whether any stays held.
    virtual bool settle_held(std::uint64_t before) = 0;
};

struct Runtime::State {
    IoContext io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::string name;
    Duration spin = Duration::zero();
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable finished_cv;
    std::size_t finished = 0;
    std::vector<os_thread::Id> worker_tids;  // guarded by `mutex`
    std::atomic<bool> stopped{false};
    std::atomic<bool> joined{false};  // every worker has ended
    // Handed to a loop: no worker of its own, the loop's waits run it.
    std::atomic<bool> driven{false};
    std::shared_ptr<WaitDriver> driver;  // guarded by `mutex`
    // The loop's waits so far, and the endpoints holding answers for it
    // (`holding` guarded by `mutex`; `any_held` tells whether there are any).
    std::atomic<std::uint64_t> waits{0};
    std::vector<std::weak_ptr<HeldAnswers>> holding;
    std::atomic<bool> any_held{false};
    // Once per wait that held nothing before: `answers` is settled by the
    // loop's waits from now on.
    void hold_for_loop(std::weak_ptr<HeldAnswers> answers);
    // The loop's own: settles what was held before wait `before`.
    void settle_held(std::uint64_t before);

    bool in_worker() const;
};

}  // namespace korvitane::net
