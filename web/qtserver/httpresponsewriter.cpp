#include "web/qtserver/httpresponsewriter.h"

#include <QTcpSocket>

namespace {
// Above this many unsent bytes the writer waits for the peer before adding more.
const qint64 kOutgoingHighWater = 16384;
} // namespace

HttpResponseWriter::HttpResponseWriter(QTcpSocket *socket) : socket(socket) {}

void HttpResponseWriter::setHeader(const QByteArray &name, const QByteArray &value)
{
    headers.insert(name, value);
}

void HttpResponseWriter::setHeader(const QByteArray &name, int value)
{
    headers.insert(name, QByteArray::number(value));
}

void HttpResponseWriter::setStatus(int code, const QByteArray &description)
{
    statusCode = code;
    statusText = description;
}

void HttpResponseWriter::setCookie(const HttpCookie &cookie)
{
    if (!cookie.name().isEmpty())
        cookies.insert(cookie.name(), cookie);
}

void HttpResponseWriter::write(const QByteArray &data, bool lastPart)
{
    if (lastPartWritten)
        return; // the response is over; anything more would corrupt the next one
    if (!sentHeaders) {
        if (lastPart) {
            headers.insert("Content-Length", QByteArray::number(data.size()));
        } else if (headers.value("Connection").toLower() != "close") {
            headers.insert("Transfer-Encoding", "chunked");
            chunkedMode = true;
        }
        writeHead();
    }
    if (!data.isEmpty()) {
        if (chunkedMode) {
            QByteArray chunk;
            chunk.reserve(data.size() + 16);
            chunk.append(QByteArray::number(data.size(), 16)).append("\r\n").append(data).append("\r\n");
            sendBytes(chunk);
        } else {
            sendBytes(data);
        }
    }
    if (lastPart) {
        if (chunkedMode)
            sendBytes("0\r\n\r\n");
        socket->flush();
        lastPartWritten = true;
    }
}

void HttpResponseWriter::redirect(const QByteArray &url)
{
    setStatus(303, "See Other");
    setHeader("Location", url);
    write("Redirect", true);
}

bool HttpResponseWriter::isConnected() const
{
    return socket->isOpen();
}

void HttpResponseWriter::writeHead()
{
    QByteArray head;
    head.reserve(256);
    head.append("HTTP/1.1 ").append(QByteArray::number(statusCode)).append(' ').append(statusText).append("\r\n");
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        head.append(it.key()).append(": ").append(it.value()).append("\r\n");
    for (auto it = cookies.constBegin(); it != cookies.constEnd(); ++it)
        head.append("Set-Cookie: ").append(it->toSetCookieText()).append("\r\n");
    head.append("\r\n");
    sendBytes(head);
    sentHeaders = true;
}

bool HttpResponseWriter::sendBytes(const QByteArray &data)
{
    if (sendFailed)
        return false;
    qint64 done = 0;
    while (socket->isOpen() && done < data.size()) {
        if (socket->bytesToWrite() > kOutgoingHighWater && !socket->waitForBytesWritten(kDrainTimeoutMs)) {
            sendFailed = true;
            break;
        }
        const qint64 accepted = socket->write(data.constData() + done, data.size() - done);
        if (accepted < 0) {
            sendFailed = true;
            break;
        }
        done += accepted;
    }
    if (sendFailed) {
        // The peer would read a cut response as whole, or as the start of the next one.
        socket->abort();
        return false;
    }
    return true;
}
