#include "web/qtserver/httpconnectionhandler.h"

#include "web/qtserver/httpaccesspolicy.h"
#include "web/http/httprequest.h"
#include "web/qtserver/httprequesthandler.h"
#include "web/qtserver/httpresponsewriter.h"
#include "web/qtserver/httpsettingsaccess.h"

#include <QTcpSocket>

#include <chrono>

#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {
const char kEntityTooLarge[] = "HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n";
const char kForbiddenPeer[] = "HTTP/1.1 403 forbidden\r\nConnection: close\r\n\r\n403 forbidden\r\n";
const char kBadRequest[] = "HTTP/1.1 400 bad request\r\nConnection: close\r\n\r\n400 Bad request\r\n";
const int kDefaultRequestTimeout = 60000;

// Marks a stretch in which the writer runs; the socket's signals can nest one
// inside another, so the outer mark is put back at the end.
class WriterCall
{
public:
    explicit WriterCall(bool &flag) : flag(flag), before(flag) { flag = true; }
    ~WriterCall() { flag = before; }

private:
    bool &flag;
    const bool before;
};
} // namespace

HttpConnectionHandler::HttpConnectionHandler(QSettings *settings, HttpRequestHandler *requestHandler,
                                             const HttpAccessPolicy *accessPolicy)
    : settings(settings), requestHandler(requestHandler), accessPolicy(accessPolicy),
      socket(new QTcpSocket)
{
    // The descriptor reaches handleConnection through a queued call.
    qRegisterMetaType<tSocketDescriptor>("tSocketDescriptor");
    readTimer.setSingleShot(true);
    requestTimer.setSingleShot(true);
    sendTimer.setSingleShot(true);
    socket->setReadBufferSize(maxReadBuffer);

    // The handler, its socket and its timers all live in the handler's own thread.
    moveToThread(this);
    socket->moveToThread(this);
    readTimer.moveToThread(this);
    requestTimer.moveToThread(this);
    sendTimer.moveToThread(this);

    connect(socket, &QTcpSocket::readyRead, this, &HttpConnectionHandler::read);
    connect(socket, &QTcpSocket::disconnected, this, &HttpConnectionHandler::disconnected);
    connect(&readTimer, &QTimer::timeout, this, &HttpConnectionHandler::readTimeout);
    connect(&requestTimer, &QTimer::timeout, this, &HttpConnectionHandler::requestTimeout);
    connect(socket, &QTcpSocket::bytesWritten, this, &HttpConnectionHandler::sendMore);
    connect(&sendTimer, &QTimer::timeout, this, &HttpConnectionHandler::sendStalled);

    start();
}

HttpConnectionHandler::~HttpConnectionHandler()
{
    quit();
    wait();
}

void HttpConnectionHandler::run()
{
    try {
        exec();
    } catch (...) {
        qCritical("HttpConnectionHandler (%p): an uncatched exception occured in the thread", static_cast<void *>(this));
    }
    response.reset();
    socket->close();
    delete socket;
    socket = nullptr;
    readTimer.stop();
    requestTimer.stop();
    sendTimer.stop();
    delete currentRequest;
    currentRequest = nullptr;
}

void HttpConnectionHandler::startReadTimer()
{
    readTimer.start(readTimeoutMs);
}

void HttpConnectionHandler::startRequestTimer()
{
    requestTimer.start(requestTimeoutMs);
}

// Answers with a fixed text and closes; a peer that reads nothing is cut off by the read timer.
void HttpConnectionHandler::refuse(const char *answer, int size)
{
    requestTimer.stop();
    socket->write(answer, size);
    socket->flush();
    socket->disconnectFromHost();
    delete currentRequest;
    currentRequest = nullptr;
    if (socket->state() != QAbstractSocket::UnconnectedState)
        startReadTimer();
}

qint64 HttpConnectionHandler::nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void HttpConnectionHandler::setWaiting(bool waiting)
{
    waitStart.store(waiting ? qMax<qint64>(1, nowMs()) : 0, std::memory_order_release);
}

// The connection the socket held has ended: its claim on the handler goes.
void HttpConnectionHandler::releaseConnection()
{
    setWaiting(false);
    if (connectionClaimed) {
        connectionClaimed = false;
        claims.deref();
    }
}

