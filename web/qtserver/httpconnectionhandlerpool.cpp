#include "web/qtserver/httpconnectionhandlerpool.h"

#include "web/qtserver/httpconnectionhandler.h"
#include "web/qtserver/httpsettingsaccess.h"

#include <QHash>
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
    const bool atPeerLimit = !peer.isNull() && samePeer >= perPeer;
    // A small pool keeps none back, so that it can still serve anyone.
    const int keptForReceivers = qBound(0, reserved, maxThreads / 2);
    const bool shareUsed = !listedReceiver && busy >= maxThreads - keptForReceivers;

    HttpConnectionHandler *handler = nullptr;
    if (!atPeerLimit && !shareUsed) {
        handler = idle;
        if (!handler && pool.size() < maxThreads) {
            handler = new HttpConnectionHandler(settings, requestHandler, accessPolicy);
            pool.append(handler);
        }
    }
    if (!handler)
        handler = takeOverStalled(peer, listedReceiver, atPeerLimit);
    if (!handler)
        return nullptr;
    handler->markBusy();
    handler->setPeer(peer, listedReceiver);
    return handler;
}

// Slow clients would otherwise keep every handler they got until the read
// time-out, however many addresses they come from. So when nothing is free,
// a connection that waits for its request gives way, of a peer that holds
// more handlers than the newcomer's does (or, for a peer at its own limit,
// one of its own): the fairest share wins, ties stay as they are (a full
// pool still answers 503 to a peer that holds as much as any other), and
// those slow clients still hold the rest. Of a peer that holds at least two
// more than the newcomer, the connection gives way at once, so that a client
// with a fair claim is answered without delay (the newcomer then still holds
// fewer: two such peers never take turns); otherwise only once it has waited
// stalledAfterMs. A newcomer that holds none takes over at once even when the
// busiest peers hold one each (the busiest is taken first), or many addresses
// with a socket apiece would shut everyone else out, each of them reconnecting
// before the stall limit; it then holds one, no more than they.
// One that is not a listed receiver never takes a receiver's handler, so the
// handlers kept for receivers stay theirs. Called under the mutex.
HttpConnectionHandler *HttpConnectionHandlerPool::takeOverStalled(const QHostAddress &peer, bool listedReceiver,
                                                                  bool atPeerLimit) const
{
    if (peer.isNull())
        return nullptr;
    QHash<QHostAddress, int> held;
    for (HttpConnectionHandler *handler : qAsConst(pool)) {
        if (handler->isBusy())
            ++held[handler->peer()];
    }
    const int own = held.value(peer);
    const qint64 now = HttpConnectionHandler::nowMs();
    HttpConnectionHandler *best = nullptr;
    int bestHeld = 0;
    qint64 bestSince = 0;
    for (HttpConnectionHandler *handler : qAsConst(pool)) {
        const qint64 since = handler->waitingSince();
        if (!handler->isBusy() || handler->hasQueuedConnection() || since == 0)
            continue;
        if (!listedReceiver && handler->servesReceiver())
            continue;
        const int theirs = held.value(handler->peer());
        if (atPeerLimit ? handler->peer() != peer : theirs <= own)
            continue;
        const bool atOnce = !atPeerLimit && (theirs >= own + 2 || own == 0);
        if (now - since < (atOnce ? 0 : stalledAfterMs))
            continue;
        if (!best || theirs > bestHeld || (theirs == bestHeld && since < bestSince)) {
            best = handler;
            bestHeld = theirs;
            bestSince = since;
        }
    }
    if (best)
        qDebug("HttpConnectionHandlerPool: a stalled connection of %s gives way to %s",
               qPrintable(best->peer().toString()), qPrintable(peer.toString()));
    return best;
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
