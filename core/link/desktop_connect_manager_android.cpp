/*
 * Keeps a TCP link alive by polling, with the socket created, used and deleted inside run(). Each
 * pass sends a request when one is due, waits up to a second, drains whatever arrived and then
 * decides whether the link still stands. A failed connect reports only that and returns; once
 * connected, every way out of the loop ends in the same disconnected report.
 */
#include "core/link/desktop_connect_manager_android.h"
#include "core/settings/settings.h"
#include "core/link/connectstatus.h"
#include "core/link/linkio.h"
#include "logging/logger.h"
#include "platform/clock.h"

#include <QTcpSocket>

namespace {
const int kConnectTimeoutMs = 4000;
const int kPassWaitMs = 1000;
const uint32_t kKeepAliveIntervalMs = 1000;
const int kSilenceLimit = 10;
} // namespace

desktop_connect_manager_android::desktop_connect_manager_android(const QString &ip) : ip(ip) {}

void desktop_connect_manager_android::sendKeepAlive(QTcpSocket *socket)
{
    const QString text = QStringLiteral("GETPASSWORDCONFIG\r\n") + getClientName() + QStringLiteral("\r\n");
    linkio::sendRequest(socket, text.toLatin1());
}

void desktop_connect_manager_android::run()
{
    QTcpSocket *socket = new QTcpSocket();
    socket->connectToHost(ip, port, QIODevice::ReadWrite);
    emit report_status_signal(CONNECT_STATUS_CONNECTING);

    if (!socket->waitForConnected(kConnectTimeoutMs)) {
        emit report_status_signal(CONNECT_STATUS_CONNECT_FAILED);
        delete socket;
        return;
    }

    // Starting from zero normally makes the first pass send a request at once.
    uint32_t lastKeepAlive = 0;
    int silence = 0;
    // Once the receiver has answered anything it is known to be there: silence no longer ends the
    // link, only a closed or failed socket or a stop does.
    bool answered = false;
    emit report_status_signal(CONNECT_STATUS_CONNECTED);

    while (isRunning()) {
        const uint32_t now = platform::tickCount();
        if (platform::ticksSince(lastKeepAlive, now) >= kKeepAliveIntervalMs) {
            sendKeepAlive(socket);
            lastKeepAlive = platform::tickCount();
            ++silence;
        }
        socket->waitForReadyRead(kPassWaitMs);
        if (socket->bytesAvailable() > 0) {
            // The answers mean nothing to us; reading them keeps them from piling up.
            socket->readAll();
            silence = 0;
            answered = true;
        }
        // Without this exit an answered link would loop on after the socket closed, since silence
        // no longer counts then.
        if (socket->state() != QAbstractSocket::ConnectedState) {
            QLOG_DEBUG() << "desktop_connect_manager_android: the link broke:" << socket->errorString();
            break;
        }
        // A silent pass that also sent a request adds two, here and at the send, so the limit of
        // 10 falls on the fifth such pass, after about five seconds.
        if (!answered && ++silence >= kSilenceLimit) {
            QLOG_DEBUG() << "desktop_connect_manager timeout...";
            break;
        }
    }

    emit report_status_signal(CONNECT_STATUS_DISCONNECTED);
    delete socket;
}
