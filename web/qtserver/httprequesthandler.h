// Base of the server's request handlers: handleRequest is called on the
// connection handlers' threads, several at once; this base answers 501.
#pragma once

#include <QObject>

class HttpRequest;
class HttpResponseWriter;

class HttpRequestHandler : public QObject
{
    Q_OBJECT
public:
    explicit HttpRequestHandler(QObject *parent = nullptr);
    ~HttpRequestHandler() override;

    virtual void handleRequest(HttpRequest &request, HttpResponseWriter &response);
};
