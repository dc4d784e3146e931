// The sender's own IPv4 and MAC address as text, worked out afresh on every call
// from the machine's adapter list (preferring a wired adapter for the address and
// taking the MAC from the built-in wireless adapter).
#pragma once

#include <QObject>
#include <QString>

namespace platform {
class NetInfo;
}

class HardInfoManager : public QObject
{
    Q_OBJECT
public:
    // Uses the installed adapter-list backend unless one is given (not owned).
    explicit HardInfoManager(QObject *parent = nullptr, platform::NetInfo *netInfo = nullptr);
    ~HardInfoManager() override;

    QString getIpAddress();
    QString getMacAddress();

    // The adapter list has room for this many adapters; a longer one is not examined.
    static constexpr int kMaxAdapters = 32;

private:
    platform::NetInfo &net();
    platform::NetInfo *mNetInfo;
};
