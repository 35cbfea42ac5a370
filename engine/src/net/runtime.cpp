// The runtime behind every endpoint: one io_context on named worker threads.
#include "engine/src/net/runtime_state.hpp"

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "engine/src/os_error.hpp"

namespace korvitane::net {

namespace {

// A joined thread can still be listed by the system for a moment.
inline constexpr Duration THREAD_RELEASE_LIMIT = 100ms;

thread_local const Runtime::State* current_worker_of = nullptr;

// Until the context stops. A spinning worker polls while handlers keep
// coming within `spin` of each other and sleeps in the context only after a
// quiet `spin`.
void run_worker(Runtime::State& state) {
    if (state.spin <= Duration::zero()) {
        state.io.run();
        return;
    }
    while (!state.io.stopped()) {
        Instant until = Clock::now() + state.spin;
        while (!state.io.stopped() && Clock::now() < until) {
            if (state.io.poll() > 0) until = Clock::now() + state.spin;
        }
        if (state.io.stopped()) break;
        state.io.run_one();
    }
}

// The loop's hold on a runtime handed to it. Its runs are the runtime's
// only workers: the loop's thread counts as one while it runs handlers.
class LoopDriver final : public WaitDriver {
public:
    explicit LoopDriver(std::weak_ptr<Runtime::State> state) : state_(std::move(state)) {}

    void run(Instant until, const std::function<bool()>& done) override {
        const auto state = state_.lock();
        if (!state || state->stopped.load()) return;
        asio::io_context& io = state->io;
        const Runtime::State* outer = std::exchange(current_worker_of, state.get());
        try {
            // Answers held during the wait before the last one have had
            // their round: the one that handed the datagrams on and the next,
            // which sent what the device answered.
            const std::uint64_t wait = state->waits.fetch_add(1) + 1;
            if (state->any_held.load()) state->settle_held(wait - 1);
            if (done() || Clock::now() >= until) {
                io.poll();
            } else {
                // One handler at a time until one ends the wait: on an idle
                // room, one kernel wait per round.
                while (!done() && !io.stopped() && Clock::now() < until) {
                    // What a reply carried is no longer held; the loop may
                    // sleep now: what nothing ready answers leaves first, or
                    // gets its timer.
                    if (state->any_held.load()) state->settle_held(0);
                    if (state->any_held.load()) {
                        io.poll();
                        if (done()) break;
                        state->settle_held(UINT64_MAX);
                    }
                    io.run_one_until(until);
                }
            }
        } catch (...) {
            current_worker_of = outer;
            throw;
        }
        current_worker_of = outer;
    }

    void interrupt() override {
        if (const auto state = state_.lock(); state && !state->stopped.load()) asio::post(state->io, [] {});
    }

