// Child programs with redirected standard input and output (CGI programs and
// server-side "exec" commands): started from an argument vector, never through
// a shell of ours, in a new process group, always reaped. Qt-free: the web
// server that uses it is written without Qt.
#pragma once

#include "platform/registry.h"

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

class ChildProcesses
{
public:
    virtual ~ChildProcesses() = default;
    // A close-on-exec pipe: fds[0] reads, fds[1] writes. False with *error set.
    virtual bool makePipe(int fds[2], int *error) = 0;
    // Starts argv[0] (looked up in PATH when it has no "/") with exactly env as its
    // environment, in folder, with the given descriptors as standard input and
    // output (standard error is inherited). The child leads a new process group.
    // Returns its id, or -1 with the system error code in *error.
    virtual pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                        const std::string &folder, int stdinFd, int stdoutFd, int *error) = 0;
    // Kills the child's whole process group and reaps the child.
    virtual void terminate(pid_t pid) = 0;
    // One read that waits at most timeoutMs: bytes, 0 at the end, -1 error, -2 time-out.
    virtual ssize_t readPipe(int fd, void *buffer, size_t length, int timeoutMs) = 0;
    // Writes everything, each wait bounded by timeoutMs; a reader that went away
    // is a failure, not a signal. Bytes written.
    virtual size_t writePipe(int fd, const void *data, size_t length, int timeoutMs) = 0;
    virtual void closeFd(int fd) = 0;
};

inline ChildProcesses &childProcesses() { return Registry<ChildProcesses>::get(); }

} // namespace platform
