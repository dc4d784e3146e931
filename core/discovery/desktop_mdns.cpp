#include "core/discovery/desktop_mdns.h"

#include "core/discovery/receivertext.h"
#include "platform/clock.h"

#include <QHash>
#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <cstring>

namespace {

constexpr char kProbeText[] = "FindTarnequil";
constexpr int kProbeSize = 50;
constexpr int kProbeTextOffset = 20;
constexpr int kReplyMinFields = 6;
constexpr int kReadWaitMs = 100;
constexpr int kGatherMs = 5;
constexpr int kReceiveBufferBytes = 1 << 20;

} // namespace

desktop_mdns::desktop_mdns() = default;

desktop_mdns::~desktop_mdns()
{
    m_running.storeRelease(0);
    wait();
}

void desktop_mdns::startDiscovery()
{
    m_running.storeRelease(1);
    start(QThread::InheritPriority);
}

QByteArray desktop_mdns::probe()
{
    QByteArray data(kProbeSize, '\0');
    const int textLength = int(sizeof(kProbeText) - 1);
    qToBigEndian<quint32>(quint32(textLength), data.data() + 12);
    memcpy(data.data() + kProbeTextOffset, kProbeText, size_t(textLength));
    return data;
}

std::optional<DeviceInfo> desktop_mdns::parseReply(const QByteArray &datagram, const QHostAddress &sender)
{
    const int end = datagram.indexOf('\0');
    const QString text = QString::fromUtf8(end < 0 ? datagram : datagram.left(end));
    const QStringList fields = text.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (fields.size() < kReplyMinFields)
        return std::nullopt;

    DeviceInfo info;
    info.name = receivertext::cut(fields.at(1));
    // "key=value": the value ends at a second '=' if the receiver sent one.
    info.feature = fields.at(5).section(QLatin1Char('='), 1, 1);
    // Receivers are reached over IPv4 only; a dual-stack socket reports IPv4
    // senders as ::ffff:a.b.c.d, which counts as the plain address.
    bool isV4 = false;
    const quint32 v4 = sender.toIPv4Address(&isV4);
    if (!isV4)
        return std::nullopt;
    info.ip = QHostAddress(v4).toString();
    return info;
}

void desktop_mdns::merge(QList<DeviceInfo> &batch, QHash<QString, int> &indexOfAddress, const DeviceInfo &info,
                         const QSet<QString> &preferred, int *capped)
{
    // A host answering many times (a new name in every reply) counts once, with
    // what it said last.
    const auto known = indexOfAddress.constFind(info.ip);
    if (known != indexOfAddress.constEnd()) {
        batch[*known] = info;
        return;
    }
    const bool isPreferred = preferred.contains(info.ip);
    if (!isPreferred && *capped >= kMaxRecordsPerBatch)
        return;
    if (!isPreferred)
        ++*capped;
    indexOfAddress.insert(info.ip, batch.size());
    batch.append(info);
}

QList<DeviceInfo> desktop_mdns::readReplies(QUdpSocket *socket, const QSet<QString> &preferred)
{
    QList<DeviceInfo> found;
    QHash<QString, int> indexOfAddress;
    int capped = 0;
    for (int read = 0; read < kMaxDatagramsPerPoll && socket->hasPendingDatagrams(); ++read) {
        const qint64 size = socket->pendingDatagramSize();
        QByteArray datagram(int(qBound<qint64>(0, size, 65536)), Qt::Uninitialized);
        QHostAddress sender;
        // A zero-byte read still takes the datagram off the queue.
        const qint64 got = socket->readDatagram(datagram.data(), datagram.size(), &sender);
        if (got < 0)
            break; // a socket error; the next poll tries again
        datagram.truncate(int(got));
        if (std::optional<DeviceInfo> info = parseReply(datagram, sender))
            merge(found, indexOfAddress, *info, preferred, &capped);
    }
    return found;
}

void desktop_mdns::setPreferredAddresses(const QStringList &addresses)
{
    QSet<QString> preferred(addresses.cbegin(), addresses.cend());
    QMutexLocker lock(&m_preferredMutex);
    m_preferred.swap(preferred);
}

