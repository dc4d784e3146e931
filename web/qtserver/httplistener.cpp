#include "web/qtserver/httplistener.h"

#include "web/qtserver/httpconnectionhandlerpool.h"
#include "web/qtserver/httpsettingsaccess.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <sys/socket.h>

namespace {
const char kTooManyConnections[] =
    "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";
const char kForbiddenPeer[] = "HTTP/1.1 403 forbidden\r\nConnection: close\r\n\r\n403 forbidden\r\n";
} // namespace

HttpListener::HttpListener(QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent)
    : QTcpServer(parent), settings(settings), requestHandler(requestHandler)
{
    qRegisterMetaType<tSocketDescriptor>("tSocketDescriptor");
    startListening();
}

HttpListener::~HttpListener()
{
    close();
    qDebug("HttpListener: destroyed");
}

void HttpListener::startListening()
{
    if (!pool)
        pool = new HttpConnectionHandlerPool(settings, requestHandler, &policy);
    const QString host = readServerSetting(settings, QStringLiteral("host"), QString()).toString();
    const QHostAddress address = host.isEmpty() ? QHostAddress(QHostAddress::AnyIPv4) : QHostAddress(host);
    if (listen(address, quint16(port))) {
        qDebug("HttpListener: Listening on port %i,host %s", port, qPrintable(host));
    } else {
        qCritical("HttpListener: Cannot bind on port %i: %s", port, qPrintable(errorString()));
    }
}

void HttpListener::close()
{
    QTcpServer::close();
    qDebug("HttpListener: closed");
    delete pool;
    pool = nullptr;
}

// Answers a connection that gets no handler with a fixed text, from the listener's thread.
void HttpListener::answerAndClose(qintptr socketDescriptor, const char *answer, int size)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->write(answer, size);
    socket->disconnectFromHost();
}

void HttpListener::incomingConnection(qintptr socketDescriptor)
{
    // The peer is checked before a handler or a buffer is spent on it.
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    QHostAddress peer;
    if (::getpeername(int(socketDescriptor), reinterpret_cast<sockaddr *>(&address), &length) == 0)
        peer = QHostAddress(reinterpret_cast<const sockaddr *>(&address));
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    if (isV4)
        peer = QHostAddress(v4);
    if (!policy.isAllowed(peer)) {
        qWarning("HttpListener: refused peer %s", qPrintable(peer.toString()));
        answerAndClose(socketDescriptor, kForbiddenPeer, sizeof kForbiddenPeer - 1);
        return;
    }

    const bool listedReceiver = !peer.isLoopback();
    HttpConnectionHandler *handler = pool ? pool->acquireHandler(peer, listedReceiver) : nullptr;
    if (handler) {
        // Queued into the handler's thread, where the socket is adopted.
        connect(this, &HttpListener::handleConnection, handler, &HttpConnectionHandler::handleConnection);
        emit handleConnection(socketDescriptor);
        disconnect(this, &HttpListener::handleConnection, handler, &HttpConnectionHandler::handleConnection);
        return;
    }

    qDebug("HttpListener: Too many incoming connections");
    answerAndClose(socketDescriptor, kTooManyConnections, sizeof kTooManyConnections - 1);
}
