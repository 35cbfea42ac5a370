// The direct path beside raw UDP on loopback: a frame there and back, and
// frames one way as fast as they are taken in. The raw figures are the floor
// the path's own costs (encryption, runtime hand-offs, copies) sit on. And a
// member's round trips and memory during a flood of copied Initials.
#include <benchmark/benchmark.h>

#include <atomic>
#include <random>
#include <fstream>
#include <thread>

#include "engine/src/net/cert.hpp"
#include "engine/src/path/quic.hpp"

namespace korvitane {
namespace {

using namespace std::chrono_literals;
// Port 0 lets the system choose a free port, so the real address must be read back from the bound
// socket or path before the other side can use it.
const net::UdpAddress kLoopback(asio::ip::make_address("127.0.0.1"), 0);
// Frames in flight one way before the sender waits for the receiver.
constexpr std::uint64_t kWindow = 256;

// Two paths in one process, connected to each other. The constructor does not report a failed
// connection, so callers must check ready() before they send.
struct PathPair {
    std::unique_ptr<QuicPath> a, b;
    static constexpr std::uint64_t a_id = 1, b_id = 2;

    PathPair() {
        auto ida = net::generate_self_signed({"a"}).value();
        auto idb = net::generate_self_signed({"b"}).value();
        a = start(ida, a_id);
        b = start(idb, b_id);
        // Both paths are started before either connects, because each needs the other's bound
        // address and the fingerprint of its certificate.
        a->connect_peer({b->local_addr(), b_id, Fingerprint::of_certificate(idb.certificate)});
        b->connect_peer({a->local_addr(), a_id, Fingerprint::of_certificate(ida.certificate)});
        // Waits until both directions can send, but gives up after five seconds so that a failed
        // connection cannot hang the run.
        const Instant until = Clock::now() + 5s;
        while (!(a->can_send(b_id) && b->can_send(a_id)) && Clock::now() < until) std::this_thread::sleep_for(1ms);
    }
    bool ready() { return a->can_send(b_id) && b->can_send(a_id); }

