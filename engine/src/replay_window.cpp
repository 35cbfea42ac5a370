#include "engine/src/replay_window.hpp"

namespace korvitane {

bool ReplayWindow::test(std::uint64_t nonce) const {
    const std::uint64_t bit = nonce % REPLAY_WINDOW_NONCES;
    return (seen_[bit / 64] >> (bit % 64)) & 1U;
}

void ReplayWindow::set(std::uint64_t nonce) {
    const std::uint64_t bit = nonce % REPLAY_WINDOW_NONCES;
    seen_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void ReplayWindow::clear_bit(std::uint64_t nonce) {
    const std::uint64_t bit = nonce % REPLAY_WINDOW_NONCES;
    seen_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
}

bool ReplayWindow::check_and_update(std::uint64_t nonce) {
    if (!started_) {
        started_ = true;
        highest_ = nonce;
        set(nonce);
        return true;
    }
    if (nonce <= highest_) {
        if (highest_ - nonce > REPLAY_WINDOW_NONCES - 1) return false;
        if (test(nonce)) return false;
        set(nonce);
        return true;
    }
    if (nonce - highest_ >= REPLAY_WINDOW_NONCES) {
        seen_.fill(0);
    } else {
        // The slots of the nonces jumped over held nonces a whole window older.
        for (std::uint64_t n = highest_ + 1; n != nonce + 1; ++n) clear_bit(n);
    }
    highest_ = nonce;
    set(nonce);
    return true;
}

void ReplayWindow::reset() {
    started_ = false;
    highest_ = 0;
    seen_.fill(0);
}

}  // namespace korvitane
