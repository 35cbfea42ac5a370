// Work a context's shutdown does before the services made before it (its
// scheduler, its sockets) shut down: goodbyes that need a socket still open,
// or an operation under way given up so the context need not wait for it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/execution_context.hpp>

namespace korvitane::net {

class ShutdownHooks final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit ShutdownHooks(asio::execution_context& context) : asio::execution_context::service(context) {}

    // `hook` runs at the context's shutdown unless `owner` is gone by then.
    // The service is made at the first hook: add it after what it must come
    // before.
    void add(std::weak_ptr<void> owner, std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        std::erase_if(hooks_, [](const Hook& h) { return h.owner.expired(); });
        hooks_.push_back({std::move(owner), std::move(hook)});
    }

private:
    struct Hook {
        std::weak_ptr<void> owner;
        std::function<void()> run;
    };

    void shutdown() override {
        std::vector<Hook> hooks;
        {
            std::lock_guard lock(mutex_);
            hooks.swap(hooks_);
        }
        for (const Hook& hook : hooks)
            if (auto alive = hook.owner.lock()) hook.run();
    }

    std::mutex mutex_;
    std::vector<Hook> hooks_;
};

}  // namespace korvitane::net