    // value() throws if the path could not be started, so a returned pointer comes from a
    // successful start.
    static std::unique_ptr<QuicPath> start(const net::Credentials& id, std::uint64_t member) {
        QuicPathConfig config;
        config.certificate = id.certificate;
        config.private_key = id.private_key;
        // The keep-alive interval is a fifth of the idle timeout, so a quiet connection is
        // refreshed several times before it could expire.
        config.idle_timeout = 15s;
        config.keep_alive = 3s;
        config.bind = kLoopback;
        config.local_peer_id = member;
        return std::move(QuicPath::start(std::move(config)).value());
    }
};

// A latency figure spins; a throughput figure polls in short sleeps, the way
// a pump does, so that the waiting side leaves the CPU to the runtime's
// workers that do the path's real work.
enum class Poll { Spin, Nap };
constexpr auto kNap = std::chrono::microseconds(20);

// Looks for a frame before it looks at stop, so a frame already waiting is still handed out after
// stop is set. An empty result therefore means that nothing was waiting and the thread should end.
std::optional<std::pair<std::uint64_t, Bytes>> wait_frame(QuicPath& path, const std::atomic<bool>& stop, Poll poll) {
    for (;;) {
        if (auto got = path.recv()) return got;
        if (stop) return std::nullopt;
        if (poll == Poll::Spin)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(kNap);
    }
}

void BM_QuicPathRoundTrip(benchmark::State& state) {
    PathPair pair;
    if (!pair.ready()) {
        state.SkipWithError("the two paths did not connect");
        return;
    }
    std::atomic<bool> stop{false};
    // Sends each frame back to the member it came from. It spins because any delay here would
    // count in the measured latency. A refused echo is ignored and shows up as a lost frame on the
    // sending side.
    std::thread echo([&] {
        while (auto got = wait_frame(*pair.b, stop, Poll::Spin)) (void)pair.b->send(got->first, got->second);
    });
    const Bytes frame(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::uint64_t lost = 0;
    for (auto _ : state) {
        if (!pair.a->send(PathPair::b_id, frame)) {
            state.SkipWithError("send refused");
            break;
        }
        // Without a limit, one lost datagram would block the loop for good. A loss therefore adds
        // about a second to the measured time, so read the figure together with the lost counter.
        const Instant until = Clock::now() + 1s;
        std::optional<std::pair<std::uint64_t, Bytes>> back;
        while (!(back = pair.a->recv()) && Clock::now() < until) std::this_thread::yield();
        if (!back) ++lost;
    }
    // stop must be set before the join, or the echo thread would poll forever. The join must come
    // before the function returns, since the thread uses pair and stop by reference.
    stop = true;
    echo.join();
    state.counters["lost"] = static_cast<double>(lost);
    // Each frame crosses the path twice, so a 1,000-byte frame counts as 2,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}
// Wall-clock time is used because much of the work runs on other threads, which the CPU time of
// this thread would not show.
BENCHMARK(BM_QuicPathRoundTrip)->Arg(100)->Arg(1000)->UseRealTime();

void BM_QuicPathOneWay(benchmark::State& state) {
    PathPair pair;
    if (!pair.ready()) {
        state.SkipWithError("the two paths did not connect");
        return;
    }
    std::atomic<bool> stop{false};
    // Relaxed ordering is enough: only the count itself is shared, and no other data is published
    // through it.
    std::atomic<std::uint64_t> received{0};
    std::thread sink([&] {
        while (wait_frame(*pair.b, stop, Poll::Nap)) received.fetch_add(1, std::memory_order_relaxed);
    });
    const Bytes frame(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        // Lost datagrams would hold the window shut; a short wait moves on.
        const Instant until = Clock::now() + 50ms;
        // With 1,000 sent and 744 received, 256 are in flight and the sender waits; at 745 it goes
        // on.
        while (sent - received.load(std::memory_order_relaxed) >= kWindow && Clock::now() < until)
            std::this_thread::sleep_for(kNap);
        // Refused sends are not counted, so they neither fill the window nor appear as lost.
        if (pair.a->send(PathPair::b_id, frame)) ++sent;
    }
    // Gives the last frames in flight up to a second to arrive. This lies outside the timed loop
    // and ends early once the counts meet.
    const Instant until = Clock::now() + 1s;
    while (received.load() < sent && Clock::now() < until) std::this_thread::sleep_for(1ms);
    stop = true;
    sink.join();
    // Throughput is based on frames that arrived, not on frames sent.
    state.SetItemsProcessed(static_cast<std::int64_t>(received.load()));
    state.counters["lost"] = static_cast<double>(sent - received.load());
}
BENCHMARK(BM_QuicPathOneWay)->Arg(1000)->UseRealTime();

// The io_context is never run; it is there because Asio sockets need one. The sockets are bound by
// their constructors and then used through their descriptors. The receive limit is 100,000
// microseconds, a tenth of a second.
struct UdpPair {
    asio::io_context io;
    asio::ip::udp::socket a{io, kLoopback}, b{io, kLoopback};
    UdpPair() {
        // Short receive limits so the echo and sink threads can be stopped.
        timeval limit{0, 100'000};
        ::setsockopt(b.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(a.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
};

// Plain blocking calls on the descriptors: Asio's synchronous receive would
// ignore the receive limit.
ssize_t receive(asio::ip::udp::socket& s, Bytes& buffer, net::UdpAddress& from) {
    // recvfrom reads the room available from length and writes back the size of the sender's
    // address, which the endpoint must then be told. On a failure or timeout the result is
    // negative and the address keeps its old size.
    socklen_t length = static_cast<socklen_t>(from.capacity());
    const ssize_t n = ::recvfrom(s.native_handle(), buffer.data(), buffer.size(), 0, from.data(), &length);
    if (n >= 0) from.resize(length);
    return n;
}

void BM_UdpRoundTrip(benchmark::State& state) {
    UdpPair pair;
    const net::UdpAddress to_b = pair.b.local_endpoint();
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        Bytes buffer(2048);
        net::UdpAddress from;
        while (!stop) {
            const ssize_t n = receive(pair.b, buffer, from);
            // The test for a positive n matters: a timeout gives -1, which would become a huge
            // length once cast to size_t.
            if (n > 0) ::sendto(pair.b.native_handle(), buffer.data(), static_cast<std::size_t>(n), 0, from.data(),
                                static_cast<socklen_t>(from.size()));
        }
    });
    Bytes frame(static_cast<std::size_t>(state.range(0)), 0x5A), buffer(2048);
    net::UdpAddress from;
    std::uint64_t lost = 0;
    for (auto _ : state) {
        ::sendto(pair.a.native_handle(), frame.data(), frame.size(), 0, to_b.data(),
                 static_cast<socklen_t>(to_b.size()));
        // A lost datagram costs the receive limit of a tenth of a second here, not the full second
        // of the QUIC round trip.
        if (receive(pair.a, buffer, from) <= 0) ++lost;
    }
    // The echo thread sees stop only when its receive returns, so the join may take up to the
    // receive limit.
    stop = true;
    echo.join();
    state.counters["lost"] = static_cast<double>(lost);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_UdpRoundTrip)->Arg(100)->Arg(1000)->UseRealTime();

void BM_UdpOneWay(benchmark::State& state) {
    UdpPair pair;
    const net::UdpAddress to_b = pair.b.local_endpoint();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> received{0};
    std::thread sink([&] {
        Bytes buffer(2048);
        net::UdpAddress from;
        while (!stop)
            if (receive(pair.b, buffer, from) > 0) received.fetch_add(1, std::memory_order_relaxed);
    });
    const Bytes frame(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        // The same window and the same 50 ms limit as in BM_QuicPathOneWay, so that the two
        // throughput figures can be compared.
        const Instant until = Clock::now() + 50ms;
        while (sent - received.load(std::memory_order_relaxed) >= kWindow && Clock::now() < until)
            std::this_thread::sleep_for(kNap);
        if (::sendto(pair.a.native_handle(), frame.data(), frame.size(), 0, to_b.data(),
                     static_cast<socklen_t>(to_b.size())) > 0)
            ++sent;
    }
    const Instant until = Clock::now() + 1s;
    while (received.load() < sent && Clock::now() < until) std::this_thread::sleep_for(1ms);
    stop = true;
    sink.join();
    // Counts arrivals, as the QUIC benchmark does; datagrams dropped on the way appear only in the
    // lost counter.
    state.SetItemsProcessed(static_cast<std::int64_t>(received.load()));
    state.counters["lost"] = static_cast<double>(sent - received.load());
}
BENCHMARK(BM_UdpOneWay)->Arg(1000)->UseRealTime();


// A stranger floods a member with copies of a real Initial, each under a
// fresh destination id, 20,000 of them at 2,000 a second, while the member
// connected to it sends a frame there and back every 10 ms: the resident
// memory of the process (both members) and the member's round trips during
// the flood.
constexpr int kCopies = 20'000;
constexpr int kCopiesPerMs = 2;
constexpr auto kPingEvery = 10ms;

// "VmRSS" or "VmHWM" of this process, in MB.
double memory_mb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

// The first Initial a member sends when it dials, as a stranger copies it off the wire.
Bytes copied_initial() {
    asio::io_context io;
    asio::ip::udp::socket listener(io, kLoopback);
    auto id = net::generate_self_signed({"dialler"}).value();
    auto dialler = PathPair::start(id, 1);
    dialler->connect_peer({listener.local_endpoint(), 2, Fingerprint::of_certificate(id.certificate)});
    Bytes initial(2048);
    net::UdpAddress from;
    initial.resize(listener.receive_from(asio::buffer(initial), from));
    return initial;
}

void BM_FloodOfCopiedInitials(benchmark::State& state) {
    const Bytes initial = copied_initial();
    PathPair pair;
    if (!pair.ready()) {
        state.SkipWithError("the members did not connect");
        return;
    }
    QuicPath* a = pair.a.get();
    QuicPath* b = pair.b.get();
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop) {
            if (auto got = b->recv())
                (void)b->send(got->first, got->second);
            else
                std::this_thread::sleep_for(20us);
        }
    });
    const double rss_before = memory_mb("VmRSS");
    double longest_ms = 0, total_ms = 0;
    int pings = 0, unanswered = 0;
    for (auto _ : state) {
        std::atomic<bool> flooding{true};
        std::thread stranger([&] {
            asio::io_context io;
            asio::ip::udp::socket socket(io, kLoopback);
            std::minstd_rand random(11);
            Bytes copy = initial;
            const std::size_t dcid_len = copy[5];
            Instant due = Clock::now();
            for (int i = 0; i < kCopies; ++i) {
                for (std::size_t k = 0; k < dcid_len; ++k) copy[6 + k] = static_cast<std::uint8_t>(random());
                socket.send_to(asio::buffer(copy), b->local_addr());
                if (i % kCopiesPerMs == kCopiesPerMs - 1) std::this_thread::sleep_until(due += 1ms);
            }
            flooding = false;
        });
        const Bytes frame(100, 0x5A);
        while (flooding) {
            const Instant sent = Clock::now();
            if (a->send(2, frame)) {
                const Instant until = sent + 3s;
                std::optional<std::pair<std::uint64_t, Bytes>> back;
                while (!(back = a->recv()) && Clock::now() < until) std::this_thread::sleep_for(20us);
                if (back) {
                    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
                    longest_ms = std::max(longest_ms, ms);
                    total_ms += ms;
                    ++pings;
                } else {
                    ++unanswered;
                }
            } else {
                ++unanswered;
            }
            std::this_thread::sleep_until(sent + kPingEvery);
        }
        stranger.join();
    }
    stop = true;
    echo.join();
    state.counters["rss_before_mb"] = rss_before;
    state.counters["rss_after_mb"] = memory_mb("VmRSS");
    state.counters["rss_peak_mb"] = memory_mb("VmHWM");
    state.counters["ping_avg_ms"] = pings ? total_ms / pings : 0;
    state.counters["ping_max_ms"] = longest_ms;
    state.counters["unanswered"] = unanswered;
    const net::EndpointRefusals r = b->refusals();
    state.counters["refused"] = static_cast<double>(r.failed_handshakes + r.retries_sent + r.refused_handshakes);
}
BENCHMARK(BM_FloodOfCopiedInitials)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace korvitane
