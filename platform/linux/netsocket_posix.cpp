/*
 * Wraps the Linux TCP socket calls behind the platform's socket interface. The class keeps no
 * state: callers hold the descriptors that listenTcp and accept return and end each with close or
 * closeGracefully. Addresses and ports cross this boundary in host byte order. Listeners are
 * non-blocking but accepted connections block, so receive and sendAll wait within the limits given
 * to setTimeouts, while sendSome and dropReceived return at once and can be paired with
 * waitWritable and waitReadable.
 */
#include "platform/netsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

class PosixNetSockets : public platform::NetSockets
{
public:
    int listenTcp(uint32_t addr, uint16_t port, int backlog, int *error) override
    {
        // Non-blocking, so that an accept whose pending connection vanished after waitReadable
        // fails with EAGAIN instead of hanging.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            *error = errno;
            return -1;
        }
        int on = 1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(addr);
        sa.sin_port = htons(port);
        // SO_REUSEADDR only helps if set before bind; it lets a restarted program take a port
        // whose old connections linger in TIME_WAIT. errno is saved before close can overwrite it.
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
            || ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
            *error = errno;
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // After listening on port 0 this tells which port the kernel picked.
    bool localAddress(int fd, uint32_t *addr, uint16_t *port) override
    {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return false;
        *addr = ntohl(sa.sin_addr.s_addr);
        *port = ntohs(sa.sin_port);
        return true;
    }

    int accept(int listener, uint32_t *peerAddr, uint16_t *peerPort, int *error) override
    {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int fd;
        do {
            // On Linux the new socket does not inherit the listener's non-blocking mode.
            fd = ::accept4(listener, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            *error = errno;
            return -1;
        }
        *peerAddr = ntohl(sa.sin_addr.s_addr);
        *peerPort = ntohs(sa.sin_port);
        return fd;
    }

    int waitReadable(const int *fds, bool *ready, int count, int timeoutMs) override
    {
        std::vector<pollfd> p(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            p[size_t(i)] = pollfd{fds[i], POLLIN, 0};
        int n = ::poll(p.data(), nfds_t(count), timeoutMs);
        // A signal looks like a timeout to the caller, but ready is left unwritten.
        if (n < 0)
            return errno == EINTR ? 0 : -1;
        // Errors and hangups count as readable, so the caller's next call on the descriptor meets
        // them.
        for (int i = 0; i < count; ++i)
            ready[i] = (p[size_t(i)].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        return n;
    }

    void setTimeouts(int fd, int receiveMs, int sendMs) override
    {
        // 1500 ms becomes 1 s and 500000 µs; zero means wait without limit.
        timeval r{receiveMs / 1000, (receiveMs % 1000) * 1000};
        timeval s{sendMs / 1000, (sendMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
    }

    ssize_t receive(int fd, void *buffer, size_t length) override
    {
        ssize_t n;
        do {
            n = ::recv(fd, buffer, length, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    size_t sendAll(int fd, const void *data, size_t length, bool more) override
    {
        const char *p = static_cast<const char *>(data);
        size_t done = 0;
        while (done < length) {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; MSG_MORE
            // holds back a partial segment for data that follows.
            ssize_t n = ::send(fd, p + done, length - done, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
            if (n < 0 && errno == EINTR)
                continue;
            // A timeout or error ends the loop, so a result below length is the only sign of
            // failure.
            if (n <= 0)
                break;
            done += size_t(n);
        }
        return done;
    }

    ssize_t sendSome(int fd, const void *head, size_t headLength, const void *body, size_t bodyLength) override
    {
        iovec parts[2] = {{const_cast<void *>(head), headLength}, {const_cast<void *>(body), bodyLength}};
        msghdr message{};
        // With no head, the message starts at the body's entry.
        message.msg_iov = headLength ? parts : parts + 1;
        message.msg_iovlen = headLength ? 2 : 1;
        for (;;) {
            const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            // 0 means the send buffer is full, -1 that the connection failed.
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    }

    int waitWritable(int fd, int timeoutMs) override
    {
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, timeoutMs);
        if (ready < 0)
            return errno == EINTR ? 0 : -1;
        if (ready == 0)
            return 0;
        // An error outweighs POLLOUT when both are reported.
        return pfd.revents & (POLLERR | POLLHUP | POLLNVAL) ? -1 : 1;
    }

    ssize_t dropReceived(int fd, size_t maxBytes) override
    {
        char sink[65536];
        size_t dropped = 0;
        while (dropped < maxBytes) {
            // For a maxBytes of 100000, a full first read takes 65536 and the next asks for 34464.
            const size_t want = maxBytes - dropped < sizeof sink ? maxBytes - dropped : sizeof sink;
            const ssize_t n = ::recv(fd, sink, want, MSG_DONTWAIT);
            if (n > 0) {
                dropped += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            return -1; // 0: the peer closed; otherwise the connection is gone
        }
        return ssize_t(dropped);
    }

    uint64_t sendFile(int fd, int fileFd, uint64_t offset, uint64_t count) override
    {
        uint64_t done = 0;
        while (done < count) {
            // sendfile advances this local offset, leaving the file's own position alone; it is
            // recomputed from done each round.
            off_t off = off_t(offset + done);
            uint64_t left = count - done;
            // At most 1 GiB per call, so 3 GiB needs at least three.
            size_t piece = left > (1u << 30) ? size_t(1u << 30) : size_t(left);
            ssize_t n = ::sendfile(fd, fileFd, &off, piece);
            if (n < 0 && errno == EINTR)
                continue;
            // 0 means the file ended before count bytes were sent.
            if (n <= 0)
                break;
            done += uint64_t(n);
        }
        return done;
    }

    // Wakes a thread blocked on the socket; the descriptor still has to be closed.
    void shutdownBoth(int fd) override { ::shutdown(fd, SHUT_RDWR); }

    void closeGracefully(int fd) override
    {
        ::shutdown(fd, SHUT_WR);
        // Without non-blocking mode the reads below could wait on a silent peer.
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        // Dropping what the peer still sends keeps the kernel from answering our
        // last bytes with a reset; the bound keeps a chatty peer from holding us.
        char buf[512];
        // At most 64 × 512 = 32768 bytes are dropped.
        for (int i = 0; i < 64; ++i) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
        }
        ::close(fd);
    }

    void close(int fd) override { ::close(fd); }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::NetSockets, PosixNetSockets)