void HttpConnectionHandler::handleConnection(tSocketDescriptor socketDescriptor)
{
    queued.deref();

    // A connection still held here waited too long for its request while
    // the server was full: the pool gave its handler to this one.
    if (connectionClaimed && socket->state() == QAbstractSocket::ConnectedState)
        qDebug("HttpConnectionHandler (%p): gave up a stalled connection for a new one", static_cast<void *>(this));
    // The socket is reused: clear whatever the previous connection left.
    socket->abort();
    releaseConnection();

    if (!socket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        qCritical("HttpConnectionHandler (%p): cannot initialize socket: %s", static_cast<void *>(this),
                  qPrintable(socket->errorString()));
        // Nothing will ever disconnect this socket, so its claim goes here.
        claims.deref();
        return;
    }
    connectionClaimed = true;
    setWaiting(true);
    tailAtReadTimer = tailAtRequestTimer = 0;
    // Read once a connection: the settings are shared by every handler behind
    // one lock, and a keep-alive connection restarts both timers at each request.
    readTimeoutMs = readServerSetting(settings, QStringLiteral("readTimeout"), 10000).toInt();
    requestTimeoutMs = readServerSetting(settings, QStringLiteral("requestTimeout"), kDefaultRequestTimeout).toInt();

    // No cap on what the kernel keeps unsent: the file's parts go into its
    // buffer straight from the disk, and with room for many of them a
    // connection wakes its handler seldom and the peer's acknowledgements
    // move the bytes on. A small cap made every handler send its parts
    // itself, a few at a wake, at several times the CPU per answer.
    // A large answer ends with a few bytes of its own after the file's last
    // part; they must not wait for the peer's delayed acknowledgement.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    delete currentRequest;
    currentRequest = nullptr;
    response.reset();
    sendTimer.stop();

    // The listener checks the peer before it hands a connection over; this
    // second look only matters for a handler used without a listener.
    if (accessPolicy && !accessPolicy->isAllowed(socket->peerAddress())) {
        qWarning("HttpConnectionHandler (%p): refused peer %s", static_cast<void *>(this),
                 qPrintable(socket->peerAddress().toString()));
        refuse(kForbiddenPeer, sizeof kForbiddenPeer - 1);
        return;
    }

    startReadTimer();
    startRequestTimer();
}

// Whether the peer took more of our last answer since the baseline (then
// the new one): the kernel holds much of a large answer after the handler is
// done with it, and a peer still reading that is not idle.
bool HttpConnectionHandler::tookMoreOfAnswer(qint64 &baseline) const
{
    if (baseline <= 0 || socket->state() != QAbstractSocket::ConnectedState)
        return false;
    const qint64 notTaken = bytesNotTaken();
    if (notTaken >= baseline)
        return false;
    baseline = notTaken;
    return true;
}

void HttpConnectionHandler::readTimeout()
{
    if (tookMoreOfAnswer(tailAtReadTimer)) {
        startReadTimer();
        return;
    }
    if (socket->state() == QAbstractSocket::ClosingState) {
        // A close still waiting for the peer to take our bytes: give up on it.
        socket->abort();
    } else {
        socket->flush();
        socket->disconnectFromHost();
        if (socket->state() == QAbstractSocket::ClosingState)
            startReadTimer();
    }
    delete currentRequest;
    currentRequest = nullptr;
}

// The whole request took too long: closed without a reply, like a read time-out.
void HttpConnectionHandler::requestTimeout()
{
    if (tookMoreOfAnswer(tailAtRequestTimer)) {
        startRequestTimer();
        return;
    }
    if (socket->state() == QAbstractSocket::ConnectedState)
        qWarning("HttpConnectionHandler (%p): request not complete in time", static_cast<void *>(this));
    socket->abort();
    readTimer.stop();
    delete currentRequest;
    currentRequest = nullptr;
    // abort() emits no disconnected signal for a socket that was still connected.
    if (connectionClaimed)
        disconnected();
}

void HttpConnectionHandler::disconnected()
{
    socket->close();
    readTimer.stop();
    requestTimer.stop();
    sendTimer.stop();
    if (!insideWriter)
        response.reset();
    releaseConnection();
}

// The socket passed bytes on to the peer: room for the next parts.
void HttpConnectionHandler::sendMore()
{
    if (!response || !response->hasPending())
        return;
    bool kept = false;
    {
        WriterCall call(insideWriter);
        if (!response->sendPending()) {
            // Counted from what this call queued, so only the peer's taking
            // can shrink it.
            startSendTimer();
            return;
        }
        kept = finishResponse();
    }
    if (kept && socket->bytesAvailable() > 0) {
        // A pipelined request waited behind this response. Read from the
        // event loop, not from inside this signal of the socket.
        QMetaObject::invokeMethod(this, &HttpConnectionHandler::read, Qt::QueuedConnection);
    }
}

