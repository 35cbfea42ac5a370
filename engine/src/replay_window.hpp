// The window of transport nonces a member's session already accepted, so
// that a frame delivered twice or a very old one is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvitane {

inline constexpr std::uint64_t REPLAY_WINDOW_NONCES = 4096;

// Accepts each nonce at most once among the 4,096 ending at the highest one
// accepted; anything further below is refused as too old.
class ReplayWindow {
public:
    // True when the nonce is accepted (and now recorded).
    bool check_and_update(std::uint64_t nonce);
    void reset();

private:
    static constexpr std::size_t WORDS = REPLAY_WINDOW_NONCES / 64;

    bool test(std::uint64_t nonce) const;
    void set(std::uint64_t nonce);
    void clear_bit(std::uint64_t nonce);

    bool started_ = false;
    std::uint64_t highest_ = 0;
    std::array<std::uint64_t, WORDS> seen_{};
};

}  // namespace korvitane
