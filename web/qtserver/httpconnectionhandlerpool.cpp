#include "web/qtserver/httpconnectionhandlerpool.h"

#include "web/qtserver/httpconnectionhandler.h"
#include "web/qtserver/httpsettingsaccess.h"

#include <QHostAddress>
#include <QMutexLocker>

HttpConnectionHandlerPool::HttpConnectionHandlerPool(QSettings *settings, HttpRequestHandler *requestHandler,
                                                     const HttpAccessPolicy *accessPolicy)
    : settings(settings), requestHandler(requestHandler), accessPolicy(accessPolicy)
{
    const QString keyFile = readServerSetting(settings, QStringLiteral("sslKeyFile"), QString()).toString();
    const QString certFile = readServerSetting(settings, QStringLiteral("sslCertFile"), QString()).toString();
    if (!keyFile.isEmpty() && !certFile.isEmpty())
        qWarning("HttpConnectionHandlerPool: SSL is not supported");

    connect(&cleanupTimer, &QTimer::timeout, this, &HttpConnectionHandlerPool::cleanup);
    cleanupTimer.start(readServerSetting(settings, QStringLiteral("cleanupInterval"), 1000).toInt());
}

HttpConnectionHandlerPool::~HttpConnectionHandlerPool()
{
    cleanupTimer.stop();
    QMutexLocker locker(&mutex);
    qDeleteAll(pool); // each one ends its thread and waits for it
    pool.clear();
}

HttpConnectionHandler *HttpConnectionHandlerPool::acquireHandler()
{
    return acquireHandler(QHostAddress(), true);
}

HttpConnectionHandler *HttpConnectionHandlerPool::acquireHandler(const QHostAddress &peer, bool listedReceiver)
{
    const int maxThreads = readServerSetting(settings, QStringLiteral("maxThreads"), 100).toInt();
    const int perPeer = readServerSetting(settings, QStringLiteral("maxConnectionsPerPeer"), 16).toInt();
    const int reserved = readServerSetting(settings, QStringLiteral("reservedThreads"), 4).toInt();
    QMutexLocker locker(&mutex);
    int busy = 0;
    int samePeer = 0;
    HttpConnectionHandler *idle = nullptr;
    for (HttpConnectionHandler *handler : qAsConst(pool)) {
        if (handler->isBusy()) {
            ++busy;
            if (!peer.isNull() && handler->peer() == peer)
                ++samePeer;
        } else if (!idle) {
            idle = handler;
        }
    }
    if (!peer.isNull() && samePeer >= perPeer)
        return nullptr;
    // A small pool keeps none back, so that it can still serve anyone.
    const int keptForReceivers = qBound(0, reserved, maxThreads / 2);
    if (!listedReceiver && busy >= maxThreads - keptForReceivers)
        return nullptr;

    HttpConnectionHandler *handler = idle;
    if (!handler) {
        if (pool.size() >= maxThreads)
            return nullptr;
        handler = new HttpConnectionHandler(settings, requestHandler, accessPolicy);
        pool.append(handler);
    }
    handler->markBusy();
    handler->setPeer(peer, listedReceiver);
    return handler;
}

int HttpConnectionHandlerPool::size() const
{
    QMutexLocker locker(&mutex);
    return pool.size();
}

void HttpConnectionHandlerPool::cleanup()
{
    const int keep = readServerSetting(settings, QStringLiteral("minThreads"), 1).toInt();
    QMutexLocker locker(&mutex);
    int idle = 0;
    for (int i = 0; i < pool.size(); ++i) {
        HttpConnectionHandler *handler = pool.at(i);
        if (handler->isBusy())
            continue;
        if (++idle > keep) {
            delete handler;
            pool.removeAt(i);
            qDebug("HttpConnectionHandlerPool: Removed connection handler (%p), pool size is now %i",
                   static_cast<void *>(handler), pool.size());
            break;
        }
    }
}
