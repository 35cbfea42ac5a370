// What every object built on a runtime shares with it: the io_context lives
// until the last of them lets go, so a handle dropped after the runtime's
// shutdown still destroys its timers and sockets against a live context.
#pragma once

#include <condition_variable>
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

    bool in_worker() const;
};

}  // namespace korvitane::net
