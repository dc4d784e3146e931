/*
 * Runs the permission exchange on one blocking socket, without an event loop. run() connects,
 * announces the client, then repeats a pass: check the deadline, send an answer left by
 * setAnswer(), wait briefly for bytes and give them to handleAnswer(). The socket lives inside
 * run(), so another thread reaches the link through the atomic answer, and progress leaves as
 * signals.
 */
#include "core/link/desktop_auth_thread.h"
#include "core/settings/settings.h"
#include "core/link/linkio.h"
#include "platform/clock.h"

#include <QTcpSocket>

namespace {
const int kConnectTimeoutMs = 4000;
const int32_t kFirstAnswerTimeoutMs = 20000;
// Once the receiver has answered anything, its user may take as long as they like.
const uint32_t kAfterAnswerGraceMs = 86400000;
const int kPassWaitMs = 500;
const unsigned long kIdleSleepMs = 100;
} // namespace

desktop_auth_thread::desktop_auth_thread(const QString &ip) : ip(ip) {}

void desktop_auth_thread::setAnswer(int value)
{
    answer.storeRelease(value);
}

void desktop_auth_thread::send(QTcpSocket *socket, const char *verb)
{
    const QString text = QLatin1String(verb) + QStringLiteral("\r\n") + getClientName() + QStringLiteral("\r\nhello\r\n");
    linkio::sendRequest(socket, text.toUtf8());
}

void desktop_auth_thread::sendAuthConnected(QTcpSocket *socket) { send(socket, "Connected"); }
void desktop_auth_thread::sendAuthAllowed(QTcpSocket *socket) { send(socket, "allowed"); }
void desktop_auth_thread::sendAuthDenyed(QTcpSocket *socket) { send(socket, "Denyed"); }
void desktop_auth_thread::sendAuthDisconnected(QTcpSocket *socket) { send(socket, "disConnected"); }

void desktop_auth_thread::handleAnswer(const QByteArray &bytes)
{
    const QByteArray lower = bytes.toLower();
    // The first match wins, so text holding both "allowed" and "cancel" counts as allowed.
    if (lower.contains("allowed")) {
        emit onStatusChanged(StatusAllowed);
    } else if (lower.contains("denyed")) {
        emit onStatusChanged(StatusDenied);
    } else if (lower.contains("timeout")) {
        emit onStatusChanged(StatusTimeout);
    } else if (lower.contains("askpermission")) {
        // "askPermission\r\nLobby\r\n" gives the name "Lobby"; without a line break there is one
        // part and "people" is used.
        const QStringList parts = linkio::decodeAnswer(bytes).split(QStringLiteral("\r\n"));
        emit onRequestPermission(parts.size() >= 2 ? parts.at(1) : QStringLiteral("people"));
    } else if (lower.contains("cancel")) {
        emit onStatusChanged(StatusCancelled);
    }
}

void desktop_auth_thread::run()
{
    emit onStatusChanged(StatusStarted);

    QTcpSocket *socket = new QTcpSocket();
    socket->connectToHost(ip, kPort, QIODevice::ReadWrite);
    if (!socket->waitForConnected(kConnectTimeoutMs)) {
        emit onStatusChanged(StatusNoConnection);
        delete socket;
        return;
    }

    emit onStatusChanged(StatusConnected);
    sendAuthConnected(socket);
    uint32_t deadlineBase = platform::tickCount();

    bool timedOut = false;
    while (isRunning()) {
        // The signed difference lets the base lie in the future: an answer at tick 5000 moves it
        // to 86405000, so tick 6000 gives -86399000, well under the limit.
        if (int32_t(platform::tickCount() - deadlineBase) >= kFirstAnswerTimeoutMs) {
            emit onStatusChanged(StatusTimeout);
            timedOut = true;
            break;
        }
        // Taking and clearing in one step sends an answer once and loses none stored meanwhile.
        const int pending = answer.fetchAndStoreOrdered(AnswerNone);
        if (pending == AnswerAllowed)
            sendAuthAllowed(socket);
        else if (pending == AnswerDenied)
            sendAuthDenyed(socket);

        socket->waitForReadyRead(kPassWaitMs);
        // Bytes are tested before the socket state, so a last answer from a receiver that has
        // closed is still handled.
        if (socket->bytesAvailable() > 0) {
            handleAnswer(socket->readAll());
            deadlineBase = platform::tickCount() + kAfterAnswerGraceMs;
        } else if (socket->state() != QAbstractSocket::ConnectedState) {
            // The receiver closed the link or it broke: no answer can come any more.
            emit onStatusChanged(StatusNoConnection);
            timedOut = true; // nothing to say goodbye to
            break;
        } else {
            QThread::msleep(kIdleSleepMs);
        }
    }

    // The flag is clear only when isRunning() ended the loop.
    if (!timedOut)
        sendAuthDisconnected(socket);
    delete socket;
}
