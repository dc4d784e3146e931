// The permission link to a moderated receiver (TCP 53000): announces us, waits
// for the receiver's user to allow or deny the stream, and stays connected after
// "allowed" until its owner stops it.
#pragma once

#include "core/workers/desktop_thread.h"

#include <QAtomicInt>
#include <QString>

class QTcpSocket;

class desktop_auth_thread : public desktop_thread
{
    Q_OBJECT
public:
    explicit desktop_auth_thread(const QString &ip);

    static constexpr quint16 kPort = 53000;

    // Status values of onStatusChanged.
    enum Status {
        StatusStarted = 1,
        StatusNoConnection = 2,
        StatusConnected = 3,
        StatusAllowed = 4,
        StatusTimeout = 5,
        StatusDenied = 6,
        StatusCancelled = 8,
    };
    // What the next pass sends: 1 "allowed", 2 "Denyed".
    enum Answer { AnswerNone = 0, AnswerAllowed = 1, AnswerDenied = 2 };

    void setAnswer(int answer);

    void sendAuthConnected(QTcpSocket *socket);
    void sendAuthAllowed(QTcpSocket *socket);
    void sendAuthDenyed(QTcpSocket *socket);
    void sendAuthDisconnected(QTcpSocket *socket);

    // Acts on one answer of the receiver (also driven directly by the fuzz tests).
    void handleAnswer(const QByteArray &bytes);

signals:
    void onStatusChanged(int status);
    void onRequestPermission(const QString &name);

protected:
    void run() override;

private:
    void send(QTcpSocket *socket, const char *verb);

    QString ip;
    // Written by the owner's thread, read and cleared by the link once per pass.
    QAtomicInt answer{AnswerNone};
};
