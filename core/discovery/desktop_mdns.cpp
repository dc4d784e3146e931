#include "core/discovery/desktop_mdns.h"

#include "core/discovery/receivertext.h"
#include "platform/clock.h"

#include <QHash>
#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QUdpSocket>
#include <QtEndian>

#include <cstring>

namespace {

constexpr char kProbeText[] = "FindTarnequil";
constexpr int kProbeSize = 50;
constexpr int kProbeTextOffset = 20;
constexpr int kReplyMinFields = 6;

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

QList<DeviceInfo> desktop_mdns::readReplies(QUdpSocket *socket)
{
    QList<DeviceInfo> found;
    // A host answering many times between two polls (a new name in every reply)
    // counts once, with what it said last.
    QHash<QString, int> indexOfAddress;
    for (int read = 0; read < kMaxDatagramsPerPoll && socket->hasPendingDatagrams(); ++read) {
        const qint64 size = socket->pendingDatagramSize();
        QByteArray datagram(int(qBound<qint64>(0, size, 65536)), Qt::Uninitialized);
        QHostAddress sender;
        // A zero-byte read still takes the datagram off the queue.
        const qint64 got = socket->readDatagram(datagram.data(), datagram.size(), &sender);
        if (got < 0)
            break; // a socket error; the next poll tries again
        datagram.truncate(int(got));
        std::optional<DeviceInfo> info = parseReply(datagram, sender);
        if (!info)
            continue;
        const auto known = indexOfAddress.constFind(info->ip);
        if (known != indexOfAddress.constEnd()) {
            found[*known] = *info;
        } else if (found.size() < kMaxRecordsPerBatch) {
            indexOfAddress.insert(info->ip, found.size());
            found.append(*info);
        }
    }
    return found;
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

    bool probed = false;
    while (m_running.loadAcquire()) {
        if (m_pause.loadAcquire()) {
            QThread::msleep(20);
            continue;
        }
        // An unbound socket (bind failed, nothing sent yet) has nothing to read.
        if (m_socket->state() == QAbstractSocket::BoundState && m_socket->hasPendingDatagrams()) {
            const QList<DeviceInfo> batch = readReplies(m_socket);
            // Nobody listening would leave the list without an owner.
            if (!batch.isEmpty() && receivers(SIGNAL(notifyResults(void *))) > 0)
                emit notifyResults(new QList<DeviceInfo>(batch));
        }
        const quint32 now = platform::tickCount();
        if (!probed || platform::ticksSince(m_lastProbe, now) > kProbeIntervalMs) {
            sendProbe(probeData);
            m_lastProbe = now;
            probed = true;
        } else {
            // The poll step is real time; only the probe interval follows the tick count.
            QThread::msleep(100);
        }
    }

    delete m_socket;
    m_socket = nullptr;
}
