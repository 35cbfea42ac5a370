/*
 * Implements the thread helpers on Linux: the kernel's thread id, the pthread name, and a polling
 * wait on /proc. The id current() returns is the one wait_released() looks up there, so it must be
 * taken on the thread itself.
 */
#include "engine/src/net/os_thread.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace korvitane::net::os_thread {

namespace {

constexpr Duration RELEASE_POLL = std::chrono::milliseconds(1);

}  // namespace

Id current() { return static_cast<Id>(::gettid()); }

void name_current(std::string_view name) { ::pthread_setname_np(::pthread_self(), system_name(name).c_str()); }

// A joined thread leaves /proc/self/task a little after join() returns.
void wait_released(Id thread, Duration limit) {
    const auto deadline = Clock::now() + limit;
    const std::string entry = "/proc/self/task/" + std::to_string(thread);
    // stat() serves purely as an existence test, so st is never read.
    struct stat st{};
    while (::stat(entry.c_str(), &st) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(RELEASE_POLL);
}

}  // namespace korvitane::net::os_thread
