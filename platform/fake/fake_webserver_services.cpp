/*
 * Wraps the socket, thread and child process services: each fake forwards to the backend it took
 * at construction and steps in only where a failure was asked for. An injected failure sets *error
 * to an errno value and returns the call's failure value. The switches and counters are atomics,
 * so one thread can change them while others make calls.
 */
#include "platform/fake/fake_webserver_services.h"

#include <cerrno>

namespace platform {

// The backend is looked up once, before this fake is installed. Looked up at each call,
// netSockets() would give the installed fake itself and the call would never end.
FakeNetSockets::FakeNetSockets() : m_real(netSockets()) {}

int FakeNetSockets::listenTcp(uint32_t addr, uint16_t port, int backlog, int *error)
{
    // Refused before the backend is asked, so no socket is opened that would need closing.
    if (failBind) {
        *error = EADDRINUSE;
        return -1;
    }
    return m_real.listenTcp(addr, port, backlog, error);
}

bool FakeNetSockets::localAddress(int fd, uint32_t *addr, uint16_t *port) { return m_real.localAddress(fd, addr, port); }

int FakeNetSockets::accept(int listener, uint32_t *peerAddr, uint16_t *peerPort, int *error)
{
    // Counts attempts, so accepts that fail are included.
    ++accepts;
    int fd = m_real.accept(listener, peerAddr, peerPort, error);
    // Only a connection that really arrived uses up a failure: with failAccepts at 2, an error
    // from the backend leaves it at 2, and the next two connections are dropped.
    if (fd >= 0 && failAccepts > 0) {
        --failAccepts;
        // The caller gets -1 and never learns the descriptor, so it has to be closed here.
        m_real.close(fd);
        *error = ECONNABORTED;
        return -1;
    }
    return fd;
}

int FakeNetSockets::waitReadable(const int *fds, bool *ready, int count, int timeoutMs)
{
    return m_real.waitReadable(fds, ready, count, timeoutMs);
}
void FakeNetSockets::setTimeouts(int fd, int receiveMs, int sendMs) { m_real.setTimeouts(fd, receiveMs, sendMs); }
ssize_t FakeNetSockets::receive(int fd, void *buffer, size_t length) { return m_real.receive(fd, buffer, length); }
size_t FakeNetSockets::sendAll(int fd, const void *data, size_t length, bool more)
{
    return m_real.sendAll(fd, data, length, more);
}
uint64_t FakeNetSockets::sendFile(int fd, int fileFd, uint64_t offset, uint64_t count)
{
    return m_real.sendFile(fd, fileFd, offset, count);
}
void FakeNetSockets::shutdownBoth(int fd) { m_real.shutdownBoth(fd); }
void FakeNetSockets::closeGracefully(int fd) { m_real.closeGracefully(fd); }
void FakeNetSockets::close(int fd) { m_real.close(fd); }

FakeThreads::FakeThreads() : m_real(threads()) {}

bool FakeThreads::startDetached(std::function<void()> body, int *error)
{
    // Tested first, so failStarts is not counted down while failAll is set.
    if (failAll) {
        *error = EAGAIN;
        return false;
    }
    int left = failStarts.load();
    while (left > 0) {
        // Takes one failure even when several threads start at once. A lost exchange reloads left
        // with the current count and the loop tests it again: with failStarts at 1 and two
        // callers, one fails and the other finds 0 and goes on.
        if (failStarts.compare_exchange_weak(left, left - 1)) {
            *error = EAGAIN;
            return false;
        }
    }
    ++started;
    return m_real.startDetached(std::move(body), error);
}

FakeChildProcesses::FakeChildProcesses() : m_real(childProcesses()) {}

bool FakeChildProcesses::makePipe(int fds[2], int *error)
{
    if (failPipe) {
        *error = EMFILE;
        return false;
    }
    return m_real.makePipe(fds, error);
}

pid_t FakeChildProcesses::spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                                const std::string &folder, int stdinFd, int stdoutFd, int *error)
{
    // The backend is not reached, so stdinFd and stdoutFd stay as the caller passed them.
    if (failSpawn) {
        *error = ENOEXEC;
        return -1;
    }
    ++spawned;
    return m_real.spawn(argv, env, folder, stdinFd, stdoutFd, error);
}

void FakeChildProcesses::terminate(pid_t pid) { m_real.terminate(pid); }
ssize_t FakeChildProcesses::readPipe(int fd, void *buffer, size_t length, int timeoutMs)
{
    return m_real.readPipe(fd, buffer, length, timeoutMs);
}
size_t FakeChildProcesses::writePipe(int fd, const void *data, size_t length, int timeoutMs)
{
    return m_real.writePipe(fd, data, length, timeoutMs);
}
void FakeChildProcesses::closeFd(int fd) { m_real.closeFd(fd); }

} // namespace platform
