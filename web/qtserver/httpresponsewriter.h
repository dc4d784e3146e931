// Builds and sends one HTTP/1.1 response on a connection's socket: status
// line, sorted headers, cookies, and a body sent whole with a Content-Length
// or streamed in chunks.
#pragma once

#include "web/http/httpcookie.h"

#include <QByteArray>
#include <QMap>

class QTcpSocket;

class HttpResponseWriter
{
public:
    explicit HttpResponseWriter(QTcpSocket *socket);

    void setHeader(const QByteArray &name, const QByteArray &value);
    void setHeader(const QByteArray &name, int value);
    void setStatus(int statusCode, const QByteArray &description);
    QMap<QByteArray, QByteArray> &getHeaders() { return headers; }

    void setCookie(const HttpCookie &cookie);
    QMap<QByteArray, HttpCookie> &getCookies() { return cookies; }

    // The first call sends the head; lastPart ends the response.
    void write(const QByteArray &data, bool lastPart = false);
    void redirect(const QByteArray &url);

    bool isConnected() const;
    bool lastPartSent() const { return lastPartWritten; }
    // False once a write failed or timed out; the response is then cut short.
    bool sendSucceeded() const { return !sendFailed; }

    // Longest wait for the peer to take bytes out of a full outgoing buffer.
    static const int kDrainTimeoutMs = 10000;

private:
    void writeHead();
    bool sendBytes(const QByteArray &data);

    QMap<QByteArray, QByteArray> headers;
    QTcpSocket *socket;
    int statusCode = 200;
    QByteArray statusText = "OK";
    bool sentHeaders = false;
    bool lastPartWritten = false;
    bool chunkedMode = false;
    bool sendFailed = false;
    QMap<QByteArray, HttpCookie> cookies;
};
