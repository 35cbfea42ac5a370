#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "engine/src/l2/tap.hpp"
#include "engine/src/net/cert.hpp"
#include "engine/src/session.hpp"
#include "engine/tests/support/netns.hpp"
#include "netcheck/src/tap_command.hpp"
#include "netcheck/src/tap_run.hpp"
#include "netcheck/tests/support/fresh_machine.hpp"

namespace korvitane::netcheck {
namespace {

// The process id fills the last group, so test processes running side by side use different
// adapters: pid 4660 gives {4B565450-0000-4000-8000-000000001234}.
const std::string GUID = fmt::format("{{4B565450-0000-4000-8000-{:012X}}}", static_cast<unsigned>(::getpid()));

using NamespaceMachine = testing::FreshMachine;

TEST(TapRunNetns, FramesTheKernelSendsOnTheAdapterAreCountedAndListed) {
    if (auto why = korvitane::testing::netns_unavailable()) GTEST_SKIP() << *why;
    korvitane::testing::Netns ns("tap-run");
    ASSERT_EQ(ns.error(), "");
    ASSERT_DONE(ns.add_tap("kvtap0", "02:4b:56:00:00:0a", GUID));
    ASSERT_DONE(ns.ip({"link", "set", "lo", "up"}));
    ASSERT_DONE(ns.ip({"addr", "add", "10.66.0.9/16", "dev", "kvtap0"}));

    std::atomic<bool> done{false};
    std::thread game([&] {
        auto inside = ns.enter();
        if (!inside) return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(47624);
        to.sin_addr.s_addr = htonl(0x0A42FFFF);  // 10.66.255.255
        for (int i = 0; i < 30 && !done; ++i) {
            ::sendto(fd, "query", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(fd);
    });

    std::ostringstream out, err;
    int status = -1;
    {
        auto inside = ns.enter();
        ASSERT_TRUE(inside.has_value()) << inside.error();
        NamespaceMachine machine;
        Console console{out, err};
        const std::vector<std::string> args{"--adapter", GUID, "--seconds", "3", "--frames", "--bind", "127.0.0.1:0",
                                            "--fingerprint", std::string(64, '1'), "--noise-key", std::string(64, '2')};
        status = run_tap(args, console, machine);
    }
    done = true;
    game.join();

    // The frames are counted although no peer ever answers; that run tested no session, so it ends with 1.
    ASSERT_EQ(status, 1) << err.str();
    EXPECT_NE(out.str().find("adapter        : " + GUID + "\nwindows name   : kvtap0\nadapter mac    : 02:4b:56:00:00:0a\n"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find(" game -> udp broadcast 10.66.0.9>10.66.255.255 "), std::string::npos) << out.str();
    EXPECT_NE(out.str().find(">47624 (47 bytes)\n"), std::string::npos);
    EXPECT_NE(out.str().find("what the game sent  : ipv4 "), std::string::npos);
    EXPECT_EQ(out.str().find("frames captured    : 0\n"), std::string::npos);
}

}  // namespace
}  // namespace korvitane::netcheck
