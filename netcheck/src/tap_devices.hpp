// The `tap` run's record of what crossed the adapter, and the two devices the
// engine is given in place of the opened one: the frame-log device, which
// records every frame and learns the MAC the peer really sends from, and the
// simulated game, which stands in for a DirectPlay-style game on UDP 47624.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/src/device.hpp"
#include "netcheck/src/frame_summary.hpp"

namespace korvitane::netcheck {

inline constexpr std::size_t FIRST_LINES_KEPT = 60;
inline constexpr std::size_t FOOTER_PORTS_LIMIT = 12;
inline constexpr std::uint16_t GAME_PORT = 47624;
inline constexpr std::uint16_t SIM_SOURCE_PORT = 58149;
inline constexpr std::chrono::seconds QUERY_PERIOD{2};
// Ethernet, an IPv4 header without options and UDP: where the game text starts.
inline constexpr std::size_t GAME_TEXT_OFFSET = 42;
inline constexpr Ipv4 BROADCAST_IPV4{255, 255, 255, 255};

inline constexpr int FROM_GAME = 0;  // taken from the device
inline constexpr int FROM_PEER = 1;  // written to the device

using Now = std::function<Instant()>;

// Shared by the frame devices and the run loop; every call takes its lock.
class FrameLog {
public:
    // A frame's line is formatted only to be printed (print_frames) or kept
    // for the session log's footer (log_lines).
    FrameLog(bool print_frames, bool log_lines, Instant start = Clock::now())
        : print_frames_(print_frames), log_lines_(log_lines), start_(start) {}

    void record(int direction, ByteView frame, Instant now = Clock::now());
    // The lines collected since the previous call (only with print frames).
    std::vector<std::string> take_pending();
    // "ipv4 12", most frequent first, ties by kind text.
    std::vector<std::string> kinds(int direction) const;
    // "58149>47624 x3", most frequent first, ties by ports ascending.
    std::vector<std::string> ports(int direction, std::size_t limit) const;
    void write_footer(std::ostream& out) const;

private:
    mutable std::mutex mutex_;
    bool print_frames_;
    bool log_lines_;
    Instant start_;
    std::vector<std::string> pending_;
    std::vector<std::string> first_lines_;
    std::map<std::pair<int, std::string>, std::uint64_t> kind_counts_;
    std::map<std::tuple<std::uint16_t, int, std::uint16_t>, std::uint64_t> port_counts_;
};

// Which MAC the peer's frames come from, as the frame-log device learns it.
class PeerMacState {
public:
    enum class Kind { Unset, Observed, Changed };
    struct Value {
        Kind kind = Kind::Unset;
        MacAddress mac{};
    };

    Value get() const;

private:
    friend class FrameLogDevice;
    mutable std::mutex mutex_;
    Value value_;
    std::mutex warned_mutex_;  // taken only while mutex_ is held
    bool warned_ = false;
};

class FrameLogDevice final : public Device {
public:
    FrameLogDevice(std::unique_ptr<Device> inner, std::shared_ptr<FrameLog> log, std::shared_ptr<PeerMacState> peer_mac,
                   std::ostream& out)
        : inner_(std::move(inner)), log_(std::move(log)), peer_mac_(std::move(peer_mac)), out_(out) {}

    MacAddress mac() const override { return inner_->mac(); }
    std::optional<Bytes> take_frame() override;
    std::expected<void, l2::L2FrameError> inject(ByteView frame) override;
    void set_wakeup(std::shared_ptr<Wakeup> wake) override { inner_->set_wakeup(std::move(wake)); }

private:
    void learn_peer_mac(const MacAddress& source);

    std::unique_ptr<Device> inner_;
    std::shared_ptr<FrameLog> log_;
    std::shared_ptr<PeerMacState> peer_mac_;
    std::ostream& out_;
};

class SimulatedGame final : public Device {
public:
    SimulatedGame(std::unique_ptr<FrameLogDevice> device, Ipv4 local, Ipv4 peer, std::ostream& out,
                  Now now = [] { return Clock::now(); });

    MacAddress mac() const override { return mac_; }
    std::optional<Bytes> take_frame() override;
    std::expected<void, l2::L2FrameError> inject(ByteView frame) override;
    void set_wakeup(std::shared_ptr<Wakeup> wake) override { device_->set_wakeup(std::move(wake)); }

private:
    Now now_;
    Instant next_query_;
    std::unique_ptr<FrameLogDevice> device_;
    std::mutex replies_mutex_;
    std::deque<Bytes> replies_;
    std::uint64_t handed_out_ = 0;
    Ipv4 local_;
    Ipv4 peer_;
    MacAddress mac_;
    std::ostream& out_;
};

}  // namespace korvitane::netcheck
