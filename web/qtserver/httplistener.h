// The Qt HTTP server's listening socket on TCP 56000: hands each connection to
// a free handler of its pool (or one a stalled connection gives up) and
// answers 503 itself when there is none: all busy, the peer already holds its
// share of handlers, or only the handlers kept for listed receivers are left.
// Peers other than loopback and the allowed receivers are answered 403 before
// any handler is taken. A refused client is left time to read its answer.
#pragma once

#include "web/qtserver/httpaccesspolicy.h"
#include "web/qtserver/httpconnectionhandler.h"

#include <QTcpServer>

class HttpConnectionHandlerPool;
class HttpRequestHandler;
class QSettings;

class HttpListener : public QTcpServer
{
    Q_OBJECT
public:
    HttpListener(QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent = nullptr);
    ~HttpListener() override;

    void startListening();
    void close();

    // The receivers allowed besides loopback; the main window updates it.
    HttpAccessPolicy &accessPolicy() { return policy; }

    HttpConnectionHandlerPool *handlerPool() const { return pool; }

signals:
    void handleConnection(tSocketDescriptor socketDescriptor);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void answerAndClose(qintptr socketDescriptor, const char *answer, int size);

    QSettings *settings;
    HttpRequestHandler *requestHandler;
    HttpConnectionHandlerPool *pool = nullptr;
    int port = 56000;
    HttpAccessPolicy policy;
    // Refused connections still reading their answer.
    int draining = 0;
};
