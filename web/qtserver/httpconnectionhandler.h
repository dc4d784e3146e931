// Serves the connections the listener hands over, one at a time, on a thread
// of its own: reads requests, lets the request handler answer them, and keeps
// the connection open or closes it.
#pragma once

#include <QAtomicInt>
#include <QThread>
#include <QTimer>

class HttpAccessPolicy;
class HttpRequest;
class HttpRequestHandler;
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

    bool isBusy() const { return busy.loadAcquire() != 0; }
    void markBusy() { busy.storeRelease(1); }

public slots:
    void handleConnection(tSocketDescriptor socketDescriptor);

private slots:
    void readTimeout();
    void read();
    void disconnected();

protected:
    void run() override;

private:
    void startReadTimer();

    QSettings *settings;
    HttpRequestHandler *requestHandler;
    const HttpAccessPolicy *accessPolicy;
    QTcpSocket *socket;
    QTimer readTimer;
    HttpRequest *currentRequest = nullptr;
    QAtomicInt busy{0};
};
