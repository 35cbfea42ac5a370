// The peer path the engine hands sealed overlay frames to and takes arriving
// ones from. The engine borrows a path for each round and keeps no reference.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/src/common.hpp"
#include "engine/src/wakeup.hpp"

namespace korvitane {

// A path that refuses a frame only because its queue to the member is full
// (`PathError::full`) may still take frames of at most this many bytes: they
// go ahead of the larger ones, so a game's small frames never wait behind a
// transfer's queue.
inline constexpr std::size_t SMALL_FRAME_SIZE = 512;

struct PathError {
    enum class Kind { NotReady, NoPath, Failed };
    Kind kind;
    std::string detail;        // NotReady, Failed
    std::uint64_t member = 0;  // NoPath
    // NotReady only: the path carries traffic but has no room for this frame
    // now. Back-pressure, not a dead path: nobody should move elsewhere for it.
    bool full = false;

    static PathError not_ready(std::string why) { return {Kind::NotReady, std::move(why), 0, false}; }
    static PathError busy(std::string why) { return {Kind::NotReady, std::move(why), 0, true}; }
    static PathError no_path(std::uint64_t member) { return {Kind::NoPath, {}, member, false}; }
    static PathError failed(std::string why) { return {Kind::Failed, std::move(why), 0, false}; }

    // NotReady and NoPath both mean "not now": the frame is kept for later.
    bool is_retryable() const { return kind != Kind::Failed; }

    std::string text() const;
};

class Path {
public:
    virtual ~Path() = default;

    // One whole overlay frame to that member. Never waits on the network.
    virtual std::expected<void, PathError> send(std::uint64_t member, ByteView frame) = 0;
    // The next arrived frame with its sender's member id, or nothing. Never waits.
    virtual std::optional<std::pair<std::uint64_t, Bytes>> recv() = 0;
    // Whether a frame to that member could leave now.
    virtual bool can_send(std::uint64_t member) = 0;
    // Changes whenever the underlying connection to that member is replaced.
    virtual std::optional<std::uint64_t> connection_generation(std::uint64_t member) = 0;
    // Frames accepted earlier and lost since the previous call; resets to 0.
    virtual std::uint64_t take_undelivered() = 0;
    // Periodic upkeep; may do nothing.
    virtual void tick(Instant now) = 0;
    // The earliest instant at which tick has something to do by time alone,
    // for a loop that sleeps between rounds; nothing when its upkeep waits
    // for the network only. A path that cannot tell answers `now`, and the
    // loop comes round at its interval.
    virtual std::optional<Instant> next_deadline(Instant now) { return now; }
    // Current round-trip estimate, if the path has one.
    virtual std::optional<double> rtt_ms() = 0;
    // Closes the path and its connections for good.
    virtual void close() = 0;
    // Whether the path selector may send its probe words over this path.
    virtual bool carries_probes() = 0;
    // From now on `wake` is notified whenever a frame arrives for recv. A
    // path that is only ever filled from the round thread needs none.
    virtual void set_wakeup(std::shared_ptr<Wakeup> wake) { (void)wake; }
};

}  // namespace korvitane
