// Ctrl-C during a run: the first asks the run to end, the second ends the
// process at once, and outside a run the system's handling is back. Each
// case runs in a child process of its own, since the signals end processes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netcheck/src/stop.hpp"

namespace korvitane::netcheck {
namespace {

constexpr int REACHED_THE_END = 42;

// How the child ended: the signal that ended it, or 1000 + its exit status.
int outcome_of(void (*body)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(REACHED_THE_END);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 1000 + WEXITSTATUS(status);
}

TEST(StopSignals, TheFirstAsksTheSecondEndsAtOnce) {
    struct Case {
        const char* name;
        void (*body)();
        int outcome;
    };
    const Case cases[] = {
        {"one SIGINT is a request",
         [] {
             const StopSignals guard;
             if (stop_requested()) ::_exit(10);
             ::raise(SIGINT);
             if (!stop_requested()) ::_exit(11);
         },
         1000 + REACHED_THE_END},
        {"a second one, of either kind, ends the process",
         [] {
             const StopSignals guard;
             ::raise(SIGTERM);
             ::raise(SIGINT);
         },
         SIGINT},
        {"after the run the system's handling is back",
         [] {
             { const StopSignals guard; }
             ::raise(SIGINT);
         },
         SIGINT},
        {"a new run starts without the old request",
         [] {
             {
                 const StopSignals guard;
                 ::raise(SIGINT);
             }
             const StopSignals next;
             if (stop_requested()) ::_exit(12);
         },
         1000 + REACHED_THE_END},
        {"nested runs keep the handler until the last ends",
         [] {
             const StopSignals outer;
             { const StopSignals inner; }
             ::raise(SIGTERM);
             if (!stop_requested()) ::_exit(13);
         },
         1000 + REACHED_THE_END},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome_of(c.body), c.outcome) << c.name;
}

}  // namespace
}  // namespace korvitane::netcheck
