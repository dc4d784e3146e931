// One password check with a protected receiver over TCP 8121, on a short-lived
// thread of its own: "CHECKPASSWORD", then the receiver's answer, "success" or not.
// The result leaves as SignalNotifyStatus (-1 refused or no answer, 1 accepted).
#pragma once

#include <QString>
#include <QThread>

class QTcpSocket;

class PasswordCheckThread : public QThread
{
    Q_OBJECT
public:
    // The address and password are copied: the check never looks back at its caller.
    PasswordCheckThread(const QString &ip, const QString &password, QObject *parent = nullptr);
    ~PasswordCheckThread() override;

    static constexpr quint16 kPort = 8121;
    enum Status { StatusFailed = -1, StatusStarted = 0, StatusAccepted = 1 };

    // The check itself, on the calling thread; returns StatusFailed or StatusAccepted.
    // Stops waiting for the answer early when the thread is asked to stop
    // (requestInterruption).
    int doWork();

signals:
    void SignalNotifyStatus(int status);

protected:
    void run() override;

private:
    bool waitReadyRead(QTcpSocket *socket, int timeoutMs);

    const QString mIp;
    QString mPassword;
};
