#include "core/video/video_socket_sink.h"

#include "logging/logger.h"
#include "platform/clock.h"
#include "platform/netsocket.h"

#include <QTcpSocket>

#include <algorithm>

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

int VideoSocketSink::push(const uint8_t *payload, int length, int type)
{
    if (!m_socket || m_broken || m_socket->state() != QAbstractSocket::ConnectedState) {
        QLOG_DEBUG() << "51030 socket state is disconnect";
        return -1;
    }
    const QByteArray header = videoPacketHeader(uint32_t(length), uint16_t(type), videoTimestamp(now()));
    // Header and payload leave in one write straight from the caller's buffer; only a
    // full send buffer (a slow receiver) splits it, and then the rest follows as room comes.
    platform::NetSockets &net = platform::netSockets();
    const int fd = int(m_socket->socketDescriptor());
    const char *head = header.constData();
    size_t headLeft = size_t(header.size());
    const uint8_t *body = payload;
    size_t bodyLeft = size_t(length > 0 ? length : 0);
    while (headLeft + bodyLeft > 0) {
        if (m_stopRequested())
            return 0; // cut short by a stop: not a failed send
        const ssize_t sent = net.sendSome(fd, head, headLeft, body, bodyLeft);
        if (sent < 0) {
            m_broken = true;
            return -1;
        }
        if (sent == 0) {
            if (net.waitWritable(fd, kPollMs) < 0) {
                m_broken = true;
                return -1;
            }
            continue;
        }
        size_t done = size_t(sent);
        const size_t fromHead = std::min(done, headLeft);
        head += fromHead;
        headLeft -= fromHead;
        done -= fromHead;
        body += done;
        bodyLeft -= done;
    }
    return 0;
}
