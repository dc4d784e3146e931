// A handle to one server-side session: an id and a small key-value store.
// Copies share the data, which go away with the last handle; every handle
// may be used from any thread.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QReadWriteLock>
#include <QVariant>

class HttpSession
{
public:
    // With canStore a new session (new id, used now); without it a null handle.
    explicit HttpSession(bool canStore = false);
    HttpSession(const HttpSession &other);
    HttpSession &operator=(const HttpSession &other);
    virtual ~HttpSession();

    QByteArray sessionId() const;
    bool isNull() const { return dataPtr == nullptr; }
    qint64 lastAccess() const;
    void touch();

    void storeValue(const QByteArray &key, const QVariant &value);
    void removeValue(const QByteArray &key);
    QVariant fetchValue(const QByteArray &key, const QVariant &defaultValue = QVariant()) const;
    bool hasValue(const QByteArray &key) const;
    QMap<QByteArray, QVariant> allValues() const;

private:
    struct HttpSessionData
    {
        QByteArray id;
        qint64 lastAccess = 0;
        int refCount = 0;
        mutable QReadWriteLock lock;
        QMap<QByteArray, QVariant> values;
    };

    void release();

    HttpSessionData *dataPtr = nullptr;
};
