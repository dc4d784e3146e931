// Which peers the HTTP server answers: loopback always, and the receivers of
// the current list, which the main window replaces as the list changes.
// Read by every connection handler thread, so it holds its own lock.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QReadWriteLock>
#include <QSet>

class HttpAccessPolicy
{
public:
    HttpAccessPolicy() = default;

    // Replaces the allowed receivers (loopback stays allowed).
    void setAllowedPeers(const QList<QHostAddress> &peers);
    QList<QHostAddress> allowedPeers() const;

    bool isAllowed(const QHostAddress &peer) const;

private:
    mutable QReadWriteLock mLock;
    QSet<QHostAddress> mPeers;
};
