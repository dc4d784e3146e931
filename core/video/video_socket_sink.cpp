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
// What one look takes off the connection at most, so that a receiver that floods it
// cannot keep the sender reading instead of sending.
const size_t kDropPerLook = 4 << 20;
// Qt's own read buffer stays small should anything ever read into it.
const qint64 kReadBufferBytes = 65536;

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
    std::lock_guard<std::mutex> lock(m_sending);
    m_broken = false;
    m_socket.reset(new QTcpSocket());
    m_socket->setReadBufferSize(kReadBufferBytes);
    m_socket->connectToHost(m_address, quint16(m_port), QIODevice::ReadWrite);
    if (!m_socket->waitForConnected(kConnectTimeoutMs))
        return false;
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
}

void VideoSocketSink::close()
{
    std::lock_guard<std::mutex> lock(m_sending);
    // Closed with unread bytes waiting, the connection would end in a reset, which can
    // cost the receiver the packets still on their way to it.
    if (m_socket && !m_broken && m_socket->state() == QAbstractSocket::ConnectedState)
        dropIncoming();
    m_socket.reset();
    m_broken = false;
}

bool VideoSocketSink::dropIncoming()
{
    if (platform::netSockets().dropReceived(int(m_socket->socketDescriptor()), kDropPerLook) >= 0)
        return true;
    m_broken = true;
    return false;
}

bool VideoSocketSink::connected()
{
    std::unique_lock<std::mutex> lock(m_sending, std::try_to_lock);
    if (!lock.owns_lock())
        return !m_broken;
    if (!m_socket || m_broken || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    if (!dropIncoming()) {
        QLOG_DEBUG() << "51030 closed by the receiver";
        return false;
    }
    return true;
}

int VideoSocketSink::push(const uint8_t *payload, int length, int type)
{
    std::lock_guard<std::mutex> lock(m_sending);
    if (!m_socket || m_broken || m_socket->state() != QAbstractSocket::ConnectedState || !dropIncoming()) {
        QLOG_DEBUG() << "51030 socket state is disconnect";
        return -1;
    }
    // Asked to stop before the first byte: the packet is not sent at all.
    if (m_stopRequested())
        return 0;
    const QByteArray header = videoPacketHeader(uint32_t(length), uint16_t(type), videoTimestamp(now()));
    // Header and payload leave in one write straight from the caller's buffer; only a
    // full send buffer (a slow receiver) splits it, and then the rest follows as room comes.
    platform::NetSockets &net = platform::netSockets();
    const int fd = int(m_socket->socketDescriptor());
    const char *head = header.constData();
    size_t headLeft = size_t(header.size());
    const uint8_t *body = payload;
    size_t bodyLeft = size_t(length > 0 ? length : 0);
    bool stopSeen = false;
    uint32_t stopSeenAt = 0;
    while (headLeft + bodyLeft > 0) {
        // Under way, the packet is finished after a stop: a header whose payload never
        // comes is a broken picture for the receiver. Only a receiver that stopped reading
        // gets it cut, once the grace is over (not a failed send).
        if (!stopSeen && m_stopRequested()) {
            stopSeen = true;
            stopSeenAt = now();
        }
        if (stopSeen && now() - stopSeenAt >= uint32_t(StopGraceMs)) {
            QLOG_DEBUG() << "51030 packet cut short by the stop: the receiver does not read";
            return 0;
        }
        const ssize_t sent = net.sendSome(fd, head, headLeft, body, bodyLeft);
        if (sent < 0) {
            m_broken = true;
            return -1;
        }
        if (sent == 0) {
            // While it waits for room, what the receiver sends must not fill its way back
            // up (a receiver blocked on its own send may stop reading ours).
            if (net.waitWritable(fd, kPollMs) < 0 || !dropIncoming()) {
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
