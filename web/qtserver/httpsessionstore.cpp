#include "web/qtserver/httpsessionstore.h"

#include "platform/wallclock.h"
#include "web/http/httpcookie.h"
#include "web/http/httprequest.h"
#include "web/qtserver/httpresponsewriter.h"
#include "web/qtserver/httpsettingsaccess.h"

#include <QMutexLocker>

namespace {
const int kCleanupIntervalMs = 60000;

QByteArray settingBytes(QSettings *settings, const char *key, const char *defaultValue = "")
{
    return readServerSetting(settings, QLatin1String(key), QLatin1String(defaultValue)).toString().toUtf8();
}
} // namespace

HttpSessionStore::HttpSessionStore(QSettings *settings, QObject *parent)
    : QObject(parent), settings(settings)
{
    cookieName = settingBytes(settings, "cookieName", "sessionid");
    expirationTime = readServerSetting(settings, QStringLiteral("expirationTime"), 3600000).toInt();
    connect(&cleanupTimer, &QTimer::timeout, this, &HttpSessionStore::sessionTimerEvent);
    cleanupTimer.start(kCleanupIntervalMs);
    qDebug("HttpSessionStore: Sessions expire after %i milliseconds", expirationTime);
}

HttpSessionStore::~HttpSessionStore()
{
    cleanupTimer.stop();
}

QByteArray HttpSessionStore::sessionIdFor(HttpRequest &request, HttpResponseWriter &response)
{
    QMutexLocker locker(&mutex);
    QByteArray id = response.getCookies().value(cookieName).value();
    if (id.isEmpty())
        id = request.getCookie(cookieName);
    if (!id.isEmpty() && !sessions.contains(id)) {
        qDebug("HttpSessionStore: received invalid session cookie with ID %s", id.constData());
        id.clear();
    }
    return id;
}

void HttpSessionStore::setSessionCookie(HttpResponseWriter &response, const QByteArray &id)
{
    const QByteArray name = settingBytes(settings, "cookieName", "sessionid");
    const QByteArray path = settingBytes(settings, "cookiePath");
    const QByteArray comment = settingBytes(settings, "cookieComment");
    const QByteArray domain = settingBytes(settings, "cookieDomain");
    response.setCookie(HttpCookie(name, id, expirationTime / 1000, path, comment, domain, false));
}

HttpSession HttpSessionStore::sessionFor(HttpRequest &request, HttpResponseWriter &response, bool allowCreate)
{
    const QByteArray id = sessionIdFor(request, response);
    QMutexLocker locker(&mutex);
    if (!id.isEmpty()) {
        const auto it = sessions.constFind(id);
        if (it != sessions.constEnd()) {
            HttpSession session = it.value();
            locker.unlock();
            setSessionCookie(response, id);
            session.touch();
            return session;
        }
    }
    if (allowCreate) {
        HttpSession session(true);
        qDebug("HttpSessionStore: create new session with ID %s", session.sessionId().constData());
        sessions.insert(session.sessionId(), session);
        setSessionCookie(response, session.sessionId());
        return session;
    }
    return HttpSession();
}

HttpSession HttpSessionStore::sessionById(const QByteArray &id)
{
    QMutexLocker locker(&mutex);
    const auto it = sessions.constFind(id);
    if (it == sessions.constEnd())
        return HttpSession();
    HttpSession session = it.value();
    session.touch();
    return session;
}

void HttpSessionStore::removeSession(const HttpSession &session)
{
    QMutexLocker locker(&mutex);
    sessions.remove(session.sessionId());
}

void HttpSessionStore::sessionTimerEvent()
{
    QMutexLocker locker(&mutex);
    const qint64 now = platform::wallClock().msecsSinceEpoch();
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (now - it->lastAccess() > expirationTime) {
            qDebug("HttpSessionStore: session %s expired", it.key().constData());
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
}
