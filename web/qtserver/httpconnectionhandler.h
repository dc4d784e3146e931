// Serves the connections the listener hands over, one at a time, on a thread
// of its own: reads requests, lets the request handler answer them, and keeps
// the connection open or closes it.
#pragma once

#include <QAtomicInt>
#include <QHostAddress>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

class HttpAccessPolicy;
class HttpRequest;
class HttpRequestHandler;
class HttpResponseWriter;
class QSettings;
class QTcpSocket;

typedef qintptr tSocketDescriptor;

class HttpConnectionHandler : public QThread
{
    Q_OBJECT
public:
    // The policy (not owned) decides which peers are answered; null answers every peer.
    HttpConnectionHandler(QSettings *settings, HttpRequestHandler *requestHandler,
                          const HttpAccessPolicy *accessPolicy = nullptr);
    ~HttpConnectionHandler() override;

    // Busy while a connection is on its way to the handler or served by it.
    // Whoever hands a connection over marks the handler first; each
    // connection frees its mark when it ends or fails to be adopted.
    bool isBusy() const { return claims.loadAcquire() > 0; }
    void markBusy()
    {
        claims.ref();
        queued.ref();
    }
    // A connection handed over that the handler has not adopted yet.
    bool hasQueuedConnection() const { return queued.loadAcquire() > 0; }
    // Since when (steady clock, ms) the connection has waited for its next
    // request; 0 while a request is served or no connection is held.
    qint64 waitingSince() const { return waitStart.load(std::memory_order_acquire); }
    static qint64 nowMs();

    // The peer of the connection handed over last, and whether it is a listed
    // receiver; both are set and read by the pool under its lock.
    QHostAddress peer() const { return servedPeer; }
    bool servesReceiver() const { return servedReceiver; }
    void setPeer(const QHostAddress &address, bool receiver)
    {
        servedPeer = address;
        servedReceiver = receiver;
    }

    // Most bytes a connection may hold unread: a peer that writes while it
    // reads our answer slowly is held back by TCP instead of growing the buffer.
    static const qint64 maxReadBuffer = 65536;

public slots:
    void handleConnection(tSocketDescriptor socketDescriptor);

private slots:
    void readTimeout();
    void requestTimeout();
    void read();
    void disconnected();
    void sendMore();
    void sendStalled();

protected:
    void run() override;

private:
    void startReadTimer();
    void startRequestTimer();
    void refuse(const char *answer, int size);
    bool finishResponse();
    qint64 bytesNotTaken() const;
    bool tookMoreOfAnswer(qint64 &baseline) const;
    void startSendTimer();
    void releaseConnection();
    void setWaiting(bool waiting);

    QSettings *settings;
    HttpRequestHandler *requestHandler;
    const HttpAccessPolicy *accessPolicy;
    QTcpSocket *socket;
    QTimer readTimer;
    // Bounds a whole request (head and body) from its first wait, however
    // slowly its bytes trickle in.
    QTimer requestTimer;
    QHostAddress servedPeer;
    bool servedReceiver = false;
    HttpRequest *currentRequest = nullptr;
    // The response whose body is still going out, part by part as the socket
    // drains; no further request is read until it is done.
    std::unique_ptr<HttpResponseWriter> response;
    bool responseClosesConnection = false;
    // Set while the writer runs: a socket that fails inside one of its calls
    // reports the disconnect at once, and the writer must outlive the call.
    bool insideWriter = false;
    // Runs while a response waits on the peer, restarted by each write the
    // socket completes and by any bytes the peer took meanwhile: only a peer
    // that takes nothing at all is cut off.
    QTimer sendTimer;
    int readTimeoutMs = 10000;
    // Bytes of the last answer the peer had not taken when each timer started
    // (0: none, or a request is on its way).
    qint64 tailAtReadTimer = 0;
    qint64 tailAtRequestTimer = 0;
    int requestTimeoutMs = 60000;
    qint64 notTakenAtTimerStart = 0;
    QAtomicInt claims{0};
    QAtomicInt queued{0};
    // Whether the socket's connection holds one of the claims (handler's thread only).
    bool connectionClaimed = false;
    std::atomic<qint64> waitStart{0};
};
