// Shared by the link tests: what the simulated receiver got, as exact bytes, and
// a recorder for signals that arrive queued from a link's own thread.
#pragma once

#include "receiverpeer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QThread>

namespace linktest {

// Every request of one verb (all verbs when empty) the service recorded, in order, as sent.
inline QList<QByteArray> requests(ReceiverPeer &peer, const QString &service, const QString &verb = QString())
{
    QList<QByteArray> result;
    const QJsonArray records = peer.records(service);
    for (const QJsonValue &value : records) {
        const QJsonObject record = value.toObject();
        if (record.value(QStringLiteral("kind")).toString() != QLatin1String("request"))
            continue;
        const QJsonObject data = record.value(QStringLiteral("data")).toObject();
        if (!verb.isEmpty() && data.value(QStringLiteral("verb")).toString() != verb)
            continue;
        result << QByteArray::fromHex(data.value(QStringLiteral("hex")).toString().toLatin1());
    }
    return result;
}

inline int countKind(ReceiverPeer &peer, const QString &service, const QString &kind)
{
    int n = 0;
    for (const QJsonValue &value : peer.records(service))
        n += value.toObject().value(QStringLiteral("kind")).toString() == kind;
    return n;
}

// Waits, keeping the event loop going, until the service has count requests of that verb.
inline bool waitForRequests(ReceiverPeer &peer, const QString &service, const QString &verb, int count,
                            int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (requests(peer, service, verb).size() >= count)
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(30);
    }
    return requests(peer, service, verb).size() >= count;
}

// Lets the event loop run for a while (to show that something does not happen).
inline void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

// Signals of a link in the order they arrived: ("status", "3"), ("property", text), ...
class Recorder : public QObject
{
    Q_OBJECT
public:
    QList<QPair<QString, QString>> events;

    QList<int> statuses() const
    {
        QList<int> codes;
        for (const auto &e : events) {
            if (e.first == QLatin1String("status"))
                codes << e.second.toInt();
        }
        return codes;
    }
    int indexOf(const QString &kind, const QString &value) const
    {
        return events.indexOf(qMakePair(kind, value));
    }

public slots:
    void status(int code) { events << qMakePair(QStringLiteral("status"), QString::number(code)); }
    void property(const QString &text) { events << qMakePair(QStringLiteral("property"), text); }
    void changeServer(const QString &ip) { events << qMakePair(QStringLiteral("change"), ip); }
    void download(const QString &url) { events << qMakePair(QStringLiteral("download"), url); }
    void permission(const QString &name) { events << qMakePair(QStringLiteral("permission"), name); }
};

} // namespace linktest
