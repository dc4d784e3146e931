// Receiver discovery: broadcasts a probe to UDP 48689 every 4 seconds and turns
// the receivers' text replies into DeviceInfo records, one list per batch.
#pragma once

#include "core/discovery/deviceinfo.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QList>
#include <QThread>

#include <optional>

class QHostAddress;
class QUdpSocket;

class desktop_mdns : public QThread
{
    Q_OBJECT
public:
    static constexpr quint16 kPort = 48689;
    static constexpr quint32 kProbeIntervalMs = 4000;
    // What one poll may cost, whoever floods the port: datagrams read, then
    // records handed on (one per sender address, its latest reply): as many as
    // the receiver list has rows, so a whole LAN's answers still fit one batch.
    static constexpr int kMaxDatagramsPerPoll = 4096;
    static constexpr int kMaxRecordsPerBatch = 100;

    desktop_mdns();
    ~desktop_mdns() override;

    void startDiscovery();

    // The 50-byte probe datagram.
    static QByteArray probe();
    // A record from one reply datagram, or nothing when it has fewer than six fields.
    static std::optional<DeviceInfo> parseReply(const QByteArray &datagram, const QHostAddress &sender);
    // Reads the datagrams pending on the socket (at most kMaxDatagramsPerPoll) and
    // returns the records of the valid replies, the latest one per sender address,
    // in the order the addresses first answered, at most kMaxRecordsPerBatch of them.
    static QList<DeviceInfo> readReplies(QUdpSocket *socket);

signals:
    // A heap QList<DeviceInfo>*; the receiving slot owns it and deletes it after use.
    void notifyResults(void *list);

protected:
    void run() override;

private:
    void sendProbe(const QByteArray &probe);

    QUdpSocket *m_socket = nullptr;
    QAtomicInt m_running{0};
    QAtomicInt m_pause{0}; // nothing pauses discovery today; the loop honours it anyway
    quint32 m_lastProbe = 0;
};
