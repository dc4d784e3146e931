// The simulated receiver (tests/peers/receiver.py) as seen from a C++ test:
// started in the harness's receiver namespace, driven over its control socket.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QString>
#include <QStringList>

class ReceiverPeer
{
public:
    ReceiverPeer();
    ~ReceiverPeer();

    // Starts the receiver with extra command-line arguments (--services, --set ...);
    // returns once its control socket answers. False if it did not come up in 10 s.
    bool start(const QStringList &args = {});
    void quit();

    QJsonObject command(const QJsonObject &request, int timeoutMs = 10000);
    QJsonArray records(const QString &service = QString());
    void clear(const QString &service = QString());
    bool set(const QString &service, const QString &key, const QJsonValue &value);
    QJsonValue call(const QString &service, const QString &action, const QJsonObject &args = {});
    bool stopService(const QString &service);
    bool startService(const QString &service);

    // The bytes of every request a service recorded, in order.
    QList<QByteArray> requestBytes(const QString &service);

    // Waits (processing events) until the service has at least count records of that kind.
    QJsonArray waitForRecords(const QString &service, const QString &kind, int count, int timeoutMs);

    QString address() const; // the receiver's IPv4 address (127.0.0.1 without namespaces)
    QByteArray output();     // what the receiver printed so far

private:
    QProcess mProcess;
    QString mControlPath;
};
