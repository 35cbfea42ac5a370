// The direct path between the members of a room: one QUIC endpoint per member
// that both accepts and dials, every certificate pinned by its fingerprint, at
// most one registered connection per member, each overlay frame one datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/src/common.hpp"

namespace korvitane::quic {

// A registry lock taken this slowly is reported on standard error.
inline constexpr std::chrono::milliseconds kRegistryWaitReport{250};
inline constexpr std::uint64_t kCloseCodeNormal = 0;
inline constexpr std::uint64_t kCloseCodeUnknownCertificate = 1;
inline constexpr std::string_view kReasonSessionEnded = "session ended";
inline constexpr std::string_view kReasonReplaced = "replaced by a newer connection";
inline constexpr std::string_view kReasonUnknownCertificate = "unknown certificate";

// A wait as people read it: "312.5ms" below one second, "1.25s" from there up.
std::string format_wait(Duration waited);
// The slow-lock line, written only for waits of kRegistryWaitReport or more.
void report_registry_wait(Duration waited, std::string_view context);

// The live connection of each member with its generation. One generation
// counter serves every member, so two connections never share a generation
// and a member's generation changes whenever its connection is replaced.
// `Conn` is a cheap shared handle; `Closer` ends a connection with a code and
// a reason and is only ever called with the lock released.
template <class Conn>
class ConnectionRegistry {
public:
    using Closer = std::function<void(const Conn&, std::uint64_t code, std::string_view reason)>;

    struct Entry {
        Conn connection;
        std::uint64_t generation;
    };
    using Entries = std::unordered_map<std::uint64_t, Entry>;

    explicit ConnectionRegistry(Closer close) : close_(std::move(close)) {}

    // Runs `step` on the entries under the lock and answers its result; a lock
    // left broken by an earlier step answers none, as an empty registry would.
    // A context name asks for the slow-lock report.
    template <class Step>
    auto with_lock(std::optional<std::string_view> context, Step&& step)
        -> std::optional<std::invoke_result_t<Step, Entries&>> {
        const Instant asked = Clock::now();
        std::unique_lock lock(mutex_);
        if (context) report_registry_wait(saturating_since(Clock::now(), asked), *context);
        if (poisoned_) return std::nullopt;
        try {
            return std::optional<std::invoke_result_t<Step, Entries&>>(step(entries_));
        } catch (...) {
            poisoned_ = true;
            return std::nullopt;
        }
    }

    // Stores the member's new connection and answers its generation; an entry
    // it replaces is closed once the lock is released.
    std::uint64_t register_connection(std::uint64_t member, Conn connection) {
        std::optional<Conn> replaced;
        auto generation = with_lock("register", [&](Entries& entries) {
            const std::uint64_t taken = next_generation_++;
            auto found = entries.find(member);
            if (found != entries.end()) {
                replaced = std::move(found->second.connection);
                found->second = Entry{std::move(connection), taken};
            } else {
                entries.emplace(member, Entry{std::move(connection), taken});
            }
            return taken;
        });
        if (replaced) {
            close_(*replaced, kCloseCodeNormal, kReasonReplaced);
            replaced.reset();
        }
        return generation.value_or(0);
    }

    // Removes the member's entry only while it still has this generation, so
    // the end of a replaced connection leaves its successor alone.
    bool remove_if_current(std::uint64_t member, std::uint64_t generation, std::string_view context) {
        return with_lock(context, [&](Entries& entries) {
                   auto found = entries.find(member);
                   if (found == entries.end() || found->second.generation != generation) return false;
                   entries.erase(found);
                   return true;
               })
            .value_or(false);
    }

    std::optional<Conn> connection_of(std::uint64_t member, std::string_view context) {
        return with_lock(context, [&](Entries& entries) -> std::optional<Conn> {
                   auto found = entries.find(member);
                   if (found == entries.end()) return std::nullopt;
                   return found->second.connection;
               })
            .value_or(std::nullopt);
    }

    std::optional<std::uint64_t> generation_of(std::uint64_t member, std::string_view context) {
        return with_lock(context, [&](Entries& entries) -> std::optional<std::uint64_t> {
                   auto found = entries.find(member);
                   if (found == entries.end()) return std::nullopt;
                   return found->second.generation;
               })
            .value_or(std::nullopt);
    }

    bool contains(std::uint64_t member, std::string_view context) {
        return with_lock(context, [&](Entries& entries) { return entries.contains(member); }).value_or(false);
    }

    std::vector<std::uint64_t> members(std::string_view context) {
        return with_lock(context, [](Entries& entries) {
                   std::vector<std::uint64_t> ids;
                   ids.reserve(entries.size());
                   for (const auto& [id, entry] : entries) ids.push_back(id);
                   return ids;
               })
            .value_or(std::vector<std::uint64_t>{});
    }

    std::vector<Conn> connections(std::string_view context) {
        return with_lock(context, [](Entries& entries) {
                   std::vector<Conn> all;
                   all.reserve(entries.size());
                   for (const auto& [id, entry] : entries) all.push_back(entry.connection);
                   return all;
               })
            .value_or(std::vector<Conn>{});
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    Entries entries_;
    std::uint64_t next_generation_ = 0;
    Closer close_;
};

}  // namespace korvitane::quic
