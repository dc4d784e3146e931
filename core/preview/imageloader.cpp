#include "core/preview/imageloader.h"

#include "logging/logger.h"
#include "platform/clock.h"

#include <QtEndian>
#include <QUdpSocket>

#include <algorithm>

namespace {

qint32 be32At(const QByteArray &data, int offset)
{
    return qFromBigEndian<qint32>(reinterpret_cast<const uchar *>(data.constData() + offset));
}

void appendBe32(QByteArray &out, quint32 value)
{
    uchar bytes[4];
    qToBigEndian(value, bytes);
    out.append(reinterpret_cast<const char *>(bytes), 4);
}

// Longest wait on the socket in one pass, so that a stop is seen promptly.
const int kMaxWaitMs = 50;
// How often a fetcher waiting for the shared state looks whether it was stopped.
const int kClaimPollMs = 20;

} // namespace

ImageReassembly &ImageReassembly::shared()
{
    static ImageReassembly instance;
    return instance;
}

bool ImageReassembly::claim(const std::function<bool()> &keepWaiting)
{
    while (!m_owner.tryLock(kClaimPollMs)) {
        if (!keepWaiting())
            return false;
    }
    return true;
}

void ImageReassembly::release()
{
    m_owner.unlock();
}

void ImageReassembly::reset()
{
    m_buffer.clear();
    m_lastIndex = 0;
    m_ok = false;
    m_haveFirst = false;
}

void ImageReassembly::append(const QByteArray &datagram, int offset, int length, int index)
{
    if (m_buffer.size() + qint64(length) > kMaxFrameBytes) {
        // Treated like a lost fragment: this frame is given up, the next one starts clean.
        m_buffer.clear();
        m_ok = false;
        m_haveFirst = false;
        m_lastIndex = index;
        return;
    }
    m_buffer.append(datagram.constData() + offset, length);
}

std::optional<QByteArray> ImageReassembly::feed(const QByteArray &datagram)
{
    if (datagram.size() < kHeaderSize)
        return std::nullopt;
    const qint32 type = be32At(datagram, 0);
    const qint32 total = be32At(datagram, 16);
    const qint32 index = be32At(datagram, 20);
    const qint32 last = be32At(datagram, 24);
    const qint32 length = be32At(datagram, 36);
    if (length < 0 || length > datagram.size() - kHeaderSize)
        return std::nullopt;
    if (type != kImageType)
        return std::nullopt;

    std::optional<QByteArray> image;
    const int K = m_lastIndex;
    const int D = index;

    // The frame's last fragment, in order. Frames of one or two fragments count
    // too: fragment 0 of the frame is known to be in the buffer.
    const bool lastInSequence = D == last &&
                                ((K > 0 && K < last) || (last == 0 && D == 0) || (last == 1 && K == 0 && m_haveFirst));
    if (lastInSequence) {
        if (last == 0)
            m_buffer.clear();
        append(datagram, kHeaderSize, length, D);
        if (m_ok && m_buffer.size() == total)
            image = m_buffer;
        m_lastIndex = 0;
        m_ok = true;
        m_haveFirst = false;
        m_buffer.clear();
    } else if (D > 0 && qint64(D) == qint64(K) + 1) { // 64 bits: K may be INT_MAX from a hostile datagram
        m_lastIndex = D;
        append(datagram, kHeaderSize, length, D);
        m_haveFirst = false;
    } else if (D > 0) {
        m_lastIndex = D;
        m_ok = false;
        m_haveFirst = false;
    } else if (D < 0) {
        m_lastIndex = D;
        m_ok = false;
        m_haveFirst = false;
    } else if (K == 0) {
        m_buffer.clear();
        m_haveFirst = true;
        append(datagram, kHeaderSize, length, D);
    } else if (K > 0) {
        // A new frame while the previous one is unfinished: what was collected is
        // incomplete and is never shown.
        m_lastIndex = 0;
        m_ok = true;
        m_buffer.clear();
        m_haveFirst = true;
        append(datagram, kHeaderSize, length, D);
    } else {
        m_lastIndex = 0;
        m_ok = false;
        m_haveFirst = false;
    }
    return image;
}

ImageLoader::ImageLoader(const QString &ip) : ip(ip) {}

QByteArray ImageLoader::request()
{
    static const char kCommand[] = "getScreenCap";
    QByteArray out;
    appendBe32(out, 26);
    out.append(8, '\0');
    appendBe32(out, 12);
    out.append(4, '\0');
    out.append(kCommand, 12);
    out.append(18, '\0');
    return out;
}

bool ImageLoader::isCompleteJpeg(const QByteArray &data)
{
    return data.size() > 3 && uchar(data[0]) == 0xFF && uchar(data[1]) == 0xD8 &&
           uchar(data[data.size() - 2]) == 0xFF && uchar(data[data.size() - 1]) == 0xD9;
}

void ImageLoader::run()
{
    // The previous fetcher may still be ending (a stop does not wait for it). Nothing
    // is asked of the receiver before the state is ours, so no answer is wasted.
    ImageReassembly &reassembly = ImageReassembly::shared();
    if (!reassembly.claim([this] { return isRunning(); }))
        return;

    // Connected: it sends to the receiver and the kernel lets in only datagrams
    // from the receiver's address and port.
    QUdpSocket *socket = new QUdpSocket();
    socket->connectToHost(ip, kPort, QIODevice::ReadWrite);
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveBufferBytes);

    const QByteArray datagram = request();
    uint32_t lastRequest = 0;
    bool sentOnce = false;

    while (isRunning()) {
        while (socket->hasPendingDatagrams()) {
            const qint64 size = socket->pendingDatagramSize();
            QByteArray data(int(std::max<qint64>(size, 0)), Qt::Uninitialized);
            const qint64 got = socket->readDatagram(data.data(), data.size());
            if (got < 0)
                break;
            data.resize(int(got));
            if (std::optional<QByteArray> image = reassembly.feed(data))
                emit imageLoadSuccess(*image);
        }

        const uint32_t since = platform::ticksSince(lastRequest, platform::tickCount());
        // The first pass asks at once, whatever the tick count reads.
        if (!sentOnce || since >= kRequestIntervalMs) {
            socket->write(datagram);
            socket->flush();
            lastRequest = platform::tickCount();
            sentOnce = true;
            continue;
        }
        // Wait for the next datagram, at most until the next request is due.
        socket->waitForReadyRead(int(std::min<uint32_t>(kRequestIntervalMs - since, kMaxWaitMs)));
    }
    delete socket;
    reassembly.release();
}
