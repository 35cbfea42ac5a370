// Network namespaces for tests that need real TAP devices: each test makes
// its own, named after the process, and removes it again however it ends.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/src/command.hpp"

// Fails the test with the step's error text unless the step succeeded.
#define ASSERT_DONE(expr)                                \
    do {                                                 \
        auto done_ = (expr);                             \
        ASSERT_TRUE(done_.has_value()) << done_.error(); \
    } while (0)

namespace korvitane::testing {

// Why namespace tests cannot run here, or nothing when they can.
inline std::optional<std::string> netns_unavailable() {
    if (::geteuid() != 0) return "network namespace tests need root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "network namespace tests need /dev/net/tun";
    for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(ip, X_OK) == 0) return std::nullopt;
    return "network namespace tests need the ip program (iproute2)";
}

inline std::string ip_program() {
    for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(ip, X_OK) == 0) return ip;
    return "/usr/sbin/ip";
}

// Puts the calling thread into a namespace and back into its own one when
// dropped. Everything the thread opens meanwhile (netlink sockets, the TAP
// device, threads it starts) belongs to the namespace.
class NetnsEntry {
public:
    NetnsEntry(const NetnsEntry&) = delete;
    NetnsEntry& operator=(const NetnsEntry&) = delete;
    NetnsEntry(NetnsEntry&& other) noexcept : original_(std::exchange(other.original_, -1)) {}
    ~NetnsEntry() {
        if (original_ < 0) return;
        if (::setns(original_, CLONE_NEWNET) != 0) {
            std::perror("setns back to the original network namespace");
            std::abort();  // later tests would run in the wrong namespace
        }
        ::close(original_);
    }

    static std::expected<NetnsEntry, std::string> enter(const std::string& name) {
        int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original < 0) return std::unexpected(fmt::format("cannot open this thread's namespace: {}", errno));
        int target = ::open(fmt::format("/run/netns/{}", name).c_str(), O_RDONLY | O_CLOEXEC);
        if (target < 0) {
            ::close(original);
            return std::unexpected(fmt::format("cannot open namespace {}: {}", name, errno));
        }
        int rc = ::setns(target, CLONE_NEWNET);
        int err = errno;
        ::close(target);
        if (rc != 0) {
            ::close(original);
            return std::unexpected(fmt::format("cannot enter namespace {}: {}", name, err));
        }
        return NetnsEntry(original);
    }

private:
    explicit NetnsEntry(int original) : original_(original) {}
    int original_ = -1;
};

class Netns {
public:
    // "kv-<tag>-<pid>-<n>"
    explicit Netns(std::string_view tag)
        : name_(fmt::format("kv-{}-{}-{}", tag, ::getpid(), counter()++)),
          runner_(std::map<std::string, std::string>{{"ip", ip_program()}}) {
        auto made = run({"netns", "add", name_});
        if (!made) error_ = made.error();
    }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;
    ~Netns() {
        if (error_.empty() || std::filesystem::exists("/run/netns/" + name_)) {
            // Links first, so nothing of the test outlives the namespace.
            for (const std::string& link : links_) (void)ip({"link", "del", link});
            (void)run({"netns", "del", name_});
        }
    }

    // Empty when the namespace exists.
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }

    // `ip -n <namespace> ...`; the error text carries the command and its output.
    std::expected<std::string, std::string> ip(std::vector<std::string> args) {
        args.insert(args.begin(), {"-n", name_});
        return run(std::move(args));
    }

    // A persistent TAP device inside the namespace, with the MAC and alias
    // given, brought up. IPv6 is off on it, so the kernel sends nothing of its
    // own (router solicitations, MLD) that a test would have to tell apart.
    std::expected<void, std::string> add_tap(const std::string& link, std::optional<std::string> mac,
                                             std::optional<std::string> alias) {
        if (auto r = ip({"tuntap", "add", "dev", link, "mode", "tap"}); !r) return std::unexpected(r.error());
        links_.push_back(link);
        if (mac)
            if (auto r = ip({"link", "set", link, "address", *mac}); !r) return std::unexpected(r.error());
        if (alias)
            if (auto r = ip({"link", "set", link, "alias", *alias}); !r) return std::unexpected(r.error());
        auto off = exec({"/bin/sh", "-c", fmt::format("echo 1 > /proc/sys/net/ipv6/conf/{}/disable_ipv6", link)});
        if (!off || !off->success) return std::unexpected("cannot switch IPv6 off on " + link);
        if (auto r = ip({"link", "set", link, "up"}); !r) return std::unexpected(r.error());
        return {};
    }

    // The link's packet counters as `ip -s` reports them: {"rx": {...}, "tx": {...}}.
    std::expected<nlohmann::json, std::string> link_stats(const std::string& link) {
        auto out = ip({"-j", "-s", "link", "show", link});
        if (!out) return std::unexpected(out.error());
        try {
            return nlohmann::json::parse(*out).at(0).at("stats64");
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(fmt::format("unreadable link statistics: {}", e.what()));
        }
    }

    // Runs a program inside the namespace (`ip netns exec`), by absolute path.
    std::expected<CommandOutput, std::string> exec(std::vector<std::string> args) {
        args.insert(args.begin(), {"netns", "exec", name_});
        auto out = runner_.run("ip", args);
        if (!out) return std::unexpected(out.error().text());
        return *out;
    }

    std::expected<NetnsEntry, std::string> enter() const { return NetnsEntry::enter(name_); }

private:
    static std::atomic<int>& counter() {
        static std::atomic<int> n{0};
        return n;
    }

    std::expected<std::string, std::string> run(std::vector<std::string> args) {
        auto out = runner_.run("ip", args);
        if (!out) return std::unexpected(out.error().text());
        if (!out->success)
            return std::unexpected(fmt::format("ip {} failed: {}{}", fmt::join(args, " "), out->stdout_text, out->stderr_text));
        return out->stdout_text;
    }

    std::string name_;
    SystemRunner runner_;
    std::string error_;
    std::vector<std::string> links_;
};

}  // namespace korvitane::testing
