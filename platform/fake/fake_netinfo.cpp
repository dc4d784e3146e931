/*
 * Tests fill the tables through the setters and the queries answer from them, all under one mutex.
 * The tables are tied together by adapter name alone: USB placement or a permanent address can be
 * set before the adapter is added, or without it.
 */
#include "platform/fake/fake_netinfo.h"

namespace platform {

AdapterList FakeNetInfo::adapterList()
{
    QMutexLocker lock(&mMutex);
    AdapterList list;
    // On failure the adapters stay out of the answer, though they are kept for when the list works
    // again.
    list.ok = !mListFails;
    if (list.ok)
        list.adapters = mAdapters;
    return list;
}

bool FakeNetInfo::isOnUsb(const QString &adapterName)
{
    QMutexLocker lock(&mMutex);
    return mUsb.contains(adapterName);
}

HardwareAddress FakeNetInfo::permanentAddress(const QString &adapterName)
{
    QMutexLocker lock(&mMutex);
    // Logged before the lookup, so queries that fail are recorded too, repeats included.
    mQueries.append(adapterName);
    HardwareAddress result;
    const auto it = mPermanent.constFind(adapterName);
    // The entry's presence decides, not its content: an empty address still answers ok.
    if (it != mPermanent.constEnd()) {
        result.ok = true;
        result.bytes = it.value();
    }
    return result;
}

void FakeNetInfo::addAdapter(const QString &name, const QString &description, int type, const QString &ip,
                             const QByteArray &address)
{
    QMutexLocker lock(&mMutex);
    NetAdapter adapter;
    adapter.name = name;
    adapter.description = description;
    adapter.type = type;
    adapter.ipAddress = ip.isEmpty() ? QStringLiteral("0.0.0.0") : ip;
    adapter.address = address;
    // Appended without a check for an equal name, so the list keeps insertion order and
    // duplicates.
    mAdapters.append(adapter);
}

void FakeNetInfo::setListFails(bool fails)
{
    QMutexLocker lock(&mMutex);
    mListFails = fails;
}

void FakeNetInfo::setOnUsb(const QString &adapterName, bool onUsb)
{
    QMutexLocker lock(&mMutex);
    if (onUsb)
        mUsb.insert(adapterName);
    else
        mUsb.remove(adapterName);
}

void FakeNetInfo::setPermanentAddress(const QString &adapterName, const QByteArray &bytes)
{
    QMutexLocker lock(&mMutex);
    mPermanent.insert(adapterName, bytes);
}

QStringList FakeNetInfo::permanentQueries() const
{
    QMutexLocker lock(&mMutex);
    return mQueries;
}

} // namespace platform
