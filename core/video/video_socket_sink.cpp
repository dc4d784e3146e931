#include "core/video/video_socket_sink.h"

#include "logging/logger.h"
#include "platform/clock.h"

#include <QTcpSocket>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

const int kConnectTimeoutMs = 3000;
const int kPollMs = 50;
const int kHeaderBytes = 128;

uint32_t now() { return platform::tickCount(); }

} // namespace

uint64_t videoTimestamp(uint32_t tickMs)
{
    const uint64_t seconds = tickMs / 1000;
    const double fraction = double(tickMs % 1000) * 1000.0 * 4294967296.0 / 1000000.0;
    return (seconds << 32) | uint64_t(uint32_t(fraction));
}

QByteArray videoPacketHeader(uint32_t length, uint16_t type, uint64_t timestamp)
{
    QByteArray header(kHeaderBytes, '\0');
    auto *p = reinterpret_cast<uint8_t *>(header.data());
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(length >> (8 * i));
    p[4] = uint8_t(type);
    p[5] = uint8_t(type >> 8);
    for (int i = 0; i < 8; ++i)
        p[8 + i] = uint8_t(timestamp >> (8 * i));
    return header;
}

VideoSocketSink::VideoSocketSink(const QString &address, int port, std::function<bool()> stopRequested)
    : m_address(address), m_port(port), m_stopRequested(std::move(stopRequested))
{
}

VideoSocketSink::~VideoSocketSink() = default;

bool VideoSocketSink::open()
{
    m_broken = false;
    m_socket.reset(new QTcpSocket());
    m_socket->connectToHost(m_address, quint16(m_port), QIODevice::ReadWrite);
    if (!m_socket->waitForConnected(kConnectTimeoutMs))
        return false;
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
}

void VideoSocketSink::close()
{
    m_socket.reset();
    m_broken = false;
}

// Waits up to 50 ms for room in the socket's send buffer; false on a broken connection.
bool VideoSocketSink::waitWritable()
{
    pollfd pfd{int(m_socket->socketDescriptor()), POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, kPollMs);
    if (ready < 0)
        return errno == EINTR;
    return !(pfd.revents & (POLLERR | POLLHUP | POLLNVAL));
}

int VideoSocketSink::push(const uint8_t *payload, int length, int type)
{
    if (!m_socket || m_broken || m_socket->state() != QAbstractSocket::ConnectedState) {
        QLOG_DEBUG() << "51030 socket state is disconnect";
        return -1;
    }
    const QByteArray header = videoPacketHeader(uint32_t(length), uint16_t(type), videoTimestamp(now()));
    // Header and payload leave in one write straight from the caller's buffer; only a
    // full send buffer (a slow receiver) splits it, and then the rest follows as room comes.
    const int fd = int(m_socket->socketDescriptor());
    iovec parts[2] = {{const_cast<char *>(header.constData()), size_t(header.size())},
                      {const_cast<uint8_t *>(payload), size_t(length > 0 ? length : 0)}};
    size_t left = parts[0].iov_len + parts[1].iov_len;
    while (left > 0) {
        if (m_stopRequested())
            return 0; // cut short by a stop: not a failed send
        msghdr message{};
        message.msg_iov = parts[0].iov_len ? parts : parts + 1;
        message.msg_iovlen = parts[0].iov_len ? 2 : 1;
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitWritable()) {
                    m_broken = true;
                    return -1;
                }
                continue;
            }
            m_broken = true;
            return -1;
        }
        size_t done = size_t(sent);
        left -= done;
        for (iovec &part : parts) {
            const size_t take = std::min(done, part.iov_len);
            part.iov_base = static_cast<char *>(part.iov_base) + take;
            part.iov_len -= take;
            done -= take;
        }
    }
    return 0;
}
