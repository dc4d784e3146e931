// Small helpers shared by the HTTP server tests: a connected socket pair for
// feeding the parser and the writer, a parser for the responses the tests
// read, a blocking client, and a thread that runs a listener.
#pragma once

#include "web/qtserver/httplistener.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QSemaphore>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>

namespace httptest {

// One response read from raw bytes.
struct Response
{
    bool complete = false;
    int status = 0;
    QByteArray statusLine;
    QList<QPair<QByteArray, QByteArray>> headers; // in the order they came
    QByteArray body;
    QList<int> chunkSizes;
    int consumed = 0; // bytes of the input this response took

    QByteArray header(const QByteArray &name) const
    {
        for (const auto &h : headers) {
            if (h.first.toLower() == name.toLower())
                return h.second;
        }
        return QByteArray();
    }
    bool hasHeader(const QByteArray &name) const
    {
        for (const auto &h : headers) {
            if (h.first.toLower() == name.toLower())
                return true;
        }
        return false;
    }
};

// Reads one response from the front of data. Without framing headers the body
// runs to the end of data, which counts only when the connection has closed.
inline Response parseResponse(const QByteArray &data, bool closed)
{
    Response r;
    const int headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return r;
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    r.statusLine = lines.value(0).trimmed();
    r.status = r.statusLine.split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0)
            r.headers.append(qMakePair(line.left(colon), line.mid(colon + 1).trimmed()));
    }
    int pos = headEnd + 4;
    if (r.hasHeader("Content-Length")) {
        const int length = r.header("Content-Length").toInt();
        if (data.size() - pos < length)
            return r;
        r.body = data.mid(pos, length);
        r.consumed = pos + length;
        r.complete = true;
    } else if (r.header("Transfer-Encoding").toLower() == "chunked") {
        for (;;) {
            const int lineEnd = data.indexOf("\r\n", pos);
            if (lineEnd < 0)
                return r;
            bool ok = false;
            const int size = data.mid(pos, lineEnd - pos).toInt(&ok, 16);
            if (!ok)
                return r;
            pos = lineEnd + 2;
            if (size == 0) {
                if (data.mid(pos, 2) != "\r\n")
                    return r;
                r.consumed = pos + 2;
                r.complete = true;
                return r;
            }
            if (data.size() < pos + size + 2)
                return r;
            r.chunkSizes.append(size);
            r.body.append(data.mid(pos, size));
            pos += size + 2;
        }
    } else {
        r.body = data.mid(pos);
        r.consumed = data.size();
        r.complete = closed;
    }
    return r;
}

// A connected pair of sockets on loopback: the test writes on one end and
// hands the other to the parser or the writer.
class SocketPair
{
public:
    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!client.waitForConnected(5000) || !server.waitForNewConnection(5000))
            return false;
        near = server.nextPendingConnection();
        return near != nullptr;
    }

    // Sends bytes from the client; returns once the near end holds them all.
    bool deliver(const QByteArray &bytes)
    {
        const qint64 want = near->bytesAvailable() + bytes.size();
        client.write(bytes);
        client.flush();
        QElapsedTimer timer;
        timer.start();
        while (near->bytesAvailable() < want) {
            if (timer.elapsed() > 10000)
                return false;
            near->waitForReadyRead(100);
        }
        return true;
    }

    // Closes the near end once it has sent everything and returns what the client got.
    QByteArray closeAndCollect()
    {
        near->flush();
        near->disconnectFromHost();
        if (near->state() != QAbstractSocket::UnconnectedState)
            near->waitForDisconnected(5000);
        QByteArray got;
        QElapsedTimer timer;
        timer.start();
        while (client.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 10000) {
            client.waitForReadyRead(100);
            got.append(client.readAll());
        }
        got.append(client.readAll());
        return got;
    }

    QTcpServer server;
    QTcpSocket client;
    QTcpSocket *near = nullptr;
};

// A blocking client of the server under test.
class Client
{
public:
    bool connectTo(const QString &host = QStringLiteral("127.0.0.1"), quint16 port = 56000)
    {
        socket.connectToHost(host, port);
        return socket.waitForConnected(5000);
    }
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    // The next complete response; an incomplete one when the server closed early or timeoutMs passed.
    Response next(int timeoutMs = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            buffer.append(socket.readAll());
            const bool closed = socket.state() != QAbstractSocket::ConnectedState;
            Response r = parseResponse(buffer, closed);
            if (r.complete) {
                buffer.remove(0, r.consumed);
                return r;
            }
            if (closed || timer.elapsed() > timeoutMs)
                return r;
            socket.waitForReadyRead(100);
        }
    }
    // Everything until the server closes; sets *closed to whether it did within timeoutMs.
    QByteArray readUntilClosed(int timeoutMs = 20000, bool *closed = nullptr)
    {
        QElapsedTimer timer;
        timer.start();
        while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < timeoutMs) {
            socket.waitForReadyRead(100);
            buffer.append(socket.readAll());
        }
        buffer.append(socket.readAll());
        if (closed)
            *closed = socket.state() != QAbstractSocket::ConnectedState;
        QByteArray all = buffer;
        buffer.clear();
        return all;
    }
    bool isOpen() const { return socket.state() == QAbstractSocket::ConnectedState; }

    QTcpSocket socket;
    QByteArray buffer;
};

// Runs an HttpListener in a thread of its own, as the GUI thread runs it in
// the program, so that the test thread may block on its sockets.
class ServerThread : public QThread
{
public:
    ServerThread(QSettings *settings, HttpRequestHandler *handler) : settings(settings), handler(handler) {}
    ~ServerThread() override { stop(); }

    bool startServer()
    {
        start();
        ready.acquire();
        return listening;
    }
    void stop()
    {
        if (isRunning()) {
            quit();
            wait();
        }
    }
    HttpListener *listener() const { return current.load(); }

protected:
    void run() override
    {
        HttpListener server(settings, handler);
        listening = server.isListening();
        current = &server;
        ready.release();
        exec();
        current = nullptr;
    }

private:
    QSettings *settings;
    HttpRequestHandler *handler;
    QSemaphore ready;
    bool listening = false;
    std::atomic<HttpListener *> current{nullptr};
};

} // namespace httptest
