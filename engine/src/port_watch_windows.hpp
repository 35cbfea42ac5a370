// Files a member's loop waits on, on Windows. An overlapped device file has
// no readiness descriptor to poll: what wakes a wait is a read that has
// completed. Such a file enrolls here under a number of its own, which it
// offers as its ready descriptor; the loop's wait (wakeup_windows.cpp) finds
// it by that number and has its reads complete into the port the loop sleeps
// on, or, with no port, waits on the file's read event beside its own.
#pragma once

#include <functional>
#include <memory>

#include "engine/src/win32.hpp"

namespace asio {
class io_context;
}

namespace korvitane::port_watch {

class Source {
public:
    enum class State { Pending, Ready, Broken };

    virtual ~Source() = default;
    // From now on the file's reads complete into `port`'s completion port,
    // and `ready` runs on the thread that runs `port` as soon as one has (or
    // has failed), called with the file's lock held. Without a port the reads
    // signal event() instead. False when the file cannot complete into this
    // port: a file is tied to the first port it completes into, for good.
    virtual bool attach(std::shared_ptr<asio::io_context> port, std::function<void()> ready) = 0;
    // The reads are the file's own again; a read under way in the port is
    // given up.
    virtual void detach() = 0;
    // Starts the next read unless one is under way or a completed one waits
    // to be taken; Broken once a read has failed, so a broken file cannot
    // turn the waits into spins.
    virtual State arm() = 0;
    // A read is under way and has not completed.
    virtual bool pending() const = 0;
    // Signalled when a read of the file's own completes.
    virtual HANDLE event() const = 0;
};

// A number for the source, never -1, valid until withdrawn.
int enroll(std::weak_ptr<Source> source);
std::shared_ptr<Source> find(int number);
void withdraw(int number);

}  // namespace korvitane::port_watch
