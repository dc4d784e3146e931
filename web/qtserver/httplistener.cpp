#include "web/qtserver/httplistener.h"

#include "web/qtserver/httpconnectionhandlerpool.h"
#include "web/qtserver/httpsettingsaccess.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace {
const char kTooManyConnections[] =
    "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";
const char kForbiddenPeer[] = "HTTP/1.1 403 forbidden\r\nConnection: close\r\n\r\n403 forbidden\r\n";
// How long a refused client may take to read its answer and close, how much
// it may send meanwhile, and how many refused clients may do so at once.
const int kDrainMs = 2000;
const qint64 kMostDrainedBytes = 65536;
const int kMostDraining = 64;

// A refusal that costs nothing past this call: what the client sent so far is
// read (unread bytes would make the close a reset, which can throw the answer
// away before the client reads it), the answer goes out and the close follows
// it. Bytes that come only later are refused by TCP, but after the answer and
// the close, which the client reads first.
void answerAtOnce(int fd, const char *answer, int size)
{
    char buffer[4096];
    qint64 drained = 0;
    ssize_t n = 0;
    while (drained < kMostDrainedBytes && (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        drained += n;
    (void)!::send(fd, answer, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}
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
        // Qt listens with a queue of 50: a burst of connections beyond it has the
        // kernel drop connection requests, and a client whose request is dropped
        // tries again only a second later. A larger queue lets every burst in to
        // be answered (or refused) at once.
        ::listen(int(socketDescriptor()), SOMAXCONN);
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

// Answers a connection that gets no handler with a fixed text, from the
// listener's thread. Closing a socket whose peer's request is still unread
// makes TCP reset the connection, and so does a request that arrives after
// the close; a reset can throw the answer away before the client reads it.
// So the answer is followed by the end of our sending side only, and what
// the client sends is read and dropped until it closes, for a short while.
void HttpListener::answerAndClose(qintptr socketDescriptor, const char *answer, int size)
{
    if (draining >= kMostDraining) {
        // A flood of refusals: each costs no more than a moment.
        answerAtOnce(int(socketDescriptor), answer, size);
        return;
    }
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        ::close(int(socketDescriptor));
        return;
    }
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->write(answer, size);
    ++draining;
    connect(socket, &QObject::destroyed, this, [this] { --draining; });
    const auto endSending = [socket] {
        if (socket->bytesToWrite() == 0)
            ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, endSending);
    connect(socket, &QTcpSocket::readyRead, socket, [socket, drained = qint64(0)]() mutable {
        drained += socket->readAll().size();
        if (drained > kMostDrainedBytes) {
            socket->abort();
            socket->deleteLater();
        }
    });
    QTimer::singleShot(kDrainMs, socket, [socket] {
        socket->close();
        socket->deleteLater();
    });
    socket->flush();
    endSending();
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