void desktop_mdns::queueBatch(const QList<DeviceInfo> &records)
{
    QSet<QString> preferred;
    {
        QMutexLocker lock(&m_preferredMutex);
        preferred = m_preferred;
    }
    bool askDelivery = false;
    {
        QMutexLocker lock(&m_batchMutex);
        for (const DeviceInfo &info : records)
            merge(m_waiting, m_waitingIndex, info, preferred, &m_waitingCapped);
        askDelivery = !m_deliveryAsked && !m_waiting.isEmpty();
        if (askDelivery)
            m_deliveryAsked = true;
    }
    // However slow the GUI thread is, at most one delivery waits for it: a flood
    // costs it one merged batch per pass, never a queue of them.
    if (askDelivery)
        QMetaObject::invokeMethod(this, &desktop_mdns::deliverBatch, Qt::QueuedConnection);
}

void desktop_mdns::deliverBatch()
{
    // The GUI thread never waits for the discovery thread (which a busy machine may
    // have put aside while it merges): it comes back a moment later instead.
    if (!m_batchMutex.tryLock()) {
        QTimer::singleShot(1, this, &desktop_mdns::deliverBatch);
        return;
    }
    QList<DeviceInfo> batch;
    QHash<QString, int> index;
    batch.swap(m_waiting);
    index.swap(m_waitingIndex); // freed outside the lock
    m_waitingCapped = 0;
    m_deliveryAsked = false;
    m_batchMutex.unlock();
    // Nobody listening would leave the list without an owner.
    if (!batch.isEmpty() && receivers(SIGNAL(notifyResults(void *))) > 0)
        emit notifyResults(new QList<DeviceInfo>(std::move(batch)));
}

void desktop_mdns::sendProbe(const QByteArray &probe)
{
    // Send errors (an interface that is down, no route) do not stop the other destinations.
    m_socket->writeDatagram(probe, QHostAddress(QHostAddress::Broadcast), kPort);
    m_socket->flush();
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const QList<QNetworkAddressEntry> entries = iface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            if (entry.broadcast().isNull())
                continue;
            m_socket->writeDatagram(probe, entry.broadcast(), kPort);
            m_socket->flush();
        }
    }
}

void desktop_mdns::run()
{
    const QByteArray probeData = probe();
    m_socket = new QUdpSocket();
    // Not being able to bind is not fatal: probes still go out, from a random port.
    m_socket->bind(kPort, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
    // Room for a burst where the system allows it (it caps what it grants).
    m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveBufferBytes);

    bool probed = false;
    while (m_running.loadAcquire()) {
        if (m_pause.loadAcquire()) {
            QThread::msleep(20);
            continue;
        }
        // An unbound socket (bind failed, nothing sent yet) has nothing to read.
        if (m_socket->state() == QAbstractSocket::BoundState && m_socket->hasPendingDatagrams()) {
            QSet<QString> preferred;
            {
                QMutexLocker lock(&m_preferredMutex);
                preferred = m_preferred;
            }
            const QList<DeviceInfo> records = readReplies(m_socket, preferred);
            if (!records.isEmpty())
                queueBatch(records);
        }
        const quint32 now = platform::tickCount();
        if (!probed || platform::ticksSince(m_lastProbe, now) > kProbeIntervalMs) {
            sendProbe(probeData);
            m_lastProbe = now;
            probed = true;
        } else if (m_socket->state() == QAbstractSocket::BoundState) {
            // Up to a poll step for the next reply, then a moment for the ones behind
            // it to gather. A flood fills the socket's queue in a few milliseconds, and
            // whatever comes after a full queue (the real receiver's reply as much as
            // the flood's) is lost: the queue is emptied as fast as it fills.
            if (m_socket->waitForReadyRead(kReadWaitMs))
                QThread::msleep(kGatherMs);
        } else {
            // The poll step is real time; only the probe interval follows the tick count.
            QThread::msleep(kReadWaitMs);
        }
    }

    delete m_socket;
    m_socket = nullptr;
}
