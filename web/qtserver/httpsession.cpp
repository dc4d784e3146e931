#include "web/qtserver/httpsession.h"

#include "platform/wallclock.h"

#include <QUuid>

namespace {
qint64 now()
{
    return platform::wallClock().msecsSinceEpoch();
}
} // namespace

HttpSession::HttpSession(bool canStore)
{
    if (canStore) {
        dataPtr = new HttpSessionData;
        dataPtr->id = QUuid::createUuid().toByteArray();
        dataPtr->lastAccess = now();
        dataPtr->refCount = 1;
    }
}

HttpSession::HttpSession(const HttpSession &other) : dataPtr(other.dataPtr)
{
    if (dataPtr) {
        QWriteLocker locker(&dataPtr->lock);
        ++dataPtr->refCount;
    }
}

HttpSession &HttpSession::operator=(const HttpSession &other)
{
    HttpSessionData *next = other.dataPtr;
    // Take the new reference before letting the old one go: self-assignment stays safe.
    if (next) {
        QWriteLocker locker(&next->lock);
        ++next->refCount;
        next->lastAccess = now();
    }
    release();
    dataPtr = next;
    return *this;
}

HttpSession::~HttpSession()
{
    release();
}

void HttpSession::release()
{
    if (!dataPtr)
        return;
    bool last = false;
    {
        QWriteLocker locker(&dataPtr->lock);
        last = --dataPtr->refCount == 0;
    }
    if (last) {
        qDebug("HttpSession: deleting data");
        delete dataPtr;
    }
    dataPtr = nullptr;
}

QByteArray HttpSession::sessionId() const
{
    return dataPtr ? dataPtr->id : QByteArray();
}

qint64 HttpSession::lastAccess() const
{
    if (!dataPtr)
        return 0;
    QReadLocker locker(&dataPtr->lock);
    return dataPtr->lastAccess;
}

void HttpSession::touch()
{
    if (!dataPtr)
        return;
    QWriteLocker locker(&dataPtr->lock);
    dataPtr->lastAccess = now();
}

void HttpSession::storeValue(const QByteArray &key, const QVariant &value)
{
    if (!dataPtr)
        return;
    QWriteLocker locker(&dataPtr->lock);
    dataPtr->values.insert(key, value);
}

void HttpSession::removeValue(const QByteArray &key)
{
    if (!dataPtr)
        return;
    QWriteLocker locker(&dataPtr->lock);
    dataPtr->values.remove(key);
}

QVariant HttpSession::fetchValue(const QByteArray &key, const QVariant &defaultValue) const
{
    if (!dataPtr)
        return defaultValue;
    QReadLocker locker(&dataPtr->lock);
    return dataPtr->values.value(key, defaultValue);
}

bool HttpSession::hasValue(const QByteArray &key) const
{
    if (!dataPtr)
        return false;
    QReadLocker locker(&dataPtr->lock);
    return dataPtr->values.contains(key);
}

QMap<QByteArray, QVariant> HttpSession::allValues() const
{
    if (!dataPtr)
        return QMap<QByteArray, QVariant>();
    QReadLocker locker(&dataPtr->lock);
    return dataPtr->values;
}
