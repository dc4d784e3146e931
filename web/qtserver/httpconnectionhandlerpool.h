// The connection handlers of the server: hands out a free one (creating it up
// to "maxThreads") and, on each cleanup tick, ends one idle handler beyond
// "minThreads".
#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QTimer>

class HttpAccessPolicy;
class QHostAddress;
class HttpConnectionHandler;
class HttpRequestHandler;
class QSettings;

class HttpConnectionHandlerPool : public QObject
{
    Q_OBJECT
public:
    HttpConnectionHandlerPool(QSettings *settings, HttpRequestHandler *requestHandler,
                              const HttpAccessPolicy *accessPolicy = nullptr);
    ~HttpConnectionHandlerPool() override;

    // A handler marked busy, or null when none is free and the pool is full.
    HttpConnectionHandler *acquireHandler();
    // The same for a connection from peer: null also when that peer already
    // holds "maxConnectionsPerPeer" handlers, or when only the handlers kept
    // for listed receivers ("reservedThreads") are left and it is not one.
    // Before it gives null, a connection waiting for its request gives way to
    // the new one: at once when its peer holds at least two more handlers than
    // the newcomer's or the newcomer holds none (the busiest peer's first), else
    // when it has waited stalledAfterMs (see takeOverStalled).
    HttpConnectionHandler *acquireHandler(const QHostAddress &peer, bool listedReceiver);

    static constexpr qint64 stalledAfterMs = 2000;

    int size() const;

private slots:
    void cleanup();

private:
    HttpConnectionHandler *takeOverStalled(const QHostAddress &peer, bool listedReceiver, bool atPeerLimit) const;

    QSettings *settings;
    HttpRequestHandler *requestHandler;
    const HttpAccessPolicy *accessPolicy;
    QList<HttpConnectionHandler *> pool;
    QTimer cleanupTimer;
    mutable QMutex mutex;
};