    std::shared_ptr<asio::io_context> context() override {
        auto state = state_.lock();
        if (!state || state->stopped.load()) return nullptr;
        asio::io_context& io = state->io;
        return std::shared_ptr<asio::io_context>(std::move(state), &io);
    }

private:
    // Weak: the runtime's state holds its driver.
    std::weak_ptr<Runtime::State> state_;
};

}  // namespace

bool Runtime::State::in_worker() const { return current_worker_of == this; }

void Runtime::State::hold_for_loop(std::weak_ptr<HeldAnswers> answers) {
    std::lock_guard lock(mutex);
    holding.push_back(std::move(answers));
    any_held.store(true);
}

void Runtime::State::settle_held(std::uint64_t before) {
    std::vector<std::weak_ptr<HeldAnswers>> all;
    {
        std::lock_guard lock(mutex);
        all.swap(holding);
        any_held.store(false);
    }
    std::vector<std::weak_ptr<HeldAnswers>> still;
    for (auto& weak : all)
        if (const auto answers = weak.lock(); answers && answers->settle_held(before)) still.push_back(std::move(weak));
    if (still.empty()) return;
    std::lock_guard lock(mutex);
    holding.insert(holding.end(), std::make_move_iterator(still.begin()), std::make_move_iterator(still.end()));
    any_held.store(true);
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::start(std::string name, unsigned workers,
                                                                    Duration spin) {
    auto state = std::make_shared<State>();
    state->name = std::move(name);
    state->spin = spin;
    state->work.emplace(state->io.get_executor());
    const std::string os_name = state->name;
    try {
        for (unsigned i = 0; i < std::max(workers, 1u); ++i) {
            state->threads.emplace_back([state, os_name] {
                os_thread::name_current(os_name);
                {
                    std::lock_guard lock(state->mutex);
                    state->worker_tids.push_back(os_thread::current());
                }
                current_worker_of = state.get();
                run_worker(*state);
                current_worker_of = nullptr;
                std::lock_guard lock(state->mutex);
                ++state->finished;
                state->finished_cv.notify_all();
            });
        }
    } catch (const std::system_error& e) {
        Runtime partial(state);
        partial.shutdown();
        return std::unexpected(os_error_text(e.code()));
    }
    return std::unique_ptr<Runtime>(new Runtime(std::move(state)));
}

Runtime::Runtime(std::shared_ptr<State> state) : state_(std::move(state)) {}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::context() { return state_->io; }
asio::io_context::executor_type Runtime::executor() { return state_->io.get_executor(); }
const std::string& Runtime::name() const { return state_->name; }
bool Runtime::in_worker() const { return state_->in_worker(); }
bool Runtime::is_shut_down() const { return state_->stopped.load(); }
bool Runtime::is_handed_over() const { return state_->driven.load(); }

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(state_->io, std::move(task), asio::detached);
}

bool Runtime::run_blocking(std::function<asio::awaitable<void>()> make) {
    expect_invariant(!in_worker(), "a runtime's worker never blocks on its own runtime");
    if (is_shut_down()) return false;
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
        bool completed = false;
    };
    auto done = std::make_shared<Done>();
    // Marks the end whether the task completes or its frame is destroyed at
    // shutdown, so the caller never waits for a task that can no longer run.
    struct Signal {
        std::shared_ptr<Done> done;
        bool completed = false;
        ~Signal() {
            std::lock_guard lock(done->mutex);
            done->finished = true;
            done->completed = completed;
            done->cv.notify_all();
        }
    };
    asio::co_spawn(
        state_->io,
        [](std::function<asio::awaitable<void>()> make, std::shared_ptr<Done> done) -> asio::awaitable<void> {
            Signal signal{std::move(done)};
            co_await make();
            signal.completed = true;
        }(std::move(make), done),
        asio::detached);
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->finished; });
    return done->completed;
}

bool Runtime::block_on(asio::awaitable<void> task) {
    auto holder = std::make_shared<asio::awaitable<void>>(std::move(task));
    return run_blocking([holder]() -> asio::awaitable<void> { co_await std::move(*holder); });
}

std::shared_ptr<WaitDriver> Runtime::hand_over() {
    expect_invariant(!in_worker(), "a runtime is handed over from outside its workers");
    if (is_shut_down()) return nullptr;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->driver) return state_->driver;
    }
    // The workers leave at the next handler's end; what is queued stays for
    // the loop, which restarts the context.
    state_->io.stop();
    for (auto& t : state_->threads) t.join();
    state_->threads.clear();
    for (os_thread::Id tid : state_->worker_tids) os_thread::wait_released(tid, THREAD_RELEASE_LIMIT);
    state_->io.restart();
    state_->driven.store(true);
    std::lock_guard lock(state_->mutex);
    state_->finished = 0;
    state_->driver = std::make_shared<LoopDriver>(state_);
    return state_->driver;
}

void Runtime::shutdown(Duration limit) {
    if (state_->stopped.exchange(true)) return;
    expect_invariant(!in_worker(), "a runtime is never shut down from its own worker");
    state_->work.reset();
    state_->io.stop();
    bool all_done = false;
    {
        std::unique_lock lock(state_->mutex);
        all_done = state_->finished_cv.wait_for(lock, limit, [&] { return state_->finished == state_->threads.size(); });
    }
    for (auto& t : state_->threads) {
        if (all_done)
            t.join();
        else
            t.detach();  // abandoned: the state stays alive through the thread's own reference
    }
    state_->threads.clear();
    // With no worker left, destroying what still waits (suspended coroutines,
    // pending operations) breaks the ownership cycles between them and the
    // objects they wait on.
    if (all_done) {
        // Joined threads leave the process's thread list a little later; wait
        // for that too, so "shut down" also holds for anyone listing threads.
        const auto deadline = Clock::now() + THREAD_RELEASE_LIMIT;
        for (os_thread::Id tid : state_->worker_tids)
            os_thread::wait_released(tid, saturating_since(deadline, Clock::now()));
        state_->joined = true;
        state_->io.shut_down_services();
    }
}

}  // namespace korvitane::net
