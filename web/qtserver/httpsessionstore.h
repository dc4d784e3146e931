// Server-side sessions recognised by a cookie: hands out the session of a
// request, refreshes its cookie on each use, and drops sessions idle longer
// than "expirationTime". Called from many handler threads at once.
#pragma once

#include "web/qtserver/httpsession.h"

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QTimer>

class HttpRequest;
class HttpResponseWriter;
class QSettings;

class HttpSessionStore : public QObject
{
    Q_OBJECT
public:
    HttpSessionStore(QSettings *settings, QObject *parent = nullptr);
    ~HttpSessionStore() override;

    // The id the client is known by: the cookie the response already sets
    // (the client sends that one next), else the request's; empty when unknown.
    QByteArray sessionIdFor(HttpRequest &request, HttpResponseWriter &response);
    HttpSession sessionFor(HttpRequest &request, HttpResponseWriter &response, bool allowCreate = true);
    HttpSession sessionById(const QByteArray &id);
    void removeSession(const HttpSession &session);

public slots:
    void sessionTimerEvent();

private:
    void setSessionCookie(HttpResponseWriter &response, const QByteArray &id);

    QMap<QByteArray, HttpSession> sessions;
    QSettings *settings;
    QTimer cleanupTimer;
    QByteArray cookieName;
    int expirationTime;
    QMutex mutex;
};
