// A path that lends a MemoryPath the network keeps to an owner that wants a
// path of its own (a selector entry). It can carry no probes, as the relay
// client does, and a frame budget makes it refuse (for now) anything longer.
#pragma once

#include <cstddef>
#include <optional>

#include "engine/tests/support/memory_network.hpp"

namespace korvitane::test {

class BorrowedPath final : public Path {
public:
    BorrowedPath(MemoryPath& path, bool probes) : path_(path), probes_(probes) {}
    void set_budget(std::optional<std::size_t> budget) { budget_ = budget; }
    // Its upkeep then has nothing timed; before, it cannot tell, as a path
    // that says nothing.
    void set_untimed() { untimed_ = true; }

    std::expected<void, PathError> send(std::uint64_t m, ByteView f) override {
        if (budget_ && f.size() > *budget_) return std::unexpected(PathError::not_ready("over the frame budget"));
        return path_.send(m, f);
    }
    std::optional<std::pair<std::uint64_t, Bytes>> recv() override { return path_.recv(); }
    bool can_send(std::uint64_t m) override { return path_.can_send(m); }
    std::optional<std::uint64_t> connection_generation(std::uint64_t m) override {
        return path_.connection_generation(m);
    }
    std::uint64_t take_undelivered() override { return path_.take_undelivered(); }
    void tick(Instant now) override { path_.tick(now); }
    std::optional<Instant> next_deadline(Instant now) override {
        return untimed_ ? std::nullopt : std::optional(now);
    }
    std::optional<double> rtt_ms() override { return path_.rtt_ms(); }
    void close() override { path_.close(); }
    bool carries_probes() override { return probes_; }

private:
    MemoryPath& path_;
    bool probes_;
    bool untimed_ = false;
    std::optional<std::size_t> budget_;
};

}  // namespace korvitane::test
