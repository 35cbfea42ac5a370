// When the peer was last heard, as every status line shows it. The engine
// forgets the instant when it restarts a silent session, so the run keeps the
// latest one it saw.
#pragma once

#include <optional>
#include <string>

#include "engine/src/common.hpp"

namespace korvitane::netcheck {

class LastHeard {
public:
    void observe(std::optional<Instant> heard) {
        if (heard && (!at_ || *heard > *at_)) at_ = heard;
    }
    std::optional<Instant> at() const { return at_; }
    // Nothing heard for longer than the path's keep-alive period: a live
    // path would have carried something by now.
    bool silent(Instant now, Duration keep_alive) const { return at_ && saturating_since(now, *at_) > keep_alive; }

private:
    std::optional<Instant> at_;
};

// "last heard 0.2 s ago", or "not heard yet".
std::string heard_text(Instant now, const LastHeard& heard);
// "silent for 4 s".
std::string silent_text(Instant now, const LastHeard& heard);

}  // namespace korvitane::netcheck
