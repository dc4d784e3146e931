#include "web/qtserver/httplistener.h"

#include "web/qtserver/httpconnectionhandlerpool.h"
#include "web/qtserver/httpsettingsaccess.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace {
const char kTooManyConnections[] =
    "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";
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

void HttpListener::incomingConnection(qintptr socketDescriptor)
{
    HttpConnectionHandler *handler = pool ? pool->acquireHandler() : nullptr;
    if (handler) {
        // Queued into the handler's thread, where the socket is adopted.
        connect(this, &HttpListener::handleConnection, handler, &HttpConnectionHandler::handleConnection);
        emit handleConnection(socketDescriptor);
        disconnect(this, &HttpListener::handleConnection, handler, &HttpConnectionHandler::handleConnection);
        return;
    }

    qDebug("HttpListener: Too many incoming connections");
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->write(kTooManyConnections, sizeof kTooManyConnections - 1);
    socket->disconnectFromHost();
}
