// Receiver discovery: broadcasts a probe to UDP 48689 every 4 seconds and turns
// the receivers' text replies into DeviceInfo records, one list per batch.
#pragma once

#include "core/discovery/deviceinfo.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QStringList>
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
    // records handed on (one per sender address, its latest reply): as many
    // addresses the list does not show yet as it has rows, so a whole LAN's answers
    // still fit one batch; the addresses it shows always get through.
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
    // Addresses in preferred count against no cap.
    static QList<DeviceInfo> readReplies(QUdpSocket *socket, const QSet<QString> &preferred = {});

    // The addresses the receiver list shows: their replies are never left out of a
    // batch for the cap, however many other addresses answer. Any thread.
    void setPreferredAddresses(const QStringList &addresses);
signals:
    // A heap QList<DeviceInfo>*; the receiving slot owns it and deletes it after use.
    // Emitted on the thread this object lives on (the GUI thread): one batch at most
    // waits for it, and the polls that come meanwhile are merged into that batch.
    void notifyResults(void *list);

protected:
    void run() override;

private:
    void sendProbe(const QByteArray &probe);
    // Discovery thread: merges a poll's records into the waiting batch, and asks
    // for its delivery unless that is asked already.
    void queueBatch(const QList<DeviceInfo> &records);
    // This object's thread: hands the waiting batch on.
    void deliverBatch();
    static void merge(QList<DeviceInfo> &batch, QHash<QString, int> &indexOfAddress, const DeviceInfo &info,
                      const QSet<QString> &preferred, int *capped);

    QUdpSocket *m_socket = nullptr;
    QAtomicInt m_running{0};
    QAtomicInt m_pause{0}; // nothing pauses discovery today; the loop honours it anyway
    quint32 m_lastProbe = 0;

    QMutex m_batchMutex; // guards the four members below
    QList<DeviceInfo> m_waiting;
    QHash<QString, int> m_waitingIndex;
    int m_waitingCapped = 0; // records of m_waiting that count against the cap
    bool m_deliveryAsked = false;
    QMutex m_preferredMutex;
    QSet<QString> m_preferred;
};
