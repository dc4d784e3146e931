// An adapter list for tests: adapters, USB placement and permanent addresses are
// set by hand, and the list itself can be made to fail.
#pragma once

#include "platform/netinfo.h"

#include <QMap>
#include <QMutex>
#include <QSet>

namespace platform {

class FakeNetInfo : public NetInfo
{
public:
    AdapterList adapterList() override;
    bool isOnUsb(const QString &adapterName) override;
    HardwareAddress permanentAddress(const QString &adapterName) override;

    // Adds an adapter; the IP defaults to "0.0.0.0" when empty.
    void addAdapter(const QString &name, const QString &description, int type, const QString &ip,
                    const QByteArray &address);
    void setListFails(bool fails);
    void setOnUsb(const QString &adapterName, bool onUsb);
    // Without an entry the permanent-address query of that adapter fails.
    void setPermanentAddress(const QString &adapterName, const QByteArray &bytes);
    QStringList permanentQueries() const;

private:
    mutable QMutex mMutex;
    QList<NetAdapter> mAdapters;
    bool mListFails = false;
    QSet<QString> mUsb;
    QMap<QString, QByteArray> mPermanent;
    QStringList mQueries;
};

} // namespace platform
