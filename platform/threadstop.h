// The stop asked of the work that runs on this thread, for the waits far below it
// that must end with that work rather than with their own time-out (a question the
// desktop puts to its user, which may stay open for minutes). The thread helper
// that runs a worker's body sets it for the body's duration.
#pragma once

#include <atomic>

namespace platform {

class ThreadStop
{
public:
    // While it lives, threadStopRequested() on this thread reads *flag (non-zero: stop).
    explicit ThreadStop(const std::atomic<int> *flag);
    ~ThreadStop();
    ThreadStop(const ThreadStop &) = delete;
    ThreadStop &operator=(const ThreadStop &) = delete;

private:
    const std::atomic<int> *m_previous;
};

// False on a thread whose work nobody can stop.
bool threadStopRequested();

} // namespace platform
