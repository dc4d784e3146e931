#include "web/qtserver/httpconnectionhandlerpool.h"

#include "web/qtserver/httpconnectionhandler.h"
#include "web/qtserver/httpsettingsaccess.h"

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
    const int maxThreads = readServerSetting(settings, QStringLiteral("maxThreads"), 100).toInt();
    QMutexLocker locker(&mutex);
    for (HttpConnectionHandler *handler : qAsConst(pool)) {
        if (!handler->isBusy()) {
            handler->markBusy();
            return handler;
        }
    }
    if (pool.size() < maxThreads) {
        auto *handler = new HttpConnectionHandler(settings, requestHandler, accessPolicy);
        handler->markBusy();
        pool.append(handler);
        return handler;
    }
    return nullptr;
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
