#include "core/video/video_socket_sink.h"

#include "logging/logger.h"
#include "platform/clock.h"

#include <QTcpSocket>

namespace {

const int kConnectTimeoutMs = 3000;
const int kWriteTimeoutMs = 3000;
const int kPieceBytes = 600;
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
}

bool VideoSocketSink::waitWritten()
{
    // Up to 3000 ms for the piece to leave, looking at the stop request and the connection in between.
    const uint32_t start = now();
    while (m_socket->bytesToWrite() > 0 && m_socket->state() == QAbstractSocket::ConnectedState &&
           !m_stopRequested() && now() - start < uint32_t(kWriteTimeoutMs))
        m_socket->waitForBytesWritten(50);
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

int VideoSocketSink::push(const uint8_t *payload, int length, int type)
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        QLOG_DEBUG() << "51030 socket state is disconnect";
        return -1;
    }
    const QByteArray header = videoPacketHeader(uint32_t(length), uint16_t(type), videoTimestamp(now()));
    if (m_socket->write(header) != header.size())
        return -1;
    m_socket->flush();
    int sent = 0;
    while (sent < length && !m_stopRequested() && m_socket->state() == QAbstractSocket::ConnectedState) {
        const int piece = qMin(kPieceBytes, length - sent);
        if (m_socket->write(reinterpret_cast<const char *>(payload) + sent, piece) != piece)
            break;
        m_socket->flush();
        waitWritten();
        sent += piece;
    }
    // A packet cut off by a lost connection is a failed send; one cut short by a stop is not.
    if (sent < length && !m_stopRequested())
        return -1;
    if (m_socket->state() != QAbstractSocket::ConnectedState && !m_stopRequested())
        return -1;
    return 0;
}
