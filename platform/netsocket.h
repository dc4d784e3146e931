// TCP sockets for the standalone web server: listening, accepting, and moving
// bytes with time limits. Sends never raise SIGPIPE. Qt-free on purpose: the
// web server that uses it is written without Qt.
#pragma once

#include "platform/registry.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace platform {

class NetSockets
{
public:
    enum class Result { ok, timeout, closed, error };

    virtual ~NetSockets() = default;
    // A non-blocking IPv4 listener (SO_REUSEADDR) bound to addr:port (host order);
    // -1 with the system error code in *error.
    virtual int listenTcp(uint32_t addr, uint16_t port, int backlog, int *error) = 0;
    // The bound address of a socket (host order); false when it cannot be read.
    virtual bool localAddress(int fd, uint32_t *addr, uint16_t *port) = 0;
    // A blocking connected socket with the peer's address, or -1 (error code in *error;
    // EAGAIN when nothing waits on the non-blocking listener).
    virtual int accept(int listener, uint32_t *peerAddr, uint16_t *peerPort, int *error) = 0;
    // Waits up to timeoutMs (-1 for ever) until one of fds is readable; their
    // readiness goes to ready[i]. Returns the number ready, 0 on time-out, -1 on error.
    virtual int waitReadable(const int *fds, bool *ready, int count, int timeoutMs) = 0;
    // Limits how long one blocking receive or send may wait (0: no limit).
    virtual void setTimeouts(int fd, int receiveMs, int sendMs) = 0;
    // One receive: bytes received, 0 when the peer closed, -1 on error or time-out.
    virtual ssize_t receive(int fd, void *buffer, size_t length) = 0;
    // Sends everything unless the peer goes away or a send times out; bytes sent.
    // With more, the bytes may wait for the next send (a head before its body).
    virtual size_t sendAll(int fd, const void *data, size_t length, bool more = false) = 0;
    // One gathering send of head then body that never waits: the bytes taken (0 while the
    // send buffer is full), -1 once the connection is gone. Never raises SIGPIPE.
    virtual ssize_t sendSome(int fd, const void *head, size_t headLength, const void *body, size_t bodyLength) = 0;
    // Waits up to timeoutMs for room to send: 1 room, 0 time-out, -1 the connection is gone.
    virtual int waitWritable(int fd, int timeoutMs) = 0;
    // Takes up to maxBytes of what has arrived off the socket without waiting and drops
    // it: the bytes dropped (0 when nothing waits), -1 once the peer has closed or the
    // connection is gone.
    virtual ssize_t dropReceived(int fd, size_t maxBytes) = 0;
    // Sends count bytes of an open file from offset without copying through user
    // space; bytes sent (fewer on a failed send or the file's end).
    virtual uint64_t sendFile(int fd, int fileFd, uint64_t offset, uint64_t count) = 0;
    // Wakes every thread blocked on the socket; the socket stays open.
    virtual void shutdownBoth(int fd) = 0;
    // Half-closes, drains what the peer still sends (bounded), then closes.
    virtual void closeGracefully(int fd) = 0;
    virtual void close(int fd) = 0;
};

inline NetSockets &netSockets() { return Registry<NetSockets>::get(); }

} // namespace platform
