// Stands in for an installed service: writes its process id, session and
// arguments to the file named by KORVITANE_TERM_WAITER_OUT, then waits for
// SIGTERM and notes that it came. With KORVITANE_TERM_WAITER_IGNORE set it
// ignores SIGTERM and waits to be killed.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const char* out_path = std::getenv("KORVITANE_TERM_WAITER_OUT");
    if (out_path == nullptr) return 2;
    bool ignore = std::getenv("KORVITANE_TERM_WAITER_IGNORE") != nullptr;

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (ignore) {
        signal(SIGTERM, SIG_IGN);
    } else {
        sigprocmask(SIG_BLOCK, &term, nullptr);
    }
    {
        std::ofstream out(out_path, std::ios::trunc);
        out << "pid " << getpid() << "\n";
        out << "session_leader " << (getsid(0) == getpid() ? "yes" : "no") << "\n";
        for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
        out << "ready\n";
    }
    if (ignore) {
        for (;;) pause();
    }
    int got = 0;
    sigwait(&term, &got);
    std::ofstream(out_path, std::ios::app) << "terminated\n";
    return 0;
}
