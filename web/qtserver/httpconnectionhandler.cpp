#include "web/qtserver/httpconnectionhandler.h"

#include "web/qtserver/httpaccesspolicy.h"
#include "web/http/httprequest.h"
#include "web/qtserver/httprequesthandler.h"
#include "web/qtserver/httpresponsewriter.h"
#include "web/qtserver/httpsettingsaccess.h"

#include <QTcpSocket>

namespace {
const char kEntityTooLarge[] = "HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n";
const char kForbiddenPeer[] = "HTTP/1.1 403 forbidden\r\nConnection: close\r\n\r\n403 forbidden\r\n";
} // namespace

HttpConnectionHandler::HttpConnectionHandler(QSettings *settings, HttpRequestHandler *requestHandler,
                                             const HttpAccessPolicy *accessPolicy)
    : settings(settings), requestHandler(requestHandler), accessPolicy(accessPolicy),
      socket(new QTcpSocket)
{
    // The descriptor reaches handleConnection through a queued call.
    qRegisterMetaType<tSocketDescriptor>("tSocketDescriptor");
    readTimer.setSingleShot(true);

    // The handler, its socket and its timer all live in the handler's own thread.
    moveToThread(this);
    socket->moveToThread(this);
    readTimer.moveToThread(this);

    connect(socket, &QTcpSocket::readyRead, this, &HttpConnectionHandler::read);
    connect(socket, &QTcpSocket::disconnected, this, &HttpConnectionHandler::disconnected);
    connect(&readTimer, &QTimer::timeout, this, &HttpConnectionHandler::readTimeout);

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
    socket->close();
    delete socket;
    socket = nullptr;
    readTimer.stop();
    delete currentRequest;
    currentRequest = nullptr;
}

void HttpConnectionHandler::startReadTimer()
{
    readTimer.start(readServerSetting(settings, QStringLiteral("readTimeout"), 10000).toInt());
}

void HttpConnectionHandler::handleConnection(tSocketDescriptor socketDescriptor)
{
    busy.storeRelease(1);

    // The socket is reused: clear whatever the previous connection left.
    socket->abort();

    if (!socket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        qCritical("HttpConnectionHandler (%p): cannot initialize socket: %s", static_cast<void *>(this),
                  qPrintable(socket->errorString()));
        // Nothing will ever disconnect this socket, so free the handler here.
        busy.storeRelease(0);
        return;
    }

    delete currentRequest;
    currentRequest = nullptr;

    if (accessPolicy && !accessPolicy->isAllowed(socket->peerAddress())) {
        qWarning("HttpConnectionHandler (%p): refused peer %s", static_cast<void *>(this),
                 qPrintable(socket->peerAddress().toString()));
        socket->write(kForbiddenPeer, sizeof kForbiddenPeer - 1);
        socket->flush();
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState)
            startReadTimer(); // bounds a close that waits on a peer that reads nothing
        return;
    }

    startReadTimer();
}

void HttpConnectionHandler::readTimeout()
{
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

void HttpConnectionHandler::disconnected()
{
    socket->close();
    readTimer.stop();
    busy.storeRelease(0);
}

void HttpConnectionHandler::read()
{
    while (socket->bytesAvailable() > 0 && socket->state() == QAbstractSocket::ConnectedState) {
        if (!currentRequest)
            currentRequest = new HttpRequest(settings);

        while (socket->bytesAvailable() > 0 && currentRequest->getStatus() != HttpRequest::complete
               && currentRequest->getStatus() != HttpRequest::abort) {
            currentRequest->readFromSocket(socket);
            if (currentRequest->getStatus() == HttpRequest::waitForBody)
                startReadTimer(); // a long upload stays alive while data keep coming
        }

        if (currentRequest->getStatus() == HttpRequest::abort) {
            socket->write(kEntityTooLarge, sizeof kEntityTooLarge - 1);
            socket->flush();
            socket->disconnectFromHost();
            delete currentRequest;
            currentRequest = nullptr;
            if (socket->state() == QAbstractSocket::ClosingState)
                startReadTimer();
            return;
        }

        if (currentRequest->getStatus() != HttpRequest::complete)
            return; // the rest of this request comes with a later read

        readTimer.stop();
        HttpResponseWriter response(socket);
        bool closeConnection = qstricmp(currentRequest->getHeader("Connection").constData(), "close") == 0;
        if (!closeConnection)
            closeConnection = qstricmp(currentRequest->getVersion().constData(), "HTTP/1.0") == 0;
        if (closeConnection)
            response.setHeader("Connection", "close");

        try {
            requestHandler->handleRequest(*currentRequest, response);
        } catch (...) {
            qCritical("HttpConnectionHandler (%p): An uncatched exception occured in the request handler",
                      static_cast<void *>(this));
        }

        if (!response.lastPartSent())
            response.write(QByteArray(), true);

        bool keep = false;
        if (!closeConnection && response.sendSucceeded()) {
            const QMap<QByteArray, QByteArray> &headers = response.getHeaders();
            if (qstricmp(headers.value("Connection").constData(), "close") != 0
                && (headers.contains("Content-Length")
                    || qstricmp(headers.value("Transfer-Encoding").constData(), "chunked") == 0)) {
                keep = true;
            }
        }

        delete currentRequest;
        currentRequest = nullptr;

        if (socket->state() != QAbstractSocket::ConnectedState)
            return; // the response could not be sent; the socket is already closed
        if (keep) {
            startReadTimer();
        } else {
            socket->flush();
            socket->disconnectFromHost();
            if (socket->state() == QAbstractSocket::ClosingState)
                startReadTimer();
            return;
        }
        // Bytes still waiting start the next request (pipelining).
    }
}
