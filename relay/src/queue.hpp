// The two in-process queues between the relay client's caller and its tasks:
// unbounded, first in first out, one consumer, never waiting to put.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/src/wakeup.hpp"

namespace korvitane::relay {

// Wakes a waiting coroutine. A ring while nobody waits is kept for the next
// wait; once closed, every wait returns at once. `keep` holds whatever the
// executor's context needs to outlive the bell (its channel is a service of
// that context).
class Bell {
public:
    Bell(asio::any_io_executor executor, std::shared_ptr<void> keep)
        : keep_(std::move(keep)), channel_(std::move(executor), 1) {}

    void ring() { channel_.try_send(asio::error_code{}, true); }
    void close() { channel_.close(); }
    asio::awaitable<void> wait() { co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable)); }

private:
    std::shared_ptr<void> keep_;  // destroyed last
    // A plain void(error_code) channel does not instantiate with this Asio.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

template <class T>
class FrameQueue {
public:
    FrameQueue(asio::any_io_executor executor, std::shared_ptr<void> keep)
        : bell_(std::move(executor), std::move(keep)) {}

    // False when the receiving end is gone; the item is dropped then.
    bool push(T item) {
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_) return false;
            items_.push_back(std::move(item));
        }
        bell_.ring();
        pushed_.notify();
        return true;
    }

    // A thread that takes items with try_pop is woken by this from now on.
    void set_wakeup(std::shared_ptr<Wakeup> wake) { pushed_.set(std::move(wake)); }

    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        return take_locked();
    }

    // Waits for the next item; nothing once the sending end is gone and the
    // queue is empty.
    asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            std::optional<T> item;
            bool ended = false;
            {
                std::lock_guard lock(mutex_);
                item = take_locked();
                ended = !item && sender_gone_;
            }
            if (item || ended) co_return item;
            co_await bell_.wait();
        }
    }

    void close_sender() {
        {
            std::lock_guard lock(mutex_);
            sender_gone_ = true;
        }
        bell_.ring();
    }

    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        items_.clear();
    }

private:
    std::optional<T> take_locked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    Bell bell_;
    std::mutex mutex_;
    std::deque<T> items_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
    WakeupSlot pushed_;
};

}  // namespace korvitane::relay
