// Failing stand-ins for the services the standalone web server uses: each
// passes through to the backend that was in place when it was made, except for
// the failure it is told to produce. Install with platform::ScopedBackend.
#pragma once

#include "platform/childprocess.h"
#include "platform/netsocket.h"
#include "platform/threads.h"

#include <atomic>

namespace platform {

class FakeNetSockets : public NetSockets
{
public:
    FakeNetSockets();
    std::atomic<bool> failBind{false};   // every listenTcp fails with EADDRINUSE
    std::atomic<int> failAccepts{0};     // so many accepts fail with ECONNABORTED (the connection is dropped)
    std::atomic<int> accepts{0};         // accepts tried

    int listenTcp(uint32_t addr, uint16_t port, int backlog, int *error) override;
    bool localAddress(int fd, uint32_t *addr, uint16_t *port) override;
    int accept(int listener, uint32_t *peerAddr, uint16_t *peerPort, int *error) override;
    int waitReadable(const int *fds, bool *ready, int count, int timeoutMs) override;
    void setTimeouts(int fd, int receiveMs, int sendMs) override;
    ssize_t receive(int fd, void *buffer, size_t length) override;
    size_t sendAll(int fd, const void *data, size_t length, bool more) override;
    ssize_t sendSome(int fd, const void *head, size_t headLength, const void *body, size_t bodyLength) override
    {
        return m_real.sendSome(fd, head, headLength, body, bodyLength);
    }
    int waitWritable(int fd, int timeoutMs) override { return m_real.waitWritable(fd, timeoutMs); }
    ssize_t dropReceived(int fd, size_t maxBytes) override { return m_real.dropReceived(fd, maxBytes); }
    uint64_t sendFile(int fd, int fileFd, uint64_t offset, uint64_t count) override;
    void shutdownBoth(int fd) override;
    void closeGracefully(int fd) override;
    void close(int fd) override;

private:
    NetSockets &m_real;
};

class FakeThreads : public Threads
{
public:
    FakeThreads();
    std::atomic<int> failStarts{0};   // so many starts fail with EAGAIN, counting down
    std::atomic<bool> failAll{false}; // every start fails
    std::atomic<int> started{0};
    bool startDetached(std::function<void()> body, int *error) override;

private:
    Threads &m_real;
};

class FakeChildProcesses : public ChildProcesses
{
public:
    FakeChildProcesses();
    std::atomic<bool> failSpawn{false}; // spawn fails with ENOEXEC
    std::atomic<bool> failPipe{false};  // makePipe fails with EMFILE
    std::atomic<int> spawned{0};        // programs started
    bool makePipe(int fds[2], int *error) override;
    pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                const std::string &folder, int stdinFd, int stdoutFd, int *error) override;
    void terminate(pid_t pid) override;
    ssize_t readPipe(int fd, void *buffer, size_t length, int timeoutMs) override;
    size_t writePipe(int fd, const void *data, size_t length, int timeoutMs) override;
    void closeFd(int fd) override;

private:
    ChildProcesses &m_real;
};

} // namespace platform
