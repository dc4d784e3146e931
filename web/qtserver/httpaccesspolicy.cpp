/*
 * Answers whether a peer may connect, from a set guarded by a read-write lock; stored and queried
 * addresses both pass through plain(), so an IPv4 peer matches in either form.
 */
#include "web/qtserver/httpaccesspolicy.h"

namespace {
// An IPv4 peer may arrive as ::ffff:a.b.c.d on a dual-stack socket.
QHostAddress plain(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}
} // namespace

void HttpAccessPolicy::setAllowedPeers(const QList<QHostAddress> &peers)
{
    QSet<QHostAddress> next;
    for (const QHostAddress &peer : peers) {
        if (!peer.isNull())
            next.insert(plain(peer));
    }
    // The new set is built before locking, so readers wait just for the swap.
    QWriteLocker locker(&mLock);
    mPeers.swap(next);
}

QList<QHostAddress> HttpAccessPolicy::allowedPeers() const
{
    QReadLocker locker(&mLock);
    return mPeers.values();
}

bool HttpAccessPolicy::isAllowed(const QHostAddress &peer) const
{
    const QHostAddress address = plain(peer);
    if (address.isNull())
        return false;
    if (address.isLoopback())
        return true;
    QReadLocker locker(&mLock);
    return mPeers.contains(address);
}
