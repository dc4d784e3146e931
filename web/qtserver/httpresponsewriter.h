// Builds and sends one HTTP/1.1 response on a connection's socket: status
// line, sorted headers, cookies, and a body sent whole with a Content-Length
// or streamed in chunks. A large body can be left to the writer as a source
// that the connection handler sends part by part as the socket takes it, so
// that no thread sits waiting on a full socket.
#pragma once

#include "web/http/httpcookie.h"
#include "web/qtserver/httpfilepipe.h"

#include <QByteArray>
#include <QMap>

#include <functional>
#include <memory>

class QIODevice;
class QSocketNotifier;
class QTcpSocket;

class HttpResponseWriter
{
public:
    // Files' mappings come from mappings (the handlers' shared ones when null).
    explicit HttpResponseWriter(QTcpSocket *socket, FileMappings *mappings = nullptr);
    ~HttpResponseWriter();
    HttpResponseWriter(const HttpResponseWriter &) = delete;
    HttpResponseWriter &operator=(const HttpResponseWriter &) = delete;

    void setHeader(const QByteArray &name, const QByteArray &value);
    void setHeader(const QByteArray &name, int value);
    void setStatus(int statusCode, const QByteArray &description);
    QMap<QByteArray, QByteArray> &getHeaders() { return headers; }

    void setCookie(const HttpCookie &cookie);
    QMap<QByteArray, HttpCookie> &getCookies() { return cookies; }

    // The first call sends the head; lastPart ends the response.
    void write(const QByteArray &data, bool lastPart = false);
    void redirect(const QByteArray &url);

    // The rest of the body comes from source (owned, open for reading), read
    // in parts of at most partSize bytes, each sent as write (part) would
    // send it. Nothing is read yet: sendPending sends the parts as the socket
    // drains; a later write sends what is still pending first, waiting on the
    // socket as a blocking write does.
    void writeFrom(std::unique_ptr<QIODevice> source, qint64 partSize);
    bool hasPending() const { return pendingSource != nullptr; }
    // Sends parts without ever waiting: a file's parts after the first go
    // straight from the file whenever the socket's queue is empty (what the
    // kernel does not take is queued in the socket), any other source's
    // while fewer than kQueuedLimit bytes wait there. False while parts
    // remain, the socket's bytesWritten being the cue to call again; true
    // once the source is used up (or failed, or the socket did).
    bool sendPending();
    // Called when the connection has room again after sendPending stopped
    // on a full kernel buffer while the socket's own queue was empty (the
    // socket then sends no bytesWritten). The caller calls sendPending again.
    void setWritableCue(std::function<void()> cue) { onWritable = std::move(cue); }

    bool isConnected() const;
    bool lastPartSent() const { return lastPartWritten; }
    // False once a write failed or timed out; the response is then cut short.
    bool sendSucceeded() const { return !sendFailed; }

    // Longest wait for the peer to take bytes out of a full outgoing buffer.
    static const int kDrainTimeoutMs = 10000;
    // Most bytes sendPending leaves queued in the socket before it stops
    // reading the source; the kernel's buffer holds the rest in flight.
    static const qint64 kQueuedLimit = 65536;

private:
    enum class PartResult { sent, queued, failed };
    void beginBody(bool lastPart, qint64 size);
    void writeHead();
    bool sendBytes(const QByteArray &data, bool mayWait = true, bool more = false);
    void drainPending();
    bool sendPendingParts();
    PartResult sendDevicePart();
    PartResult readFilePart();
    PartResult sendFilePart();
    PartResult finishFile();
    PartResult cutShort();
    FilePipe &pipe();
    void dropPending();
    void failPending();
    void waitUntilWritable();
    bool waitForRoom();

    QMap<QByteArray, QByteArray> headers;
    QTcpSocket *socket;
    int statusCode = 200;
    QByteArray statusText = "OK";
    bool sentHeaders = false;
    bool lastPartWritten = false;
    bool chunkedMode = false;
    bool sendFailed = false;
    QMap<QByteArray, HttpCookie> cookies;
    // The head, once made, until it leaves with the first bytes after it.
    QByteArray unsentHead;
    std::unique_ptr<QIODevice> pendingSource;
    qint64 pendingPartSize = 0;
    // A plain file's descriptor while its parts go out from it (-1 for any
    // other source, read through the device), and where its body stands.
    int m_file = -1;
    FileCursor m_cursor;
    bool m_sendFileOff = false; // sendfile cannot send this file: its parts are read
    platform::FileSend &m_calls;
    FileMappings &m_mappings;
    std::unique_ptr<FilePipe> m_pipe; // made at the first whole part, kept for the writer's life
    std::unique_ptr<QSocketNotifier> writable;
    std::function<void()> onWritable;
    bool insidePending = false;
};