// Bytes of the answer not yet taken by the peer: in the socket's queue and in
// the kernel's (sent but not acknowledged, or not sent yet).
qint64 HttpConnectionHandler::bytesNotTaken() const
{
    int kernel = 0;
    if (::ioctl(int(socket->socketDescriptor()), SIOCOUTQ, &kernel) != 0)
        kernel = 0;
    return socket->bytesToWrite() + kernel;
}

void HttpConnectionHandler::startSendTimer()
{
    notTakenAtTimerStart = bytesNotTaken();
    sendTimer.start(HttpResponseWriter::kDrainTimeoutMs);
}

// No part went out for a whole drain time-out. A peer that reads slowly
// still takes bytes out of the kernel's queue, and waits on; one that took
// nothing has the answer dropped and the connection with it, as a write
// that waited that long would.
void HttpConnectionHandler::sendStalled()
{
    if (response && bytesNotTaken() < notTakenAtTimerStart) {
        startSendTimer();
        return;
    }
    response.reset();
    socket->abort();
    delete currentRequest;
    currentRequest = nullptr;
    if (connectionClaimed)
        disconnected();
}

// Ends the response (its last part, then keep-alive or close). True when the
// connection stays open for the next request.
bool HttpConnectionHandler::finishResponse()
{
    sendTimer.stop();
    if (!response->lastPartSent())
        response->write(QByteArray(), true);

    bool keep = false;
    if (!responseClosesConnection && response->sendSucceeded()) {
        const QMap<QByteArray, QByteArray> &headers = response->getHeaders();
        if (qstricmp(headers.value("Connection").constData(), "close") != 0
            && (headers.contains("Content-Length")
                || qstricmp(headers.value("Transfer-Encoding").constData(), "chunked") == 0)) {
            keep = true;
        }
    }
    response.reset();

    if (socket->state() != QAbstractSocket::ConnectedState)
        return false; // the response could not be sent; the socket is already closed
    if (keep) {
        setWaiting(true);
        startReadTimer();
        startRequestTimer();
        // Both time-outs count from when the peer has taken the answer.
        tailAtReadTimer = tailAtRequestTimer = bytesNotTaken();
        return true;
    }
    socket->flush();
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::ClosingState)
        startReadTimer();
    return false;
}

void HttpConnectionHandler::read()
{
    // While a response is still going out, what the peer sends waits in the
    // socket (and, past its capped buffer, in TCP).
    while (!response && socket->bytesAvailable() > 0 && socket->state() == QAbstractSocket::ConnectedState) {
        if (!currentRequest)
            currentRequest = new HttpRequest(settings);

        while (socket->bytesAvailable() > 0 && currentRequest->getStatus() != HttpRequest::complete
               && currentRequest->getStatus() != HttpRequest::abort) {
            currentRequest->readFromSocket(socket);
            if (currentRequest->getStatus() == HttpRequest::waitForBody)
                startReadTimer(); // a long upload stays alive while data keep coming
        }

        if (currentRequest->getStatus() == HttpRequest::abort) {
            if (currentRequest->getAbortReason() == HttpRequest::badRequest)
                refuse(kBadRequest, sizeof kBadRequest - 1);
            else
                refuse(kEntityTooLarge, sizeof kEntityTooLarge - 1);
            return;
        }

        if (currentRequest->getStatus() != HttpRequest::complete)
            return; // the rest of this request comes with a later read

        readTimer.stop();
        requestTimer.stop();
        tailAtReadTimer = tailAtRequestTimer = 0;
        setWaiting(false);
        response.reset(new HttpResponseWriter(socket));
        // A file going out straight from the disk waits on the connection
        // itself, not on the socket's bytesWritten.
        response->setWritableCue([this] { sendMore(); });
        responseClosesConnection = qstricmp(currentRequest->getHeader("Connection").constData(), "close") == 0;
        if (!responseClosesConnection)
            responseClosesConnection = qstricmp(currentRequest->getVersion().constData(), "HTTP/1.0") == 0;
        if (responseClosesConnection)
            response->setHeader("Connection", "close");

        WriterCall call(insideWriter);
        try {
            requestHandler->handleRequest(*currentRequest, *response);
        } catch (...) {
            qCritical("HttpConnectionHandler (%p): An uncatched exception occured in the request handler",
                      static_cast<void *>(this));
        }

        delete currentRequest;
        currentRequest = nullptr;

        if (response->hasPending() && !response->sendPending()) {
            // The rest goes out as the socket drains (sendMore); the read
            // time-out stays off while the peer is taking our bytes.
            startSendTimer();
            return;
        }
        if (!finishResponse())
            return;
        // Bytes still waiting start the next request (pipelining).
    }
}
