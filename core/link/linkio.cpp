#include "core/link/linkio.h"

#include <QTcpSocket>

namespace linkio {

bool sendRequest(QTcpSocket *socket, const QByteArray &request)
{
    if (socket->write(request) != request.size())
        return false;
    socket->flush();
    // No event loop runs on the link threads: make sure a short request has left
    // before the caller goes on to wait for its answer or drops the socket.
    if (socket->bytesToWrite() > 0)
        socket->waitForBytesWritten(1000);
    return true;
}

QByteArray waitForAnswer(QTcpSocket *socket, int timeoutMs)
{
    if (socket->bytesAvailable() <= 0 && !socket->waitForReadyRead(timeoutMs))
        return socket->readAll(); // whatever a closing peer left behind, usually nothing
    return socket->readAll();
}

QByteArray untilZero(const QByteArray &bytes)
{
    const int zero = bytes.indexOf('\0');
    return zero < 0 ? bytes : bytes.left(zero);
}

QString decodeAnswer(const QByteArray &bytes)
{
    return QString::fromUtf8(untilZero(bytes));
}

} // namespace linkio
