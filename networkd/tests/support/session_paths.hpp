// Paths for running a session's pump thread in tests: one member's path of a
// MemoryNetwork lent out under a lock that the test's own thread takes too
// (the network itself serves one thread), and a path that throws.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>

#include "engine/tests/support/memory_network.hpp"

namespace korvitane::test {

class LockedPath final : public Path {
public:
    LockedPath(std::shared_ptr<std::mutex> lock, MemoryPath& path) : lock_(std::move(lock)), path_(path) {}

    std::expected<void, PathError> send(std::uint64_t m, ByteView f) override {
        std::lock_guard hold(*lock_);
        return path_.send(m, f);
    }
    std::optional<std::pair<std::uint64_t, Bytes>> recv() override {
        std::lock_guard hold(*lock_);
        return path_.recv();
    }
    bool can_send(std::uint64_t m) override {
        std::lock_guard hold(*lock_);
        return path_.can_send(m);
    }
    std::optional<std::uint64_t> connection_generation(std::uint64_t m) override {
        std::lock_guard hold(*lock_);
        return path_.connection_generation(m);
    }
    std::uint64_t take_undelivered() override {
        std::lock_guard hold(*lock_);
        return path_.take_undelivered();
    }
    void tick(Instant now) override {
        std::lock_guard hold(*lock_);
        path_.tick(now);
    }
    std::optional<double> rtt_ms() override {
        std::lock_guard hold(*lock_);
        return path_.rtt_ms();
    }
    void close() override {
        std::lock_guard hold(*lock_);
        path_.close();
    }
    // No probe words: the member on the other side is a bare engine.
    bool carries_probes() override { return false; }

private:
    std::shared_ptr<std::mutex> lock_;
    MemoryPath& path_;
};

// Throws from recv, as a broken path implementation might.
class ThrowingPath final : public Path {
public:
    std::expected<void, PathError> send(std::uint64_t, ByteView) override { return {}; }
    std::optional<std::pair<std::uint64_t, Bytes>> recv() override { throw std::runtime_error("broken path"); }
    bool can_send(std::uint64_t) override { return true; }
    std::optional<std::uint64_t> connection_generation(std::uint64_t) override { return std::nullopt; }
    std::uint64_t take_undelivered() override { return 0; }
    void tick(Instant) override {}
    std::optional<double> rtt_ms() override { return std::nullopt; }
    void close() override {}
    bool carries_probes() override { return false; }
};

}  // namespace korvitane::test
